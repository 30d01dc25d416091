// The client's reply reader on arbitrary bytes: the reply framing (detached blocks, the message
// header, the envelope and the inline attachments) read from memory instead of a socket. Every
// run checks that a failed reply leaves no temporary file and an empty document, and deletes the
// files of a successful one.
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "VelmoraCommon/ServerInterface/Remote/CommManWire.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Temporary files of this process ("<pid>_<n>.~~~"): other processes may share the folder.
std::size_t files_in(const std::filesystem::path& dir)
{
    std::string prefix = std::to_string(getpid()) + "_";
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        if (it->path().filename().string().rfind(prefix, 0) == 0)
            ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::filesystem::path temp = [] {
        char16_t dir[PATH_BUF_UNITS];
        return get_temp_dir(dir, PATH_BUF_UNITS) == 0 ? std::filesystem::path(u16_to_utf8(dir))
                                                       : std::filesystem::path();
    }();
    std::size_t before = files_in(temp);
    CommMan::MemoryWireStream stream(std::string_view(reinterpret_cast<const char*>(data), size));
    xml response;
    if (CommMan::receive_reply(stream, &response, {}) != 0) {
        if (response.is_valid_h0() || files_in(temp) != before)
            std::abort();
        return 0;
    }
    RequestEnvelope::delete_attachments(nullptr, &response);
    if (files_in(temp) != before)
        std::abort();
    return 0;
}
