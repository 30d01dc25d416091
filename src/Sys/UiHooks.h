// What the libraries ask of a user interface. Each program installs its own implementation at
// start-up; the default one does nothing visible (message boxes answer with their default
// button) and tests install a recorder. The libraries never include a UI toolkit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Message box styles and answers (the values of the classic message box API).
namespace mb {
enum : unsigned {
    OK = 0x0,
    OKCANCEL = 0x1,
    ABORTRETRYIGNORE = 0x2,
    YESNOCANCEL = 0x3,
    YESNO = 0x4,
    RETRYCANCEL = 0x5,
    ICONERROR = 0x10,
    ICONQUESTION = 0x20,
    ICONEXCLAMATION = 0x30,
    ICONINFORMATION = 0x40,
    DEFBUTTON2 = 0x100,
    DEFBUTTON3 = 0x200,
    BUTTON_MASK = 0xF,
    ICON_MASK = 0xF0,
    DEFBUTTON_MASK = 0xF00,
};
} // namespace mb

namespace id {
enum : int { OK = 1, CANCEL = 2, ABORT = 3, RETRY = 4, IGNORE = 5, YES = 6, NO = 7, TIMEOUT = -1 };
} // namespace id

// The answer a message box gives when nobody is there to click: its default button.
int default_message_box_answer(unsigned type);

// What a message box shows besides its text and buttons, decided here for the boxes of every
// program. The desktop's window system follows each window title with " \u2014 " and the program's
// name, so a caption that only names the program (in any of names, whatever its case), like an
// empty one, leaves the title to that name alone: the name shows once. Every box carries the
// icon of its kind: the one its caller gave, else the question icon when it asks Yes or No, else
// the information icon.
struct MessageBoxLook {
    std::u16string title; // empty: the program's name alone
    unsigned icon = 0;    // one of mb::ICONERROR, ICONQUESTION, ICONEXCLAMATION, ICONINFORMATION
};
MessageBoxLook message_box_look(std::u16string_view caption, unsigned type,
                                const std::vector<std::u16string>& names);

class UiHooks {
public:
    virtual ~UiHooks() = default;

    // A modal message box; the text is always shown as plain text, the caption says what the box
    // is about besides the program (empty: nothing more; see message_box_look). timeout_ms > 0 closes it by
    // itself after that time (answer id::TIMEOUT) unless *keep_open is non-zero then.
    virtual int message_box(std::u16string_view text, std::u16string_view caption, unsigned type,
                            int timeout_ms = 0, const int* keep_open = nullptr);
    virtual void set_status_text(std::u16string_view text);
    // Position (0..100) of the status bar's progress control during a server exchange.
    virtual void set_status_progress(int position);
    virtual void begin_wait_cursor();
    virtual void end_wait_cursor();
    // Handles pending window events during a long wait.
    virtual void pump_messages();
    // Closes the main window through the program's normal shut-down (the wizard: quits with the
    // given exit code).
    virtual void close_main_window(int exit_code);
    // Disables the main window during a modal wait for another program; enabling it again also
    // brings it to the front.
    virtual void set_main_window_enabled(bool enabled);
    // The platform's open-file dialog: fills chosen with full paths; false when cancelled.
    virtual bool open_file_dialog(std::u16string_view initial_dir, bool multi,
                                  std::vector<std::u16string>& chosen);
    // First contact with a server and port over TLS: shows the certificate's SHA-256 fingerprint
    // ("AB:CD:..." hex) and asks whether to trust it; true stores it for later connections.
    virtual bool confirm_server_certificate(std::u16string_view host, int port,
                                            std::u16string_view sha256_fingerprint);
    // A form the server sent (caption: text 27800 "Important message"; the text shown as plain
    // text; OK and Cancel). True when the user confirmed it with OK. The default declines.
    virtual bool show_server_form(std::u16string_view text);
    // The re-login dialog for the logged-in user (login name and name shown read-only): its OK
    // handler calls DataMan::relogin with the password entered, stays open while that fails, and
    // after a success stores the password as the Config session password. True when it ended
    // with OK. The default gives up.
    virtual bool relogin(std::u16string_view user_login_name, std::u16string_view user_name);
    // Rebuilds the main window's directory tree from the DataMan catalog.
    virtual void refresh_tree();
};

UiHooks& ui_hooks();
// Installs hooks (null restores the default); returns the previous ones. The caller keeps
// ownership.
UiHooks* install_ui_hooks(UiHooks* hooks);
