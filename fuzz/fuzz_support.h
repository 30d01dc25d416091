// Helpers shared by the fuzz targets: a finding that stops the run with a message, and private
// folders for the files a target writes, removed with everything in them when the process ends
// (a run that stops on a finding leaves its folder for inspection).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz_support {

[[noreturn]] inline void fault(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// A new folder named prefix.XXXXXX under TMPDIR (or /tmp).
inline std::string private_dir(const char* prefix)
{
    // Never destroyed: the exit handler reads it after static objects are gone.
    static auto* made = new std::vector<std::string>;
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    if (!mkdtemp(t.data()))
        std::abort();
    if (made->empty())
        std::atexit([] {
            std::error_code ec;
            for (const std::string& d : *made)
                std::filesystem::remove_all(d, ec);
        });
    made->push_back(t.data());
    return made->back();
}

} // namespace fuzz_support
