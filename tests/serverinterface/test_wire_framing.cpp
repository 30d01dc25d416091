// The framing layer on a memory stream: header reading and fields, and the reply reader without a
// socket (the same path the fuzz target drives).
#include "wire_test_support.h"

#include "VelmoraCommon/ServerInterface/Remote/CommManWire.h"

#include <algorithm>
#include <cstring>

namespace wire_test {

using namespace CommMan;

// A 240-byte header ending in its empty line is read whole, while 241 bytes with no empty line
// fail with err::READ, so the limit lies between the two.
TEST(WireHeader, ReadsUpToTheEmptyLineWithinTheLimit)
{
    // The length is 17 for the request line, 3 for "X: ", 216 letters and 4 for the two line ends,
    // which makes 240 as the assertion checks.
    std::string h240 = "POST * HTTP/1.1\r\nX: " + std::string(240 - 24, 'a') + "\r\n\r\n";
    ASSERT_EQ(h240.size(), 240u);
    struct Case {
        std::string input;
        int rc;
        int code;
        std::size_t header_size;
    } cases[] = {
        {h240 + "next", 0, 0, 240},
        {"POST * HTTP/1.1\r\nX: 1\r\n\r\ndata", 0, 0, 25},
        {"POST * HTTP/1.1\r\nX: " + std::string(221, 'a'), 1, err::READ, 0}, // 241 bytes, no end
        {"POST * HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 1, err::READ, 0},
        {"POST * HTTP/1.1\r\nX", 1, err::READ, 0}, // stream ends
        {"", 1, err::READ, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.size());
        MemoryWireStream s(c.input);
        char header[HEADER_BUFFER];
        // Cleared before each case so that a code left by an earlier case cannot satisfy the
        // expectation of 0 for a successful read.
        set_error_code(0);
        EXPECT_EQ(_recv_header(s, header, sizeof header, {}), c.rc);
        EXPECT_EQ(get_error_code(), c.code);
        // On success the header holds the bytes up to and including the empty line, so "next" or
        // "data" after it stays unread: 17 + 3 + 1 + 4 = 25 for the second case.
        if (c.rc == 0)
            EXPECT_EQ(std::strlen(header), c.header_size);
    }
}

TEST(WireHeader, FieldsAreFoundAnywhereAndNumbersAreBounded)
{
    const char* h = "HTTP/1.1 200 OK\r\nMess-Type: File 3 17\r\nContent-Length: 4294967295\r\n"
                    "Envelope-Length: 99999999999999999999999\r\nX-Content-Length: 5\r\nBad: -4\r\n\r\n";
    // A value above the 32-bit signed range still comes back exactly.
    EXPECT_EQ(_get_header_int(h, "Content-Length"), 4294967295u);
    // A number too large for 64 bits is clamped to UINT64_MAX.
    EXPECT_EQ(_get_header_int(h, "Envelope-Length"), UINT64_MAX);
    // A negative value and a missing field both give 0.
    EXPECT_EQ(_get_header_int(h, "Bad"), 0u);
    EXPECT_EQ(_get_header_int(h, "TotalAttach-Length"), 0u);
    char text[8];
    // With an 8-byte buffer only 7 characters fit before the terminator, so "File 3 17" is cut to
    // "File 3 ".
    _get_header_text(h, "Mess-Type", text, sizeof text);
    EXPECT_STREQ(text, "File 3 ");
    // A missing field leaves an empty string in the buffer.
    _get_header_text(h, "Missing", text, sizeof text);
    EXPECT_STREQ(text, "");
}

// A stream whose reads are served through a ReadAhead: headers, a large block after them and
// what follows arrive unchanged, however few bytes each read below gives.
class ReadAheadStream : public WireStream {
public:
    ReadAheadStream(std::string_view input, std::size_t per_read) : below_(input), per_read_(per_read) {}
    int read_some(void* data, std::size_t n, std::size_t* done, const ProgressFn& progress) override
    {
        // Each refill of the ReadAhead goes to the memory stream below, capped at per_read bytes,
        // and is counted in reads_below.
        return ahead_.read(data, n, done, [&](void* to, std::size_t size, std::size_t* got) {
            ++reads_below;
            return below_.read_some(to, std::min(size, per_read_), got, progress);
        });
    }
    // Writes always fail, because these tests only read.
    int write_some(const void*, std::size_t, std::size_t*, const ProgressFn&) override { return 1; }
    int reads_below = 0;

private:
    MemoryWireStream below_;
    std::size_t per_read_;
    ReadAhead ahead_;
};

TEST(WireHeader, ReadAheadKeepsEveryByteInOrder)
{
    const std::string header = "HTTP/1.1 200 OK\r\nMess-Type: File 1 1\r\nContent-Length: 5000\r\n\r\n";
    // A letter pattern with period 23 makes any dropped, doubled or reordered byte show up in the
    // comparison.
    std::string block(5000, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = char('a' + i % 23);
    const std::string input = header + block + header + "tail";
    // Sizes run from one byte per read below up to one read that can take the whole input.
    for (std::size_t per_read : {std::size_t(1), std::size_t(7), std::size_t(100), std::size_t(100000)}) {
        SCOPED_TRACE(per_read);
        ReadAheadStream s(input, per_read);
        char h[HEADER_BUFFER];
        ASSERT_EQ(_recv_header(s, h, sizeof h, {}), 0);
        EXPECT_EQ(std::string(h), header);
        std::string got(block.size(), '\0');
        ASSERT_EQ(_read(s, got.data(), got.size(), {}), 0);
        EXPECT_EQ(got, block);
        ASSERT_EQ(_recv_header(s, h, sizeof h, {}), 0);
        EXPECT_EQ(std::string(h), header);
        char tail[4];
        ASSERT_EQ(_read(s, tail, sizeof tail, {}), 0);
        EXPECT_EQ(std::string(tail, 4), "tail");
        // Once "tail" is consumed the input is exhausted, so even one more byte fails with 1.
        EXPECT_EQ(_read(s, tail, 1, {}), 1) << "the stream has ended";
        // The bound is checked only when single reads below can be large.
        if (per_read == 100000)
            EXPECT_LE(s.reads_below, 6) << "a header is not read byte by byte";
    }
}

// The fixture gives each test the private temporary folder and the CommMan set-up, so reply
// attachments land in a known place.
class ReplyReader : public WireTest {};

TEST_F(ReplyReader, ReadsAReplyFromMemoryAndAcknowledgesEachBlock)
{
    // Blocks tagged 1 arrive in two pieces and join to "abcde", block 2 is empty, and the
    // attachment with size 3 takes the "xyz" that follows the envelope.
    std::string input = reply_block(1, 1, "abc") + reply_block(1, 2, "de") + reply_block(2, 1, "") +
                        reply_message(envelope("<attachment><detached_file_id>1</detached_file_id></attachment>"
                                               "<attachment><size>3</size></attachment>"
                                               "<attachment><detached_file_id>2</detached_file_id></attachment>"),
                                      "xyz");
    MemoryWireStream s(input);
    xml response;
    ASSERT_EQ(receive_reply(s, &response, {}), 0) << get_error_code();
    const std::string ack = "POST * HTTP/1.1\r\nMess-Status: 0\r\nContent-Length: 0\r\n\r\n";
    // Each of the three blocks is acknowledged once, and the final message is not.
    EXPECT_EQ(s.written(), ack + ack + ack);
    EXPECT_EQ(s.unread(), 0u);
    auto att = attachments_of(response);
    ASSERT_EQ(att.size(), 3u);
    EXPECT_EQ(read_file_text(att[0].file_name), "abcde");
    EXPECT_EQ(read_file_text(att[1].file_name), "xyz");
    EXPECT_EQ(read_file_text(att[2].file_name), "");
    // Deleting the attachments removes their temporary files, which the next line checks.
    RequestEnvelope::delete_attachments(nullptr, &response);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(ReplyReader, TooManyAttachmentsAreRefused)
{
    std::string body;
    // The loop runs REPLY_ATTACHMENTS_MAX + 1 times, one more than the limit.
    for (int i = 0; i <= REPLY_ATTACHMENTS_MAX; ++i)
        body += "<attachment/>";
    std::string input = reply_message(envelope(body));
    MemoryWireStream s(input);
    xml response;
    EXPECT_EQ(receive_reply(s, &response, {}), 1);
    EXPECT_EQ(get_error_code(), err::COMMUNICATION);
    // A refused reply leaves no temporary file behind.
    EXPECT_TRUE(temp_files().empty());
}

} // namespace wire_test
