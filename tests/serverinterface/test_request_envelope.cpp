// The request envelope layer: session values and request numbers, result codes, the busy rule
// and the deletion of attachment files.
#include "wire_test_support.h"

#include <atomic>
#include <thread>

namespace wire_test {

namespace {

// Fields of one sent request header. has_session_fields is true when either ledrin_id or
// session_id is present, so login requests can be checked to carry neither.
struct SentHeader {
    std::string command, ledrin_id, user_id, session_id, request_id, datetime;
    bool has_session_fields = false;
};

// Parses the recorded envelope bytes and reads each request header field by its path under
// Envelope/Header/request.
SentHeader header_of(const RecordedRequest& r)
{
    xml doc;
    doc.parse(nullptr, r.envelope.data(), r.envelope.size(), nullptr);
    SentHeader h;
    h.command = text_of(doc, "Envelope/Header/request/command");
    h.ledrin_id = text_of(doc, "Envelope/Header/request/ledrin_id");
    h.user_id = text_of(doc, "Envelope/Header/request/user_id");
    h.session_id = text_of(doc, "Envelope/Header/request/session_id");
    h.request_id = text_of(doc, "Envelope/Header/request/request_id");
    h.datetime = text_of(doc, "Envelope/Header/request/datetime");
    h.has_session_fields = doc.exists_h0("Envelope/Header/request/ledrin_id") ||
                           doc.exists_h0("Envelope/Header/request/session_id");
    return h;
}

// A successful login reply supplying ledrin_id L7 and user_id U42. Its 32-character session_id is
// longer than 28, so later checks can see it cut to its first 28 characters.
const std::string kLoginReply =
    envelope("<return><code>0</code><session_id>S0123456789012345678901234567XYZ</session_id></return>",
             "<response><ledrin_id>L7</ledrin_id><user_id>U42</user_id></response>");

} // namespace

using Envelope = WireTest;

TEST_F(Envelope, LoginStartsTheNumberingAndItsSessionValuesGoWithLaterRequests)
{
    xml request, response;
    std::vector<SentHeader> sent;
    int code = 0;
    // Each round builds the request, queues one reply, sends, and captures the error code and the
    // sent header. It then removes attachments, so the next round starts from fresh documents.
    auto exchange = [&](const char* command, const std::string& reply) {
        make_request(request, command);
        serve({reply_message(reply)});
        int rc = send(request, response);
        code = get_error_code();
        sent.push_back(header_of(recorded_));
        RequestEnvelope::delete_attachments(&request, &response);
        return rc;
    };
    ASSERT_EQ(exchange("ping", envelope("")), 0); // before any login: counts from 0
    ASSERT_EQ(exchange("login", kLoginReply), 0);
    ASSERT_EQ(exchange("get_ledrin_catalog", envelope("")), 0);
    ASSERT_EQ(exchange("ping", envelope("")), 0);
    // A login answered with a nonzero code makes send return 1 and leaves that code as the error
    // code. Its request still goes out as number 1 without session fields. The numbers run 0, 1,
    // 2, 3 and then 1 again, because a login restarts the count.
    ASSERT_EQ(exchange("login", envelope("<return><code>11111</code></return>")), 1);
    EXPECT_EQ(code, 11111);

    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].request_id, "0");
    EXPECT_EQ(sent[1].command, "login");
    EXPECT_EQ(sent[1].request_id, "1");
    EXPECT_FALSE(sent[1].has_session_fields);
    EXPECT_EQ(sent[2].request_id, "2");
    EXPECT_EQ(sent[3].request_id, "3");
    for (int i : {2, 3}) {
        EXPECT_EQ(sent[i].ledrin_id, "L7");
        EXPECT_EQ(sent[i].user_id, "U42");
        // The session_id S0123456789012345678901234567XYZ has 32 characters, and only its first 28
        // are sent.
        EXPECT_EQ(sent[i].session_id, "S012345678901234567890123456") << "cut to 28 characters";
        // Each request after the login carries a datetime of 20 characters.
        EXPECT_EQ(sent[i].datetime.size(), 20u);
    }
    EXPECT_EQ(sent[4].request_id, "1");
    EXPECT_FALSE(sent[4].has_session_fields);
    // The failed login's reply carried no session values: they are empty now.
    auto s = RequestEnvelope::session();
    EXPECT_EQ(s.ledrin_id, "");
    EXPECT_EQ(s.session_id, "");
    EXPECT_FALSE(s.busy);
}

TEST_F(Envelope, TheResultCodeDecidesTheOutcome)
{
    // An empty body and a code of 0 both succeed with error code 0. A nonzero code gives return 1
    // with that code as the error code. In every case the response stays valid and the wait cursor
    // ends balanced.
    struct Case {
        const char* body;
        int rc;
        int code;
    } cases[] = {
        {"", 0, 0},
        {"<return><code>0</code></return>", 0, 0},
        {"<return><code>11203</code></return>", 1, 11203},
        {"<return><code>11441</code></return>", 1, 11441},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        xml request, response;
        make_request(request, "new_directory");
        serve({reply_message(envelope(c.body))});
        // The error code is cleared first, so an expected 0 cannot be met by a value left from the
        // previous case.
        set_error_code(0);
        EXPECT_EQ(send(request, response), c.rc);
        EXPECT_EQ(get_error_code(), c.code);
        EXPECT_TRUE(response.is_valid_h0()) << "the reply is kept for its processing";
        EXPECT_EQ(hooks_.wait_cursor_depth, 0);
        RequestEnvelope::delete_attachments(&request, &response);
    }
}

TEST_F(Envelope, ASecondExchangeWhileOneRunsIsRefusedAndSendsNothing)
{
    xml request, response;
    make_request(request, "get_pack");
    serve({reply_message(envelope("<return><code>0</code></return>"))});
    int connections_before = peer_->connections();
    int inner_rc = -1, inner_code = 0, thread_rc = -1, thread_code = 0;
    bool tried = false;
    // Runs while the outer exchange is in flight. At the upload-done notice it tries one nested
    // send on this thread and one from a new thread, and tried keeps this to a single attempt.
    ProgressFn progress = [&](unsigned code, const char16_t*, int64_t) {
        if (code == PROGRESS_UPLOAD_DONE && !tried) {
            tried = true;
            // From a message handled during the wait...
            xml r2, a2;
            make_request(r2, "ping");
            inner_rc = RequestEnvelope::send(&r2, &a2, {});
            inner_code = get_error_code();
            // ...and from another thread.
            std::thread t([&] {
                xml r3, a3;
                RequestEnvelope::create(&r3, nullptr, "ping");
                thread_rc = RequestEnvelope::send(&r3, &a3, {});
                thread_code = get_error_code();
            });
            // Joining inside the callback keeps the other thread's attempt within the outer
            // exchange, while the busy state is still set.
            t.join();
        }
        return true;
    };
    EXPECT_EQ(send(request, response, progress), 0) << get_error_code();
    EXPECT_EQ(inner_rc, 1);
    EXPECT_EQ(inner_code, err::BUSY);
    EXPECT_EQ(thread_rc, 1);
    EXPECT_EQ(thread_code, err::BUSY);
    // Only the outer exchange opened a connection, so the refused sends reached no server.
    EXPECT_EQ(peer_->connections(), connections_before + 1);
    EXPECT_EQ(hooks_.wait_cursor_depth, 0);
    EXPECT_FALSE(RequestEnvelope::session().busy);
    // No login has happened in this fixture, so the outer request took 0. The refused ones took no
    // number, so the recorded header is still the outer request's.
    EXPECT_EQ(header_of(recorded_).request_id, "0") << "the refused requests took no number";
}

// Each attachment's size element is filled from the file's byte count at send time: 5 for the
// five-character file and 0 for the empty one.
TEST_F(Envelope, AttachmentSizesAreStampedFromTheFiles)
{
    fs::path a = file("a", "12345");
    fs::path empty = file("empty", "");
    xml request, response;
    make_request(request, "new_pack", {a, empty});
    serve({reply_message(envelope(""))});
    ASSERT_EQ(send(request, response), 0);
    xml sent;
    sent.parse(nullptr, recorded_.envelope.data(), recorded_.envelope.size(), nullptr);
    auto att = attachments_of(sent);
    ASSERT_EQ(att.size(), 2u);
    EXPECT_EQ(att[0].size, "5");
    EXPECT_EQ(att[1].size, "0");
    RequestEnvelope::delete_attachments(&request, &response);

    // A file that cannot be found counts 0 bytes and cannot be sent: nothing reaches the server.
    make_request(request, "new_pack", {a, dir_.path() / "files" / "missing"});
    serve({reply_message(envelope(""))});
    EXPECT_EQ(send(request, response), 1);
    EXPECT_EQ(get_error_code(), err::OPEN);
    // An empty recorded message header means the request never reached the peer.
    EXPECT_TRUE(recorded_.message_header.empty());
}

TEST_F(Envelope, DeleteAttachmentsRemovesOnlyTemporaryFiles)
{
    // Gets a file name inside the temporary folder, so the attachment counts as a temporary file.
    char16_t temp_name[PATH_BUF_UNITS];
    ASSERT_EQ(make_temp_file_name(temp_name, PATH_BUF_UNITS), 0);
    std::string built = u16_to_utf8(temp_name); // for example a pack built for upload
    write_file_text(built, "pack");
    fs::path own = file("own.txt", "the user's own file");
    fs::create_directories(fs::path(temp_dir_) / "sub");
    std::string escaping = temp_dir_ + "/sub/../../../files/own.txt"; // resolves outside
    xml request, response;
    make_request(request, "new_pack", {built, own});
    request.append_h0("Envelope/Body/attachment");
    request.set_text_h0("Envelope/Body/attachment/file_name", escaping.c_str());
    // The reply declares one attachment of 2 bytes and carries "ok" as its data. After send, that
    // data exists as a file named in the response.
    serve({reply_message(envelope("<attachment><size>2</size></attachment>"), "ok")});
    ASSERT_EQ(send(request, response), 0);
    std::string reply_file = attachments_of(response).at(0).file_name;
    EXPECT_TRUE(fs::exists(reply_file));

    // Only the file under the temporary folder and the file received with the reply are deleted.
    // The user's file is kept, including when it is reached through the .. path that starts in the
    // temporary folder. Both documents are left invalid.
    EXPECT_EQ(RequestEnvelope::delete_attachments(&request, &response), 0);
    EXPECT_FALSE(fs::exists(built));
    EXPECT_FALSE(fs::exists(reply_file));
    EXPECT_TRUE(fs::exists(own));
    EXPECT_FALSE(request.is_valid_h0());
    EXPECT_FALSE(response.is_valid_h0());
}

} // namespace wire_test
