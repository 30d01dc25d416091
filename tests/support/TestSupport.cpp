/*
 * Gathers shared test helpers: a private temporary directory, environment and fatal-handler
 * changes that undo themselves, file reading and writing, shell commands, and a per-process trace
 * file. It also builds harder setups: an overlay mount, and a file remade under the inode number
 * of one just removed. The scoped types save the earlier state on construction or first change and
 * put it back on destruction or restore. run_tests_with_test_trace wraps the whole gtest run,
 * installing recording UI hooks and a fresh trace before it and removing both after.
 */
#include "TestSupport.h"
#include "RecordingUiHooks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Sys/SysError.h"

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "osmtest-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's writable buffer is
    // passed.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::filesystem::remove_all(path_, ec);
}

// Does anything only in sanitizer builds: it fails the running test, once, unless its name appears
// in the full-size-tests list, which is read a single time per process.
void note_test_differs_under_sanitizers()
{
#if defined(OSM_SANITIZER_BUILD)
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    if (!info)
        return;
    // A parameterised test runs as "Rows/Suite.Name/3": the list names it "Suite.Name".
    std::string suite = info->test_suite_name(), name = info->name();
    if (std::size_t slash = suite.rfind('/'); slash != std::string::npos)
        suite.erase(0, slash + 1);
    if (std::size_t slash = name.find('/'); slash != std::string::npos)
        name.erase(slash);
    const std::string test = suite + "." + name;

    static std::mutex mutex;
    static std::set<std::string> listed, told;
    static std::string list_path, list_error;
    std::lock_guard<std::mutex> lock(mutex);
    // list_path doubles as a read-once flag. It is set even when the file cannot be opened, so a
    // missing list is not retried and its error is appended to each failure.
    if (list_path.empty()) {
        list_path = OSM_TESTS_SOURCE_DIR "/full-size-tests.txt";
        std::ifstream in(list_path);
        if (!in)
            list_error = "cannot read " + list_path;
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#')
                listed.insert(line.substr(0, line.find_last_not_of(" \t\r") + 1));
    }
    // told makes an unlisted test fail only on its first call here, however often it calls.
    if (listed.count(test) || !told.insert(test).second)
        return;
    ADD_FAILURE() << test << " runs another size or path under the sanitizers, so the normal build must run it "
                  << "in the full run too: add \"" << test << "\" to " << list_path
                  << (list_error.empty() ? "" : " (" + list_error + ")");
#endif
}

void ScopedEnv::set(const char* name, const char* value)
{
    // Only a name's first change saves its value, so the destructor brings back what was there
    // before this object touched it. nullopt records that the variable was unset.
    if (!saved_.count(name)) {
        const char* old = std::getenv(name);
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    for (auto& [name, old] : saved_)
        if (old)
            setenv(name.c_str(), old->c_str(), 1);
        else
            unsetenv(name.c_str());
}

namespace {

FatalRecorder* g_recorder = nullptr;

void record_fatal(const char* name, const char* message)
{
    // Calls made while no FatalRecorder is registered are dropped; null strings are stored as
    // empty ones.
    if (!g_recorder)
        return;
    ++g_recorder->calls;
    g_recorder->name = name ? name : "";
    g_recorder->message = message ? message : "";
}

} // namespace

FatalRecorder::FatalRecorder() : previous_(set_fatal_handler(record_fatal))
{
    g_recorder = this;
}

void FatalRecorder::restore()
{
    // The first call clears active_, so later calls do nothing.
    if (!active_)
        return;
    active_ = false;
    set_fatal_handler(previous_);
    g_recorder = nullptr;
}

std::set<std::string> names_in(const std::filesystem::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

bool rewrite_under_freed_number(const std::filesystem::path& place, const std::string& text)
{
    return remake_under_freed_number(place, false, text);
}

bool remake_under_freed_number(const std::filesystem::path& place, bool folder, const std::string& text)
{
    struct stat was {};
    // Nothing is created when place cannot be examined or removed; remove also takes an empty
    // directory.
    if (::lstat(place.c_str(), &was) != 0 || ::remove(place.c_str()) != 0)
        return false;
    std::vector<std::filesystem::path> made;
    bool same = false;
    // Siblings other-0, other-1 and so on are made until one lands on the removed entry's device
    // and inode, for at most 4096 tries. The ones already made stay until the end, so no attempt
    // reuses a number already tried.
    for (int k = 0; k < 4096 && !same; ++k) {
        made.push_back(place.parent_path() / ("other-" + std::to_string(k)));
        if (folder)
            std::filesystem::create_directory(made.back());
        else
            write_file_text(made.back(), text);
        struct stat now {};
        same = ::lstat(made.back().c_str(), &now) == 0 && now.st_dev == was.st_dev && now.st_ino == was.st_ino;
    }
    // The last one made is renamed onto place even without a match, so place always exists
    // afterwards and only the result tells whether it reuses the old number.
    std::filesystem::rename(made.back(), place);
    made.pop_back();
    for (const std::filesystem::path& other : made)
        std::filesystem::remove(other);
    return same;
}

OverlayMount::OverlayMount()
{
    for (const char* d : {"lower", "upper", "work", "merged"})
        std::filesystem::create_directory(root_.path() / d);
    const std::string options = "lowerdir=" + (root_.path() / "lower").string() +
                                ",upperdir=" + (root_.path() / "upper").string() +
                                ",workdir=" + (root_.path() / "work").string();
    // A refusal, for example without mount privileges, is kept in why_ rather than thrown; errno
    // is read before any other call can change it.
    mounted_ = ::mount("overlay", path().c_str(), "overlay", 0, options.c_str()) == 0;
    if (!mounted_)
        why_ = std::string("an overlay mount was refused: ") + std::strerror(errno);
}

OverlayMount::~OverlayMount()
{
    // If the plain unmount fails, for example while the mount is busy, a lazy detach still takes
    // it off the tree.
    if (mounted_ && ::umount2(path().c_str(), 0) != 0)
        ::umount2(path().c_str(), MNT_DETACH);
}

SysTime make_time(int y, int mo, int d, int h, int mi, int s, int ms)
{
    SysTimeParts p;
    // Each field is narrowed by a plain cast, so out-of-range arguments wrap rather than fail.
    p.year = uint16_t(y);
    p.month = uint8_t(mo);
    p.day = uint8_t(d);
    p.hour = uint8_t(h);
    p.minute = uint8_t(mi);
    p.second = uint8_t(s);
    p.milliseconds = uint16_t(ms);
    SysTime t;
    time_from_parts(&p, &t);
    return t;
}

std::string read_file_text(const std::filesystem::path& path)
{
    // Binary mode keeps the bytes as stored, with no newline translation.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file_text(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

int run_command(const std::string& command, std::string* output)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char buf[4096];
    std::size_t n;
    // Reading to the end of the pipe makes the call wait until the command closes its output.
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        text.append(buf, n);
    int status = pclose(pipe);
    if (output)
        *output = text;
    // -1 also covers a command ended by a signal, so callers cannot tell that case from popen
    // failing.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool command_exists(const std::string& name)
{
    // The name goes into the shell line unquoted and all output is discarded; only the exit status
    // of command -v counts.
    return run_command("command -v " + name + " >/dev/null 2>&1") == 0;
}

std::filesystem::path test_trace_path()
{
    // The process id in the name keeps test processes running side by side from sharing one trace.
    return std::filesystem::temp_directory_path() / ("osmtest-trace-" + std::to_string(getpid()) + ".log");
}

void restore_test_trace()
{
    // Append mode reopens the same file without losing the lines already written in this run.
    trace_open(test_trace_path().c_str(), "a");
}

int run_tests_with_test_trace()
{
    RecordingUiHooks hooks;
    // Recording hooks for the whole run keep any test that reaches the UI from showing real
    // dialogs. They are uninstalled before the local object goes out of scope.
    install_ui_hooks(&hooks);
    auto trace_path = test_trace_path();
    trace_open(trace_path.c_str(), "w");
    int result = RUN_ALL_TESTS();
    // The trace is closed before its file is removed.
    trace_open(nullptr);
    std::filesystem::remove(trace_path);
    install_ui_hooks(nullptr);
    return result;
}
