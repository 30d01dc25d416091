#include "client/ClientApp.h"

#include "client/ClientUiHooks.h"
#include "client/MainFrame.h"
#include "client/MainFrameClipboardCommands.h"
#include "client/dialogs/LoginDlg.h"
#include "client/dialogs/LoginListDlg.h"
#include "client/dialogs/ReLoginDlg.h"
#include "client/SplashWnd.h"
#include "client/ViewerSession.h"
#include "client/WorkRecord.h"
#include "client/dialogs/PackJob.h"
#include "Sys/UiHooks.h"
#include "client/dialogs/AboutDlg.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "Win/WinLock.h"
#include "Win/WinSettings.h"
#include "xml/StrUtil.h"

#include "client/common/QtUiHooks.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDrag>
#include <QLocalServer>
#include <QLocalSocket>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "Osmundel is already running ..." for a later start that cannot reach the running one.
constexpr uint32_t ALREADY_RUNNING_TEXT = 10335;

int g_busy_jobs = 0;
QString g_help_file_path;

std::u16string user_temp_folder()
{
    std::vector<char16_t> buf(PATH_BUF_UNITS, 0);
    if (get_temp_dir(buf.data(), buf.size()) != 0)
        return {};
    return buf.data();
}

bool ends_with(const std::string& name, std::string_view tail)
{
    return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// The user settings value that lists the folders runs of the program made work folders in, one
// a line: "<folder>\t<the single-instance lock path of the run>". It lives with the user's
// settings, so a start finds it whatever its temporary folder is now.
constexpr const char16_t* WORK_BASES_VALUE = u"WorkFolders";
constexpr std::size_t WORK_BASES_MAX = 32;

struct NotedBase {
    std::u16string folder, lock;
    bool operator==(const NotedBase&) const = default;
};

std::vector<NotedBase> load_noted_bases()
{
    std::vector<NotedBase> out;
    std::vector<char16_t> buf(SETTINGS_VALUE_MAX, 0);
    if (reg_load_string(WORK_BASES_VALUE, buf.data(), buf.size()) != 0)
        return out;
    std::u16string_view text(buf.data());
    // Bounded by the size of a settings value: a list longer than WORK_BASES_MAX holds only
    // folders that hold an edit (NoteWorkBase).
    while (!text.empty()) {
        std::size_t end = text.find(u'\n');
        std::u16string_view line = text.substr(0, end);
        text.remove_prefix(end == std::u16string_view::npos ? text.size() : end + 1);
        std::size_t tab = line.find(u'\t');
        NotedBase base;
        if (tab != std::u16string_view::npos) {
            base.folder = line.substr(0, tab);
            base.lock = line.substr(tab + 1);
        }
        // Only absolute paths; anything else is no line of the program's.
        if (base.folder.size() > 1 && base.folder[0] == u'/' && base.lock.size() > 1 && base.lock[0] == u'/' &&
            base.lock.find(u'\t') == std::u16string::npos &&
            std::find(out.begin(), out.end(), base) == out.end())
            out.push_back(std::move(base));
    }
    return out;
}

void save_noted_bases(const std::vector<NotedBase>& bases)
{
    std::u16string text;
    for (const NotedBase& base : bases)
        text += base.folder + u"\t" + base.lock + u"\n";
    reg_save_string(WORK_BASES_VALUE, text.empty() ? nullptr : text.c_str());
}

// The folders this run noted.
std::vector<std::u16string>& noted_this_run()
{
    static std::vector<std::u16string> list;
    return list;
}

// How far a folder that may hold work folders is trusted. MINE: the user's own directory no
// other user may write in: everything in it is the user's. STICKY: a directory with the sticky
// bit (the system's temporary folder, owned by root or another user): besides the user, only
// the directory's owner (and root) can rename or remove the user's entries there, so a work
// folder of the user's own in it is trusted as far as that owner is (root's /tmp: fully), and
// nothing else in it. NONE: a link, no directory, or one a stranger may write in freely.
enum class BaseTrust { NONE, STICKY, MINE };

BaseTrust base_trust(const struct stat& st)
{
    if (!S_ISDIR(st.st_mode))
        return BaseTrust::NONE;
    if (st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return BaseTrust::MINE;
    if (st.st_mode & S_ISVTX)
        return BaseTrust::STICKY;
    return BaseTrust::NONE;
}

// Opens the entry name of the folder open as fd when it is a work folder the program may clear:
// a directory (no link) with a record of its own; in a sticky folder only one of the user's own
// with mode 0700, as the program makes them. -1 otherwise.
int open_work_folder(int fd, const std::string& name, BaseTrust trust)
{
    int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0)
        return -1;
    struct stat st {};
    work_record::Entries record;
    const bool own = ::fstat(sub, &st) == 0 && st.st_uid == ::getuid() &&
                     (trust == BaseTrust::MINE || (st.st_mode & 07777) == 0700);
    if (!own || !work_record::Read(sub, &record)) {
        ::close(sub);
        return -1;
    }
    return sub;
}

// Whether the folder open as fd holds a work folder with a record of its own.
bool holds_recorded(int fd, BaseTrust trust)
{
    for (const std::string& name : work_record::Names(fd)) {
        int sub = open_work_folder(fd, name, trust == BaseTrust::NONE ? BaseTrust::STICKY : trust);
        if (sub >= 0) {
            ::close(sub);
            return true;
        }
    }
    return false;
}

// What a noted folder holds now, in the order its line may be forgotten: gone, a link or no
// directory (nothing of the program's can be reached through it), a directory without a work
// folder of the user's with a record, one with such a work folder (never forgotten).
enum class Holds { GONE, UNREACHABLE, NOTHING, WORK };

Holds noted_holds(const std::u16string& folder)
{
    const std::string path = u16_to_utf8(folder);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Holds::GONE : Holds::UNREACHABLE;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Holds::UNREACHABLE;
    const bool holds = ::fstat(fd, &st) == 0 && holds_recorded(fd, base_trust(st));
    ::close(fd);
    return holds ? Holds::WORK : Holds::NOTHING;
}

// Whether a run of the program may hold the single-instance lock a noted line names. The name
// comes from the settings and may name anything now: it is only looked at, never created nor
// removed. Missing, a link, or no regular file of the user's own: no run of the program's holds
// it (a run's lock is always such a file). Otherwise it is locked without waiting; when that
// succeeds, *held gets the descriptor that holds it until it is closed.
bool run_holds(const std::u16string& lock, int* held)
{
    *held = -1;
    const std::string file = u16_to_utf8(lock) + ".(lock)";
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return !(errno == ENOENT || errno == ENOTDIR || errno == ELOOP);
        struct stat st {}, named {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
            ::close(fd);
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return true;
        }
        // A run that ends removes the name while it holds the lock: held is only the file
        // that still carries the name.
        if (::lstat(file.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
            *held = fd;
            return false;
        }
        ::close(fd);
    }
    return true;
}

// Whether another running instance uses folder: a noted run's lock for it, other than this
// run's own, is held. The locks found free stay held in held (to close) while the caller works.
bool others_use(const std::u16string& folder, const std::vector<NotedBase>& bases, std::vector<int>* held)
{
    const std::u16string own = CClientApp::LockPath();
    bool busy = false;
    for (const NotedBase& base : bases) {
        if (base.folder != folder || base.lock == own)
            continue;
        int fd = -1;
        if (run_holds(base.lock, &fd))
            busy = true;
        else if (fd >= 0)
            held->push_back(fd);
    }
    return busy;
}

void release(std::vector<int>* held)
{
    for (int fd : *held)
        ::close(fd);
    held->clear();
}

} // namespace

int CClientApp::TakeTempFolder(const std::u16string& temp)
{
    std::string path = u16_to_utf8(temp);
    std::u16string parent = temp.substr(0, temp.rfind(u'/'));
    if (!dir_exists(parent.c_str()))
        dir_create(parent.c_str());
    if (::mkdir(path.c_str(), 0700) == 0)
        return 0;
    // An earlier run's folder is taken over when it is this user's own folder, never through a
    // link; it is made private again.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    bool ours = fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
                fchmod(fd, 0700) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!ours) {
        trace_error("ClientApp", "the temporary folder %s is not a folder of this user's own: not used", path.c_str());
        return set_error_code(err::CREATE), 1;
    }
    return 0;
}

int CClientApp::RecoverTempFolder(const std::u16string& temp, std::vector<KeptCopy>* kept, bool own)
{
    int fd = ::open(u16_to_utf8(temp).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return set_error_code(err::OPEN), 1;
    struct stat folder {};
    const BaseTrust trust = own ? BaseTrust::MINE : ::fstat(fd, &folder) == 0 ? base_trust(folder) : BaseTrust::NONE;
    if (trust == BaseTrust::NONE) {
        trace_error("ClientApp", "%s is neither a folder of this user's own nor a sticky one: not recovered",
                    u16_to_utf8(temp).c_str());
        ::close(fd);
        return set_error_code(err::OPEN), 1;
    }
    for (const std::string& name : work_record::Names(fd)) {
        struct stat st {};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // A work folder: a viewed pack's copy, or files rendered for a drag or the clipboard.
            // Emptied through its record; what is left is the user's.
            // In a folder shared with others, only a work folder with a record of its own is the
            // program's (in a sticky one, only the user's own with the mode the program gives it).
            int sub = own ? ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                          : open_work_folder(fd, name, trust);
            if (sub < 0)
                continue;
            ::close(sub);
            KeptCopy copy;
            if (!ViewerSession::ClearWorkFolder(temp + u"/" + utf8_to_u16(name), kept ? &copy : nullptr) && kept)
                kept->push_back(std::move(copy));
        } else if (own && (ends_with(name, ".~~~") || work_record::IsOwnPartial(name) || S_ISLNK(st.st_mode))) {
            // Decrypted bodies of packs and partly written files.
            unlinkat(fd, name.c_str(), 0);
        }
    }
    ::close(fd);
    return 0;
}

void CClientApp::NoteWorkBase(const std::u16string& folder)
{
    if (folder.empty() || folder[0] != u'/' || folder.find_first_of(u"\t\n") != std::u16string::npos)
        return;
    std::vector<std::u16string>& noted = noted_this_run();
    if (std::find(noted.begin(), noted.end(), folder) != noted.end())
        return;
    noted.push_back(folder);
    std::vector<NotedBase> bases = load_noted_bases();
    NotedBase base{folder, LockPath()};
    if (base.lock.empty() || std::find(bases.begin(), bases.end(), base) != bases.end())
        return;
    bases.push_back(std::move(base));
    // At most WORK_BASES_MAX lines, forgetting first the folders that are gone, then those
    // through which nothing can be reached, then those that hold no work folder. A folder that
    // holds one (an edit that could not be kept waits there for the next start) is never
    // forgotten: the list grows past the limit instead, as far as a settings value holds.
    if (bases.size() > WORK_BASES_MAX) {
        std::vector<Holds> holds;
        for (const NotedBase& noted : bases)
            holds.push_back(noted_holds(noted.folder));
        holds.back() = Holds::WORK; // the folder noted now is in use
        for (Holds rank : {Holds::GONE, Holds::UNREACHABLE, Holds::NOTHING})
            for (std::size_t i = 0; i < bases.size() && bases.size() > WORK_BASES_MAX;) {
                if (holds[i] != rank) {
                    ++i;
                    continue;
                }
                trace("ClientApp", "too many folders noted: %s, which holds no work folder, is no longer noted",
                      u16_to_utf8(bases[i].folder).c_str());
                bases.erase(bases.begin() + i);
                holds.erase(holds.begin() + i);
            }
    }
    std::size_t size = 1;
    for (const NotedBase& noted : bases)
        size += noted.folder.size() + noted.lock.size() + 2;
    if (size >= SETTINGS_VALUE_MAX) {
        trace_error("ClientApp", "every noted folder holds work folders: %s is not noted, and an edit left in it "
                                 "is recovered only by a start that takes it over",
                    u16_to_utf8(folder).c_str());
        return;
    }
    save_noted_bases(bases);
}

std::vector<std::u16string> CClientApp::NotedWorkBases()
{
    std::vector<std::u16string> folders = noted_this_run();
    for (const NotedBase& base : load_noted_bases())
        if (std::find(folders.begin(), folders.end(), base.folder) == folders.end())
            folders.push_back(base.folder);
    return folders;
}

void CClientApp::RecoverWorkFolders(std::vector<KeptCopy>* kept)
{
    char16_t work[PATH_BUF_UNITS];
    const bool own_taken = get_work_dir(work, PATH_BUF_UNITS) == 0 && work == TempFolder();
    std::vector<NotedBase> bases = load_noted_bases();
    std::vector<int> held;
    // The program's own temporary folder, taken over by this start: everything it holds (unless
    // a running instance whose settings name it noted it, and still runs).
    if (own_taken) {
        if (!others_use(work, bases, &held))
            RecoverTempFolder(work, kept);
        else
            trace("ClientApp", "%s is in use by another instance: recovered later", u16_to_utf8(work).c_str());
        release(&held);
    }
    // The folder this run makes work folders in (the settings' program/temp_dir), and those
    // earlier runs noted: only their work folders with a record, and only while no running
    // instance uses them (their locks are held free meanwhile).
    const std::u16string current = client_work_folder();
    std::vector<std::u16string> folders;
    if (!current.empty())
        folders.push_back(current);
    for (const NotedBase& base : bases)
        if (std::find(folders.begin(), folders.end(), base.folder) == folders.end())
            folders.push_back(base.folder);
    std::vector<NotedBase> keep;
    for (const std::u16string& folder : folders) {
        if (own_taken && folder == TempFolder())
            continue;
        const bool busy = others_use(folder, bases, &held);
        if (!busy) {
            if (RecoverTempFolder(folder, kept, false) == 0)
                taken_over_.push_back(folder);
        } else
            trace("ClientApp", "%s is in use by another instance: recovered later", u16_to_utf8(folder).c_str());
        release(&held);
        // A folder stays noted while it may still hold something of the program's: while it is
        // in use, not trusted (a link, another user's: it may be trusted again later), or holds
        // a work folder.
        const std::string path = u16_to_utf8(folder);
        struct stat st {};
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const BaseTrust trust = fd >= 0 && ::fstat(fd, &st) == 0 ? base_trust(st) : BaseTrust::NONE;
        const bool holds =
            ::lstat(path.c_str(), &st) == 0 && (busy || trust == BaseTrust::NONE || holds_recorded(fd, trust));
        if (fd >= 0)
            ::close(fd);
        if (holds)
            for (const NotedBase& base : bases)
                if (base.folder == folder)
                    keep.push_back(base);
    }
    if (keep != bases)
        save_noted_bases(keep);
    noted_this_run().clear();
    NoteWorkBase(current);
}

void CClientApp::ClearWorkFoldersAtExit()
{
    // The settings may name another folder now than at the start: the next start recovers it.
    if (g_config.document().is_valid_h0())
        NoteWorkBase(client_work_folder());
    char16_t work[PATH_BUF_UNITS];
    const bool own_taken = get_work_dir(work, PATH_BUF_UNITS) == 0 && work == TempFolder();
    // Only what the start took over: the own temporary folder, and the other folders it
    // recovered (in them only their work folders); only what the records account for goes, an
    // edit that could not be kept stays, and the next start keeps it. An instance started
    // since may use one of them now (one under another TMPDIR whose settings name it): each is
    // asked again, with the locks the settings note now, and one in use is left to that
    // instance (the start after it recovers it).
    const std::vector<NotedBase> bases = load_noted_bases();
    std::vector<int> held;
    auto in_use = [&](const std::u16string& folder) {
        if (!others_use(folder, bases, &held))
            return false;
        trace("ClientApp", "%s is in use by another instance: left to it", u16_to_utf8(folder).c_str());
        return true;
    };
    if (own_taken && !in_use(work)) {
        RecoverTempFolder(work, nullptr);
        ::rmdir(u16_to_utf8(work).c_str()); // when nothing stayed
    }
    release(&held);
    for (const std::u16string& folder : std::exchange(taken_over_, {})) {
        if (!in_use(folder))
            RecoverTempFolder(folder, nullptr, false);
        release(&held);
    }
}

std::u16string CClientApp::CrashKeptMessage(const std::vector<KeptCopy>& kept)
{
    return std::u16string(rc_format_args(CRASH_KEPT_MESSAGE, {ViewerSession::KeptFolder()})) + u"\n\n" +
           ViewerSession::KeptList(kept);
}

CClientApp::BusyScope::BusyScope() { ++g_busy_jobs; }
CClientApp::BusyScope::~BusyScope() { --g_busy_jobs; }

bool CClientApp::IsBusy()
{
    return g_busy_jobs > 0 || RequestEnvelope::session().busy;
}

namespace {
CClientApp::DragLoop& drag_loop()
{
    static CClientApp::DragLoop loop;
    return loop;
}
} // namespace

Qt::DropAction CClientApp::ExecDrag(QDrag* drag, Qt::DropActions supported, Qt::DropAction default_action)
{
    BusyScope busy;
    if (drag_loop())
        return drag_loop()(drag, supported, default_action);
    return drag->exec(supported, default_action);
}

CClientApp::DragLoop CClientApp::SetDragLoop(DragLoop loop)
{
    return std::exchange(drag_loop(), std::move(loop));
}

std::u16string CClientApp::ClientFolder()
{
    std::u16string temp = user_temp_folder();
    return temp.empty() ? temp : temp + u"/Osmundel";
}

std::u16string CClientApp::LockPath()
{
    std::u16string folder = ClientFolder();
    return folder.empty() ? folder : folder + u"/Osmundel";
}

std::u16string CClientApp::InstanceSocketPath()
{
    std::u16string folder = ClientFolder();
    return folder.empty() ? folder : folder + u"/Osmundel.socket";
}

void CClientApp::ListenForLaterStarts()
{
    const QString path = to_qstring(InstanceSocketPath());
    if (path.isEmpty())
        return;
    // A socket left by an instance that ended without closing it; the lock says none runs now.
    QLocalServer::removeServer(path);
    instance_server_ = new QLocalServer(this);
    instance_server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!instance_server_->listen(path)) {
        trace("ClientApp", "no instance socket: %s", instance_server_->errorString().toUtf8().constData());
        return;
    }
    connect(instance_server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = instance_server_->nextPendingConnection()) {
            // The request carries nothing to read: the connection itself asks for the window.
            peer->close();
            peer->deleteLater();
            BringToFront();
        }
    });
}

void CClientApp::BringToFront()
{
    Step("raised by a later start");
    QWidget* top = QApplication::activeModalWidget();
    if (MainWindowExists()) {
        if (frame_->isMinimized())
            frame_->showNormal();
        frame_->raise();
        frame_->activateWindow();
    }
    if (top) {
        top->raise();
        top->activateWindow();
    }
}

bool CClientApp::AskRunningInstanceToShow()
{
    const QString path = to_qstring(InstanceSocketPath());
    if (path.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(2000))
        return false;
    socket.disconnectFromServer();
    return true;
}

std::u16string CClientApp::TempFolder()
{
    std::u16string folder = ClientFolder();
    return folder.empty() ? folder : folder + u"/Temp";
}

CClientApp::CClientApp()
{
    clock_.start();
    rc_install_table(client_rc_rows, client_rc_row_count);
    // The temporary folder and the trace log exist before anything else runs; errors are ignored.
    std::u16string temp = TempFolder();
    if (!temp.empty() && TakeTempFolder(temp) == 0)
        set_work_dir(temp.c_str());
    else if (std::u16string user = user_temp_folder(); !user.empty())
        set_work_dir(user.c_str()); // the system's, never a folder an earlier start chose
    std::u16string folder = ClientFolder();
    if (!folder.empty())
        trace_open(u16_to_utf8(folder + u"/Trace.log").c_str(), "w");
}

CClientApp::~CClientApp()
{
    if (hooks_)
        install_ui_hooks(previous_hooks_);
    delete frame_.data();
}

void CClientApp::Step(const char* name)
{
    steps_.emplace_back(name);
    trace("ClientApp", "%s", name);
}

CMainFrame* CClientApp::MainFrame() const
{
    return frame_;
}

bool CClientApp::MainWindowExists() const
{
    return frame_ && !frame_->IsDestroyed();
}

void CClientApp::SetHelpFilePath()
{
    QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    g_help_file_path = dir + QStringLiteral("/help/Osmundel") + (rc_get_language() == 1 ? QStringLiteral("HU.html")
                                                                                        : QStringLiteral("EN.html"));
}

QString CClientApp::HelpFilePath()
{
    return g_help_file_path;
}

void CClientApp::UseStandardDialogs()
{
    login_prompt = [](CMainFrame* frame) {
        CLoginDlg dlg(frame);
        if (dlg.exec() != QDialog::Accepted)
            return false;
        if (frame && !dlg.main_title().isEmpty())
            frame->setWindowTitle(dlg.main_title());
        return true;
    };
    show_login_history = [this] {
        CLoginListDlg dlg(MainFrame());
        dlg.exec();
    };
    relogin_prompt = [this](std::u16string_view login, std::u16string_view name) {
        return run_relogin_dialog(MainFrame(), login, name);
    };
}

bool CClientApp::InitInstance()
{
    if (install_hooks) {
        hooks_ = std::make_unique<ClientUiHooks>();
        hooks_->relogin_prompt = [this](std::u16string_view login, std::u16string_view name) {
            return relogin_prompt ? relogin_prompt(login, name) : false;
        };
        previous_hooks_ = install_ui_hooks(hooks_.get());
    }
    // Another instance holds the lock: its window comes to the front, or the user is told that
    // the program already runs.
    std::u16string lock = LockPath();
    if (lock.empty() || file_lock(lock.c_str()) != 0) {
        Step("lock refused");
        if (AskRunningInstanceToShow()) {
            Step("running instance shown");
        } else {
            ui_hooks().message_box(rc_text(ALREADY_RUNNING_TEXT), u"", mb::OK | mb::ICONINFORMATION);
            Step("already running told");
        }
        return false;
    }
    holds_lock_ = true;
    Step("lock");
    ListenForLaterStarts();
    settings_set_application(u"Morvane Kft", u"Osmundel");
    settings_load_builtin_key();
    g_config.create("Osmundel", "Osmundel", nullptr);
    Step("config");
    {
        // No other instance runs with this lock: what is in the work folders was left by an
        // earlier run.
        std::vector<KeptCopy> kept;
        RecoverWorkFolders(&kept);
        // A warning when any could not be kept.
        bool failed = std::any_of(kept.begin(), kept.end(), [](const KeptCopy& copy) { return !copy.reason.empty(); });
        if (!kept.empty())
            ui_hooks().message_box(CrashKeptMessage(kept), u"", mb::OK | (failed ? mb::ICONEXCLAMATION : mb::ICONINFORMATION));
    }
    if (DataMan::init() != 0) {
        Step("dataman failed");
        return false;
    }
    dataman_up_ = true;
    Step("dataman");

    {
        CSplashWnd splash;
        splash_created_ms_ = clock_.elapsed();
        if (splash.Create(nullptr, CSplashWnd::BITMAP_ID))
            Step("splash");
        splash.WaitMinDisplayTime(splash_min_ms);
        splash.DestroyWindow();
        splash_destroyed_ms_ = clock_.elapsed();
    }

    auto* frame = new CMainFrame(this);
    if (frame->OnCreate() != 0) {
        delete frame;
        Step("main window failed");
        return false;
    }
    frame_ = frame;
    frame_created_ms_ = clock_.elapsed();
    if (hooks_)
        hooks_->set_frame(frame);
    connect(frame, &CMainFrame::windowDestroyed, this, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    frame->show();
    Step("main window");
    return LoginSequence();
}

bool CClientApp::LoginSequence()
{
    if (!MainWindowExists())
        return false;
    if (!login_prompt || !login_prompt(frame_)) {
        Step("login cancelled");
        return false;
    }
    Step("login");
    if (!MainWindowExists())
        return false;
    DataMan::open_catalog();
    DataMan::open_cur_ledrin();
    DataMan::open_cur_user();
    DataMan::open_admin();
    Step("areas");
    if (!MainWindowExists())
        return false;
    frame_->RefreshTree();
    Step("tree");
    if (!MainWindowExists())
        return false;
    if (show_login_history)
        show_login_history();
    Step("login history");
    if (!MainWindowExists())
        return false;
    if (DataMan::is_server_admin()) {
        frame_->ShowAdminBars();
        Step("admin bars");
    }
    frame_->StartStatusTimer();
    frame_->UpdateActions();
    Step("timer");
    return true;
}

int CClientApp::Run()
{
    const bool quit_on_close = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(false);
    bool started = InitInstance();
    if (started && MainWindowExists())
        QCoreApplication::exec();
    // A start-up that failed after the main window exists saves the layout through its close.
    if (MainWindowExists())
        frame_->close();
    int rc = ExitInstance();
    QApplication::setQuitOnLastWindowClosed(quit_on_close);
    return rc;
}

int CClientApp::ExitInstance()
{
    if (frame_)
        frame_->StopStatusTimer();
    DataMan::close_catalog();
    DataMan::close_admin();
    DataMan::close_cur_ledrin();
    DataMan::close_cur_user();
    DataMan::logout();
    if (dataman_up_) {
        DataMan::exit();
        dataman_up_ = false;
    }
    Step("logout");
    // Files kept from clipboard or drag data let go since the last look are named before the end.
    CPackMimeData::TellKept();
    if (instance_server_) {
        instance_server_->close();
        delete instance_server_;
        instance_server_ = nullptr;
    }
    if (holds_lock_) {
        ClearWorkFoldersAtExit();
        file_unlock(LockPath().c_str());
        holds_lock_ = false;
        Step("unlock");
    }
    if (hooks_) {
        hooks_->set_frame(nullptr);
        install_ui_hooks(previous_hooks_);
        hooks_.reset();
    }
    return 0;
}

void CClientApp::OnAppAbout()
{
    CAboutDlg dlg(MainWindowExists() ? frame_.data() : nullptr);
    dlg.exec();
}
