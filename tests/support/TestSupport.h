// Helpers shared by the test binaries.
#pragma once

#include <filesystem>
#include <string>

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

std::string read_file_text(const std::filesystem::path& path);
void write_file_text(const std::filesystem::path& path, const std::string& text);

// The test binary's own trace file (opened by the test main). Tests that point the trace log
// elsewhere go back to it with restore_test_trace(), so no later entry falls back to "trace.log"
// in the current folder.
std::filesystem::path test_trace_path();
void restore_test_trace();

// Runs a shell command given by the test itself (never built from input); returns its exit
// status and fills output with what it printed.
int run_command(const std::string& command, std::string* output = nullptr);
bool command_exists(const std::string& name);
