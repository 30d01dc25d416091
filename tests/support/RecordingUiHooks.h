// UI hooks that record every call instead of showing anything, for tests.
#pragma once

#include "Sys/UiHooks.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

struct RecordedMessageBox {
    std::u16string text;
    std::u16string caption;
    unsigned type = 0;
    int timeout_ms = 0;
};

class RecordingUiHooks : public UiHooks {
public:
    int message_box(std::u16string_view text, std::u16string_view caption, unsigned type, int timeout_ms,
                    const int* keep_open) override;
    void set_status_text(std::u16string_view text) override;
    void set_status_progress(int position) override { status_progress.push_back(position); }
    void begin_wait_cursor() override { ++wait_cursor_depth; ++wait_cursor_shown; }
    void end_wait_cursor() override { --wait_cursor_depth; }
    void pump_messages() override { ++pumps; }
    void close_main_window(int exit_code) override { close_requests.push_back(exit_code); }
    bool open_file_dialog(std::u16string_view initial_dir, bool multi, std::vector<std::u16string>& chosen) override;
    bool confirm_server_certificate(std::u16string_view host, int port, std::u16string_view sha256_fingerprint) override;
    bool show_server_form(std::u16string_view text) override;
    bool relogin(std::u16string_view user_login_name, std::u16string_view user_name) override;
    void refresh_tree() override { ++tree_refreshes; }

    // Answers given to the next message boxes, in order; when empty the default button answers.
    std::deque<int> answers;
    // Called with each message's text while its box is open, before it is answered.
    std::function<void(const std::u16string& text)> on_message_box;
    // Files the next open-file dialog returns; empty means cancelled.
    std::vector<std::u16string> files_to_choose;
    // The answer to server certificate questions.
    bool accept_server_certificate = false;
    // Answers of the next server forms (true = OK), in order; when empty the form is declined.
    std::deque<bool> form_answers;
    // What the re-login dialog does (for example, call DataMan::relogin); its result is the
    // dialog's answer. When empty the dialog is cancelled.
    std::function<bool()> on_relogin;

    std::vector<RecordedMessageBox> message_boxes;
    std::vector<std::u16string> status_texts;
    std::vector<int> status_progress;
    std::vector<int> close_requests;
    struct CertificateQuestion {
        std::u16string host;
        int port = 0;
        std::u16string fingerprint;
    };
    std::vector<CertificateQuestion> certificate_questions;
    std::vector<std::u16string> server_forms;
    struct ReloginRequest {
        std::u16string user_login_name;
        std::u16string user_name;
    };
    std::vector<ReloginRequest> relogin_requests;
    int tree_refreshes = 0;
    int wait_cursor_depth = 0;
    int wait_cursor_shown = 0;
    int pumps = 0;

    void clear();
};

// Installs a recorder for the lifetime of the object and restores the previous hooks after.
class ScopedRecordingHooks : public RecordingUiHooks {
public:
    ScopedRecordingHooks() : previous_(install_ui_hooks(this)) {}
    ~ScopedRecordingHooks() override { install_ui_hooks(previous_); }

private:
    UiHooks* previous_;
};
