// Helpers of the document-file and settings tests.
#pragma once

#include "Crypt/Compress.h"
#include "TestSupport.h"
#include "xml/StrUtil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <sys/resource.h>

namespace docfiles_test {

inline std::u16string U(const std::filesystem::path& p) { return utf8_to_u16(p.string()); }

// Files a process may write are limited to n bytes while the object lives: writes beyond fail
// with EFBIG, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t n)
    {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit r = old_;
        r.rlim_cur = n;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    struct rlimit old_ {};
    void (*old_handler_)(int) = nullptr;
};

inline bool ppmd_available()
{
    TempDir d;
    write_file_text(d / "a", "some text to compress, some text to compress");
    return compress_file(U(d / "a").c_str(), U(d / "a.rec").c_str(), nullptr, {}, COMPRESS_PPMD) == 0;
}

} // namespace docfiles_test
