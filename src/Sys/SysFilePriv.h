// Helpers shared by the parts of the file-system layer (not for other modules).
#pragma once

#include "Sys/SysFile.h"

#include <string>
#include <sys/stat.h>

namespace sysfile {

// UTF-8 form of a path for the system call, '\' turned into '/'. False for a null or empty path
// and for one of PATH_MAX_UNITS units or more.
bool to_native(const char16_t* path, std::string& out);
std::u16string from_native(const std::string& path);

SysTime time_from_timespec(const struct timespec& ts);
struct timespec timespec_from_time(const SysTime& t);

// Attributes, size and times of a file from its status; name_utf8 decides HIDDEN.
void info_from_stat(const struct stat& st, const char* name_utf8, uint32_t* attributes, uint64_t* size,
                    SysTime* accessed, SysTime* modified);
// Creation time of the file open at fd / named by name under dirfd (unset when unknown).
SysTime birth_time(int dirfd, const char* name, int flags);

// Copies a UTF-16 text into a caller's buffer of size units; 10103 when it does not fit.
int copy_out(char16_t* out, std::size_t size, const std::u16string& text);

// Real path of the private temporary folder, created when missing; empty on failure.
std::string temp_dir_native();

// Tries of a delete that meets a busy file.
constexpr int DELETE_ATTEMPTS = 9;

// 10 ms pause of the retry loops.
void pause_ms(int ms);

} // namespace sysfile
