// Helpers shared by the test binaries.
#pragma once

#include "Sys/SysError.h"
#include "Sys/SysTime.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

// Notes that the running test does something else under the sanitizers than in the normal build
// (smaller sizes, another path). The full run leaves the normal build's tests out except the ones
// named in tests/full-size-tests.txt, so a sanitizer build fails a test that notes this and is not
// named there: its full sizes would otherwise run only in the quick run.
void note_test_differs_under_sanitizers();

// True in a build under AddressSanitizer or ThreadSanitizer, whose instrumented code runs several
// times slower than the normal build's.
inline bool sanitizer_build()
{
    note_test_differs_under_sanitizers();
#if defined(OSM_SANITIZER_BUILD)
    return true;
#else
    return false;
#endif
}

// The size of a work-heavy test: the full one in the normal build, a smaller one under the
// sanitizers, so every test there stays well under a minute on a two-core machine. The full sizes
// are still run by the normal build (and the benches).
template <class T>
T sized_for_build(T full, T sanitized)
{
    return sanitizer_build() ? sanitized : full;
}

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets environment variables while the object lives; at the end each variable gets back the
// value it had before the object first set it. A null value unsets the variable.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const char* name, const char* value) { set(name, value); }
    ScopedEnv(const char* name, const std::string& value) { set(name, value.c_str()); }
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const char* name, const char* value);
    void set(const char* name, const std::string& value) { set(name, value.c_str()); }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// While it lives (or until restore()), fatal errors return to their caller instead of ending
// the program, and are recorded: how many there were and the last one's name and message. One
// recorder at a time.
class FatalRecorder {
public:
    FatalRecorder();
    ~FatalRecorder() { restore(); }
    FatalRecorder(const FatalRecorder&) = delete;
    FatalRecorder& operator=(const FatalRecorder&) = delete;
    // Puts the previous handler back; the record stays.
    void restore();

    int calls = 0;
    std::string name, message;

private:
    FatalHandler previous_;
    bool active_ = true;
};

std::string read_file_text(const std::filesystem::path& path);
void write_file_text(const std::filesystem::path& path, const std::string& text);

// The test binary's own trace file (opened by the test main). Tests that point the trace log
// elsewhere go back to it with restore_test_trace(), so no later entry falls back to "trace.log"
// in the current folder.
std::filesystem::path test_trace_path();
void restore_test_trace();

// Runs the tests (after InitGoogleTest) as every test binary does: with recording UI hooks
// installed, so no library call can block on a dialog, and the trace log in test_trace_path(),
// removed at the end. The result of RUN_ALL_TESTS.
int run_tests_with_test_trace();

// The names in a folder (not recursive).
std::set<std::string> names_in(const std::filesystem::path& dir);

// Another program removes the file under place and writes its own there (text). A file system
// that hands a freed inode number to a file made after it gives the new file the number the
// removed one had: the other program makes files beside place until one gets it (at most 4096),
// puts that one under the name and removes the rest. True when its file has the number (false:
// this file system gave it another, and the file is under the name all the same).
bool rewrite_under_freed_number(const std::filesystem::path& place, const std::string& text);
// The same for a file or an empty folder under place, taken over by a folder (folder) or by a
// file holding text.
bool remake_under_freed_number(const std::filesystem::path& place, bool folder, const std::string& text = "theirs");

// An overlay file system mounted in a temporary folder while the object lives (the mount needs
// the right to mount: mounted() is false without it, and why() says what was refused). Such a
// mount, with its default options, gives no file handles and hands a freed inode number to the
// next file made.
class OverlayMount {
public:
    OverlayMount();
    ~OverlayMount();
    OverlayMount(const OverlayMount&) = delete;
    OverlayMount& operator=(const OverlayMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // The merged folder, empty at first.
    std::filesystem::path path() const { return root_.path() / "merged"; }

private:
    TempDir root_;
    bool mounted_ = false;
    std::string why_;
};

// part n times over.
inline std::u16string repeated(std::u16string_view part, std::size_t n)
{
    std::u16string out;
    for (std::size_t i = 0; i < n; ++i)
        out += part;
    return out;
}

// The time of the given UTC date and time of day.
SysTime make_time(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0);

// Runs a shell command given by the test itself (never built from input); returns its exit
// status and fills output with what it printed.
int run_command(const std::string& command, std::string* output = nullptr);
bool command_exists(const std::string& name);

// Waits (bounded, 20 seconds) until the predicate holds; false when it never did.
template <class F>
bool eventually(F pred)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}
