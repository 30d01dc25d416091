// The client's exchanges over TLS against a scripted peer: framing of requests and replies,
// detached files in both directions, malformed replies, server pinning and CA checking, connect
// failures and cancellation.
#include "wire_test_support.h"

#include "Win/WinSettings.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace wire_test {

// Definitions of the fixture's static members, null here; every test in this file reaches the one
// scripted peer and the one suite certificate through peer_ and certificate_.
TempDir* WireTest::suite_dir_ = nullptr;
TestCertificate* WireTest::certificate_ = nullptr;
TlsTestPeer* WireTest::peer_ = nullptr;

namespace {

// Counts occurrences that do not overlap: each search resumes after the whole previous match, so
// "aa" in "aaaa" counts 2, not 3; meant for a non-empty what.
std::size_t count_of(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The request envelope as the peer received it.
void parse_recorded(const RecordedRequest& r, xml& doc)
{
    // An ASSERT in a void helper ends only this helper, not the calling test, so the caller still
    // runs its later checks on whatever doc holds; 0 from parse means success.
    ASSERT_EQ(doc.parse(nullptr, r.envelope.data(), r.envelope.size(), nullptr), 0);
}

} // namespace

using Exchange = WireTest;

// Ten bytes and exactly 1 MiB both stay inline, so the request has no detached block. The reply's
// data "helloabc" is shared out in envelope order: 5 bytes to the first attachment, nothing to the
// sizeless second and 3 bytes to the third.
TEST_F(Exchange, InlineAttachmentsTravelInTheMessageBothWays)
{
    fs::path a = file("a.bin", pattern_bytes(10, 1));
    fs::path b = file("b.bin", pattern_bytes(1048576, 2)); // exactly 1 MiB: still inline
    xml request, response;
    make_request(request, "get_pack", {a, b});
    serve({reply_message(envelope("<return><code>0</code></return>"
                                  "<attachment><type>pack</type><size>5</size></attachment>"
                                  "<attachment><type>empty</type></attachment>"
                                  "<attachment><type>log</type><size>3</size></attachment>"),
                         "hello" "abc")});
    ASSERT_EQ(send(request, response), 0) << get_error_code();

    // The request: no detached block, the exact message header, envelope then both files.
    EXPECT_TRUE(recorded_.blocks.empty());
    // Content-Length covers the envelope and all inline file bytes; Envelope-Length covers the
    // envelope alone.
    std::size_t total = recorded_.envelope.size() + 10 + 1048576;
    EXPECT_EQ(recorded_.message_header, "POST * HTTP/1.1\r\nEnvelope-Length: " +
                                            std::to_string(recorded_.envelope.size()) +
                                            "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
    // Comparing with == inside EXPECT_TRUE reports a mismatch without printing both megabyte
    // strings.
    EXPECT_TRUE(recorded_.inline_data == pattern_bytes(10, 1) + pattern_bytes(1048576, 2));
    EXPECT_EQ(recorded_.envelope.rfind("<?xml", 0), 0u) << "standard text form";
    xml sent;
    parse_recorded(recorded_, sent);
    auto sent_att = attachments_of(sent);
    ASSERT_EQ(sent_att.size(), 2u);
    EXPECT_EQ(sent_att[0].size, "10");
    EXPECT_EQ(sent_att[1].size, "1048576");
    // An empty detached_file_id marks an attachment whose bytes travel in the message itself.
    EXPECT_EQ(sent_att[1].detached_file_id, "");

    // The reply: each attachment in a new temporary file of its own.
    auto got = attachments_of(response);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(read_file_text(got[0].file_name), "hello");
    EXPECT_EQ(read_file_text(got[1].file_name), "");
    EXPECT_EQ(read_file_text(got[2].file_name), "abc");
    // The prefix includes the trailing slash, so a file in a sibling folder whose name merely
    // starts with temp_dir_ would fail.
    for (auto& g : got)
        EXPECT_EQ(g.file_name.rfind(temp_dir_ + "/", 0), 0u) << g.file_name;

    // After delete_attachments the reply's temporary files are gone and both documents are
    // invalid, but the request's own files outside the temporary folder remain.
    RequestEnvelope::delete_attachments(&request, &response);
    EXPECT_TRUE(temp_files().empty());
    EXPECT_TRUE(fs::exists(a)) << "request files outside the temporary folder stay";
    EXPECT_FALSE(request.is_valid_h0());
    EXPECT_FALSE(response.is_valid_h0());
}

TEST_F(Exchange, RequestWithoutAttachmentsSendsEqualLengths)
{
    xml request, response;
    make_request(request, "ping");
    serve({reply_message(envelope(""))});
    // Cleared after serve so that the expected sequence of progress values covers only this
    // exchange.
    hooks_.status_progress.clear();
    ASSERT_EQ(send(request, response), 0);
    EXPECT_EQ(recorded_.message_header, "POST * HTTP/1.1\r\nEnvelope-Length: " +
                                            std::to_string(recorded_.envelope.size()) + "\r\nContent-Length: " +
                                            std::to_string(recorded_.envelope.size()) + "\r\n\r\n");
    EXPECT_TRUE(recorded_.inline_data.empty());
    // The status bar's progress control walks the exchange's steps and ends at 0.
    EXPECT_EQ(hooks_.status_progress, (std::vector<int>{0, 10, 20, 30, 40, 50, 70, 80, 90, 100, 0}));
}

// Worked third case: sizes 5, 2097152, 7 and 1048577. Only the two files above 1 MiB are detached,
// numbered 1 and 2 in the order they appear. 2 MiB splits into two full blocks, 1 MiB + 1 into a
// full block and a 1-byte block, and the inline data is 5 + 7 = 12 bytes.
TEST_F(Exchange, AttachmentsOverOneMebibyteTravelDetachedInNumberedBlocks)
{
    struct Case {
        std::vector<std::size_t> sizes;
        // (file, block, length) of every detached block, in order
        std::vector<std::tuple<unsigned, unsigned, std::size_t>> blocks;
        std::vector<std::string> detached_ids;
        std::size_t inline_bytes;
    } cases[] = {
        {{1048576}, {}, {""}, 1048576},
        {{1048577}, {{1, 1, 1048576}, {1, 2, 1}}, {"1"}, 0},
        {{5, 2097152, 7, 1048577},
         {{1, 1, 1048576}, {1, 2, 1048576}, {2, 1, 1048576}, {2, 2, 1}},
         {"", "1", "", "2"},
         12},
    };
    for (const Case& c : cases) {
        // The number of files differs in each case, so it is enough to tell the cases apart in a
        // failure.
        SCOPED_TRACE(c.sizes.size());
        std::vector<fs::path> files;
        std::string all;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            // A different seed for each file, so a block or inline slice delivered for the wrong
            // file does not compare equal.
            std::string content = pattern_bytes(c.sizes[i], unsigned(i + 7));
            files.push_back(file("f" + std::to_string(i), content));
        }
        xml request, response;
        make_request(request, "new_pack", files);
        serve({reply_message(envelope("<return><code>0</code></return>"))});
        ASSERT_EQ(send(request, response), 0) << get_error_code();

        ASSERT_EQ(recorded_.blocks.size(), c.blocks.size());
        // Blocks of one file are joined in arrival order, keyed by file number, and compared below
        // with the file whose attachment names that number.
        std::map<unsigned, std::string> detached;
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            EXPECT_EQ(recorded_.blocks[i].file, std::get<0>(c.blocks[i]));
            EXPECT_EQ(recorded_.blocks[i].block, std::get<1>(c.blocks[i]));
            EXPECT_EQ(recorded_.blocks[i].data.size(), std::get<2>(c.blocks[i]));
            detached[recorded_.blocks[i].file] += recorded_.blocks[i].data;
        }
        xml sent;
        parse_recorded(recorded_, sent);
        auto att = attachments_of(sent);
        ASSERT_EQ(att.size(), c.sizes.size());
        std::string expected_inline;
        for (std::size_t i = 0; i < att.size(); ++i) {
            EXPECT_EQ(att[i].detached_file_id, c.detached_ids[i]);
            std::string content = read_file_text(files[i]);
            if (att[i].detached_file_id.empty())
                expected_inline += content;
            else
                EXPECT_TRUE(detached[unsigned(std::stoi(att[i].detached_file_id))] == content);
        }
        EXPECT_EQ(recorded_.inline_data.size(), c.inline_bytes);
        EXPECT_TRUE(recorded_.inline_data == expected_inline);
        // Each case builds new documents, so the files are deleted here before the next case runs.
        RequestEnvelope::delete_attachments(&request, &response);
    }
}

// The blocks of files 1 and 2 are interleaved: file 2's only block arrives between the two blocks
// of file 1, so each file's progress must be tracked separately. The inline attachment of size 4
// takes "data", and the sizeless third attachment takes detached file 2.
TEST_F(Exchange, DetachedReplyFilesAreAcknowledgedAndHandedToTheReply)
{
    std::string big = pattern_bytes(1048576 + 10, 3);
    std::string small = pattern_bytes(77, 4);
    xml request, response;
    make_request(request, "get_pack");
    // Only the first block carries TotalAttach-Length: 1048586 for file 1 + 77 for file 2 + 4
    // inline bytes = 1048667.
    serve({reply_block(1, 1, std::string_view(big).substr(0, 1048576), "TotalAttach-Length: 1048667\r\n"),
           reply_block(2, 1, small),
           reply_block(1, 2, std::string_view(big).substr(1048576)),
           reply_message(envelope("<attachment><type>pack</type><size>1048586</size>"
                                  "<detached_file_id>1</detached_file_id></attachment>"
                                  "<attachment><type>inline</type><size>4</size></attachment>"
                                  "<attachment><type>second</type><detached_file_id>2</detached_file_id>"
                                  "</attachment>"),
                         "data")});
    std::vector<std::pair<unsigned, int64_t>> reports;
    // Poll reports are left out because they repeat during every wait and their number depends on
    // timing.
    ProgressFn progress = [&](unsigned code, const char16_t*, int64_t value) {
        if (code != PROGRESS_POLL)
            reports.emplace_back(code, value);
        return true;
    };
    ASSERT_EQ(send(request, response, progress), 0) << get_error_code();
    auto got = attachments_of(response);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(read_file_text(got[0].file_name) == big);
    EXPECT_EQ(read_file_text(got[1].file_name), "data");
    EXPECT_TRUE(read_file_text(got[2].file_name) == small);
    // One temporary file for each reply attachment until delete_attachments runs.
    EXPECT_EQ(temp_files().size(), 3u);
    // The download bracket takes its total from the first reply header.
    EXPECT_NE(std::find(reports.begin(), reports.end(), std::make_pair(unsigned(PROGRESS_DOWNLOAD_BEGIN),
                                                                       int64_t(1048667 + 256))),
              reports.end());
    RequestEnvelope::delete_attachments(&request, &response);
    EXPECT_TRUE(temp_files().empty());
}

// Each case scripts a reply that breaks one framing or content rule. A file that starts at block
// 2, skips a block number or repeats a block gives COMMUNICATION_FRAMING; every other case,
// including a peer that closes at once, gives COMMUNICATION.
TEST_F(Exchange, MalformedRepliesFailCleanly)
{
    // Used to build a block one byte longer than 1 MiB.
    const std::string mib(1048576, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> parts;
        int code;
    } cases[] = {
        {"header of 241 bytes", {"HTTP/1.1 200 OK\r\nX: " + std::string(220, 'a')}, err::COMMUNICATION},
        {"Envelope-Length 0", {"HTTP/1.1 200 OK\r\nEnvelope-Length: 0\r\nContent-Length: 3\r\n\r\nabc"},
         err::COMMUNICATION},
        {"Envelope-Length above Content-Length",
         {"HTTP/1.1 200 OK\r\nEnvelope-Length: 9\r\nContent-Length: 3\r\n\r\nabc"}, err::COMMUNICATION},
        {"file number 11", {reply_block(11, 1, "abc")}, err::COMMUNICATION},
        {"file number 0", {reply_block(0, 1, "abc")}, err::COMMUNICATION},
        {"first block numbered 2", {reply_block(1, 2, "abc")}, err::COMMUNICATION_FRAMING},
        {"block number gap after a good block", {reply_block(1, 1, "abc"), reply_block(1, 3, "def")},
         err::COMMUNICATION_FRAMING},
        {"block repeated", {reply_block(1, 1, "abc"), reply_block(1, 1, "def")}, err::COMMUNICATION_FRAMING},
        {"block over 1 MiB", {reply_block(1, 1, mib + "y")}, err::COMMUNICATION},
        {"Content-Length 0xFFFFFFFF",
         {"HTTP/1.1 200 OK\r\nEnvelope-Length: 10\r\nContent-Length: 4294967295\r\n\r\n<Envelope/>"},
         err::COMMUNICATION},
        {"Content-Length beyond 64 bits",
         {"HTTP/1.1 200 OK\r\nEnvelope-Length: 10\r\nContent-Length: 99999999999999999999999\r\n\r\n<Envelope/>"},
         err::COMMUNICATION},
        {"message shorter than Content-Length",
         {"HTTP/1.1 200 OK\r\nEnvelope-Length: 11\r\nContent-Length: 50\r\n\r\n<Envelope/>"}, err::COMMUNICATION},
        {"envelope that does not parse", {reply_message("<<<not xml")}, err::COMMUNICATION},
        {"inline size past the data",
         {reply_block(1, 1, "abc"),
          reply_message(envelope("<attachment><size>2</size></attachment><attachment><size>9</size></attachment>"),
                        "0123")},
         err::COMMUNICATION},
        {"size that is not a number", {reply_message(envelope("<attachment><size>-1</size></attachment>"), "ab")},
         err::COMMUNICATION},
        {"detached_file_id 11",
         {reply_message(envelope("<attachment><detached_file_id>11</detached_file_id></attachment>"))},
         err::COMMUNICATION},
        {"detached_file_id of a file never sent",
         {reply_block(1, 1, "abc"),
          reply_message(envelope("<attachment><detached_file_id>1</detached_file_id></attachment>"
                                 "<attachment><detached_file_id>2</detached_file_id></attachment>"))},
         err::COMMUNICATION},
        {"detached_file_id used twice",
         {reply_block(1, 1, "abc"),
          reply_message(envelope("<attachment><detached_file_id>1</detached_file_id></attachment>"
                                 "<attachment><detached_file_id>1</detached_file_id></attachment>"))},
         err::COMMUNICATION},
        {"connection closed before the reply", {}, err::COMMUNICATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xml request, response;
        make_request(request, "get_pack");
        serve(c.parts, false);
        // Cleared so that a code left by an earlier case or test cannot satisfy the check below.
        set_error_code(0);
        EXPECT_EQ(send(request, response), 1);
        EXPECT_EQ(get_error_code(), c.code);
        // A failed exchange leaves no partly written reply file behind and no half-filled
        // response.
        EXPECT_TRUE(temp_files().empty());
        EXPECT_FALSE(response.is_valid_h0()) << "no half reply is handed on";
        ASSERT_FALSE(hooks_.status_progress.empty());
        EXPECT_EQ(hooks_.status_progress.back(), 0) << "a failed exchange resets the progress control";
        RequestEnvelope::delete_attachments(&request, &response);
    }
}

// The reply names three paths for its one attachment: an attribute, and two file_name elements,
// one of them inside the temporary folder. The client ignores all three, writes the data to a new
// file of its own, and delete_attachments leaves all three paths untouched.
TEST_F(Exchange, ARepliedFileNameIsReplacedAndNeverDeleted)
{
    fs::path victim = file("victim.txt", "keep me");
    fs::path victim2 = file("victim2.txt", "keep me too");
    std::string in_temp = temp_dir_ + "/planted.bin";
    write_file_text(in_temp, "planted");
    xml request, response;
    make_request(request, "get_pack");
    serve({reply_message(envelope("<attachment file_name=\"" + victim2.string() + "\"><type>a</type><size>3</size>"
                                  "<file_name>" + victim.string() + "</file_name>"
                                  "<file_name>" + in_temp + "</file_name></attachment>"),
                         "abc")});
    ASSERT_EQ(send(request, response), 0) << get_error_code();
    auto got = attachments_of(response);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].file_name, victim.string());
    EXPECT_EQ(read_file_text(got[0].file_name), "abc");
    int names = 0;
    response.first_h0("Envelope/Body/attachment");
    response.count_h0("Envelope/Body/attachment/file_name", &names);
    // Only the client's own file_name survives in the response.
    EXPECT_EQ(names, 1) << "the attribute and both elements were removed; only the client's name is left";
    RequestEnvelope::delete_attachments(&request, &response);
    EXPECT_EQ(read_file_text(victim), "keep me");
    EXPECT_EQ(read_file_text(victim2), "keep me too");
    EXPECT_EQ(read_file_text(in_temp), "planted");
}

TEST_F(Exchange, ConnectingToAClosedPortFails)
{
    // closed_port gives a local port where every connect is refused.
    CommMan::set_server(u"127.0.0.1", closed_port());
    fs::path trace_file = dir_.path() / "trace.log";
    // Trace output goes to a file so that the connect attempts can be counted; restore_test_trace
    // puts it back before the file is read.
    trace_open(trace_file.c_str(), "w");
    xml request, response;
    make_request(request, "ping");
    EXPECT_EQ(RequestEnvelope::send(&request, &response, {}), 1);
    EXPECT_EQ(get_error_code(), err::CONNECTION_OPEN);
    restore_test_trace();
    std::string traced = read_file_text(trace_file);
    // Each refusal costs 1 of the budget of 12: twelve attempts, then one failure line.
    EXPECT_EQ(count_of(traced, "connect(): attempt "), 12u) << traced;
    EXPECT_NE(traced.find("attempt 12 to 127.0.0.1"), std::string::npos);
    EXPECT_EQ(count_of(traced, "connect(): Couldn't connect socket"), 1u);
    // The eleven pauses of 400 ms between the attempts let the UI run in slices of 50 ms.
    EXPECT_GE(hooks_.pumps, 11 * (CommMan::CONNECT_RETRY_PAUSE_MS / CommMan::WAIT_SLICE_MS));
}

TEST_F(Exchange, TheCallbackCancelsThePauseBetweenConnectAttempts)
{
    CommMan::set_server(u"127.0.0.1", closed_port());
    fs::path trace_file = dir_.path() / "trace.log";
    trace_open(trace_file.c_str(), "w");
    xml request, response;
    make_request(request, "ping");
    int polls = 0;
    // False only on the third poll, which falls in the first pause, so at most one attempt and no
    // final failure line are traced.
    ProgressFn progress = [&](unsigned code, const char16_t*, int64_t) { return !(code == PROGRESS_POLL && ++polls == 3); };
    EXPECT_EQ(RequestEnvelope::send(&request, &response, progress), 1);
    EXPECT_EQ(get_error_code(), err::CANCELLED);
    restore_test_trace();
    std::string traced = read_file_text(trace_file);
    EXPECT_LE(count_of(traced, "connect(): attempt "), 1u) << "no attempt after the cancel\n" << traced;
    EXPECT_EQ(count_of(traced, "Couldn't connect socket"), 0u);
}

TEST_F(Exchange, ASilentServerEndsTheExchangeAfterTheIdleTimeout)
{
    // A shortened idle timeout lets each case end quickly.
    ShortIdleTimeout shortened(300);
    // Silence before any reply, partway through a promised message body, and partway through a
    // detached block: every case ends with SERVER_SILENT, with or without a callback.
    struct Case {
        const char* name;
        std::vector<std::string> parts; // what the server sends before it goes silent
        bool callback;
    } cases[] = {
        {"no reply at all, no callback", {}, false},
        {"no reply at all, a callback that never cancels", {}, true},
        {"a reply that stops halfway", {"HTTP/1.1 200 OK\r\nEnvelope-Length: 100\r\nContent-Length: 1000\r\n\r\n<?xml"},
         false},
        {"a detached block that stops halfway",
         {"HTTP/1.1 200 OK\r\nMess-Type: File 1 1\r\nContent-Length: 1048576\r\n\r\n" + std::string(5000, 'z')},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xml request, response;
        make_request(request, "ping");
        serve(c.parts);
        int polls = 0;
        ProgressFn progress = [&](unsigned code, const char16_t*, int64_t) {
            polls += code == PROGRESS_POLL;
            return true;
        };
        // An empty ProgressFn means the exchange runs without a callback.
        EXPECT_EQ(send(request, response, c.callback ? progress : ProgressFn()), 1);
        EXPECT_EQ(get_error_code(), err::SERVER_SILENT);
        EXPECT_TRUE(temp_files().empty());
        EXPECT_FALSE(response.is_valid_h0());
        if (c.callback)
            EXPECT_GT(polls, 0) << "the wait kept asking the callback";
        RequestEnvelope::delete_attachments(&request, &response);
    }
}

TEST_F(Exchange, AnUnresolvableHostFails)
{
    // The .invalid top-level domain never resolves; the failure is reported as CONNECTION_OPEN,
    // the same code a refused connect gives.
    CommMan::set_server(u"no-such-host.invalid", peer_->port());
    xml request, response;
    make_request(request, "ping");
    EXPECT_EQ(RequestEnvelope::send(&request, &response, {}), 1);
    EXPECT_EQ(get_error_code(), err::CONNECTION_OPEN);
}

TEST_F(Exchange, TheCallbackCancelsAWaitForTheServer)
{
    xml request, response;
    make_request(request, "ping");
    // The peer reads the request and then waits for the client to go away.
    serve({});
    bool uploaded = false;
    ProgressFn progress = [&](unsigned code, const char16_t*, int64_t) {
        if (code == PROGRESS_UPLOAD_DONE)
            uploaded = true;
        // The first poll after the upload is done cancels, so the cancel lands in the wait for the
        // reply.
        return !(uploaded && code == PROGRESS_POLL);
    };
    EXPECT_EQ(send(request, response, progress), 1);
    EXPECT_EQ(get_error_code(), err::CANCELLED);
    EXPECT_TRUE(uploaded);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(Exchange, CancellingDuringADetachedReplyLeavesNoFile)
{
    xml request, response;
    make_request(request, "get_pack");
    serve({reply_block(1, 1, pattern_bytes(1048576)), reply_block(1, 2, "abc"),
           reply_message(envelope("<attachment><detached_file_id>1</detached_file_id></attachment>"))});
    int blocks = 0;
    ProgressFn progress = [&](unsigned code, const char16_t*, int64_t value) {
        // The callback counts two reports of position 1048576 while the first full block arrives
        // and cancels on the second, before block 2 and the envelope are handled; the partly
        // written file must be removed.
        if (code == PROGRESS_ITEM_POS && value == 1048576)
            ++blocks;
        return blocks < 2; // the piece report, then the block report stops
    };
    EXPECT_EQ(send(request, response, progress), 1);
    EXPECT_EQ(get_error_code(), err::CANCELLED);
    EXPECT_TRUE(temp_files().empty());
    EXPECT_FALSE(response.is_valid_h0());
}

// ---- Trust --------------------------------------------------------------------------------------

class Trust : public WireTest {
protected:
    // False makes these tests start with no pinned certificate, so the first exchange meets the
    // certificate question.
    bool pinned_at_start() const override { return false; }

    // n pings, each on a fresh connection: for each, whether the peer saw a resumed TLS session.
    std::vector<bool> resumptions(int n)
    {
        // Each ping gets its own handler on the peer, which records whether the TLS session was
        // resumed.
        std::vector<bool> resumed;
        for (int i = 0; i < n; ++i) {
            xml request, response;
            make_request(request, "ping");
            peer_->serve([&](PeerConnection& c) {
                RecordedRequest r;
                if (!c.read_request(&r))
                    return;
                resumed.push_back(c.resumed());
                c.send(reply_message(envelope("")));
                std::string ack;
                // Reads further headers until the client closes, so the handler does not return
                // while the client is still writing.
                while (c.read_header(&ack)) {
                }
            });
            EXPECT_EQ(send(request, response), 0) << i << " " << get_error_code();
            RequestEnvelope::delete_attachments(&request, &response);
        }
        // Waits for the peer's handler to finish before the collected flags are returned.
        peer_->join();
        return resumed;
    }
};

TEST_F(Trust, FirstContactAsksAndAnAcceptedCertificateIsPinned)
{
    xml request, response;
    make_request(request, "ping");
    serve({reply_message(envelope(""))});
    ASSERT_EQ(send(request, response), 0) << get_error_code();
    // Exactly one question, carrying the peer's host, port and the suite certificate's
    // fingerprint.
    ASSERT_EQ(hooks_.certificate_questions.size(), 1u);
    EXPECT_EQ(hooks_.certificate_questions[0].host, u"127.0.0.1");
    EXPECT_EQ(hooks_.certificate_questions[0].port, peer_->port());
    EXPECT_EQ(u16_to_utf8(hooks_.certificate_questions[0].fingerprint), certificate_->fingerprint);
    std::string pinned;
    ASSERT_TRUE(CommMan::pinned_certificate("127.0.0.1", peer_->port(), &pinned));
    EXPECT_EQ(pinned, certificate_->fingerprint);
    std::u16string value_path;
    ASSERT_EQ(settings_value_path(SETTINGS_USER, nullptr, u"ServerCertificates", &value_path), 0);
    // An accepted certificate is written to the user settings value ServerCertificates.
    EXPECT_TRUE(fs::exists(u16_to_utf8(value_path)));

    // The next contact asks nothing; a refusing user is not even consulted.
    hooks_.accept_server_certificate = false;
    make_request(request, "ping");
    serve({reply_message(envelope(""))});
    EXPECT_EQ(send(request, response), 0) << get_error_code();
    EXPECT_EQ(hooks_.certificate_questions.size(), 1u);
}

TEST_F(Trust, AChangedCertificateIsRefusedBeforeAnythingIsSent)
{
    // The correct fingerprint is pinned, then the peer switches to another certificate.
    ASSERT_EQ(CommMan::pin_certificate("127.0.0.1", peer_->port(), certificate_->fingerprint), 0);
    TestCertificate other = TestCertificate::make(dir_.path(), "other");
    peer_->set_certificate(other);
    xml request, response;
    make_request(request, "ping");
    serve({reply_message(envelope(""))});
    EXPECT_EQ(send(request, response), 1);
    EXPECT_EQ(get_error_code(), err::SERVER_CERTIFICATE);
    EXPECT_TRUE(hooks_.certificate_questions.empty());
    // The refusal comes before the request, so the peer recorded no header at all.
    EXPECT_TRUE(recorded_.message_header.empty()) << "no request bytes reached the server";
    std::string pinned;
    ASSERT_TRUE(CommMan::pinned_certificate("127.0.0.1", peer_->port(), &pinned));
    EXPECT_EQ(pinned, certificate_->fingerprint) << "the pin stays";
}

TEST_F(Trust, ADeclinedFirstContactIsRefused)
{
    hooks_.accept_server_certificate = false;
    xml request, response;
    make_request(request, "ping");
    serve({reply_message(envelope(""))});
    EXPECT_EQ(send(request, response), 1);
    // Declining gives CONNECTION_OPEN, not SERVER_CERTIFICATE, and pins nothing.
    EXPECT_EQ(get_error_code(), err::CONNECTION_OPEN);
    EXPECT_EQ(hooks_.certificate_questions.size(), 1u);
    EXPECT_TRUE(recorded_.message_header.empty());
    std::string pinned;
    EXPECT_FALSE(CommMan::pinned_certificate("127.0.0.1", peer_->port(), &pinned));
}

TEST_F(Trust, LaterExchangesResumeTheTlsSessionAndAChangedServerIsStillRefused)
{
    // Restarting CommMan drops any kept session, so the first ping does a full handshake and only
    // the next two resume.
    CommMan::cleanup(); // no session kept from earlier exchanges
    ASSERT_EQ(CommMan::init(), 0);
    // All three pings share one certificate question: the first contact asks, later ones find the
    // pin.
    EXPECT_EQ(resumptions(3), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(hooks_.certificate_questions.size(), 1u);

    // Another server behind the same address: no resumption, and the pin refuses it.
    TestCertificate other = TestCertificate::make(dir_.path(), "other");
    peer_->set_certificate(other);
    xml request, response;
    make_request(request, "ping");
    serve({reply_message(envelope(""))});
    EXPECT_EQ(send(request, response), 1);
    EXPECT_EQ(get_error_code(), err::SERVER_CERTIFICATE);
    EXPECT_TRUE(recorded_.message_header.empty());
}

TEST_F(Trust, ATls12ServerIsAnsweredAndResumedToo)
{
    // With TLS 1.2 the client waits for the server's last flight after its own: the bytes the
    // client holds back for its request must have gone out by then.
    CommMan::cleanup();
    ASSERT_EQ(CommMan::init(), 0);
    // Caps the peer at TLS 1.2; the same resumption pattern of false, true, true is expected.
    peer_->set_max_version(TLS1_2_VERSION);
    EXPECT_EQ(resumptions(3), (std::vector<bool>{false, true, true}));
}

TEST_F(Trust, PinsChangedInTheSettingsCountFromTheNextExchange)
{
    auto ping = [&] {
        xml request, response;
        make_request(request, "ping");
        serve({reply_message(envelope(""))});
        int rc = send(request, response);
        RequestEnvelope::delete_attachments(&request, &response);
        return rc;
    };
    ASSERT_EQ(ping(), 0) << get_error_code();
    ASSERT_EQ(hooks_.certificate_questions.size(), 1u);

    // Another program (or the user) writes other pins: the next exchange reads them.
    xml pins;
    ASSERT_EQ(pins.create_h0("ServerCertificates"), 0);
    ASSERT_EQ(pins.append_h0("ServerCertificates/server"), 0);
    pins.set_text_h0("ServerCertificates/server/host", "127.0.0.1");
    pins.set_int_h0("ServerCertificates/server/port", peer_->port());
    pins.set_text_h0("ServerCertificates/server/sha256", "AA:BB");
    ASSERT_EQ(reg_save_xml(u"ServerCertificates", &pins), 0);
    EXPECT_EQ(ping(), 1);
    EXPECT_EQ(get_error_code(), err::SERVER_CERTIFICATE);

    // Pins removed: the user is asked again.
    std::u16string value_path;
    ASSERT_EQ(settings_value_path(SETTINGS_USER, nullptr, u"ServerCertificates", &value_path), 0);
    // Removing the settings file removes every pin, so the third ping asks again: two questions in
    // all.
    ASSERT_TRUE(fs::remove(u16_to_utf8(value_path)));
    EXPECT_EQ(ping(), 0) << get_error_code();
    EXPECT_EQ(hooks_.certificate_questions.size(), 2u);
}

TEST_F(Trust, PinsAreKeptPerHostAndPort)
{
    ASSERT_EQ(CommMan::pin_certificate("Vault.Example", 22200, "AA:BB"), 0);
    ASSERT_EQ(CommMan::pin_certificate("vault.example", 22201, "CC:DD"), 0);
    // Host names compare without regard to case while the port is part of the key, so this
    // replaces the pin for port 22200 and leaves 22201 alone.
    ASSERT_EQ(CommMan::pin_certificate("VAULT.example", 22200, "EE:FF"), 0); // replaces the first
    std::string fp;
    ASSERT_TRUE(CommMan::pinned_certificate("vault.example", 22200, &fp));
    EXPECT_EQ(fp, "EE:FF");
    ASSERT_TRUE(CommMan::pinned_certificate("vault.example", 22201, &fp));
    EXPECT_EQ(fp, "CC:DD");
    EXPECT_FALSE(CommMan::pinned_certificate("vault.example", 22202, &fp));
}

// With CAFile set, the server is checked against that CA and the host name instead of a pin: no
// question is asked and nothing is pinned. The first two cases show that the suite certificate is
// accepted under both localhost and 127.0.0.1.
TEST_F(Trust, ACaFileReplacesPinningAndChecksTheHostName)
{
    TestCertificate elsewhere = TestCertificate::make(dir_.path(), "elsewhere", "DNS:elsewhere.example");
    struct Case {
        const TestCertificate* served;
        const TestCertificate* ca;
        const char16_t* host;
        int result;
    } cases[] = {
        {certificate_, certificate_, u"localhost", 0},
        {certificate_, certificate_, u"127.0.0.1", 0},
        {certificate_, &elsewhere, u"localhost", err::CONNECTION_OPEN},   // not signed by the CA
        {&elsewhere, &elsewhere, u"localhost", err::CONNECTION_OPEN},     // name does not match
        {&elsewhere, &elsewhere, u"127.0.0.1", err::CONNECTION_OPEN},     // address does not match
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(u16_to_utf8(c.host) + " " + c.served->cert.filename().string() + " / " +
                     c.ca->cert.filename().string());
        // The CA setting is written for each case before the exchange that must read it.
        ASSERT_EQ(reg_save_string(u"CAFile", utf8_to_u16(c.ca->cert.string()).c_str()), 0);
        peer_->set_certificate(*c.served);
        CommMan::set_server(c.host, peer_->port());
        xml request, response;
        make_request(request, "ping");
        serve({reply_message(envelope(""))});
        // Cleared so that only this case's failure can set the code that is checked.
        set_error_code(0);
        EXPECT_EQ(send(request, response), c.result ? 1 : 0);
        if (c.result)
            EXPECT_EQ(get_error_code(), c.result);
        EXPECT_TRUE(hooks_.certificate_questions.empty());
    }
    std::string pinned;
    EXPECT_FALSE(CommMan::pinned_certificate("localhost", peer_->port(), &pinned));
}

} // namespace wire_test
