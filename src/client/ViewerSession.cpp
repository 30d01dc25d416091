#include "client/ViewerSession.h"

#include "client/ClientApp.h"
#include "client/Progress.h"
#include "client/WorkRecord.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/ViewCommandDlg.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "Win/WinProcess.h"
#include "xml/StrUtil.h"

#include <QFileSystemWatcher>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::vector<ViewerSession*>& sessions()
{
    static std::vector<ViewerSession*> list;
    return list;
}

std::function<void(const std::u16string&)>& placed_hook()
{
    static std::function<void(const std::u16string&)> hook;
    return hook;
}

std::u16string& kept_folder_override()
{
    static std::u16string folder;
    return folder;
}

std::u16string file_name_of(const std::u16string& path)
{
    std::size_t slash = path.find_last_of(u"/\\");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

std::filesystem::path native(const std::u16string& p)
{
    return std::filesystem::path(u16_to_utf8(p));
}

// A folder copied from a work folder does not take the unpacking's record along (a file of the
// pack with the record's name, which is no record of the work folder, stays in the copy).
void drop_copied_record(const std::u16string& from, const std::u16string& to)
{
    int source = ::open(u16_to_utf8(from).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    work_record::Entries entries;
    bool recorded = source >= 0 && work_record::Read(source, &entries);
    if (source >= 0)
        ::close(source);
    if (recorded)
        ::unlink((u16_to_utf8(to) + "/" + work_record::FILE_NAME).c_str());
}

std::u16string folder_of(const std::u16string& path)
{
    std::size_t slash = path.find_last_of(u"/\\");
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

} // namespace

namespace {

void take_errno(std::error_code& ec) { ec.assign(errno, std::generic_category()); }

// Copies the regular file name of the folder open as from_dir to the new name to of to_dir,
// byte by byte; ec gets the system's own error (a full disk as such). copied (may be null) gets
// the status the file had when it was opened for the copy.
void copy_file_at(int from_dir, const char* name, int to_dir, const char* to, std::error_code& ec,
                  struct stat* copied = nullptr)
{
    int in = ::openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        in < 0 ? take_errno(ec) : ec.assign(EINVAL, std::generic_category());
        if (in >= 0)
            ::close(in);
        return;
    }
    if (copied)
        *copied = st;
    int out = ::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        take_errno(ec);
        ::close(in);
        return;
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            take_errno(ec);
        if (n <= 0)
            break;
        for (ssize_t done = 0; done < n && !ec;) {
            ssize_t w = ::write(out, buf.data() + done, std::size_t(n - done));
            if (w < 0 && errno != EINTR)
                take_errno(ec);
            done += w > 0 ? w : 0;
        }
        if (ec)
            break;
    }
    if (::close(out) != 0 && !ec)
        take_errno(ec);
    ::close(in);
}

// Copies name of the folder open as from_dir, a file, a link (as a link) or a folder with what
// it holds, to the new name to of to_dir, walking by folder handles and following no link;
// pipes, sockets and devices are left out. ec gets the system's own error. copied (may be null)
// gets the status of every regular file copied when it was opened, under its name relative to
// the copied folder ("/" separated; rel is the name of this one).
using Copied = std::map<std::string, struct stat>;
void copy_at(int from_dir, const char* name, int to_dir, const char* to, std::error_code& ec,
             Copied* copied = nullptr, const std::string& rel = {})
{
    struct stat st {};
    if (::fstatat(from_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return take_errno(ec);
    if (S_ISREG(st.st_mode))
        return copy_file_at(from_dir, name, to_dir, to, ec, copied ? &(*copied)[rel] : nullptr);
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(std::size_t(st.st_size) + 2);
        ssize_t n = ::readlinkat(from_dir, name, target.data(), target.size() - 1);
        if (n < 0 || ::symlinkat(std::string(target.data(), std::size_t(n)).c_str(), to_dir, to) != 0)
            take_errno(ec);
        return;
    }
    if (!S_ISDIR(st.st_mode))
        return;
    if (::mkdirat(to_dir, to, 0700) != 0)
        return take_errno(ec);
    int in = ::openat(from_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int out = ::openat(to_dir, to, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0 || out < 0)
        take_errno(ec);
    else
        for (const std::string& entry : work_record::Names(in)) {
            copy_at(in, entry.c_str(), out, entry.c_str(), ec, copied, rel.empty() ? entry : rel + "/" + entry);
            if (ec)
                break;
        }
    for (int fd : {in, out})
        if (fd >= 0)
            ::close(fd);
}

// copy_at for whole paths: from (a file, link or folder) copied as to, a new name.
void copy_path(const fs::path& from, const fs::path& to, std::error_code& ec, Copied* copied = nullptr)
{
    int from_dir = ::open(from.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int to_dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (from_dir < 0 || to_dir < 0)
        take_errno(ec);
    else
        copy_at(from_dir, from.filename().c_str(), to_dir, to.filename().c_str(), ec, copied);
    for (int fd : {from_dir, to_dir})
        if (fd >= 0)
            ::close(fd);
}

// The refusals a shorter or plainer name may get past.
bool name_refused(const std::error_code& ec)
{
    return ec == std::errc::filename_too_long || ec == std::errc::invalid_argument ||
           ec.value() == EILSEQ;
}

// Makes a new folder of its own in the kept folder and has put place the copy in it as
// <folder>/<local_name(name, fallback)>, else (that name refused) as <folder>/<fallback>; the
// path it then has. Empty when it could not be kept: reason gets why, and the new folder and
// whatever put left in it go.
using Put = std::function<void(const fs::path& target, std::error_code& ec)>;
std::u16string keep_into_new_folder(const std::u16string& name, const std::u16string& fallback, const Put& put,
                                    std::u16string* reason)
{
    auto fail = [reason](const std::error_code& ec) {
        if (reason)
            *reason = utf8_to_u16(ec.message());
        return std::u16string();
    };
    const std::u16string base = ViewerSession::KeptFolder();
    if (base.empty())
        return fail(std::make_error_code(std::errc::no_such_file_or_directory));
    if (::mkdir(u16_to_utf8(base).c_str(), 0700) != 0 && errno != EEXIST)
        return fail(std::error_code(errno, std::generic_category()));
    for (int n = 0; n < 1000; ++n) {
        const std::string folder = u16_to_utf8(base) + "/" + std::to_string(::time(nullptr)) + "-" + std::to_string(n);
        if (::mkdir(folder.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return fail(std::error_code(errno, std::generic_category()));
        }
        std::error_code ec;
        std::vector<std::u16string> names{local_name(name, fallback)};
        if (names.front() != local_name(fallback, fallback))
            names.push_back(local_name(fallback, fallback));
        for (const std::u16string& candidate : names) {
            const fs::path target = fs::path(folder) / u16_to_utf8(candidate);
            ec.clear();
            put(target, ec);
            if (!ec)
                return utf8_to_u16(target.string());
            std::error_code ignored;
            fs::remove_all(target, ignored); // only what put made in the new folder
            if (!name_refused(ec))
                break;
        }
        std::error_code ignored;
        fs::remove_all(fs::path(folder), ignored);
        return fail(ec);
    }
    return fail(std::make_error_code(std::errc::file_exists));
}

} // namespace

namespace {

ViewerSession::Snapshot snapshot_of(const struct stat& st)
{
    ViewerSession::Snapshot s;
    s.exists = true;
    s.size = st.st_size;
    s.mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    s.ctime_ns = (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    s.inode = (long long)st.st_ino;
    return s;
}

// The state of every regular file below the folder open as dir, by its name relative to the
// walked folder ("/" separated; rel is the name of this one), walked by folder handles without
// following links.
void states_below(int dir, const std::string& rel, std::map<std::u16string, ViewerSession::Snapshot>* out)
{
    for (const std::string& name : work_record::Names(dir)) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const std::string path = rel.empty() ? name : rel + "/" + name;
        if (S_ISREG(st.st_mode)) {
            (*out)[utf8_to_u16(path)] = snapshot_of(st);
        } else if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                states_below(sub, path, out);
                ::close(sub);
            }
        }
    }
}

} // namespace

ViewerSession::Snapshot ViewerSession::Take(const std::u16string& file)
{
    struct stat st;
    if (::stat(u16_to_utf8(file).c_str(), &st) != 0)
        return Snapshot();
    return snapshot_of(st);
}

ViewerSession::ViewerSession(Options options) : options_(std::move(options))
{
    many_ = !options_.files.empty();
    if (!many_)
        stored_[options_.file] = options_.unpacked.exists ? options_.unpacked : Take(options_.file);
    for (const auto& [name, snapshot] : options_.files)
        stored_[options_.work_folder + u"/" + name] = snapshot;
    options_.files.clear(); // stored_ holds them from here on
    answered_ = stored_;
    sessions().push_back(this);
    // Without its window the copy can no longer be stored: it is kept when the session ends.
    if (options_.owner)
        connect(options_.owner, &QObject::destroyed, this, [this] {
            options_.owner = nullptr;
            options_.store = nullptr;
        });
}

ViewerSession::~ViewerSession()
{
    auto& list = sessions();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

std::u16string ViewerSession::CommandFor(QWidget* parent, const std::u16string& file)
{
    std::u16string name = file_name_of(file);
    std::size_t dot = name.find_last_of(u'.');
    if (dot != std::u16string::npos && dot + 1 < name.size()) {
        char16_t command[1152] = {};
        if (get_associated_program(command, 1152, name.c_str() + dot) == 0 && command[0])
            return command;
    }
    CGetViewCommandDlg dlg(parent);
    if (dlg.DoModal() != CGetViewCommandDlg::IDOK)
        return {};
    return dlg.GetCommand();
}

ViewerSession::Result ViewerSession::Run(Options options)
{
    // A copy of the same place that is still watched is finished first (its changes offered).
    FinishSessionOf(options.work_folder.empty() ? options.file : options.work_folder);
    // The choice of a command and the wait for the program run events, in which the session may
    // be ended (a logout, the exit): from then on it is gone, and nothing here touches it.
    QPointer<ViewerSession> session(new ViewerSession(std::move(options)));
    const std::u16string file = session->options_.file;
    std::u16string command =
        session->options_.command.empty() ? CommandFor(session->options_.parent, file) : session->options_.command;
    if (!session)
        return Result::ENDED; // its copy finished: no program is started on it
    if (command.empty()) {
        session->Finish();
        return Result::NO_COMMAND;
    }
    std::vector<std::u16string> argv = command_template_to_argv(command, file);
    if (argv.empty() || run_process(argv, true) < 0) {
        ui_hooks().message_box(rc_format_args(27962, {argv.empty() ? command : argv[0]}), u"",
                               mb::OK | mb::ICONERROR);
        if (session)
            session->Finish();
        return Result::NOT_STARTED;
    }
    if (!session || !session->Check())
        return Result::ENDED;
    session->Watch();
    return Result::WATCHING;
}

void ViewerSession::Adopt(Options options)
{
    FinishSessionOf(options.work_folder.empty() ? options.file : options.work_folder);
    auto* session = new ViewerSession(std::move(options));
    if (session->Check())
        session->Watch();
}

ViewerSession::State ViewerSession::TakeAll() const
{
    State now;
    for (const auto& entry : stored_)
        now[entry.first] = Take(entry.first);
    return now;
}

bool ViewerSession::AnyExists(const State& state)
{
    return std::any_of(state.begin(), state.end(), [](const auto& entry) { return entry.second.exists; });
}

std::u16string ViewerSession::ChangedNames(const State& now) const
{
    std::u16string names;
    const std::u16string& root = options_.work_folder;
    for (const auto& [path, snapshot] : now) {
        auto it = stored_.find(path);
        if (it != stored_.end() && it->second == snapshot)
            continue;
        std::u16string name = !many_ || path.size() <= root.size() ? file_name_of(path)
                                                                                   : path.substr(root.size() + 1);
        names += (names.empty() ? u"" : u"\n") + name;
    }
    return names;
}

void ViewerSession::Watch()
{
    watcher_ = new QFileSystemWatcher(this);
    std::vector<std::u16string> viewed = !many_ ? std::vector<std::u16string>{options_.file}
                                                                : options_.viewed;
    for (const std::u16string& file : viewed) {
        watcher_->addPath(to_qstring(file));
        std::u16string folder = folder_of(file);
        if (!folder.empty() && !watcher_->directories().contains(to_qstring(folder)))
            watcher_->addPath(to_qstring(folder));
    }
    auto later = [this, viewed] {
        // An editor that saves by writing a new file and renaming it replaces the watched file.
        for (const std::u16string& file : viewed)
            if (!watcher_->files().contains(to_qstring(file)) && Take(file).exists)
                watcher_->addPath(to_qstring(file));
        QTimer::singleShot(300, this, [this] { (void)Check(); }); // the last use of the session here
    };
    connect(watcher_, &QFileSystemWatcher::fileChanged, this, later);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, later);
}

bool ViewerSession::Check()
{
    if (asking_)
        return true;
    // A job or a server exchange is running (its reports let this timer run): the question, and
    // the job a yes would start, wait until it has ended.
    if (progress_session::kind() != 0 || RequestEnvelope::session().busy) {
        QTimer::singleShot(1000, this, [this] { (void)Check(); }); // the last use of the session here
        return true;
    }
    State now = TakeAll();
    if (!AnyExists(now) || now == stored_ || now == answered_)
        return true;
    asking_ = true;
    int answer = ui_hooks().message_box(rc_format_args(27960, {ChangedNames(now)}), u"",
                                        mb::YESNO | mb::ICONQUESTION);
    answered_ = now;
    // A session finished while the box was open has kept its content and told where: the
    // answer comes too late for it.
    if (!ended_ && answer == id::YES && options_.store && options_.store(options_.file))
        stored_ = now;
    else if (!ended_ && answer != id::YES)
        KeepDeclined(now);
    asking_ = false;
    if (!ended_)
        return true;
    delete this;
    return false;
}

void ViewerSession::End()
{
    if (!asking_) {
        delete this;
        return;
    }
    ended_ = true;
    auto& list = sessions();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void ViewerSession::KeepDeclined(const State& now)
{
    // The viewer may still have the copy open: it stays, and what it holds now is kept beside.
    std::u16string reason;
    if (!many_) {
        std::u16string target = KeepCopy(options_.file, {}, true, &reason);
        if (target.empty()) {
            ui_hooks().message_box(rc_format_args(NOT_KEPT_FILE, {KeptFolder(), reason, options_.file}), u"",
                                   mb::OK | mb::ICONEXCLAMATION);
            told_ = now;
            return;
        }
        kept_ = now;
        ui_hooks().message_box(rc_format_args(27961, {target}), u"", mb::OK | mb::ICONINFORMATION);
        return;
    }
    // Of many files, those the unpacking's record does not show as unpacked, under their paths.
    const std::u16string& folder = options_.work_folder;
    std::vector<std::string> changed;
    int dir = ::open(u16_to_utf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        work_record::Entries record;
        bool recorded = work_record::Read(dir, &record);
        work_record::Changed(dir, recorded ? &record : nullptr, &changed);
        ::close(dir);
    }
    std::sort(changed.begin(), changed.end());
    Kept copy;
    copy.title = options_.kept_name.empty() ? file_name_of(folder) : options_.kept_name;
    for (const std::string& file : changed)
        copy.files.push_back(utf8_to_u16(file));
    if (changed.empty()) {
        kept_ = now; // nothing of the user's beyond what was unpacked
        return;
    }
    Put put = [&](const fs::path& target, std::error_code& ec) {
        for (const std::string& file : changed) {
            fs::create_directories((target / file).parent_path(), ec);
            if (!ec)
                copy_path(native(folder) / file, target / file, ec);
            if (ec)
                return;
        }
    };
    copy.path = keep_into_new_folder(options_.kept_name, file_name_of(folder), put, &copy.reason);
    if (copy.path.empty())
        copy.path = folder, told_ = now;
    else
        kept_ = now;
    ui_hooks().message_box(std::u16string(rc_text(NOT_STORED)) + u"\n\n" + KeptList({copy}), u"",
                           copy.reason.empty() ? mb::OK | mb::ICONINFORMATION : mb::OK | mb::ICONEXCLAMATION);
}

void ViewerSession::Finish()
{
    // Run from a message box of its own (an event loop under it), the finish under way ends it.
    if (finishing_ || ended_)
        return;
    finishing_ = true;
    // Its question cannot end it: a finish run under the question returns at once (finishing_).
    if (!Check())
        return;
    State now = TakeAll();
    // Content kept when the user declined it is not kept a second time.
    bool keep = AnyExists(now) && now != stored_ && now != kept_;
    const bool others = HoldsOthers();
    // The user's content that the vault does not hold leaves the temporary folder, never
    // deleted: what the record shows as unpacked goes, the rest is kept under its paths.
    auto keep_folder = [&](bool tell_failure, const work_record::Accounted& accounted = {}) {
        Kept copy;
        if (!ClearWorkFolder(options_.work_folder, &copy, false, accounted) &&
            (copy.reason.empty() || tell_failure)) {
            if (copy.title == file_name_of(options_.work_folder) && !options_.kept_name.empty())
                copy.title = options_.kept_name;
            ui_hooks().message_box(std::u16string(rc_text(NOT_STORED)) + u"\n\n" + KeptList({copy}), u"",
                                   copy.reason.empty() ? mb::OK | mb::ICONINFORMATION : mb::OK | mb::ICONEXCLAMATION);
        }
        End();
    };
    // A content the user was already told could not be kept is not told again when it still
    // cannot be (where it stays is the same).
    if ((keep && many_) || others)
        return keep_folder(others || now != told_);
    if (keep) {
        std::u16string reason;
        std::u16string target = KeepCopy(options_.file, {}, false, &reason);
        if (target.empty()) {
            // Nowhere to keep it: the work copy stays where it is, out of every cleanup.
            if (now != told_)
                ui_hooks().message_box(rc_format_args(NOT_KEPT_FILE, {KeptFolder(), reason, options_.file}), u"",
                                       mb::OK | mb::ICONEXCLAMATION);
            End();
            return;
        }
        ui_hooks().message_box(rc_format_args(27961, {target}), u"", mb::OK | mb::ICONINFORMATION);
        // The viewer may have saved while the message was open, under the copy's name as well.
        if (HoldsOthers(true))
            return keep_folder(true);
    }
    // What is left goes only file by file, each while it is still the file checked; a file the
    // viewer saved meanwhile stays and is kept and named with the folder.
    auto own = [this](const std::string& rel, const struct stat& st) {
        return Accounts(options_.work_folder + u"/" + utf8_to_u16(rel), st);
    };
    if (!options_.work_folder.empty())
        return keep_folder(true, own);
    if (!keep) {
        const std::string path = u16_to_utf8(options_.file);
        const std::size_t slash = path.find_last_of('/');
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            auto accounted = [this](const std::string&, const struct stat& st) { return Accounts(options_.file, st); };
            work_record::RemoveAccounted(dir, path.c_str() + (slash == std::string::npos ? 0 : slash + 1), accounted);
            ::close(dir);
        }
    }
    End();
}

bool ViewerSession::Accounts(const std::u16string& path, const struct stat& st) const
{
    const Snapshot s = snapshot_of(st);
    for (const State* state : {&stored_, &kept_}) {
        auto it = state->find(path);
        if (it != state->end() && it->second == s)
            return true;
    }
    return false;
}

bool ViewerSession::HoldsOthers(bool own_moved) const
{
    // The files the work folder's record does not show as unpacked, less those this session
    // watches (their content is stored, kept or offered by the session itself).
    const std::u16string& folder = options_.work_folder;
    int dir = folder.empty() ? -1 : ::open(u16_to_utf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return false;
    work_record::Entries record;
    bool recorded = work_record::Read(dir, &record);
    std::vector<std::string> changed;
    work_record::Changed(dir, recorded ? &record : nullptr, &changed);
    ::close(dir);
    return std::any_of(changed.begin(), changed.end(), [&](const std::string& name) {
        return own_moved || stored_.count(folder + u"/" + utf8_to_u16(name)) == 0;
    });
}

void ViewerSession::FinishSessions(QObject* owner)
{
    std::vector<ViewerSession*> list = sessions();
    // An earlier one's finish runs events (its messages), in which a later one may end: each is
    // looked up before it is touched.
    for (ViewerSession* s : list)
        if (std::find(sessions().begin(), sessions().end(), s) != sessions().end())
            if (!owner || s->options_.owner == owner)
                s->Finish();
}

void ViewerSession::FinishSessionOf(const std::u16string& path)
{
    if (path.empty())
        return;
    std::vector<ViewerSession*> list = sessions();
    // An earlier one's finish runs events (its messages), in which a later one may end.
    for (ViewerSession* s : list)
        if (std::find(sessions().begin(), sessions().end(), s) != sessions().end() &&
            (s->options_.file == path || (!s->options_.work_folder.empty() && s->options_.work_folder == path)))
            s->Finish();
}

void ViewerSession::CheckAll()
{
    std::vector<ViewerSession*> list = sessions();
    for (ViewerSession* s : list)
        if (std::find(sessions().begin(), sessions().end(), s) != sessions().end())
            (void)s->Check(); // an ended one is off the list: the next lookup skips it
}

int ViewerSession::ActiveCount(QObject* owner)
{
    int n = 0;
    for (ViewerSession* s : sessions())
        if (!owner || s->options_.owner == owner)
            ++n;
    return n;
}

std::u16string ViewerSession::KeepCopy(const std::u16string& path, const std::u16string& name, bool leave,
                                       std::u16string* reason, std::vector<std::u16string>* stayed)
{
    if (stayed)
        stayed->clear();
    const bool folder = dir_exists(path.c_str());
    Put put = [&](const fs::path& target, std::error_code& ec) {
        // Renamed, or on another file system (or when it is to stay) copied, and a moved folder's
        // work copy removed after.
        if (!leave) {
            fs::rename(native(path), target, ec);
            if (!ec)
                return;
        }
        ec.clear();
        Copied copied;
        copy_path(native(path), target, ec, &copied);
        if (ec || !folder)
            return;
        if (leave)
            return drop_copied_record(path, utf8_to_u16(target.string()));
        // The moved folder goes file by file, each only while it is still as it was copied; a
        // file saved into it since stays where it is.
        auto as_copied = [&](const std::string& rel, const struct stat& st) {
            auto it = copied.find(rel);
            return it != copied.end() && it->second.st_dev == st.st_dev && it->second.st_ino == st.st_ino &&
                   (it->second.st_mode & S_IFMT) == (st.st_mode & S_IFMT) && it->second.st_size == st.st_size &&
                   it->second.st_mtim.tv_sec == st.st_mtim.tv_sec && it->second.st_mtim.tv_nsec == st.st_mtim.tv_nsec;
        };
        const std::string source = u16_to_utf8(path);
        int dir = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::vector<std::string> left;
        bool emptied = dir >= 0 && work_record::ClearAccounted(dir, nullptr, as_copied, &left);
        if (emptied && ::rmdir(source.c_str()) == 0) {
            if (dir >= 0)
                ::close(dir);
            return;
        }
        trace_error("ViewerSession", "%s keeps what was saved into it after it was copied to %s", source.c_str(),
                    target.c_str());
        // Named as they are now (a file saved after the walk passed its place stays too).
        left.clear();
        if (dir >= 0) {
            work_record::Changed(dir, nullptr, &left);
            ::close(dir);
        }
        std::sort(left.begin(), left.end());
        if (stayed)
            for (const std::string& file : left)
                stayed->push_back(utf8_to_u16(file));
    };
    return keep_into_new_folder(name, file_name_of(path), put, reason);
}

std::u16string ViewerSession::KeptList(const std::vector<Kept>& kept)
{
    std::u16string text;
    for (const Kept& copy : kept) {
        const std::u16string names = rc_lines_with_more(copy.files, KEPT_NAMES, copy.files.size(), KEPT_MORE);
        text += text.empty() ? u"" : u"\n\n";
        if (copy.in_the_way) {
            text += rc_format_args(IN_THE_WAY, {copy.path});
            continue;
        }
        text += copy.reason.empty() ? rc_format_args(KEPT_PACK, {copy.title, copy.path, names})
                                    : rc_format_args(NOT_KEPT_PACK, {copy.title, copy.reason, copy.path, names});
        if (!copy.left_files.empty()) {
            const std::u16string left =
                rc_lines_with_more(copy.left_files, KEPT_NAMES, copy.left_files.size(), KEPT_MORE);
            text += u"\n\n";
            text += rc_format_args(LEFT_BEHIND, {copy.title, copy.left_path, left});
        }
    }
    return text;
}

bool ViewerSession::ClearWorkFolder(const std::u16string& folder, Kept* out, bool free_name,
                                    const work_record::Accounted& accounted)
{
    const std::string path = u16_to_utf8(folder);
    int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        if (!dir_exists(folder.c_str()))
            return true;
        // A link to a folder, or a folder it may not open: nothing is followed or touched, and
        // the user is told what is in the way.
        *out = Kept();
        out->title = file_name_of(folder);
        out->path = folder;
        out->in_the_way = true;
        return false;
    }
    work_record::Entries record;
    std::u16string title;
    bool recorded = work_record::Read(dir, &record, &title);
    if (!recorded)
        trace("ViewerSession", "%s has no record of its own to trust: what it holds is kept", path.c_str());
    std::vector<std::string> files;
    bool emptied = work_record::ClearAccounted(dir, recorded ? &record : nullptr, accounted, &files);
    if (emptied && ::rmdir(path.c_str()) == 0) {
        ::close(dir);
        return true;
    }
    if (!out) {
        ::close(dir);
        // A record that names no file marks it, for the next start to keep and name.
        work_record::Write(folder, title, false);
        trace("ViewerSession", "%s holds files of the user's: it stays for the next start", path.c_str());
        return false;
    }
    // Named as they are now: a file saved after the walk passed its place is kept too.
    files.clear();
    work_record::Changed(dir, nullptr, &files);
    ::close(dir);
    std::sort(files.begin(), files.end());
    *out = Kept();
    const std::u16string own = file_name_of(folder);
    out->title = title.empty() ? own : title;
    for (const std::string& file : files)
        out->files.push_back(utf8_to_u16(file));
    // Beside it under a new name, which the next start recovers as any work folder; the name
    // it has now, or the new one.
    auto move_aside = [&]() -> std::u16string {
        for (int n = 0; free_name && n < 1000; ++n) {
            std::u16string aside = folder + u"." + utf8_to_u16(std::to_string(n));
            if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, u16_to_utf8(aside).c_str(), RENAME_NOREPLACE) == 0)
                return aside;
            if (errno != EEXIST)
                break;
        }
        return folder;
    };
    out->path = KeepCopy(folder, title, false, &out->reason, &out->left_files);
    if (!out->path.empty()) {
        // Kept; what was saved into it while it was copied stays, and is named with its place.
        if (!out->left_files.empty()) {
            out->left_path = move_aside();
            work_record::Write(out->left_path, title, false);
        }
        return false;
    }
    out->path = move_aside();
    // A record that names no file marks it as a work folder of the program's, all of it the
    // user's, so that a start finds it again in any folder it recovers.
    work_record::Write(out->path, title, false);
    return false;
}

bool ViewerSession::FreeWorkFolder(const std::u16string& folder, std::u16string* untold)
{
    Kept copy;
    struct stat st {};
    if (::lstat(u16_to_utf8(folder).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        // A file or a link under the name: it is not the program's to clear, and stays.
        copy.path = folder;
        copy.in_the_way = true;
    } else if (!dir_exists(folder.c_str()) || ClearWorkFolder(folder, &copy, true)) {
        return !dir_exists(folder.c_str()) && !file_exists(folder.c_str());
    }
    const std::u16string text =
        copy.in_the_way ? KeptList({copy}) : std::u16string(rc_text(NOT_STORED)) + u"\n\n" + KeptList({copy});
    const bool freed = !copy.in_the_way && !dir_exists(folder.c_str()) && !file_exists(folder.c_str());
    if (!freed && untold) {
        *untold = text;
        return false;
    }
    ui_hooks().message_box(text, u"", copy.reason.empty() && !copy.in_the_way ? mb::OK | mb::ICONINFORMATION
                                                                           : mb::OK | mb::ICONEXCLAMATION);
    return freed;
}

namespace {

// The one message of an unpacking whose work folder's name stays taken: that the pack was not
// unpacked, what holds the name (why, may be empty) and what to do.
void tell_name_taken(const std::u16string& folder, const std::u16string& why)
{
    const std::u16string text = rc_format_args(ViewerSession::NAME_TAKEN, {folder});
    ui_hooks().message_box(why.empty() ? text : text + u"\n\n" + why, u"", mb::OK | mb::ICONEXCLAMATION);
}

} // namespace

bool ViewerSession::FreeForUnpack(const std::u16string& folder)
{
    std::u16string why;
    if (FreeWorkFolder(folder, &why))
        return true;
    tell_name_taken(folder, why);
    return false;
}

ViewerSession::Unpacked ViewerSession::UnpackWorkFolder(const std::u16string& folder, const std::u16string& title,
                                                        const std::function<bool(const std::u16string&)>& unpack,
                                                        std::u16string* staged,
                                                        std::map<std::u16string, Snapshot>* made)
{
    const std::string path = u16_to_utf8(folder);
    // The folder it is made in is noted first: a start recovers it, and nothing is exported
    // into it, even after the settings name another temporary folder.
    const std::size_t cut = folder.rfind(u'/');
    if (cut != std::u16string::npos && cut > 0)
        CClientApp::NoteWorkBase(folder.substr(0, cut));
    std::string temp = path + ".unpack-XXXXXX";
    if (!::mkdtemp(temp.data())) {
        set_error_code(err::CREATE);
        ui_hooks().message_box(rc_format_args(10508, {folder}), u"", mb::OK | mb::ICONERROR);
        return Unpacked::NOT_MADE;
    }
    const std::u16string into = utf8_to_u16(temp);
    if (staged)
        *staged = into;
    // A failed unpacking has taken away every file and folder it made (the partly written one
    // too), and no other program knows the private folder: it goes only while it is empty, and
    // nothing found in it is kept or told as the user's. A folder a program made under the work
    // folder's name meanwhile, with its save in it, is kept and named.
    auto drop_unpacked = [&] {
        int code = get_error_code();
        if (::rmdir(temp.c_str()) != 0)
            trace_error("ViewerSession", "%s is not empty after a failed unpacking: it stays", temp.c_str());
        if (dir_exists(folder.c_str()))
            FreeWorkFolder(folder);
        set_error_code(code);
        return Unpacked::FAILED;
    };
    if (!unpack(into))
        return drop_unpacked();
    // The program's own copy as it made it, before any other program can reach it.
    std::map<std::u16string, Snapshot> states;
    int dir = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        states_below(dir, {}, &states);
        ::close(dir);
    }
    if (made)
        *made = states;
    // Without a record (too many files, a file of the pack's own under its name) the copy is
    // all kept when its session ends, as before.
    work_record::Write(into, title);
    std::u16string why;
    bool taken = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
            if (placed_hook())
                placed_hook()(folder);
            return Unpacked::DONE;
        }
        if (errno != EEXIST && errno != ENOTEMPTY)
            break;
        taken = true;
        // Taken since it was freed: what is there is another program's, kept and named first.
        trace("ViewerSession", "%s was made again while the pack was unpacked: what it holds is kept", path.c_str());
        if (!FreeWorkFolder(folder, &why))
            break;
    }
    // The private folder goes through its record, and each file also while it is as the
    // unpacking made it; a folder made under the name once more after the last free is kept and
    // named too. Then one message says why nothing was unpacked.
    Kept left;
    auto as_made = [&states](const std::string& rel, const struct stat& st) {
        auto it = states.find(utf8_to_u16(rel));
        return it != states.end() && it->second == snapshot_of(st);
    };
    if (!ClearWorkFolder(into, &left, false, as_made))
        why += (why.empty() ? u"" : u"\n\n") + std::u16string(rc_text(NOT_STORED)) + u"\n\n" + KeptList({left});
    if (taken && why.empty() && dir_exists(folder.c_str()))
        FreeWorkFolder(folder, &why);
    std::u16string text = rc_format_args(taken ? NAME_TAKEN : 10508, {folder});
    ui_hooks().message_box(why.empty() ? text : text + u"\n\n" + why, u"",
                           mb::OK | (taken ? mb::ICONEXCLAMATION : mb::ICONERROR));
    set_error_code(err::CREATE);
    return Unpacked::NOT_MADE;
}

void ViewerSession::SetPlacedHook(std::function<void(const std::u16string& folder)> hook)
{
    placed_hook() = std::move(hook);
}

void ViewerSession::SetKeptFolder(const std::u16string& folder) { kept_folder_override() = folder; }

std::u16string ViewerSession::KeptFolder()
{
    if (!kept_folder_override().empty())
        return kept_folder_override();
    char16_t home[1024] = {};
    if (get_home_dir(home, 1024) != 0 || !home[0])
        return {};
    return std::u16string(home) + u"/Osmundel kept files";
}
