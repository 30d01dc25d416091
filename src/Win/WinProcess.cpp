/*
 * Starts programs from argument vectors with posix_spawnp, then either waits for them while
 * pumping UI events or hands them to a detached thread that reaps them. spawn, exit_code_of and
 * wait_blocking are shared by both run_process forms and run_process_wait. Command templates are
 * split into arguments by a small quote-and-escape scanner, and command_template_quote produces
 * text that this scanner gives back unchanged. The UTF-16 overloads convert to UTF-8, call the
 * UTF-8 form and convert the result back. The other functions fill caller buffers through
 * copy_cut, either from system calls or from the UI hooks, which also provide the file dialog and
 * the message box.
 */
#include "Win/WinProcess.h"

#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "Sys/UiHooks.h"
#include "xml/StrUtil.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// Copies text into a caller's buffer of size characters, cut and always terminated.
void copy_cut(char16_t* out, std::size_t size, std::u16string_view text)
{
    // A null or zero-sized buffer is skipped without writing. With size 1 only the terminator
    // fits, because n becomes 0.
    if (!out || size == 0)
        return;
    // Example: a text of 10 units into size 4 gives n = 3, so out receives 3 units and out[3] = 0.
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n * sizeof(char16_t));
    out[n] = 0;
}

// Builds a NUL-terminated char* array that points into argv's own strings, so argv must outlive
// the posix_spawnp call. Returns the child's pid, or -1 on any failure, including an empty program
// name.
pid_t spawn(const std::vector<std::string>& argv)
{
    if (argv.empty() || argv[0].empty())
        return -1;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        if (a.find('\0') != std::string::npos)
            return -1; // an argument cannot hold a NUL byte
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    // Only standard input, output and error reach the new program, whatever the caller (or a
    // library) left open without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // An empty mask is installed so that the child starts with no blocked signals, even if the
    // calling thread blocks some.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE); // the libraries ignore SIGPIPE; the new program must not inherit that
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawnp reports failure through its return value, not errno, so only rc decides the
    // result.
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Turns a waitpid status into one int. A normal exit gives its code; death by a signal gives 128
// plus the signal number, so SIGKILL (9) gives 137; anything else gives -1.
int exit_code_of(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Blocks until pid ends and retries when a signal interrupts waitpid. Any other waitpid failure,
// such as the child having been reaped elsewhere, gives -1.
int wait_blocking(pid_t pid)
{
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid)
            return exit_code_of(status);
        if (r < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

// Reaps a program that nobody waits for, so that it leaves no zombie behind.
void reap_in_background(pid_t pid)
{
    try {
        // The thread captures only a copy of pid, so after detach it refers to nothing in this
        // call's frame.
        std::thread([pid] { wait_blocking(pid); }).detach();
    } catch (const std::system_error&) {
        // No thread: the program stays a zombie until this process ends.
    }
}

std::vector<std::string> to_utf8(const std::vector<std::u16string>& v)
{
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& s : v)
        out.push_back(u16_to_utf8(s));
    return out;
}

} // namespace

int pump_messages()
{
    ui_hooks().pump_messages();
    return 1;
}

int run_process(const std::vector<std::string>& argv, bool wait)
{
    pid_t pid = spawn(argv);
    if (pid < 0)
        return -1;
    if (!wait) {
        reap_in_background(pid);
        return 0;
    }
    UiHooks& hooks = ui_hooks();
    // The main window stays disabled for the whole wait, even though events keep being pumped.
    // Every way out of the loop below reaches the line that enables it again.
    hooks.set_main_window_enabled(false);
    int result = -1;
    for (;;) {
        hooks.pump_messages();
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs, so the loop pumps, sleeps 50
        // ms and polls again. A child that runs for one second is polled about 20 times.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            result = exit_code_of(status);
            break;
        }
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break; // cannot be waited for (someone else reaped it): -1
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    hooks.set_main_window_enabled(true);
    return result;
}

int run_process(const std::vector<std::u16string>& argv, bool wait)
{
    return run_process(to_utf8(argv), wait);
}

int run_process_wait(const std::vector<std::string>& argv)
{
    pid_t pid = spawn(argv);
    return pid < 0 ? -1 : wait_blocking(pid);
}

// Scans t once with two flags. have marks that an argument has started, so "" yields an empty
// argument while a run of blanks yields none; quoted turns blank-splitting off. Example: a "b c"
// "" %s%% with file x gives a, b c, the empty argument and x%.
std::vector<std::string> command_template_to_argv(std::string_view t, std::string_view file)
{
    std::vector<std::string> out;
    std::string cur;
    bool have = false; // an argument is open (also an empty quoted one)
    bool quoted = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (!quoted && char_is_space(c)) {
            if (have)
                out.push_back(std::move(cur));
            cur.clear();
            have = false;
            continue;
        }
        have = true;
        // The quote characters themselves are dropped. An unclosed quote runs to the end of the
        // template, and its text still becomes the last argument.
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && i + 1 < t.size() &&
                   (!quoted || std::strchr("\"\\`$", t[i + 1]) != nullptr)) {
            // Inside quotes only '"', '\', '`' and '$' can be escaped, so a backslash before any
            // other character stays literal; outside quotes any next character is taken literally.
            // A trailing backslash with nothing after it is kept as itself.
            cur += t[++i];
        } else if (c == '%' && i + 1 < t.size() && t[i + 1] == 's') {
            cur.append(file); // literally, as part of this one argument
            ++i;
        } else if (c == '%' && i + 1 < t.size() && t[i + 1] == '%') {
            cur += '%';
            ++i;
        } else {
            // Any other character, including a '%' not followed by 's' or '%', or a '%' at the
            // very end, is copied unchanged.
            cur += c;
        }
    }
    if (have)
        out.push_back(std::move(cur));
    return out;
}

std::vector<std::u16string> command_template_to_argv(std::u16string_view t, std::u16string_view file)
{
    std::vector<std::u16string> out;
    // Both overloads share one scanner by going through UTF-8. The file is inserted in its UTF-8
    // form and converted back together with its argument.
    for (const std::string& a : command_template_to_argv(u16_to_utf8(t), u16_to_utf8(file)))
        out.push_back(utf8_to_u16(a));
    return out;
}

// Escapes exactly the characters that the scanner unescapes inside quotes and doubles '%', so no
// "%s" survives. Example: a%s"b becomes "a%%s\"b", which command_template_to_argv splits back into
// a%s"b.
std::string command_template_quote(std::string_view argument)
{
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '\\' || c == '`' || c == '$')
            out += '\\';
        else if (c == '%')
            out += '%';
        out += c;
    }
    out += '"';
    return out;
}

int open_file_dialog(std::vector<std::u16string>& chosen, const char16_t* initial_dir, bool multi)
{
    // chosen is emptied first, so a failure never leaves stale paths. A hook that reports success
    // but returns no paths is treated as a failure too.
    chosen.clear();
    std::u16string_view dir = initial_dir ? std::u16string_view(initial_dir) : std::u16string_view();
    if (!ui_hooks().open_file_dialog(dir, multi, chosen) || chosen.empty()) {
        chosen.clear();
        set_error_code(err::OPEN);
        return 1;
    }
    if (!multi)
        chosen.resize(1);
    return 0;
}

namespace {

// Keeps the head up to the '/' after the first folder, then walks left one component at a time
// while head + 3 + tail stays under max_chars. Example: /home/user/docs/report.txt with max_chars
// 20 has head /home/ and tail /report.txt; adding /docs would give 6+3+16 = 25, so the result is
// /home/.../report.txt.
std::u16string compact_path(const std::u16string& p, std::size_t max_chars)
{
    if (p.size() <= max_chars)
        return p;
    std::size_t head_end;
    if (p[0] == u'/') {
        std::size_t start = p.find_first_not_of(u'/');
        if (start == std::u16string::npos)
            return p;
        std::size_t sep = p.find(u'/', start);
        if (sep == std::u16string::npos)
            return p;
        head_end = sep + 1;
    } else {
        std::size_t sep = p.find(u'/');
        if (sep == std::u16string::npos)
            return p;
        head_end = sep + 1;
    }
    std::size_t last = p.rfind(u'/');
    if (last == std::u16string::npos || last < head_end)
        return p; // nothing between the head and the last component
    std::size_t tail = last;
    while (tail > head_end) {
        std::size_t prev = p.rfind(u'/', tail - 1);
        if (prev == std::u16string::npos || prev < head_end)
            break;
        // Only the candidate tail starting at prev is tested. The last component is kept without
        // any test, so the result can reach or exceed max_chars.
        if (head_end + 3 + (p.size() - prev) >= max_chars)
            break;
        tail = prev;
    }
    std::u16string result = p.substr(0, head_end) + u"..." + p.substr(tail);
    // When the head and the tail already cover nearly all of p, the "..." form is no shorter than
    // p, and p is returned instead.
    return result.size() < p.size() ? result : p;
}

} // namespace

int path_compact(const char16_t* path, char16_t* out, std::size_t out_size, std::size_t max_chars)
{
    if (!out || out_size == 0) {
        set_error_code(err::BAD_PARAMETER);
        return 1;
    }
    std::u16string p = path ? std::u16string(path) : std::u16string();
    // Paths longer than 1024 units are compacted from their first 1024 units only.
    if (p.size() > 1024)
        p.resize(1024);
    copy_cut(out, out_size, compact_path(p, max_chars));
    return 0;
}

char16_t* last_error_text(char16_t* buf, std::size_t size)
{
    // errno is saved here and restored at the end, so the caller still sees the same errno after
    // the conversion and allocation below.
    int code = errno;
    char tmp[256];
    const char* text = strerror_r(code, tmp, sizeof tmp); // the GNU form returns the text
    if (!buf) {
        size = 257;
        buf = static_cast<char16_t*>(temp_alloc(size * sizeof(char16_t)));
    }
    copy_cut(buf, size, utf8_to_u16(text ? text : ""));
    errno = code;
    return buf;
}

int get_user_name(char16_t* out, std::size_t size)
{
    if (!out || size == 0)
        return 0;
    out[0] = 0;
    // sysconf gives -1 when there is no fixed limit; 16384 bytes are used in that case.
    long max = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> work(max > 0 ? std::size_t(max) : 16384);
    passwd pw;
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, work.data(), work.size(), &found) != 0 || !found || !found->pw_name)
        return 0;
    std::u16string name = utf8_to_u16(found->pw_name);
    if (name.size() < size) // a name that does not fit is not cut
        copy_cut(out, size, name);
    return 0;
}

int get_tcpip_names(char16_t* host, std::size_t host_size, char16_t* domain, std::size_t domain_size)
{
    // The buffer is zeroed and gethostname is given one byte less than its size, so a name that is
    // cut without a terminator still ends in 0. A failed call leaves full empty.
    char name[HOST_NAME_MAX + 2] = {};
    std::string full;
    if (gethostname(name, sizeof name - 1) == 0)
        full = name;
    // With no dot, substr(0, npos) takes the whole name as the host, and the domain stays empty.
    // Example: build.lab.example gives host build and domain lab.example.
    std::size_t dot = full.find('.');
    std::string h = full.substr(0, dot);
    std::string d = dot == std::string::npos ? std::string() : full.substr(dot + 1);
    copy_cut(host, host_size, utf8_to_u16(h));
    copy_cut(domain, domain_size, utf8_to_u16(d));
    return 0;
}

int get_long_path_name(char16_t* path, std::size_t size)
{
    if (!path) {
        set_error_code(err::BAD_PARAMETER);
        return 1;
    }
    std::string in = u16_to_utf8(path);
    // Called with a null buffer, realpath allocates its result, which is freed on every path
    // below. An empty input is refused before the call.
    char* real = in.empty() ? nullptr : realpath(in.c_str(), nullptr);
    struct stat st;
    if (!real || stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::free(real);
        set_error_code(err::BAD_DATA);
        return 1;
    }
    std::u16string result = utf8_to_u16(real);
    std::free(real);
    // The result must fit together with its terminator. path is overwritten only after this check,
    // so on failure it keeps the caller's text.
    if (result.size() + 1 > size) {
        set_error_code(err::BAD_PARAMETER);
        return 1;
    }
    copy_cut(path, size, result);
    return 0;
}

int message_box_timeout(const char16_t* text, const char16_t* caption, unsigned type, int elapse_ms,
                        const int* keep_open)
{
    std::u16string cap = caption ? std::u16string(caption) : utf8_to_u16(program_invocation_short_name);
    std::u16string_view body = text ? std::u16string_view(text) : std::u16string_view();
    // A timer of 0 ms still fires: the box closes at once unless it is kept open.
    int result = ui_hooks().message_box(body, cap, type, elapse_ms > 0 ? elapse_ms : 1, keep_open);
    // Only the hook's timeout answer is mapped to -1; any other answer is passed through
    // unchanged.
    return result == id::TIMEOUT ? -1 : result;
}
