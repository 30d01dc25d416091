// The server's request reader and reply writer on memory streams, against the client's own
// writer and reader.
#include "Sys/SysError.h"
#include "TestSupport.h"
#include "VelmoraCommon/ServerInterface/Remote/CommManWire.h"
#include "server/WireServer.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace server;
namespace fs = std::filesystem;

// The header a client sends as acknowledgement: status 0 and no body. Tests put copies of it on a
// stream wherever the code under test reads one acknowledgement per block.
const std::string kClientAck = "POST * HTTP/1.1\r\nMess-Status: 0\r\nContent-Length: 0\r\n\r\n";

// Builds a request carrying an envelope and a tail. Envelope-Length defaults to the envelope size
// and Content-Length to envelope plus tail, so a 10-byte envelope with a 4-byte tail gives 10 and
// 14. A non-negative env_len or content forges a length that does not match.
std::string message(const std::string& envelope, const std::string& tail = "", long env_len = -1, long content = -1)
{
    std::size_t e = env_len < 0 ? envelope.size() : std::size_t(env_len);
    std::size_t c = content < 0 ? envelope.size() + tail.size() : std::size_t(content);
    return "POST * HTTP/1.1\r\nEnvelope-Length: " + std::to_string(e) + "\r\nContent-Length: " + std::to_string(c) +
           "\r\n\r\n" + envelope + tail;
}

// Builds one detached-file block: the Mess-Type header names the file number and the block number,
// and Content-Length is the data size.
std::string block(int file, int no, const std::string& data)
{
    return "POST * HTTP/1.1\r\nMess-Type: File " + std::to_string(file) + " " + std::to_string(no) +
           "\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data;
}

// A minimal ping envelope; attachment elements go into the Body after the ping element.
std::string envelope(const std::string& attachments = "")
{
    return "<Envelope><Header><request><command>ping</command></request></Header><Body><ping/>" + attachments +
           "</Body></Envelope>";
}

// In the cases, detached 0 marks bytes sent inline after the envelope, and a file number marks
// bytes sent earlier as blocks of that file; size must match those bytes.
std::string attachment(uint64_t size, int detached = 0)
{
    return "<attachment><type>f</type><size>" + std::to_string(size) + "</size><detached_file_id>" +
           std::to_string(detached) + "</detached_file_id></attachment>";
}

// Returns 0 on success or the error code read_request left behind, so each case compares a single
// number.
int read(const std::string& bytes, Request* r, ReaderLimits limits = {})
{
    CommMan::MemoryWireStream s(bytes);
    return read_request(s, r, limits) == 0 ? 0 : get_error_code();
}

// The search restarts one past each hit, so overlapping matches count: "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A header passes only in the exact form the client writes. That means the POST * HTTP/1.1 line,
// CRLF line ends, header names in their own case, and one space before a plain decimal value. It
// needs Content-Length once and exactly one of Envelope-Length or a File Mess-Type with two
// numbers, in either order. A duplicate, an extra header or an oversized length fails.
TEST(RequestHeader, OnlyWellFormedHeadersPass)
{
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"POST * HTTP/1.1\r\nEnvelope-Length: 5\r\nContent-Length: 7\r\n\r\n", true},
        {"POST * HTTP/1.1\r\nMess-Type: File 1 2\r\nContent-Length: 7\r\n\r\n", true},
        {"POST * HTTP/1.1\r\nContent-Length: 7\r\nEnvelope-Length: 5\r\n\r\n", true},
        {"POST * HTTP/1.1\r\nContent-Length: 7\r\n\r\n", false},                         // neither kind
        {"POST * HTTP/1.1\r\nEnvelope-Length: 5\r\n\r\n", false},                        // no length
        {"POST * HTTP/1.1\r\nMess-Type: File 1 2\r\nEnvelope-Length: 5\r\nContent-Length: 7\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nEnvelope-Length: 5\r\nContent-Length: 7\r\n\r\n", false},
        {"POST * HTTP/1.1\r\nEnvelope-Length: +5\r\nContent-Length: 7\r\n\r\n", false},
        {"POST * HTTP/1.1\r\nEnvelope-Length: -5\r\nContent-Length: 7\r\n\r\n", false},
        {"POST * HTTP/1.1\r\nEnvelope-Length:  5\r\nContent-Length: 7\r\n\r\n", false},
        {"POST * HTTP/1.1\r\nEnvelope-Length: 5 \r\nContent-Length: 7\r\n\r\n", false},
        {"POST * HTTP/1.1\r\nEnvelope-Length: 0x5\r\nContent-Length: 7\r\n\r\n", false},
        {"POST * HTTP/1.1\r\nEnvelope-Length: 5\r\nContent-Length: 1234567890123456789\r\n\r\n", false},
        {"POST * HTTP/1.1\r\nEnvelope-Length: 5\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n", false},
        {"POST * HTTP/1.1\r\nEnvelope-Length: 5\r\nContent-Length: 7\r\nHost: x\r\n\r\n", false},
        {"POST * HTTP/1.1\r\ncontent-length: 7\r\nEnvelope-Length: 5\r\n\r\n", false},
        {"POST * HTTP/1.1\nEnvelope-Length: 5\nContent-Length: 7\r\n\r\n", false},
        {"POST * HTTP/1.1\r\nEnvelope-Length: 5\rContent-Length: 7\r\n\r\n", false},
        {"POST * HTTP/1.1\r\nMess-Type: File 1\r\nContent-Length: 7\r\n\r\n", false},
        {"POST * HTTP/1.1\r\nMess-Type: File 1 2 3\r\nContent-Length: 7\r\n\r\n", false},
        {"POST * HTTP/1.1\r\nMess-Type: Data 1 2\r\nContent-Length: 7\r\n\r\n", false},
        {"POST * HTTP/1.1\r\nMess-Type: File  1 2\r\nContent-Length: 7\r\n\r\n", false},
        {"POST * HTTP/1.1\r\n\r\n", false},
        {"POST\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        WireHeader h;
        // A refused header returns 1 and records CODE_INVALID_REQUEST.
        EXPECT_EQ(parse_request_header(c.text, &h), c.ok ? 0 : 1) << c.text;
        if (!c.ok)
            EXPECT_EQ(get_error_code(), CODE_INVALID_REQUEST);
    }
    WireHeader h;
    // A block header fills the file, block and length fields and sets is_block.
    ASSERT_EQ(parse_request_header("POST * HTTP/1.1\r\nMess-Type: File 10 65536\r\nContent-Length: 1048576\r\n\r\n", &h), 0);
    EXPECT_TRUE(h.is_block);
    EXPECT_EQ(h.file, 10u);
    EXPECT_EQ(h.block, 65536u);
    EXPECT_EQ(h.content_length, 1048576u);
}

TEST(RequestReader, ReadsWhatTheClientWritesInlineAndDetached)
{
    TempDir dir;
    // big is 1048577 bytes, one past 1 MiB, so the client sends it detached in two blocks, while
    // small rides inline after the envelope.
    std::string big(1048577, 'b'), small = "inline bytes";
    write_file_text(dir / "big", big);
    write_file_text(dir / "small", small);
    xml request;
    request.create_h0("Envelope");
    request.set_text_h0("Envelope/Header/request/command", "new_pack");
    for (const char* name : {"small", "big"}) {
        request.append_h0("Envelope/Body/attachment");
        request.set_text_h0("Envelope/Body/attachment/type", name);
        request.set_text_h0("Envelope/Body/attachment/file_name", (dir / name).c_str());
        request.set_text_h0("Envelope/Body/attachment/size", std::to_string(fs::file_size(dir / name)).c_str());
    }
    // The client reads one header after each of its two blocks.
    const std::string acks = kClientAck + kClientAck; // the stream reads from it in place
    CommMan::MemoryWireStream client(acks);
    // The request goes through the client's own writer; the bytes it writes become the server's
    // input below.
    ASSERT_EQ(CommMan::send_request(client, &request, nullptr), 0);

    // The same bytes are read twice: first held in memory, then with a temp_dir so the detached
    // file lands on disk and r.files[0].path names it.
    for (bool to_files : {false, true}) {
        ReaderLimits limits;
        if (to_files)
            limits.temp_dir = utf8_to_u16(dir.str());
        CommMan::MemoryWireStream s(client.written());
        Request r;
        ASSERT_EQ(read_request(s, &r, limits), 0) << get_error_code();
        // The reader consumes every byte the client wrote.
        EXPECT_EQ(s.unread(), 0u);
        EXPECT_EQ(count_of(s.written(), "Mess-Status: 0"), 2u) << "one acknowledgement per block";
        EXPECT_EQ(r.inline_data, small);
        ASSERT_EQ(r.files.size(), 1u);
        EXPECT_EQ(r.files[0].size, big.size());
        // Two blocks, since 1048577 bytes exceed one block of at most 1 MiB.
        EXPECT_EQ(r.files[0].last_block, 2u);
        EXPECT_EQ(to_files ? read_file_text(u16_to_utf8(r.files[0].path)) : r.files[0].data, big);
        std::string path = u16_to_utf8(r.files[0].path);
        if (to_files) {
            // Running the destructor in place and then building a fresh Request checks that
            // destruction removes the temporary file. It also leaves r valid for the end of its
            // scope.
            r.~Request();
            new (&r) Request();
            EXPECT_FALSE(fs::exists(path)) << "the temporary file goes with the request";
        }
    }
}

// Inline attachment sizes must sum exactly to the bytes after the envelope, and every detached
// file must be named exactly once with its size. Blocks must start at file 1 block 1 and advance
// without repeating or returning to an ended file. A stream cut short fails with err::READ instead
// of a protocol code.
TEST(RequestReader, RefusesFramingThatDoesNotAddUp)
{
    // ok_block is block 1 of file 1 with three bytes, so an envelope naming it needs attachment(3,
    // 1).
    const std::string env = envelope(), ok_block = block(1, 1, "abc");
    struct Case {
        const char* what;
        std::string bytes;
        int code;
    } cases[] = {
        {"plain", message(env), 0},
        {"envelope length 0", message(env, "", 0), CODE_INVALID_REQUEST},
        {"envelope beyond content", message(env, "", long(env.size()) + 1, long(env.size())), CODE_INVALID_REQUEST},
        {"not xml", message("<Envelope><Header>"), CODE_INVALID_REQUEST},
        {"other root", message("<Other/>"), CODE_INVALID_REQUEST},
        {"nul in envelope", message(std::string("<Envelope/>\0", 12)), CODE_INVALID_REQUEST},
        {"inline sizes short", message(envelope(attachment(3)), "abcd"), CODE_ATTACHMENT},
        {"inline sizes long", message(envelope(attachment(5)), "abcd"), CODE_ATTACHMENT},
        {"inline sizes exact", message(envelope(attachment(1) + attachment(3)), "abcd"), 0},
        {"bytes without attachment", message(env, "x"), CODE_ATTACHMENT},
        {"size not digits", message(envelope("<attachment><size>-1</size></attachment>")), CODE_INVALID_REQUEST},
        {"detached as named", ok_block + message(envelope(attachment(3, 1))), 0},
        {"detached size differs", ok_block + message(envelope(attachment(4, 1))), CODE_ATTACHMENT},
        {"detached not named", ok_block + message(env), CODE_ATTACHMENT},
        {"detached named twice", ok_block + message(envelope(attachment(3, 1) + attachment(3, 1))), CODE_ATTACHMENT},
        {"names a missing file", message(envelope(attachment(3, 2))), CODE_ATTACHMENT},
        {"file 2 first", block(2, 1, "abc") + message(env), CODE_INVALID_REQUEST},
        {"block 2 first", block(1, 2, "abc") + message(env), CODE_INVALID_REQUEST},
        {"block repeated", ok_block + block(1, 1, "abc") + message(env), CODE_INVALID_REQUEST},
        {"back to an ended file", ok_block + block(2, 1, "d") + block(1, 2, "e") + message(env), CODE_INVALID_REQUEST},
        {"empty block", block(1, 1, "") + message(env), CODE_INVALID_REQUEST},
        {"stream ends", message(env).substr(0, 80), err::READ},
        {"header without end", "POST * HTTP/1.1\r\nEnvelope-Length: 1" + std::string(300, '1'), CODE_INVALID_REQUEST},
    };
    for (const Case& c : cases) {
        Request r;
        EXPECT_EQ(read(c.bytes, &r), c.code) << c.what;
    }
    // Eleven files are one too many; a block over 1 MiB, and caps from the limits.
    std::string eleven, named;
    // Eleven files each send one block and the envelope names all eleven, so only the file count
    // can fail.
    for (int f = 1; f <= 11; ++f) {
        eleven += block(f, 1, "x");
        named += attachment(1, f);
    }
    Request r1, r2, r3, r4;
    EXPECT_EQ(read(eleven + message(envelope(named)), &r1), CODE_INVALID_REQUEST);
    // A single block of 1048577 bytes, one past 1 MiB, is refused.
    EXPECT_EQ(read(block(1, 1, std::string(1048577, 'x')) + message(env), &r2), CODE_INVALID_REQUEST);
    ReaderLimits small;
    // A message cap of 64 is exceeded by the 64 tail bytes plus the envelope.
    small.message_max = 64;
    EXPECT_EQ(read(message(env, std::string(64, 'x')), &r3, small), CODE_INVALID_REQUEST);
    small = ReaderLimits();
    // Two blocks of three bytes make file 1 six bytes, one over a detached_file_max of 5.
    small.detached_file_max = 5;
    EXPECT_EQ(read(ok_block + block(1, 2, "abc") + message(envelope(attachment(6, 1))), &r4, small),
              CODE_INVALID_REQUEST);
}

TEST(RequestReader, AnEnvelopeStaysWithinItsCapsOfNamesNestingAndSize)
{
    // The envelope of a ping holds six elements at a nesting of three; the cases fill it up to
    // each cap and one beyond.
    const ReaderLimits defaults;
    // Each empty attribute adds a name to the six elements, so n = envelope_nodes_max - 6 reaches
    // the cap exactly and one more passes it.
    auto with_attributes = [](uint32_t n) {
        std::string attrs;
        for (uint32_t i = 0; i < n; ++i)
            attrs += " a" + std::to_string(i) + "=\"\"";
        return "<Envelope><Header><request><command>ping</command></request></Header><Body><ping" + attrs +
               "/></Body></Envelope>";
    };
    // The loop runs from 3 to depth, adding depth - 2 elements inside Body, so the deepest n sits
    // at level depth. For depth 5 that gives three n elements at levels 3, 4 and 5.
    auto nested = [](int depth) {
        std::string open, close;
        for (int i = 3; i <= depth; ++i) {
            open += "<n>";
            close = "</n>" + close;
        }
        return "<Envelope><Header><request><command>ping</command></request></Header><Body>" + open + close +
               "<ping/></Body></Envelope>";
    };
    // Fills pad so the whole envelope is exactly size bytes; size must be at least head plus tail,
    // or the subtraction wraps.
    auto padded = [](std::size_t size) {
        std::string head = "<Envelope><Header><request><command>ping</command></request></Header><Body><ping/><pad>";
        std::string tail = "</pad></Body></Envelope>";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    struct Case {
        const char* what;
        std::string envelope;
        bool accepted;
    };
    const Case cases[] = {
        {"names up to the cap", with_attributes(defaults.envelope_nodes_max - 6), true},
        {"one name beyond the cap", with_attributes(defaults.envelope_nodes_max - 5), false},
        {"nesting up to the cap", nested(defaults.envelope_depth_max), true},
        {"one level beyond the cap", nested(defaults.envelope_depth_max + 1), false},
        {"an envelope of the largest size", padded(std::size_t(defaults.envelope_max)), true},
        {"one byte beyond the largest size", padded(std::size_t(defaults.envelope_max) + 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request r;
        // Each envelope is framed with no tail, so only the envelope caps decide.
        EXPECT_EQ(read(message(c.envelope), &r), c.accepted ? 0 : CODE_INVALID_REQUEST);
    }
}

// A gate with a cap on messages before a session: a longer message is read on only when its
// envelope, within the cap and read first, names the session the gate takes; otherwise the
// request is refused 11203 with the rest unread (at once, the envelope unread, when the peer
// holds no session at all).
TEST(RequestReader, AMessageBeyondTheCapBeforeASessionIsReadOnlyForAnAdmittedEnvelope)
{
    // admit_block lets every block through, and messages over 1024 bytes need a session.
    // long_message_possible follows any_session, and admits_message counts each call and admits
    // only a session_id of "live".
    struct Gate : BlockGate {
        int admit_block(uint64_t) override { return 0; }
        uint64_t message_limit() override { return 1024; }
        bool long_message_possible() override { return any_session; }
        bool admits_message(xml& envelope) override
        {
            ++asked;
            const char* t = nullptr;
            return envelope.get_text_ptr_h0("Envelope/Header/request/session_id", &t) == 0 && t &&
                   std::string(t) == "live";
        }
        int asked = 0;
        bool any_session = true;
    };
    // An envelope with a session id and an inline attachment of inline_bytes. The padding inside
    // ping can push the envelope itself past the cap.
    auto env = [](const char* session, std::size_t inline_bytes, std::size_t padding = 0) {
        return "<Envelope><Header><request><command>ping</command><session_id>" + std::string(session) +
               "</session_id></request></Header><Body><ping>" + std::string(padding, 'p') + "</ping>" +
               attachment(inline_bytes) + "</Body></Envelope>";
    };
    struct Case {
        const char* name;
        std::string envelope;
        std::size_t tail;
        int code;          // 0: read
        bool tail_unread;  // the bytes after the envelope stay on the stream
        int asked;         // times the gate was asked about the envelope
        bool any_session = true; // else the gate knows no session of the peer
    };
    // With a tail of 5000, every message except the first passes 1024. The gate is asked once when
    // the envelope fits the cap and parses. An envelope padded past the cap, one that does not
    // parse, or a peer with no session is refused without asking.
    const Case cases[] = {
        {"within the cap, no session", env("", 100), 100, 0, false, 0},
        {"beyond the cap, the admitted session", env("live", 5000), 5000, 0, false, 1},
        {"beyond the cap, no session", env("", 5000), 5000, CODE_BAD_SESSION, true, 1},
        {"beyond the cap, another session", env("dead", 5000), 5000, CODE_BAD_SESSION, true, 1},
        {"beyond the cap, an envelope longer than the cap", env("live", 5000, 2000), 5000, CODE_BAD_SESSION, true, 0},
        {"beyond the cap, an envelope that does not parse", "<Envelope><Header>" + std::string(200, 'x'), 5000,
         CODE_INVALID_REQUEST, true, 0},
        {"beyond the cap, the peer holds no session", env("live", 5000), 5000, CODE_BAD_SESSION, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = message(c.envelope, std::string(c.tail, 't'));
        CommMan::MemoryWireStream s(bytes);
        Request r;
        Gate gate;
        gate.any_session = c.any_session;
        int rc = read_request(s, &r, ReaderLimits{}, &gate);
        EXPECT_EQ(rc == 0 ? 0 : get_error_code(), c.code);
        // s.unread() of at least the tail means the reader stopped before the bytes after the
        // envelope.
        EXPECT_EQ(s.unread() >= c.tail, c.tail_unread) << s.unread();
        EXPECT_EQ(gate.asked, c.asked);
        if (rc == 0)
            EXPECT_EQ(r.inline_data, std::string(c.tail, 't'));
    }
}

// big is 2 MiB + 5 bytes, and the three "File 1 " headers checked below are its blocks. That is
// why the server reads three acknowledgements.
TEST(ReplyWriter, TheClientReadsWhatTheServerWrites)
{
    std::string big(2 * 1048576 + 5, 'z');
    Reply reply;
    reply.set_code(11120);
    reply.envelope.set_text_h0("Envelope/Body/return/session_id", "abc");
    reply.attach_bytes("small", "tiny");
    reply.attach_bytes("big", big);
    reply.attach_bytes("empty", "");
    const std::string acks = kClientAck + kClientAck + kClientAck;
    CommMan::MemoryWireStream server(acks);
    ASSERT_EQ(write_reply(server, reply), 0);
    EXPECT_EQ(server.unread(), 0u) << "one acknowledgement read per block";

    // Every header is 20 to 240 bytes; only the first carries the total.
    const std::string& out = server.written();
    // The total counts every attachment byte once: big's 2097157 plus tiny's 4 plus 0 gives
    // 2097161, carried by one header only.
    EXPECT_EQ(count_of(out, "TotalAttach-Length: " + std::to_string(big.size() + 4)), 1u);
    EXPECT_EQ(count_of(out, "TotalAttach-Length"), 1u);
    EXPECT_EQ(count_of(out, "Mess-Type: File 1 "), 3u);
    // Each reply header, from its status line to the blank line, must lie between HEADER_MIN and
    // HEADER_MAX bytes.
    for (std::size_t at = 0; (at = out.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) {
        std::size_t end = out.find("\r\n\r\n", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_GE(end + 4 - at, HEADER_MIN);
        EXPECT_LE(end + 4 - at, HEADER_MAX);
    }

    CommMan::MemoryWireStream client(out);
    xml response;
    // The client's own reader takes the whole reply and writes each attachment to the file named
    // in the response.
    ASSERT_EQ(CommMan::receive_reply(client, &response, nullptr), 0) << get_error_code();
    char buf[64] = {};
    response.get_text_h0("Envelope/Body/return/code", buf, sizeof buf);
    EXPECT_STREQ(buf, "11120");
    std::vector<std::string> contents;
    int n = 0;
    response.count_h0("Envelope/Body/attachment", &n);
    ASSERT_EQ(n, 3);
    // Each attachment's file is read and then removed; the contents must come back in the order
    // attached.
    for (int i = 0; i < n; ++i) {
        response.go_to_h0("Envelope/Body/attachment", uint32_t(i));
        char name[1100] = {};
        response.get_text_h0("Envelope/Body/attachment/file_name", name, sizeof name);
        contents.push_back(read_file_text(name));
        fs::remove(name);
    }
    EXPECT_EQ(contents, (std::vector<std::string>{"tiny", big, ""}));
}

TEST(ReplyWriter, RefusesMoreThanTenDetachedAttachmentsBeforeWriting)
{
    Reply reply;
    // Each of the eleven attachments is over 1 MiB, so all eleven would have to go detached.
    for (int i = 0; i < 11; ++i)
        reply.attach_bytes("big", std::string(1048577, 'q'));
    CommMan::MemoryWireStream s("");
    // The writer refuses with 1 and BAD_PARAMETER before any byte reaches the stream.
    EXPECT_EQ(write_reply(s, reply), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_TRUE(s.written().empty());
}

} // namespace
