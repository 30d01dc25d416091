/*
 * Implements the Qt side of the UI hooks: char16_t text to and from QString, message boxes built
 * from type flags, the wait cursor, the event pump, and file browsing. browse_without_history is
 * the one file dialog, used by open_file_dialog and by folder browsing. While it runs, it points
 * the toolkit's user-scope settings at a file, so the dialog reads and writes no shared folder.
 * open_file_dialog keeps the folder of the last chosen file in a process-wide static, which
 * ForgetLastFileFolder empties.
 */
#include "client/common/QtUiHooks.h"
#include "client/common/WindowWidth.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <cerrno>

QString to_qstring(std::u16string_view text)
{
    // QChar and char16_t are both single UTF-16 units, so the units are reinterpreted without
    // recoding; the explicit size means the view needs no terminating zero.
    return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

std::u16string to_u16(const QString& text)
{
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

QWidget* QtUiHooks::dialog_parent() const
{
    return QApplication::activeWindow();
}

QString QtUiHooks::default_caption() const
{
    return QApplication::applicationDisplayName();
}

std::vector<std::u16string> QtUiHooks::program_names() const
{
    // Every name a caption might use for this program, handed to message_box_look;
    // program_invocation_short_name is the glibc name the program was started under.
    return {to_u16(default_caption()), to_u16(QCoreApplication::applicationName()),
            to_u16(QGuiApplication::applicationDisplayName()),
            to_u16(QFileInfo(QCoreApplication::applicationFilePath()).fileName()),
            to_u16(QString::fromLocal8Bit(program_invocation_short_name))};
}

namespace {

struct ButtonSpec {
    QMessageBox::StandardButton button;
    int answer;
};

std::vector<ButtonSpec> buttons_of(unsigned type)
{
    // Only the button bits are compared; any unlisted combination gives a box with OK alone.
    switch (type & mb::BUTTON_MASK) {
    case mb::OKCANCEL:
        return {{QMessageBox::Ok, id::OK}, {QMessageBox::Cancel, id::CANCEL}};
    case mb::ABORTRETRYIGNORE:
        return {{QMessageBox::Abort, id::ABORT}, {QMessageBox::Retry, id::RETRY}, {QMessageBox::Ignore, id::IGNORE}};
    case mb::YESNOCANCEL:
        return {{QMessageBox::Yes, id::YES}, {QMessageBox::No, id::NO}, {QMessageBox::Cancel, id::CANCEL}};
    case mb::YESNO:
        return {{QMessageBox::Yes, id::YES}, {QMessageBox::No, id::NO}};
    case mb::RETRYCANCEL:
        return {{QMessageBox::Retry, id::RETRY}, {QMessageBox::Cancel, id::CANCEL}};
    default:
        return {{QMessageBox::Ok, id::OK}};
    }
}

QMessageBox::Icon icon_of(unsigned icon)
{
    // The whole value is compared here, so the caller passes the icon that message_box_look
    // extracted, not the raw type.
    switch (icon) {
    case mb::ICONERROR:
        return QMessageBox::Critical;
    case mb::ICONQUESTION:
        return QMessageBox::Question;
    case mb::ICONEXCLAMATION:
        return QMessageBox::Warning;
    case mb::ICONINFORMATION:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

} // namespace

int QtUiHooks::message_box(std::u16string_view text, std::u16string_view caption, unsigned type, int timeout_ms,
                           const int* keep_open)
{
    QMessageBox box(dialog_parent());
    // Plain text (texts may come from the server or another user) whose long words break too.
    set_message_box_text(&box, to_qstring(text));
    const MessageBoxLook look = message_box_look(caption, type, program_names());
    box.setWindowTitle(look.title.empty() ? default_caption() : to_qstring(look.title));
    box.setIcon(icon_of(look.icon));
    auto specs = buttons_of(type);
    QMessageBox::StandardButtons all;
    for (const ButtonSpec& s : specs)
        all |= s.button;
    box.setStandardButtons(all);
    // Worked example: YESNO with DEFBUTTON2 gives index 1, so No is the default; DEFBUTTON3 on
    // YESNO gives index 2, which the next check drops, leaving Qt's own default.
    std::size_t def = (type & mb::DEFBUTTON_MASK) == mb::DEFBUTTON2 ? 1 : (type & mb::DEFBUTTON_MASK) == mb::DEFBUTTON3 ? 2 : 0;
    if (def < specs.size())
        box.setDefaultButton(specs[def].button);
    keep_message_box_title_whole(&box);
    bool timed_out = false;
    QTimer timer;
    if (timeout_ms > 0) {
        timer.setSingleShot(true);
        // keep_open is read only when the single-shot timer fires; if it is nonzero then, the box
        // stays open with no further timeout.
        QObject::connect(&timer, &QTimer::timeout, &box, [&] {
            if (keep_open && *keep_open)
                return;
            timed_out = true;
            // The flag tells a timeout apart from a closing, because both end exec without a
            // button.
            box.done(QMessageBox::NoButton);
        });
        timer.start(timeout_ms);
    }
    int result = box.exec();
    if (timed_out)
        return id::TIMEOUT;
    // exec returns the StandardButton that was clicked, which is mapped back to the answer paired
    // with it in specs.
    for (const ButtonSpec& s : specs)
        if (result == s.button)
            return s.answer;
    // Closed with Escape or the window's close button: the cancelling answer when there is one.
    for (const ButtonSpec& s : specs)
        if (s.answer == id::CANCEL || s.answer == id::NO)
            return s.answer;
    // Every case of buttons_of yields at least one button, so front() exists; Escape on
    // ABORTRETRYIGNORE therefore answers ABORT.
    return specs.front().answer;
}

void QtUiHooks::begin_wait_cursor()
{
    // Qt stacks override cursors, so each begin_wait_cursor needs exactly one end_wait_cursor.
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

void QtUiHooks::end_wait_cursor()
{
    QApplication::restoreOverrideCursor();
}

void QtUiHooks::pump_messages()
{
    // Handles the events already pending and returns without waiting for new ones.
    QApplication::processEvents();
}

namespace {

QString& last_file_folder()
{
    static QString folder;
    return folder;
}

} // namespace

namespace {

// While it lives, the toolkit's settings of the user scope (its file dialog's folders, history
// and view, in a file every program of the toolkit shares) are looked for below a file, where no
// folder can be made: what the dialog reads there is nothing, and what it writes as it closes
// goes nowhere. The shared file is neither read by the dialog nor written, whatever another
// program writes into it meanwhile.
class ToolkitSettingsAside {
public:
    ToolkitSettingsAside()
    {
        // The directory of the shared QtProject settings file is remembered so that the destructor
        // can restore exactly that path.
        const QString shared = QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName();
        folder_ = QFileInfo(shared).absolutePath();
        // /dev/null is a file, so no settings folder can be found or created below it.
        QSettings::setPath(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("/dev/null"));
    }
    ~ToolkitSettingsAside() { QSettings::setPath(QSettings::defaultFormat(), QSettings::UserScope, folder_); }
    ToolkitSettingsAside(const ToolkitSettingsAside&) = delete;
    ToolkitSettingsAside& operator=(const ToolkitSettingsAside&) = delete;

private:
    QString folder_;
};

} // namespace

QStringList browse_without_history(QWidget* parent, const QString& title, const QString& start, bool folders,
                                   bool multi)
{
    QStringList chosen;
    // Declared before the dialog, so it is destroyed after it and also covers what the dialog
    // writes as it closes.
    const ToolkitSettingsAside aside;
    QFileDialog dialog(parent, title, start);
    // The desktop's own dialog would keep the choice in a recent list of its own.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Folder mode, or one or several existing files; the dialog never lets the user name a new
    // file.
    dialog.setFileMode(folders ? QFileDialog::Directory : multi ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (folders)
        dialog.setOption(QFileDialog::ShowDirsOnly);
    // The toolkit keeps the last folder visited for the whole process: the start and an empty
    // history win.
    dialog.setDirectory(start);
    dialog.setHistory({});
    if (dialog.exec() == QDialog::Accepted)
        chosen = dialog.selectedFiles();
    return chosen;
}

void QtUiHooks::ForgetLastFileFolder()
{
    last_file_folder().clear();
}

bool QtUiHooks::open_file_dialog(std::u16string_view initial_dir, bool multi, std::vector<std::u16string>& chosen)
{
    chosen.clear();
    QString start = to_qstring(initial_dir);
    // Start order: the given folder, then the folder of the last file chosen, then the home
    // folder.
    if (start.isEmpty())
        start = last_file_folder().isEmpty() ? QDir::homePath() : last_file_folder();
    const QStringList files = browse_without_history(dialog_parent(), QString(), start, false, multi);
    for (const QString& f : files)
        chosen.push_back(to_u16(f));
    if (!files.isEmpty())
        last_file_folder() = QFileInfo(files.front()).absolutePath();
    return !chosen.empty();
}

bool QtUiHooks::confirm_server_certificate(std::u16string_view host, int port, std::u16string_view sha256_fingerprint)
{
    QMessageBox box(dialog_parent());
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(default_caption());
    set_message_box_text(&box, QStringLiteral("First connection to %1:%2.\n\nThe server's certificate has the SHA-256 "
                                              "fingerprint\n%3\n\nTrust this server from now on?")
                                   .arg(to_qstring(host))
                                   .arg(port)
                                   .arg(to_qstring(sha256_fingerprint)));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // No is the default, so pressing Enter does not trust the certificate.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}
