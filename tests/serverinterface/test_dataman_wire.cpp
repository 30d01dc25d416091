// DataMan's session commands through the real wire against the scripted TLS peer: login with a
// full reply, login errors, logout, ping with the re-login procedure, "set_ledrin_key", and
// replies that try to name the client's own files.
#include "dataman_test_support.h"

#include "Sys/SysTime.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"
#include "VelmoraCommon/ServerInterface/VaultKey.h"

#include <map>
#include <mutex>
#include <thread>

namespace dataman_test {
namespace {

using wire_test::envelope;

// One recorded request as the peer saw it: the command name, the session id if present, and the
// fields directly below the command's body element.
struct Sent {
    std::string command, session_id;
    bool has_session_fields = false;
    std::map<std::string, std::string> body; // fields of Envelope/Body/<command>
    // True if the command body carried the field, even when its text is empty.
    bool has(const std::string& field) const { return body.count(field) != 0; }
};

// Parses the recorded envelope, reads the command and session from the header, then walks the
// body's children with cursor 0 and keys each by the last step of its path.
Sent parse_sent(const RecordedRequest& r)
{
    xml doc;
    EXPECT_EQ(doc.parse(nullptr, r.envelope.data(), r.envelope.size(), nullptr), 0);
    Sent s;
    s.command = text_of(doc, "Envelope/Header/request/command");
    s.session_id = text_of(doc, "Envelope/Header/request/session_id");
    s.has_session_fields = doc.exists_h0("Envelope/Header/request/session_id");
    std::string list = "Envelope/Body/" + s.command;
    // first_child fails when the body has no children, which leaves body empty.
    if (doc.exists_h0(list.c_str()) && doc.first_child(0, list.c_str()) == 0) {
        do {
            char path[256];
            doc.get_cursor_path(0, path, sizeof path);
            std::string p = path;
            // A field name that appears twice keeps the text of the later one.
            s.body[p.substr(p.rfind('/') + 1)] = text_of(doc, path);
        } while (doc.next_sibling(0, list.c_str()) == 0);
    }
    return s;
}

// Reply attachments: the envelope elements and the inline bytes, in order.
struct Attachments {
    std::string elements, data;
    Attachments& add(const std::string& type, const std::string& bytes)
    {
        // Each element records the byte count of its data. The data parts are appended in the same
        // order, so the sizes mark where each part ends.
        elements += "<attachment><type>" + type + "</type><size>" + std::to_string(bytes.size()) + "</size></attachment>";
        data += bytes;
        return *this;
    }
};

// The reply's datetime is the local clock moved by the offset. The client derives its
// server_time_offset from that difference.
std::string server_time(int64_t offset_seconds)
{
    SysTime t;
    time_now(&t);
    time_add_seconds(&t, offset_seconds);
    char text[32];
    time_format(&t, text);
    return text;
}

class DataManWire : public wire_test::WireTest {
protected:
    void SetUp() override
    {
        WireTest::SetUp();
        // The resource table installed before the test is saved for TearDown. The client table and
        // language 0 then make the expected message texts match.
        previous_table_ = rc_installed_table();
        rc_install_table(client_rc_rows, client_rc_row_count);
        rc_set_language(0);
        // Each test starts with no session and no key. Session values are vault "acme", user "ann"
        // and password "pw", which is the password the key files below are written under.
        DataMan::detail::end_session();
        DataMan::put_ledrin_key(nullptr);
        g_config.set_session("acme", "ann", nullptr, "pw");
    }
    void TearDown() override
    {
        // The serving thread is joined before any session state is torn down.
        finish();
        DataMan::detail::end_session();
        DataMan::put_ledrin_key(nullptr);
        g_config.set_session("", "", "", "");
        rc_install_table(previous_table_.rows, previous_table_.count);
        WireTest::TearDown();
    }

    // Serves one connection per reply, in order, recording each request.
    void serve_sequence(std::vector<std::string> replies)
    {
        // The earlier serving thread is joined before a new sequence starts, so only one
        // coordinator runs at a time.
        finish();
        sent_.clear();
        // Each reply is served on its own connection. The peer reads the request, records it,
        // sends the reply, and keeps reading until the client sends no more.
        coordinator_ = std::thread([this, replies = std::move(replies)] {
            for (const std::string& reply : replies) {
                peer_->serve([this, reply](PeerConnection& c) {
                    RecordedRequest r;
                    if (!c.read_request(&r))
                        return;
                    {
                        // sent_ is filled on the serving thread and read on the test thread.
                        std::lock_guard<std::mutex> lock(mutex_);
                        sent_.push_back(parse_sent(r));
                    }
                    c.send(reply);
                    std::string ack;
                    while (c.read_header(&ack)) {
                    }
                });
                // Each connection is joined before the next reply is served, so requests are
                // recorded in the order they arrived.
                peer_->join();
            }
        });
    }
    void finish()
    {
        if (coordinator_.joinable())
            coordinator_.join();
    }
    std::vector<std::string> commands()
    {
        // Joins the serving thread first so every request of the sequence is recorded before
        // reading.
        finish();
        std::vector<std::string> out;
        for (const Sent& s : sent_)
            out.push_back(s.command);
        return out;
    }

    std::string file_bytes(const std::string& text)
    {
        xml doc;
        EXPECT_EQ(doc.parse_h0(text.c_str()), 0);
        fs::path p = dir_.path() / "files" / ("doc" + std::to_string(++docs_));
        // Attachment bytes are saved compressed and encrypted the way the server sends documents.
        // docs_ gives each saved file a new name.
        EXPECT_EQ(doc.save_h0(utf8_to_u16(p.string()).c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr), 0);
        return read_file_text(p);
    }
    std::string key_file_bytes(const char* key, const char* password)
    {
        fs::path p = dir_.path() / "files" / ("key" + std::to_string(++docs_));
        // The key file is written under the given password, and its bytes are returned for a
        // ledrin_key attachment.
        EXPECT_EQ(DataMan::write_key_file(u"acme", utf8_to_u16(p.string()).c_str(), key, password), 0);
        std::string bytes = read_file_text(p);
        // Gives the owner full rights again after the write.
        fs::permissions(p, fs::perms::owner_all);
        return bytes;
    }

    std::string login_reply(int64_t clock_offset = -3600)
    {
        Attachments a;
        // A full login reply: the vault, user, rights, login list, standard catalog, and a key
        // file under "pw".
        a.add("ledrin", file_bytes(kLedrin))
            .add("user", file_bytes(kUser))
            .add("user_rights", file_bytes(kRights))
            .add("login_list", file_bytes("<user><login><server_time>2026-01-01T00:00:00Z</server_time></login></user>"))
            .add("ledrin_catalog", file_bytes(catalog(standard_entries())))
            .add("ledrin_key", key_file_bytes(kKey, "pw"));
        // The datetime is offset from now, so the client computes a clock difference. The default
        // of −3600 puts the server an hour behind.
        std::string env = envelope("<return><code>0</code><session_id>SESS-1</session_id><datetime>" +
                                       server_time(clock_offset) + "</datetime><holder_name>Holder Inc</holder_name>"
                                       "</return>" + a.elements,
                                   "<response><ledrin_id>L1</ledrin_id><user_id>U1</user_id></response>");
        return reply_message(env, a.data);
    }
    static std::string code_reply(int code, const std::string& more = "")
    {
        // A reply that carries only a return code, plus any extra envelope elements.
        return reply_message(envelope("<return><code>" + std::to_string(code) + "</code></return>" + more));
    }

    void logged_in()
    {
        serve_sequence({login_reply()});
        ASSERT_EQ(DataMan::login(u"ann", u"pw", u"acme"), 0);
        finish();
        // All four areas are opened so that later accessors can read the filed data.
        for (auto open : {DataMan::open_catalog, DataMan::open_cur_ledrin, DataMan::open_cur_user, DataMan::open_admin})
            ASSERT_EQ(open(), 0);
        hooks_.clear();
        // After the hook records are cleared, accepting the server certificate is set again for
        // the test's own connections.
        hooks_.accept_server_certificate = true;
    }

    std::thread coordinator_;
    std::mutex mutex_;
    std::vector<Sent> sent_;
    RcTableView previous_table_{};
    int docs_ = 0;
};

TEST_F(DataManWire, LoginFilesTheReplyAndLogoutEmptiesTheDocument)
{
    serve_sequence({login_reply(-3600)});
    ASSERT_EQ(DataMan::login(u"ann", u"pw", u"acme"), 0);
    ASSERT_EQ(commands(), std::vector<std::string>{"login"});
    const Sent& s = sent_[0];
    // The login request carries no session fields.
    EXPECT_FALSE(s.has_session_fields);
    char code[PASSWORD_CODE_SIZE];
    // The expected password code is computed from the user name and password. The plain password
    // itself must not appear in the request.
    ASSERT_EQ(make_password_code("ann", "pw", code, sizeof code), 0);
    EXPECT_EQ(s.body.at("user_login_name"), "ann");
    EXPECT_EQ(s.body.at("password_code"), code);
    EXPECT_EQ(s.body.at("ledrin_login_name"), "acme");
    // local_time has 20 characters.
    EXPECT_EQ(s.body.at("local_time").size(), 20u);
    // No key is held at login, since SetUp cleared it, so no key stamp is sent.
    EXPECT_FALSE(s.has("ledrin_key_stamp"));
    EXPECT_FALSE(s.has("password"));

    // Session values, clock, holder, key, records and catalog.
    EXPECT_TRUE(DataMan::is_logged_in());
    auto session = RequestEnvelope::session();
    EXPECT_EQ(session.session_id, "SESS-1");
    EXPECT_EQ(session.ledrin_id, "L1");
    // The offset is compared within 5 seconds to allow for the time between building the reply and
    // processing it.
    EXPECT_NEAR(DataMan::server_time_offset(), -3600, 5) << "negative: the server's clock is behind";
    char16_t out[64];
    ASSERT_EQ(DataMan::get_holder_name(out, 64), 0);
    EXPECT_EQ(std::u16string(out), u"Holder Inc");
    char key[33];
    EXPECT_STREQ(DataMan::get_ledrin_key(key), kKey) << "the key file was opened with the session password";
    xml& d = DataMan::document();
    EXPECT_EQ(text_of(d, "DataMan/cur_ledrin/ledrin/ledrin_id"), "L1");
    EXPECT_EQ(text_of(d, "DataMan/admin/ledrin/ledrin_id"), "L1");
    EXPECT_EQ(text_of(d, "DataMan/cur_user/user/user_login_name"), "ann");
    EXPECT_EQ(text_of(d, "DataMan/cur_user/login_list/login/server_time"), "2026-01-01T00:00:00Z");
    EXPECT_EQ(catalog_title("P1"), "Report") << "decrypted with the key from the same reply";
    EXPECT_EQ(hooks_.tree_refreshes, 0);
    EXPECT_TRUE(hooks_.message_boxes.empty());
    EXPECT_TRUE(temp_files().empty()) << "the reply's attachment files are deleted";

    serve_sequence({code_reply(0)});
    // Logout is sent with the current session, and afterward the document is invalid and every
    // area is closed.
    DataMan::logout();
    ASSERT_EQ(commands(), std::vector<std::string>{"logout"});
    EXPECT_EQ(sent_[0].session_id, "SESS-1") << "logout still carries the session";
    EXPECT_FALSE(DataMan::is_logged_in());
    EXPECT_FALSE(DataMan::document().is_valid_h0());
    EXPECT_EQ(DataMan::open_catalog(), 1);
    EXPECT_STREQ(DataMan::get_ledrin_key(key), "") << "logout wipes the key: the next login gets its own";
}

TEST_F(DataManWire, LoginFailuresShowOneBoxAndFileNothing)
{
    struct Case {
        int code;
        std::u16string text;
        unsigned type;
    } cases[] = {
        {11120, u"Invalid password.", mb::OK | mb::ICONERROR},
        {11443, u"The ledrin expired.", mb::OK | mb::ICONERROR},
        {11202, u"Communication failed.", mb::OK | mb::ICONERROR},
        {11203, u"Login error.", mb::OK | mb::ICONEXCLAMATION},
        {12345, u"Login error.", mb::OK | mb::ICONEXCLAMATION},
    };
    for (const Case& c : cases) {
        hooks_.message_boxes.clear();
        Attachments a;
        a.add("user", file_bytes(kUser));
        // Each failing reply also carries message 11120 and a user attachment. Neither may be
        // shown or filed.
        serve_sequence({reply_message(envelope("<return><code>" + std::to_string(c.code) + "</code></return>"
                                               "<message><type>11120</type></message>" + a.elements),
                                      a.data)});
        EXPECT_EQ(DataMan::login(u"ann", u"pw", u"acme"), 1);
        // The failing call leaves the server's own code as the error code.
        EXPECT_EQ(get_error_code(), c.code);
        finish();
        EXPECT_FALSE(DataMan::is_logged_in());
        EXPECT_FALSE(DataMan::document().is_valid_h0());
        ASSERT_EQ(hooks_.message_boxes.size(), 1u) << c.code << ": the reply's messages are not shown";
        EXPECT_EQ(hooks_.message_boxes[0].text, c.text);
        EXPECT_EQ(hooks_.message_boxes[0].type, c.type);
        EXPECT_TRUE(temp_files().empty());
    }
}

// A server that takes the login and then says nothing: the login ends after the idle timeout
// with its own message, or at once and without a message when the callback cancels the wait.
TEST_F(DataManWire, ALoginToASilentServerEndsByTimeoutOrCancel)
{
    // The idle timeout is shortened to 300 while this object lives.
    wire_test::ShortIdleTimeout shortened(300);
    struct Case {
        const char* name;
        bool cancel;
        int code;
        std::vector<std::u16string> boxes;
    } cases[] = {
        {"the idle timeout", false, err::SERVER_SILENT, {u"The server did not answer in time. The connection was closed."}},
        {"the user cancels", true, err::CANCELLED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hooks_.message_boxes.clear();
        // The peer reads the login request and then never replies. It only keeps reading until the
        // client closes the connection.
        peer_->serve([](PeerConnection& conn) {
            RecordedRequest r;
            if (!conn.read_request(&r))
                return;
            std::string header;
            while (conn.read_header(&header)) {
            }
        });
        bool uploaded = false;
        // The callback notes when the upload is done. In the cancel case, it answers false on the
        // first poll after that.
        ProgressFn progress = [&](unsigned code, const char16_t*, int64_t) {
            uploaded = uploaded || code == PROGRESS_UPLOAD_DONE;
            return !(c.cancel && uploaded && code == PROGRESS_POLL);
        };
        EXPECT_EQ(DataMan::login(u"ann", u"pw", u"acme", progress), 1);
        EXPECT_EQ(get_error_code(), c.code);
        peer_->join();
        // In both cases the upload finished, so the login failed while it waited for the reply.
        EXPECT_TRUE(uploaded);
        EXPECT_FALSE(DataMan::is_logged_in());
        std::vector<std::u16string> texts;
        for (const auto& b : hooks_.message_boxes)
            texts.push_back(b.text);
        EXPECT_EQ(texts, c.boxes);
        EXPECT_TRUE(temp_files().empty());
    }
}

// Passwords and the vault key never reach the trace log, also when the key file fails to open.
TEST_F(DataManWire, SecretsAreNotTraced)
{
    fs::path trace_file = dir_.path() / "trace.log";
    // Tracing goes to a file of its own, which is read back after the trace is restored.
    trace_open(trace_file.c_str(), "w");
    const char* password = "Sec-Ret-Pass-77";
    g_config.set_session("acme", "ann", nullptr, password);
    std::string reply = login_reply(); // its key file is under "pw": decrypting it fails
    serve_sequence({reply});
    ASSERT_EQ(DataMan::login(u"ann", utf8_to_u16(password).c_str(), u"acme"), 0);
    finish();
    serve_sequence({code_reply(11120)});
    // The password also travels through a failing relogin, and it must stay out of the trace there
    // as well.
    EXPECT_EQ(DataMan::relogin(utf8_to_u16(password).c_str()), 1);
    finish();
    restore_test_trace();
    std::string traced = read_file_text(trace_file);
    // The key file failed to open, and that failure was traced without the secrets.
    EXPECT_NE(traced.find("Decrypt error"), std::string::npos) << "the failure was traced";
    EXPECT_EQ(traced.find(password), std::string::npos);
    EXPECT_EQ(traced.find(kKey), std::string::npos);
    char key[33];
    EXPECT_STREQ(DataMan::get_ledrin_key(key), "") << "the key file did not open with this password";
}

TEST_F(DataManWire, SecondLoginLogsOutFirst)
{
    logged_in();
    // A logout reply is served before the login reply, because the first login's session is ended
    // first.
    serve_sequence({code_reply(0), login_reply()});
    ASSERT_EQ(DataMan::login(u"ann", u"pw", u"acme"), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"logout", "login"}));
    EXPECT_TRUE(DataMan::is_logged_in());
}

TEST_F(DataManWire, InvalidSessionOnPingOpensReloginAndOkRepeats)
{
    // The procedure runs both with and without a key held, which decides whether the relogin sends
    // a key stamp.
    for (bool key_held : {true, false}) {
        DataMan::detail::end_session();
        logged_in();
        if (!key_held)
            DataMan::put_ledrin_key(nullptr);
        // The hook answers the relogin request by logging in again with the right password.
        hooks_.on_relogin = [] { return DataMan::relogin(u"pw") == 0; };
        std::string relogin_reply = reply_message(
            envelope("<return><code>0</code><session_id>SESS-2</session_id><datetime>" + server_time(60) +
                     "</datetime><holder_name>New Holder</holder_name></return>",
                     "<response><ledrin_id>L1</ledrin_id><user_id>U1</user_id></response>"));
        // The first ping gets code 11203, which starts a relogin that returns SESS-2. The ping is
        // then repeated, and its reply carries message 11121.
        serve_sequence({code_reply(11203), relogin_reply, code_reply(0, "<message><type>11121</type></message>")});
        DataMan::ping();
        ASSERT_EQ(commands(), (std::vector<std::string>{"ping", "login", "ping"}));
        ASSERT_EQ(hooks_.relogin_requests.size(), 1u);
        EXPECT_EQ(hooks_.relogin_requests[0].user_login_name, u"ann");
        EXPECT_EQ(hooks_.relogin_requests[0].user_name, u"Ann Smith");
        const Sent& relogin = sent_[1];
        EXPECT_EQ(relogin.body.at("user_login_name"), "ann");
        EXPECT_EQ(relogin.body.at("ledrin_login_name"), "acme");
        // The relogin sends the stamp of the held key for vault "acme", and no stamp when no key
        // is held.
        if (key_held) {
            char stamp[VAULT_KEY_STAMP_SIZE];
            ASSERT_EQ(vault_key_stamp(kKey, "acme", stamp, sizeof stamp), 0);
            EXPECT_EQ(relogin.body.at("ledrin_key_stamp"), stamp);
        } else {
            EXPECT_FALSE(relogin.has("ledrin_key_stamp"));
        }
        EXPECT_EQ(sent_[2].session_id, "SESS-2") << "the repeated ping carries the new session";
        EXPECT_NEAR(DataMan::server_time_offset(), 60, 5);
        char16_t out[64];
        ASSERT_EQ(DataMan::get_holder_name(out, 64), 0);
        EXPECT_EQ(std::u16string(out), u"New Holder");
        // The relogin reply held no attachments, so the catalog filed at login stays and is still
        // readable.
        EXPECT_EQ(catalog_title("P1"), "Report") << "the cached data stays";
        ASSERT_EQ(hooks_.message_boxes.size(), 1u);
        EXPECT_EQ(hooks_.message_boxes[0].text, u"Invalid ledrin key.") << "the repeated ping's reply processed";
        EXPECT_TRUE(hooks_.close_requests.empty());
        EXPECT_TRUE(DataMan::is_logged_in());
    }
}

TEST_F(DataManWire, InvalidSessionCancelledClosesTheMainWindow)
{
    logged_in();
    serve_sequence({code_reply(11203)});
    // Here the hook does not log in again, so the relogin request is refused and the ping ends
    // with 11203 and one close request.
    DataMan::ping();
    EXPECT_EQ(commands(), std::vector<std::string>{"ping"});
    EXPECT_EQ(get_error_code(), 11203);
    EXPECT_EQ(hooks_.relogin_requests.size(), 1u);
    EXPECT_EQ(hooks_.close_requests.size(), 1u);
    EXPECT_TRUE(hooks_.message_boxes.empty()) << "no further message";
}

TEST_F(DataManWire, ReloginWithAWrongPasswordShowsItsTextAndStaysLoggedIn)
{
    logged_in();
    serve_sequence({code_reply(11120, "<message><type>11113</type></message>")});
    // The reply's message box comes before the failure's own box. The session stays as it was.
    EXPECT_EQ(DataMan::relogin(u"bad"), 1);
    EXPECT_EQ(get_error_code(), 11120);
    finish();
    ASSERT_EQ(hooks_.message_boxes.size(), 2u);
    EXPECT_EQ(hooks_.message_boxes[0].text, u"The user is suspended/banned.") << "the reply is processed first";
    EXPECT_EQ(hooks_.message_boxes[1].text, u"Invalid password.");
    EXPECT_EQ(hooks_.message_boxes[1].type, mb::OK | mb::ICONERROR);
    EXPECT_TRUE(DataMan::is_logged_in());

    DataMan::detail::end_session();
    // Without a session the relogin fails with err::OPEN.
    EXPECT_EQ(DataMan::relogin(u"pw"), 1);
    EXPECT_EQ(get_error_code(), err::OPEN);
}

TEST_F(DataManWire, RepliesCannotNameTheClientsFiles)
{
    logged_in();
    // Files of the client that a reply names: a document of the right root and a key file.
    fs::path doc_file = dir_.path() / "files" / "victim.xml";
    {
        xml doc;
        ASSERT_EQ(doc.parse_h0("<ledrin><ledrin_id>L1</ledrin_id><ledrin_quota>666</ledrin_quota></ledrin>"), 0);
        ASSERT_EQ(doc.save_h0(utf8_to_u16(doc_file.string()).c_str(), 0, nullptr), 0);
    }
    fs::path key_file = dir_.path() / "files" / "victim.OsmundelKey";
    ASSERT_EQ(DataMan::write_key_file(u"acme", utf8_to_u16(key_file.string()).c_str(),
                                      "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", "pw"), 0);
    std::string doc_before = read_file_text(doc_file);
    // Three attachments name the client's own files, through the file_name attribute, a file_name
    // element, or a file_name with size 0.
    serve_sequence({reply_message(envelope(
        "<return><code>0</code></return>"
        "<attachment file_name=\"" + doc_file.string() + "\"><type>ledrin</type><file_name>" + doc_file.string() +
        "</file_name></attachment>"
        "<attachment><type>ledrin_key</type><file_name>" + key_file.string() + "</file_name></attachment>"
        "<attachment><type>ledrin</type><file_name>" + doc_file.string() + "</file_name><size>0</size></attachment>"))});
    DataMan::ping();
    finish();
    xml& d = DataMan::document();
    // The quota still comes from the login record, so the named document was never filed.
    EXPECT_EQ(text_of(d, "DataMan/cur_ledrin/ledrin/ledrin_quota"), "1") << "the client's file was not read";
    char key[33];
    // The held key is unchanged, so the named key file was not opened.
    EXPECT_STREQ(DataMan::get_ledrin_key(key), kKey);
    EXPECT_EQ(read_file_text(doc_file), doc_before) << "nor changed";
    EXPECT_TRUE(fs::exists(key_file)) << "nor deleted";
    EXPECT_TRUE(temp_files().empty());
    fs::permissions(key_file, fs::perms::owner_all);
}

TEST_F(DataManWire, SetLedrinKeyAndTheCommandErrorDisplay)
{
    logged_in();
    const char* new_key = "ABCDEFGHJKLMNPQRSTUVWXYZ01234567";
    // The catalog has no stamp yet: the command is sent with the stamp of the new key.
    Attachments a;
    // The reply's catalog carries a stamp, so afterward the vault counts as stamped.
    a.add("ledrin_catalog", file_bytes(catalog(standard_entries(), "NEWSTAMP")));
    serve_sequence({reply_message(envelope("<return><code>0</code></return>" + a.elements), a.data)});
    // The command sends the new key's stamp for vault "acme", and on success the new key is held.
    ASSERT_EQ(DataMan::set_ledrin_key(utf8_to_u16(new_key).c_str()), 0);
    ASSERT_EQ(commands(), std::vector<std::string>{"set_ledrin_key"});
    char stamp[VAULT_KEY_STAMP_SIZE];
    ASSERT_EQ(vault_key_stamp(new_key, "acme", stamp, sizeof stamp), 0);
    EXPECT_EQ(sent_[0].body.at("ledrin_key_stamp"), stamp);
    EXPECT_EQ(sent_[0].body.at("ledrin_login_name"), "acme");
    char key[33];
    EXPECT_STREQ(DataMan::get_ledrin_key(key), new_key);
    EXPECT_TRUE(DataMan::has_ledrin_key_stamp());
    // The catalog in the reply refreshes the tree once.
    EXPECT_EQ(hooks_.tree_refreshes, 1);

    // Now the vault has a stamp: refused before anything is sent.
    EXPECT_EQ(DataMan::set_ledrin_key(utf8_to_u16(kKey).c_str()), 1);
    EXPECT_EQ(get_error_code(), 11121);
    ASSERT_EQ(hooks_.message_boxes.size(), 1u);
    EXPECT_EQ(hooks_.message_boxes[0].text, u"Invalid ledrin key.");

    // The display rule of a command's failures, through the command pattern.
    struct Case {
        int code;
        std::u16string text;
    } cases[] = {
        {11101, u"You don't have right to execute this command."},
        {11202, u"Communication failed."},
        {11121, u"Invalid ledrin key."},
        {11003, u"Operation failed"},
        {12345, u"Operation failed"},
    };
    for (const Case& c : cases) {
        hooks_.message_boxes.clear();
        serve_sequence({code_reply(c.code)});
        // run_command returns 1 when the server's code is non-zero, and leaves that code as the
        // error code.
        EXPECT_EQ(DataMan::run_command("get_ledrin_catalog", nullptr, nullptr, DataMan::ErrorDisplay{{11121}, {}}), 1);
        EXPECT_EQ(get_error_code(), c.code);
        finish();
        ASSERT_EQ(hooks_.message_boxes.size(), 1u) << c.code;
        EXPECT_EQ(hooks_.message_boxes[0].text, c.text) << c.code;
    }
    hooks_.message_boxes.clear();
    serve_sequence({code_reply(11003)});
    // Codes in the second list are shown with the text of the given id, 10316, rather than their
    // own text.
    EXPECT_EQ(DataMan::run_command("new_pack", nullptr, nullptr, DataMan::ErrorDisplay{{}, {11003, 11004}, 10316}), 1);
    finish();
    ASSERT_EQ(hooks_.message_boxes.size(), 1u);
    EXPECT_EQ(hooks_.message_boxes[0].text, u"Connection open error.") << "records code shown as the sequence text";
}

} // namespace
} // namespace dataman_test
