/*
 * Runs the vault server as a system service through one of two backends chosen by backend(): a
 * systemd unit driven with systemctl, or a local table made of an entry file and a pid file under
 * table_dir(). Every create, start and delete call dispatches on that choice. The table backend's
 * start reads the entry and does nothing when running_pid finds a live process running the same
 * program; otherwise it resolves the account, spawns the program detached and records its pid.
 * ensure_account and remove_created_account share account_created_, so a failed create or a later
 * delete removes an account only when this object made it. Every failure goes through
 * report_failure, which traces, optionally shows a message, sets the error code and returns 1.
 */
#include "serverinit/ServiceManager.h"

#include "Sys/SysError.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "serverinit/ServerConfig.h"
#include "xml/StrUtil.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The error codes: 6072 for a store that cannot be opened or a service that cannot be found,
// started or deleted; 6073 for a registration that already exists; 6074 for a registration that
// could not be written.
constexpr int ERR_OPEN = 6072;
constexpr int ERR_EXISTS = 6073;
constexpr int ERR_CREATE = 6074;

void show(int id, const std::string& detail)
{
    // The resource text takes detail as its single argument; a null result shows an empty message.
    const char16_t* text = rc_format_args(uint32_t(id), {utf8_to_u16(detail)});
    ui_hooks().message_box(text ? std::u16string_view(text) : std::u16string_view(), u"OsmundelServerInit",
                           mb::OK | mb::ICONEXCLAMATION);
}

int report_failure(int id, const std::string& detail, bool message)
{
    trace_error("ServiceManager", "error %d: %s", id, detail.c_str());
    if (message)
        show(id, detail);
    // The comma operator sets the error code and then returns 1, so callers can write return
    // report_failure(...).
    return set_error_code(id), 1;
}

std::string errno_text(int code)
{
    char buf[256];
    // The return value is used as a string, which is the GNU form of strerror_r; its pointer may
    // point into buf or at a static text, and it is copied before buf goes out of scope.
    return strerror_r(code, buf, sizeof buf);
}

bool read_text(const std::string& path, std::string* out)
{
    // Reads the whole file as raw bytes; false means only that the file could not be opened.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// Writes a new file that must not exist yet (never through a link); the file is complete on disk
// before the call returns, or removed.
int write_new_file(const std::string& path, const std::string& text, std::string* why)
{
    // O_EXCL makes the call fail with EEXIST when anything already exists at the path. O_NOFOLLOW
    // refuses a symbolic link at the last component.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = errno_text(errno);
        return 1;
    }
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // Partial writes advance p and retry, and EINTR repeats the call. A zero-byte write counts
        // as a failure, so the loop cannot spin forever.
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *why = errno_text(errno);
            close(fd);
            unlink(path.c_str());
            return 1;
        }
        p += n;
        left -= std::size_t(n);
    }
    // fsync runs before close so the data is on disk before the file is reported written.
    if (fsync(fd) != 0 || close(fd) != 0) {
        *why = errno_text(errno);
        unlink(path.c_str());
        return 1;
    }
    return 0;
}

// Replaces a file in one step (temporary file in the same folder, renamed over it).
int write_replace(const std::string& path, const std::string& text)
{
    std::string temp = path + ".new";
    // A stale ".new" file from an interrupted run would make the exclusive create fail, so it is
    // removed first. rename then swaps the complete file in over the old one.
    unlink(temp.c_str());
    std::string why;
    if (write_new_file(temp, text, &why) != 0)
        return 1;
    if (rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return 1;
    }
    return 0;
}

bool args_ok(const std::vector<std::string>& argv, std::string* why)
{
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        *why = "the server program must be given by its absolute path";
        return false;
    }
    // The entry file and the unit file are line based. A line break or NUL inside an argument
    // would split it or add lines, so such arguments are refused.
    for (const auto& a : argv)
        if (a.find('\n') != std::string::npos || a.find('\r') != std::string::npos || a.find('\0') != std::string::npos) {
            *why = "an argument of the server program holds a line break";
            return false;
        }
    return true;
}

struct ServiceEntry {
    std::string user;
    std::vector<std::string> argv;
};

// Lines that are neither "user=" nor "arg=" are ignored, and a repeated "user=" keeps the last
// one. For example, "user=osmundel\narg=/opt/srv\narg=-p\n" gives user osmundel and argv
// {"/opt/srv", "-p"}.
bool parse_entry(const std::string& text, ServiceEntry* e)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("user=", 0) == 0)
            e->user = line.substr(5);
        else if (line.rfind("arg=", 0) == 0)
            e->argv.push_back(line.substr(4));
    }
    return !e->argv.empty() && !e->argv[0].empty() && e->argv[0][0] == '/';
}

// The pid of a live process that runs program (its first argument); 0 otherwise. A process
// that has ended but was not reaped yet counts as ended.
pid_t live_process(pid_t pid, const std::string& program)
{
    // Pid 0, negative pids and init are never taken as the service.
    if (pid <= 1)
        return 0;
    std::string stat;
    if (!read_text("/proc/" + std::to_string(pid) + "/stat", &stat))
        return 0;
    // The command name in parentheses may itself contain ')', so the last ')' is used. The state
    // letter sits two characters after it; Z (zombie) and X (dead) count as ended.
    std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] == 'Z' ||
        stat[close_paren + 2] == 'X')
        return 0;
    std::string cmdline;
    if (!read_text("/proc/" + std::to_string(pid) + "/cmdline", &cmdline))
        return 0;
    // The first NUL-separated field of cmdline is compared with the registered program, so a pid
    // reused by another program is not mistaken for the service.
    std::string first = cmdline.substr(0, cmdline.find('\0'));
    return first == program ? pid : 0;
}

std::string entry_path() { return ServiceManager::table_dir() + "/" + SERVER_SERVICE_NAME + ".service"; }
std::string pid_path() { return ServiceManager::table_dir() + "/" + SERVER_SERVICE_NAME + ".pid"; }

// Creates each prefix ending at a '/': "/a/b/c" creates "/a", then "/a/b", then "/a/b/c", and
// tolerates EEXIST.
int make_dirs(const std::string& path)
{
    std::string part;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        part = path.substr(0, pos);
        if (part.empty())
            continue;
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return 1;
    }
    struct stat st {};
    // The final lstat accepts only a real directory. A symbolic link or any other object fails
    // with errno set to ENOTDIR.
    return (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : (errno = ENOTDIR, 1);
}

// The account a started service runs as: the entry's account when the caller is root, else the
// caller itself. Root is never accepted.
int resolve_account(const std::string& user, uid_t* uid, gid_t* gid, bool* switch_user, std::string* why)
{
    *switch_user = geteuid() == 0;
    // A caller that is not root cannot switch users, so the entry's account is ignored and the
    // service runs as the caller.
    if (!*switch_user) {
        *uid = geteuid();
        *gid = getegid();
        return 0;
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The passwd strings are stored in this 16 KiB buffer. An empty name or a lookup that fails or
    // finds nothing is reported as a missing account.
    std::vector<char> buf(16384);
    if (user.empty() || getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
        *why = "the service account \"" + user + "\" does not exist";
        return 1;
    }
    if (found->pw_uid == 0) {
        *why = "the service account \"" + user + "\" is root; the service never runs as root";
        return 1;
    }
    *uid = found->pw_uid;
    *gid = found->pw_gid;
    return 0;
}

// Starts argv detached: a new session, standard streams on /dev/null, reparented away from the
// caller (double fork). Only async-signal-safe calls run between fork and exec. Returns the pid
// of the program, or -1 with why set.
pid_t spawn_detached(const std::vector<std::string>& argv, bool switch_user, uid_t uid, gid_t gid, std::string* why)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // pid_pipe carries the grandchild's pid from the middle process. err_pipe carries the errno of
    // a failed setup or exec. Both pipes are close-on-exec, so a successful exec closes the write
    // end and the parent reads end-of-file.
    int pid_pipe[2], err_pipe[2];
    if (pipe2(pid_pipe, O_CLOEXEC) != 0)
        return *why = errno_text(errno), -1;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(pid_pipe[0]);
        close(pid_pipe[1]);
        return *why = errno_text(errno), -1;
    }
    pid_t mid = fork();
    if (mid < 0) {
        *why = errno_text(errno);
        for (int fd : {pid_pipe[0], pid_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        return -1;
    }
    // The middle process starts a new session and forks again, then exits at once. The program is
    // thus reparented and is not a child of the caller.
    if (mid == 0) {
        setsid();
        pid_t child = fork();
        if (child == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                dup2(null_fd, 0);
                dup2(null_fd, 1);
                dup2(null_fd, 2);
                if (null_fd > 2)
                    close(null_fd);
            }
            // An exec keeps the signal mask and ignored dispositions, so both are reset to
            // defaults here.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            int e = 0;
            // Groups and gid are dropped before uid, because once the uid is unprivileged they can
            // no longer be changed. A failure that leaves errno at 0 is reported as EPERM.
            if (switch_user && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
                e = errno ? errno : EPERM;
            if (e == 0 && chdir("/") != 0)
                e = errno;
            if (e == 0) {
                execv(args[0], args.data());
                e = errno;
            }
            // This write is reached only after a failed setup or exec; it sends the error code to
            // the parent and then exits with 127.
            ssize_t ignored = write(err_pipe[1], &e, sizeof e);
            (void)ignored;
            _exit(127);
        }
        ssize_t ignored = write(pid_pipe[1], &child, sizeof child);
        (void)ignored;
        // When the second fork fails, -1 is sent as the pid and the parent reports that the
        // process could not be created.
        _exit(child > 0 ? 0 : 1);
    }
    // The parent closes its write ends before reading. Otherwise the err_pipe read would never see
    // end-of-file after a successful exec.
    close(pid_pipe[1]);
    close(err_pipe[1]);
    int status = 0;
    // Reaping the short-lived middle process leaves no zombie behind.
    while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t child = -1;
    if (read(pid_pipe[0], &child, sizeof child) != ssize_t(sizeof child))
        child = -1;
    close(pid_pipe[0]);
    int e = 0;
    ssize_t n;
    // The read blocks until the program has either exec'd (end-of-file, n is 0) or sent an error
    // code (n is sizeof e).
    while ((n = read(err_pipe[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(err_pipe[0]);
    if (child <= 0) {
        *why = "the service process could not be created";
        return -1;
    }
    if (n == ssize_t(sizeof e)) {
        *why = errno_text(e);
        return -1;
    }
    return child;
}

// Quotes one argument for an ExecStart line.
std::string unit_quote(const std::string& a)
{
    // systemd's ExecStart quoting: backslash and double quote are escaped, and % and $ are doubled
    // so they are not expanded. For example, a"b% becomes "a\"b%%".
    std::string out = "\"";
    for (char c : a) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '%': out += "%%"; break;
        case '$': out += "$$"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

} // namespace

std::string ServiceManager::table_dir()
{
    return server_base_dir() + "/services";
}

ServiceManager::Backend ServiceManager::backend() const
{
    // A backend set explicitly always wins. An OSMUNDEL_ROOT naming another root forces the table,
    // so test roots never touch systemd.
    if (backend_ != Backend::AUTO)
        return backend_;
    const char* root = std::getenv("OSMUNDEL_ROOT");
    if (root && *root && std::string(root) != "/")
        return Backend::TABLE;
    // systemd is taken only when it runs the machine (its runtime folder exists) and the unit
    // folder is writable by the caller.
    if (access("/run/systemd/system", F_OK) == 0 && access(unit_dir_.c_str(), W_OK) == 0)
        return Backend::SYSTEMD;
    return Backend::TABLE;
}

int ServiceManager::create_service()
{
    return backend() == Backend::SYSTEMD ? systemd_create() : table_create();
}

int ServiceManager::delete_service()
{
    return backend() == Backend::SYSTEMD ? systemd_delete() : table_delete();
}

int ServiceManager::start_service()
{
    return backend() == Backend::SYSTEMD ? systemd_start() : table_start();
}

// ---- Local service table ---------------------------------------------------------------------

int ServiceManager::table_create()
{
    // The steps run in order: service folder, leftover check, arguments, account, then the entry
    // file. Nothing is written until every earlier check has passed.
    std::string dir = table_dir();
    if (make_dirs(dir) != 0)
        return report_failure(ERR_OPEN, dir + ": " + errno_text(errno), true);
    std::string entry = entry_path();
    struct stat st {};
    // lstat is used, so a symbolic link left at the entry path also counts as an existing
    // registration. Its contents are traced before 6073 is reported.
    if (lstat(entry.c_str(), &st) == 0) {
        std::string old;
        read_text(entry, &old);
        trace_error("ServiceManager", "leftover registration %s:\n%s", entry.c_str(), old.c_str());
        return report_failure(ERR_EXISTS, entry, true);
    }
    std::string why;
    if (!args_ok(program_, &why))
        return report_failure(ERR_CREATE, why, true);
    // Run by root, the service runs as its own account, made here as for systemd.
    if (geteuid() == 0 && ensure_account(&why) != 0)
        return report_failure(ERR_CREATE, why, true);
    // For example, user "osmundel" and argv {"/opt/srv", "-p"} give
    // "user=osmundel\narg=/opt/srv\narg=-p\n".
    std::string text = "user=" + user_ + "\n";
    for (const auto& a : program_)
        text += "arg=" + a + "\n";
    if (write_new_file(entry, text, &why) != 0) {
        // A registration that appeared meanwhile is never overwritten.
        remove_created_account();
        // write_new_file reports only text, so EEXIST is recognised by comparing with its message.
        if (why == errno_text(EEXIST))
            return report_failure(ERR_EXISTS, entry, true);
        return report_failure(ERR_CREATE, entry + ": " + why, true);
    }
    return 0;
}

pid_t ServiceManager::running_pid() const
{
    std::string text;
    ServiceEntry e;
    // An unreadable entry or pid file yields 0. So does pid text that strtol cannot parse (0),
    // which live_process rejects.
    if (!read_text(entry_path(), &text) || !parse_entry(text, &e))
        return 0;
    std::string pid_text;
    if (!read_text(pid_path(), &pid_text))
        return 0;
    return live_process(pid_t(std::strtol(pid_text.c_str(), nullptr, 10)), e.argv[0]);
}

int ServiceManager::table_start()
{
    std::string text;
    ServiceEntry e;
    if (!read_text(entry_path(), &text))
        return report_failure(ERR_OPEN, entry_path() + ": the service is not registered", false);
    if (!parse_entry(text, &e))
        return report_failure(ERR_OPEN, entry_path() + ": the registration is damaged", false);
    // Starting a service that already runs is a success that does nothing.
    if (running_pid() > 0)
        return 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool switch_user = false;
    std::string why;
    if (resolve_account(e.user, &uid, &gid, &switch_user, &why) != 0)
        return report_failure(ERR_OPEN, why, false);
    pid_t pid = spawn_detached(e.argv, switch_user, uid, gid, &why);
    if (pid <= 0)
        return report_failure(ERR_OPEN, e.argv[0] + ": " + why, false);
    // When the pid cannot be recorded, the new process is sent SIGTERM, so no instance runs that
    // delete could not find.
    if (write_replace(pid_path(), std::to_string(pid) + "\n") != 0) {
        kill(pid, SIGTERM);
        return report_failure(ERR_OPEN, pid_path() + ": " + errno_text(errno), false);
    }
    return 0;
}

int ServiceManager::table_delete()
{
    std::string entry = entry_path();
    struct stat st {};
    if (lstat(entry.c_str(), &st) != 0)
        return report_failure(ERR_OPEN, entry + ": the service is not registered", false);
    // The entry is read again for the program path that live_process needs in order to recognise
    // the process.
    pid_t pid = running_pid();
    if (pid > 0) {
        std::string text;
        ServiceEntry e;
        read_text(entry, &text);
        parse_entry(text, &e);
        kill(pid, SIGTERM);
        // Waits up to 5 seconds for a clean exit, polling every 20 ms, and then kills the process.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (live_process(pid, e.argv[0]) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (live_process(pid, e.argv[0]))
            kill(pid, SIGKILL);
    }
    // The pid file, the entry and an account made by this object are removed whether or not a
    // process was running.
    unlink(pid_path().c_str());
    unlink(entry.c_str());
    remove_created_account();
    return 0;
}

// ---- systemd -----------------------------------------------------------------------------------

std::string ServiceManager::unit_text(const std::vector<std::string>& argv, const std::string& user)
{
    std::string why;
    // User and Group are written into single lines, so an empty account name or one with a line
    // break or space gives no unit.
    if (!args_ok(argv, &why) || user.empty() || user.find_first_of("\n\r ") != std::string::npos)
        return std::string();
    std::string exec;
    for (const auto& a : argv)
        exec += (exec.empty() ? "" : " ") + unit_quote(a);
    return "[Unit]\n"
           "Description=Osmundel vault server\n"
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + exec + "\n"
           "User=" + user + "\n"
           "Group=" + user + "\n"
           "NoNewPrivileges=yes\n"
           "PrivateTmp=yes\n"
           "ProtectSystem=full\n"
           // The server keeps its pack counter among its settings, which ProtectSystem makes
           // read-only otherwise.
           "ReadWritePaths=-/etc/osmundel\n"
           "Restart=on-failure\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string ServiceManager::unit_path() const
{
    return unit_dir_ + "/" + SERVER_SERVICE_NAME + ".service";
}

int ServiceManager::run(const std::vector<std::string>& argv, std::string* output) const
{
    // A runner set for tests takes the place of real process execution.
    return runner_ ? runner_(argv, output) : run_command(argv, output);
}

int ServiceManager::run_command(const std::vector<std::string>& argv, std::string* output)
{
    if (output)
        output->clear();
    if (argv.empty())
        return -1;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    if (pid == 0) {
        // stdout and stderr share one pipe and stdin reads /dev/null. execvp searches PATH, and a
        // failed exec exits with 127.
        dup2(out[1], 1);
        dup2(out[1], 2);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            dup2(null_fd, 0);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Output stops growing at about 64 KiB, but reading goes on until end-of-file so the child
        // never blocks on a full pipe.
        if (output && output->size() < 65536)
            output->append(buf, std::size_t(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A signal death is reported as 128 plus the signal number, the way shells report it.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int ServiceManager::systemd_create()
{
    std::string unit = unit_path();
    struct stat st {};
    if (access(unit_dir_.c_str(), W_OK) != 0)
        return report_failure(ERR_OPEN, unit_dir_ + ": " + errno_text(errno), true);
    if (lstat(unit.c_str(), &st) == 0) {
        std::string old;
        read_text(unit, &old);
        trace_error("ServiceManager", "leftover unit %s:\n%s", unit.c_str(), old.c_str());
        return report_failure(ERR_EXISTS, unit, true);
    }
    // When unit_text refuses, args_ok is run again only to recover its reason. If the arguments
    // pass, the account name is what was invalid.
    std::string text = unit_text(program_, user_);
    std::string why;
    if (text.empty()) {
        args_ok(program_, &why);
        return report_failure(ERR_CREATE, why.empty() ? "invalid service account" : why, true);
    }
    if (ensure_account(&why) != 0)
        return report_failure(ERR_CREATE, why, true);
    if (write_new_file(unit, text, &why) != 0) {
        remove_created_account();
        return report_failure(ERR_CREATE, unit + ": " + why, true);
    }
    const std::string name = std::string(SERVER_SERVICE_NAME) + ".service";
    std::string output;
    // On failure of either command, the unit is removed and systemd reloaded so it forgets the
    // unit; output holds the last command's text.
    if (run({"systemctl", "daemon-reload"}, &output) != 0 || run({"systemctl", "enable", name}, &output) != 0) {
        unlink(unit.c_str());
        run({"systemctl", "daemon-reload"}, nullptr);
        remove_created_account();
        return report_failure(ERR_CREATE, "systemctl: " + output, true);
    }
    return 0;
}

int ServiceManager::ensure_account(std::string* why)
{
    // The dedicated account: a system user without login shell, created when missing.
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // Names with separators are refused, and so are names starting with '-', which useradd would
    // read as an option.
    if (user_.empty() || user_.find_first_of("\n\r :/") != std::string::npos || user_[0] == '-') {
        *why = "invalid service account \"" + user_ + "\"";
        return 1;
    }
    // An existing account is used as it is, unless it is uid 0.
    if (getpwnam_r(user_.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
        if (found->pw_uid == 0) {
            *why = "the service account \"" + user_ + "\" is root; the service never runs as root";
            return 1;
        }
        return 0;
    }
    std::string output;
    int rc = run({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir", server_base_dir(), "--shell",
                  "/usr/sbin/nologin", user_},
                 &output);
    // Trailing line breaks are trimmed so useradd's message fits inside the one-line reason.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    if (rc != 0) {
        *why = "the service account \"" + user_ + "\" could not be created (useradd: " + output + ")";
        return 1;
    }
    // Set only when the account was made here; remove_created_account relies on this flag to
    // remove nothing else.
    account_created_ = true;
    return 0;
}

void ServiceManager::remove_created_account()
{
    if (!account_created_)
        return;
    std::string output;
    // A failed userdel is only traced. The flag is cleared either way, so the removal is never
    // tried twice.
    if (run({"userdel", user_}, &output) != 0)
        trace_error("ServiceManager", "the service account \"%s\" could not be removed: %s", user_.c_str(),
                    output.c_str());
    account_created_ = false;
}

int ServiceManager::systemd_start()
{
    std::string output;
    // A nonzero systemctl exit is reported as 6072 without a message box.
    if (run({"systemctl", "start", std::string(SERVER_SERVICE_NAME) + ".service"}, &output) != 0)
        return report_failure(ERR_OPEN, "systemctl: " + output, false);
    return 0;
}

int ServiceManager::systemd_delete()
{
    std::string unit = unit_path();
    struct stat st {};
    if (lstat(unit.c_str(), &st) != 0)
        return report_failure(ERR_OPEN, unit + ": the service is not registered", false);
    std::string output;
    // disable --now stops and disables the service. Its result is not checked, and the unit is
    // removed and systemd reloaded in every case.
    run({"systemctl", "disable", "--now", std::string(SERVER_SERVICE_NAME) + ".service"}, &output);
    unlink(unit.c_str());
    run({"systemctl", "daemon-reload"}, &output);
    remove_created_account();
    return 0;
}

// ---- Process-wide manager ------------------------------------------------------------------------

ServiceManager& service_manager()
{
    // A function-local static, built on first use; every wrapper below acts on this one object and
    // its settings.
    static ServiceManager manager;
    return manager;
}

int create_server_service() { return service_manager().create_service(); }
int delete_server_service() { return service_manager().delete_service(); }
int start_server_service() { return service_manager().start_service(); }
