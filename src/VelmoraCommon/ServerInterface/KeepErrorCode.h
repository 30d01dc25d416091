// Keeps the thread's error code across a scope: probing a document for optional elements, or
// cleaning up after a failure, must not change the code the caller sees.
#pragma once

#include "Sys/SysError.h"

class KeepErrorCode {
public:
    KeepErrorCode() : code_(get_error_code()) {}
    ~KeepErrorCode() { set_error_code(code_); }
    KeepErrorCode(const KeepErrorCode&) = delete;
    KeepErrorCode& operator=(const KeepErrorCode&) = delete;

private:
    int code_;
};
