/*
 * Keeps one error code per thread and one trace log shared by all threads, and sends fatal errors
 * to a handler that can be replaced. trace and trace_error build an entry through write_entry.
 * write_entry stamps the time, opens trace.log if trace_open never opened a file, and rotates the
 * file by the limit set with trace_rotate. Every access to the log goes through the single
 * TraceState under its mutex, so entries from different threads never mix on one line. fatal_error
 * writes its message as an error entry before it calls the handler.
 */
#include "Sys/SysError.h"

#include "Sys/SysTime.h"
#include "Sys/UiHooks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Each thread has its own copy, so a failure on one thread cannot overwrite the code another
// thread is about to read.
thread_local int t_error_code = 0;

// The one log state for the process; each field is touched only while lock is held.
struct TraceState {
    std::mutex lock;
    std::FILE* file = nullptr;
    // write_entry uses this to decide whether the next entry must first start a new line.
    char last_char = 0;
    std::string path;          // of the open file (empty: not opened by name)
    std::size_t rotate_at = 0; // 0: never
    // The number of renamed copies (path.1 to path.keep) to keep; below 1 the full file is deleted
    // instead.
    int keep = 0;
};

// Moves the full trace file aside and starts a new one (lock held).
void rotate(TraceState& st)
{
    std::fclose(st.file);
    st.file = nullptr;
    // Renames from the oldest down, so each rename frees the name the next one moves into. With
    // keep 2, path.1 becomes path.2 (replacing the old path.2), then path becomes path.1.
    for (int i = st.keep; i >= 1; --i) {
        std::string from = i == 1 ? st.path : st.path + "." + std::to_string(i - 1);
        std::string to = st.path + "." + std::to_string(i);
        std::rename(from.c_str(), to.c_str());
    }
    // No copies are kept, so the full file must go; otherwise reopening in append mode would keep
    // its contents.
    if (st.keep < 1)
        std::remove(st.path.c_str());
    st.file = std::fopen(st.path.c_str(), "a");
    st.last_char = '\n';
}

// A function-local static, so the state and its mutex exist on first use, even for tracing done
// while other statics are being built.
TraceState& trace_state()
{
    static TraceState state;
    return state;
}

void default_fatal_handler(const char*, const char*)
{
    std::abort();
}

// Atomic, so set_fatal_handler can swap the handler while another thread is inside fatal_error.
std::atomic<FatalHandler> g_fatal_handler{default_fatal_handler};

void write_entry(const char* name, bool is_error, const char* format, va_list args)
{
    char stamp[32];
    SysTime now;
    time_now(&now);
    time_format(&now, stamp, "hh:ii:ss.ccc");

    TraceState& st = trace_state();
    std::lock_guard<std::mutex> guard(st.lock);
    if (!st.file) {
        // With no file opened by trace_open, entries go to trace.log, truncated on this first use.
        // path stays empty, so this file is never rotated.
        st.file = std::fopen("trace.log", "w");
        if (!st.file)
            return;
    }
    std::fseek(st.file, 0, SEEK_END);
    if (st.last_char != '\n')
        std::fputc('\n', st.file);
    std::fprintf(st.file, is_error ? "%s [%s] :ERROR: " : "%s [%s] ", stamp, name ? name : " ");
    std::vfprintf(st.file, format, args);
    if (is_error)
        std::fprintf(st.file, " (last_error=%d)", get_error_code());
    // Remember what the entry ended with, so that the next entry starts on a new line without a
    // blank line in between: an information entry ends as its format does, an error entry with
    // the code in parentheses.
    std::size_t n = std::strlen(format);
    st.last_char = is_error ? ')' : (n ? format[n - 1] : 0);
    std::fflush(st.file);
    // Rotation needs both a limit and a file opened by name; the size is checked after each entry
    // has been flushed.
    if (st.rotate_at > 0 && !st.path.empty() && std::ftell(st.file) >= long(st.rotate_at))
        rotate(st);
}

} // namespace

int set_error_code(int code)
{
    t_error_code = code;
    return code;
}

int get_error_code()
{
    return t_error_code;
}

void trace_open(const char* path, const char* mode)
{
    TraceState& st = trace_state();
    std::lock_guard<std::mutex> guard(st.lock);
    if (st.file) {
        std::fclose(st.file);
        st.file = nullptr;
    }
    st.path.clear();
    if (!path)
        return;
    st.file = std::fopen(path, mode ? mode : "w");
    // Only a file opened by name is remembered; write_entry rotates that file alone.
    if (st.file)
        st.path = path;
    if (!st.file)
        return;
    std::fputc('\n', st.file);
    for (int i = 0; i < 79; ++i)
        std::fputc('-', st.file);
    std::fflush(st.file);
    // The rule does not end in a newline, so the next entry starts on a fresh line.
    st.last_char = '-';
}

void trace_rotate(std::size_t max_bytes, int keep_files)
{
    TraceState& st = trace_state();
    std::lock_guard<std::mutex> guard(st.lock);
    st.rotate_at = max_bytes;
    st.keep = keep_files;
}

void trace(const char* name, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write_entry(name, false, format, args);
    va_end(args);
}

void trace_error(const char* name, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write_entry(name, true, format, args);
    va_end(args);
}

void vtrace_error(const char* name, const char* format, va_list args)
{
    write_entry(name, true, format, args);
}

void fatal_error(const char* name, const char* format, ...)
{
    char message[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    trace_error(name, "%s", message);
    // If an installed handler returns, fatal_error returns as well; the message has already been
    // traced.
    g_fatal_handler.load()(name, message);
}

FatalHandler set_fatal_handler(FatalHandler handler)
{
    // A null handler restores the default one; the previous handler is returned either way.
    return g_fatal_handler.exchange(handler ? handler : default_fatal_handler);
}

void close_main_window(int exit_code)
{
    ui_hooks().close_main_window(exit_code);
}
