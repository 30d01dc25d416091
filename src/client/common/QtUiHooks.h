// The UI hooks in Qt, shared by the client and the wizard: message boxes (plain text, with an
// optional timeout), the wait cursor, the message pump, the open-file dialog and the first-contact
// certificate question. Each program derives from it for what only it has (status bar, main
// window, re-login, server forms, tree refresh).
#pragma once

#include "Sys/UiHooks.h"

#include <QString>
#include <QStringList>
#include <string_view>

class QWidget;

class QtUiHooks : public UiHooks {
public:
    int message_box(std::u16string_view text, std::u16string_view caption, unsigned type, int timeout_ms = 0,
                    const int* keep_open = nullptr) override;
    void begin_wait_cursor() override;
    void end_wait_cursor() override;
    void pump_messages() override;
    bool open_file_dialog(std::u16string_view initial_dir, bool multi, std::vector<std::u16string>& chosen) override;
    bool confirm_server_certificate(std::u16string_view host, int port, std::u16string_view sha256_fingerprint) override;

    // The open-file dialog starts at initial_dir when one is given, else at the folder of the last
    // file chosen in it since the last ForgetLastFileFolder, else at the home folder (never at a
    // folder the toolkit remembers).
    static void ForgetLastFileFolder();

    // The window the dialogs belong to (may be null).
    virtual QWidget* dialog_parent() const;
    // The title of a message box whose caption names nothing but the program.
    virtual QString default_caption() const;
    // The program's names a caption may give (see message_box_look).
    std::vector<std::u16string> program_names() const;
};

QString to_qstring(std::u16string_view text);

// Runs the toolkit's file dialog at start (folders only, or one or several existing files) with
// an empty history, whatever an earlier browse visited: the paths chosen, empty when cancelled.
// The dialog takes nothing from the toolkit's settings file, which every program of the toolkit
// shares, and writes nothing into it: it keeps no folder of the browse, and what other programs
// keep there stays as they wrote it.
QStringList browse_without_history(QWidget* parent, const QString& title, const QString& start, bool folders,
                                   bool multi);
std::u16string to_u16(const QString& text);
