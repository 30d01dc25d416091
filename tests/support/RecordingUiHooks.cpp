/*
 * Implements the recorder's out-of-line hooks: each call is appended to a public vector that a
 * test inspects afterwards, and answers come from queues or flags the test fills beforehand.
 * Queued answers are taken front first, one per call. When a queue is empty, each method falls
 * back to a fixed answer, or for message boxes to the base UiHooks behaviour. clear puts every
 * recording and answer back to its starting value, so one recorder can serve several tests.
 */
#include "RecordingUiHooks.h"

int RecordingUiHooks::message_box(std::u16string_view text, std::u16string_view caption, unsigned type,
                                  int timeout_ms, const int* keep_open)
{
    message_boxes.push_back({std::u16string(text), std::u16string(caption), type, timeout_ms});
    // The box is recorded before the callback runs, so message_boxes already counts it and the
    // callback's text is the entry just pushed.
    if (on_message_box)
        on_message_box(message_boxes.back().text);
    if (!answers.empty()) {
        int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    return UiHooks::message_box(text, caption, type, timeout_ms, keep_open);
}

void RecordingUiHooks::set_status_text(std::u16string_view text)
{
    status_texts.emplace_back(text);
}

bool RecordingUiHooks::open_file_dialog(std::u16string_view, bool, std::vector<std::u16string>& chosen)
{
    // files_to_choose is copied, not consumed, so every dialog returns the same files until the
    // test changes them.
    chosen = files_to_choose;
    return !chosen.empty();
}

bool RecordingUiHooks::confirm_server_certificate(std::u16string_view host, int port,
                                                  std::u16string_view sha256_fingerprint)
{
    certificate_questions.push_back({std::u16string(host), port, std::u16string(sha256_fingerprint)});
    return accept_server_certificate;
}

bool RecordingUiHooks::show_server_form(std::u16string_view text)
{
    server_forms.emplace_back(text);
    // The form is recorded even when it is declined for lack of a queued answer.
    if (form_answers.empty())
        return false;
    bool answer = form_answers.front();
    form_answers.pop_front();
    return answer;
}

bool RecordingUiHooks::relogin(std::u16string_view user_login_name, std::u16string_view user_name)
{
    relogin_requests.push_back({std::u16string(user_login_name), std::u16string(user_name)});
    return on_relogin ? on_relogin() : false;
}

void RecordingUiHooks::clear()
{
    answers.clear();
    files_to_choose.clear();
    accept_server_certificate = false;
    certificate_questions.clear();
    form_answers.clear();
    on_relogin = nullptr;
    on_message_box = nullptr;
    server_forms.clear();
    relogin_requests.clear();
    tree_refreshes = 0;
    message_boxes.clear();
    status_texts.clear();
    status_progress.clear();
    close_requests.clear();
    wait_cursor_depth = wait_cursor_shown = pumps = 0;
}
