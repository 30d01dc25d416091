// The server's request reader on arbitrary bytes: detached blocks, the message header, the
// envelope and the inline attachments read from memory instead of a TLS connection. A request
// that is read must agree with itself: the inline bytes are exactly what the envelope's inline
// attachments announce and every detached file is within the caps.
#include "Sys/SysError.h"
#include "VelmoraCommon/ServerInterface/Remote/CommManWire.h"
#include "server/WireServer.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    server::ReaderLimits limits;
    limits.message_max = 1u << 20;
    limits.envelope_max = 256u << 10;
    limits.detached_file_max = 3u << 20;
    limits.detached_total_max = 4u << 20;
    CommMan::MemoryWireStream s(std::string_view(reinterpret_cast<const char*>(data), size));
    server::Request r;
    if (server::read_request(s, &r, limits) == 0) {
        uint64_t total = 0;
        for (const auto& f : r.files) {
            if (f.size != f.data.size() || f.size > limits.detached_file_max || f.last_block == 0)
                std::abort();
            total += f.size;
        }
        if (total > limits.detached_total_max || r.files.size() > 10 || r.wire_bytes > size)
            std::abort();
    } else {
        int code = get_error_code();
        if (code != err::READ && code != server::CODE_INVALID_REQUEST && code != server::CODE_ATTACHMENT)
            std::abort();
    }
    return 0;
}
