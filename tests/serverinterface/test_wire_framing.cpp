// The framing layer on a memory stream: header reading and fields, and the reply reader without a
// socket (the same path the fuzz target drives).
#include "wire_test_support.h"

#include "VelmoraCommon/ServerInterface/Remote/CommManWire.h"

#include <cstring>

namespace wire_test {

using namespace CommMan;

TEST(WireHeader, ReadsUpToTheEmptyLineWithinTheLimit)
{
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
        set_error_code(0);
        EXPECT_EQ(_recv_header(s, header, sizeof header, {}), c.rc);
        EXPECT_EQ(get_error_code(), c.code);
        if (c.rc == 0)
            EXPECT_EQ(std::strlen(header), c.header_size);
    }
}

TEST(WireHeader, FieldsAreFoundAnywhereAndNumbersAreBounded)
{
    const char* h = "HTTP/1.1 200 OK\r\nMess-Type: File 3 17\r\nContent-Length: 4294967295\r\n"
                    "Envelope-Length: 99999999999999999999999\r\nX-Content-Length: 5\r\nBad: -4\r\n\r\n";
    EXPECT_EQ(_get_header_int(h, "Content-Length"), 4294967295u);
    EXPECT_EQ(_get_header_int(h, "Envelope-Length"), UINT64_MAX);
    EXPECT_EQ(_get_header_int(h, "Bad"), 0u);
    EXPECT_EQ(_get_header_int(h, "TotalAttach-Length"), 0u);
    char text[8];
    _get_header_text(h, "Mess-Type", text, sizeof text);
    EXPECT_STREQ(text, "File 3 ");
    _get_header_text(h, "Missing", text, sizeof text);
    EXPECT_STREQ(text, "");
}

class ReplyReader : public WireTest {};

TEST_F(ReplyReader, ReadsAReplyFromMemoryAndAcknowledgesEachBlock)
{
    std::string input = reply_block(1, 1, "abc") + reply_block(1, 2, "de") + reply_block(2, 1, "") +
                        reply_message(envelope("<attachment><detached_file_id>1</detached_file_id></attachment>"
                                               "<attachment><size>3</size></attachment>"
                                               "<attachment><detached_file_id>2</detached_file_id></attachment>"),
                                      "xyz");
    MemoryWireStream s(input);
    xml response;
    ASSERT_EQ(receive_reply(s, &response, {}), 0) << get_error_code();
    const std::string ack = "POST * HTTP/1.1\r\nMess-Status: 0\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(s.written(), ack + ack + ack);
    EXPECT_EQ(s.unread(), 0u);
    auto att = attachments_of(response);
    ASSERT_EQ(att.size(), 3u);
    EXPECT_EQ(read_file_text(att[0].file_name), "abcde");
    EXPECT_EQ(read_file_text(att[1].file_name), "xyz");
    EXPECT_EQ(read_file_text(att[2].file_name), "");
    RequestEnvelope::delete_attachments(nullptr, &response);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(ReplyReader, TooManyAttachmentsAreRefused)
{
    std::string body;
    for (int i = 0; i <= REPLY_ATTACHMENTS_MAX; ++i)
        body += "<attachment/>";
    std::string input = reply_message(envelope(body));
    MemoryWireStream s(input);
    xml response;
    EXPECT_EQ(receive_reply(s, &response, {}), 1);
    EXPECT_EQ(get_error_code(), err::COMMUNICATION);
    EXPECT_TRUE(temp_files().empty());
}

} // namespace wire_test
