// The server's request reader on arbitrary bytes: detached blocks, the message header, the
// envelope and the inline attachments read from memory instead of a TLS connection. Every input
// is read twice: with detached files kept in memory and with them in temporary files, as the
// server keeps them. A request that is read must agree with itself (the inline bytes are exactly
// what the envelope's inline attachments announce, every detached file is within the caps), both
// readings must agree with each other, and the temporary files go with the request. A third
// reading has a gate with a small cap on messages before a session: it reads a request only as
// the others do, and refuses one otherwise only for a long message whose envelope names no live
// session or does not parse.
#include "Sys/SysError.h"
#include "VelmoraCommon/ServerInterface/Remote/CommManWire.h"
#include "server/WireServer.h"
#include "fuzz_support.h"
#include "xml/StrUtil.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>

namespace fs = std::filesystem;

using fuzz_support::fault;

namespace {

const std::string& temp_dir()
{
    static const std::string dir = fuzz_support::private_dir("fuzz_request_reader");
    return dir;
}

std::string file_bytes(const std::u16string& path)
{
    std::ifstream in(u16_to_utf8(path), std::ios::binary);
    if (!in)
        fault("a detached file's temporary file is missing");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Reading {
    int rc = 0, code = 0;
    std::string envelope, inline_data;
    std::vector<std::string> files;
    uint64_t wire_bytes = 0;
};

// Messages beyond 4 KiB only with an envelope that names the session "live".
struct SessionGate : server::BlockGate {
    int admit_block(uint64_t) override { return 0; }
    uint64_t message_limit() override { return 4096; }
    bool admits_message(xml& envelope) override
    {
        const char* t = nullptr;
        return envelope.get_text_ptr_h0("Envelope/Header/request/session_id", &t) == 0 && t &&
               std::string_view(t) == "live";
    }
};

Reading read_once(const uint8_t* data, size_t size, bool to_files, server::BlockGate* gate = nullptr)
{
    server::ReaderLimits limits;
    limits.message_max = 1u << 20;
    limits.envelope_max = 256u << 10;
    limits.detached_file_max = 3u << 20;
    limits.detached_total_max = 4u << 20;
    if (to_files)
        limits.temp_dir = utf8_to_u16(temp_dir());
    CommMan::MemoryWireStream s(std::string_view(reinterpret_cast<const char*>(data), size));
    Reading out;
    server::Request r;
    out.rc = server::read_request(s, &r, limits, gate);
    if (out.rc == 0) {
        uint64_t total = 0;
        for (const auto& f : r.files) {
            if (f.path.empty() != !to_files)
                fault("a detached file is not where the limits put it");
            std::string bytes = to_files ? file_bytes(f.path) : f.data;
            if (f.size != bytes.size() || f.size > limits.detached_file_max || f.last_block == 0)
                fault("a detached file disagrees with its size or the caps");
            total += f.size;
            out.files.push_back(std::move(bytes));
        }
        if (total > limits.detached_total_max || r.files.size() > 10 || r.wire_bytes > size)
            fault("a request beyond the caps was accepted");
        r.envelope.to_std_string(0, nullptr, &out.envelope, xml::MODE_COMPACT);
        out.inline_data = r.inline_data;
        out.wire_bytes = r.wire_bytes;
    } else {
        out.code = get_error_code();
        if (out.code != err::READ && out.code != server::CODE_INVALID_REQUEST && out.code != server::CODE_ATTACHMENT &&
            !(gate && out.code == server::CODE_BAD_SESSION))
            fault("an unexpected error code");
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reading in_memory = read_once(data, size, false);
    Reading in_files = read_once(data, size, true);
    if (in_memory.rc != in_files.rc || in_memory.code != in_files.code || in_memory.envelope != in_files.envelope ||
        in_memory.inline_data != in_files.inline_data || in_memory.files != in_files.files ||
        in_memory.wire_bytes != in_files.wire_bytes)
        fault("detached files in memory and in temporary files read differently");
    SessionGate gate;
    Reading gated = read_once(data, size, false, &gate);
    bool same = gated.rc == in_memory.rc && gated.code == in_memory.code && gated.envelope == in_memory.envelope &&
                gated.inline_data == in_memory.inline_data && gated.files == in_memory.files;
    // A long message's envelope is read and parsed before the rest: a malformed one is refused
    // there, where the reading without the gate fails too (on the envelope, or on the rest).
    bool refused_early = gated.rc != 0 && (gated.code == server::CODE_BAD_SESSION ||
                                           (gated.code == server::CODE_INVALID_REQUEST && in_memory.rc != 0));
    if (!same && !refused_early)
        fault("the gate changed a reading other than by refusing a long message early");
    if (gated.rc == 0 && !same)
        fault("a request read through the gate differs");
    // The request took its temporary files with it, read or refused.
    if (!fs::is_empty(temp_dir()))
        fault("a temporary file outlived its request");
    return 0;
}
