// The program-wide error code, the trace log and the fatal path.
//
// Every function of the libraries reports failure the same way: it stores a code with
// set_error_code() and returns 1 (success returns 0 and leaves the code as it was). The codes are
// ids of the text table. The code is kept per thread; the trace log is shared and locked.
#pragma once

#include <cstddef>

#include <cstdarg>

namespace err {
enum : int {
    OK = 0,
    ERROR = 1,
    FATAL = 2,
    UNKNOWN = 10100,
    OPERATION_FAILED = 10101,
    BAD_PARAMETER = 10102,
    BUFFER_LENGTH = 10103,
    BAD_DATA = 10104,
    INVALID_DATA = 10105,
    SYNTAX = 10106,
    CHECKSUM = 10107,
    CANCELLED = 10108,
    MEMORY = 10201,
    SHM = 10202,
    SHM_OPEN = 10203,
    SHM_SIZE = 10204,
    SHM_MMAP = 10205,
    NOT_EXIST = 10301,
    NO_DATA = 10302,
    ALREADY_EXIST = 10303,
    OPEN = 10304,
    CREATE = 10305,
    DELETE = 10306,
    RENAME = 10307,
    READ = 10308,
    GET = 10309,
    WRITE = 10310,
    MODIFY = 10311,
    SEEK = 10312,
    FIND = 10313,
    DISK_FULL = 10314,
    NO_SPACE_ON_DISK = 10315,
    CONNECTION_OPEN = 10316,
    COMMUNICATION = 10317,
    COMMUNICATION_FRAMING = 10318,
    COMMUNICATION_SEQUENCE = 10319,
    LOGIN_DISABLED = 10320,
    LOCK = 10401,
    UNLOCK = 10402,
    BUSY = 10403,
};
} // namespace err

int set_error_code(int code);
int get_error_code();
// Stores code as the error code and returns 1: `return fail(err::READ);`.
inline int fail(int code)
{
    set_error_code(code);
    return 1;
}

// Closes the open trace file; when path is given (UTF-8), opens it with mode ("w" when null) and
// writes a newline and a rule of 79 '-'.
void trace_open(const char* path, const char* mode = nullptr);
// From now on, once the open trace file has grown past max_bytes it is renamed to "<path>.1"
// (an older "<path>.1" to "<path>.2" and so on, the oldest beyond keep_files deleted) and a new
// one is started. 0 bytes: it grows without bound (the default).
void trace_rotate(std::size_t max_bytes, int keep_files);
void trace(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace_error(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vtrace_error(const char* name, const char* format, va_list args);

// Writes an error trace line and hands the message to the fatal handler. The default handler
// ends the process (std::abort). A program whose fatal path must return (the wizard, tests)
// installs a handler that returns; the caller of fatal_error then fails with err::MEMORY.
void fatal_error(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));
using FatalHandler = void (*)(const char* name, const char* message);
FatalHandler set_fatal_handler(FatalHandler handler);

// Asks the program's main window to close through its normal shut-down (a UI hook).
void close_main_window(int exit_code = 0);
