// The real server program on a fresh machine root, driven over TLS by the client library.
#include "RecordingUiHooks.h"
#include "ServerHarness.h"
#include "StrangerFloods.h"
#include "Sys/SysError.h"
#include "Sys/SysTime.h"
#include "TestSupport.h"
#include "XmlTestSupport.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"
#include "VelmoraCommon/ServerInterface/Remote/CommManWire.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;

using xml_test::text_of;

struct Attachment {
    std::string type;
    std::string bytes;
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::chmod(dir_.path().c_str(), 0755); // the server may run as another user
        root_env_.emplace("OSMUNDEL_ROOT", (dir_.path() / "root").string());
        xdg_.emplace("XDG_CONFIG_HOME", (dir_.path() / "config").string());
        fs::create_directories(dir_.path() / "root/var/lib/osmundel");
        fs::create_directories(dir_.path() / "config");
        saved_table_ = rc_installed_table();
        rc_install_table(serverinit_rc_rows, serverinit_rc_row_count);
        hooks_.accept_server_certificate = true;
    }
    void TearDown() override
    {
        int status = -1;
        if (server_.pid() > 0) {
            server_.stop(&status);
            EXPECT_EQ(status, 0) << "the server stops cleanly on SIGTERM\n" << server_.output;
        }
        RequestEnvelope::exit();
        RequestEnvelope::reset_session();
        rc_install_table(saved_table_.rows, saved_table_.count);
    }

    fs::path root() const { return dir_.path() / "root"; }

    // plain_codes: the data keeps the wizard's password codes for the server's first start to hash.
    void start(bool settings = true, bool plain_codes = false)
    {
        std::string error;
        int port = harness::free_port();
        ASSERT_EQ(harness::prepare_root(root(), port, settings, &error, "100", plain_codes), 0) << error;
        if (!settings)
            return;
        ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
        ASSERT_EQ(server_.port, port);
        ASSERT_EQ(RequestEnvelope::init(), 0);
        CommMan::set_server(u"127.0.0.1", port);
        RequestEnvelope::reset_session();
    }

    // A login through the request layer; the reply's attachments are read before their files go.
    int login(const char* user, const char* password, const char* vault, const char* stamp = nullptr)
    {
        xml request;
        response_.clear();
        attachments_.clear();
        RequestEnvelope::create(&request, &response_, "login");
        char code[PASSWORD_CODE_SIZE];
        make_password_code(user, password, code, sizeof code);
        request.set_text_h0("Envelope/Body/login/user_login_name", user);
        request.set_text_h0("Envelope/Body/login/password_code", code);
        request.set_text_h0("Envelope/Body/login/ledrin_login_name", vault);
        if (stamp)
            request.set_text_h0("Envelope/Body/login/ledrin_key_stamp", stamp);
        request.set_text_h0("Envelope/Body/login/local_time", "2026-01-02T03:04:05Z");
        int rc = send(request);
        return rc;
    }

    // A command through the request layer: 0 or the error code.
    int command(const char* name)
    {
        xml request;
        RequestEnvelope::create(&request, &response_, name);
        return send(request);
    }

    int send(xml& request)
    {
        int rc = RequestEnvelope::send(&request, &response_, nullptr);
        int code = rc == 0 ? 0 : get_error_code();
        collect_attachments();
        xml copy;
        std::string text;
        response_.to_std_string(0, nullptr, &text, xml::MODE_COMPACT);
        RequestEnvelope::delete_attachments(&request, &response_);
        if (!text.empty())
            response_.parse(nullptr, text.data(), text.size(), nullptr);
        return code;
    }

    void collect_attachments()
    {
        attachments_.clear();
        int n = 0;
        int keep = get_error_code();
        response_.count_h0("Envelope/Body/attachment", &n);
        for (int i = 0; i < n; ++i) {
            response_.go_to_h0("Envelope/Body/attachment", uint32_t(i));
            Attachment a;
            a.type = text_of(response_, "Envelope/Body/attachment/type");
            a.bytes = read_file_text(text_of(response_, "Envelope/Body/attachment/file_name"));
            attachments_.push_back(a);
        }
        set_error_code(keep);
    }

    // An attachment document of the last reply, loaded as the client's reply processing does.
    bool load_attachment(const std::string& type, const char* root_name, xml* out)
    {
        for (auto& a : attachments_) {
            if (a.type != type)
                continue;
            fs::path p = dir_.path() / ("attachment-" + type);
            write_file_text(p, a.bytes);
            return out->load_from_encrypted_file_h0(utf8_to_u16(p.string()).c_str(), root_name, nullptr) == 0;
        }
        return false;
    }

    // A hand-made request on one connection (request number and session fields as given).
    int raw(const std::string& command, const std::string& session_id, const std::string& ledrin_id,
            const std::string& user_id, const std::string& request_id, xml* response)
    {
        xml request;
        request.create_h0("Envelope");
        request.set_text_h0("Envelope/Header/request/command", command.c_str());
        request.set_text_h0("Envelope/Header/request/ledrin_id", ledrin_id.c_str());
        request.set_text_h0("Envelope/Header/request/user_id", user_id.c_str());
        request.set_text_h0("Envelope/Header/request/session_id", session_id.c_str());
        request.set_text_h0("Envelope/Header/request/request_id", request_id.c_str());
        request.set_text_h0(("Envelope/Body/" + command).c_str(), "");
        if (CommMan::message(&request, response, nullptr) != 0)
            return -get_error_code();
        return std::atoi(text_of(*response, "Envelope/Body/return/code").c_str());
    }

    TempDir dir_;
    std::optional<ScopedEnv> root_env_, xdg_;
    ScopedRecordingHooks hooks_;
    RcTableView saved_table_{};
    harness::ServerProcess server_;
    xml response_;
    std::vector<Attachment> attachments_;
};

TEST_F(ServerTest, LoginRepliesWithTheSessionAndTheAttachmentsTheClientFiles)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login("admin", "PASSWORD", "Osmundel"), 0);

    // The client was asked about the server's certificate once, with its real fingerprint.
    ASSERT_EQ(hooks_.certificate_questions.size(), 1u);
    EXPECT_EQ(u16_to_utf8(hooks_.certificate_questions[0].fingerprint), server_.fingerprint);
    EXPECT_EQ(server_.fingerprint.size(), 95u);

    auto session = RequestEnvelope::session();
    EXPECT_EQ(session.ledrin_id, "Osmundel");
    EXPECT_EQ(session.user_id, "admin");
    EXPECT_EQ(session.session_id.size(), 28u);
    EXPECT_EQ(text_of(response_, "Envelope/Body/return/holder_name"), harness::HOLDER);
    SysTime server_time, now;
    ASSERT_TRUE(time_parse(text_of(response_, "Envelope/Body/return/datetime").c_str(), &server_time));
    EXPECT_LT(std::llabs(time_diff_seconds(&server_time, time_now(&now))), 60);

    std::vector<std::string> types;
    for (auto& a : attachments_)
        types.push_back(a.type);
    EXPECT_EQ(types, (std::vector<std::string>{"ledrin", "user", "user_rights", "login_list", "ledrin_catalog",
                                                "ledrin_key"}));
    EXPECT_EQ(attachments_.back().bytes, harness::KEY_FILE_BYTES) << "the key file travels byte for byte";

    xml doc;
    ASSERT_TRUE(load_attachment("user", "user", &doc));
    EXPECT_EQ(text_of(doc, "user/user_id"), "admin");
    EXPECT_EQ(text_of(doc, "user/name"), "Name of admin");
    EXPECT_FALSE(doc.exists_h0("user/authentication")) << "no authentication data leaves the server";
    ASSERT_TRUE(load_attachment("ledrin", "ledrin", &doc));
    EXPECT_EQ(text_of(doc, "ledrin/ledrin_login_name"), "Osmundel");
    EXPECT_EQ(text_of(doc, "ledrin/user[user_id=bob01]/suspended"), "yes");
    ASSERT_TRUE(load_attachment("user_rights", "rights", &doc));
    EXPECT_EQ(text_of(doc, "rights/user_id"), "admin");
    EXPECT_EQ(text_of(doc, "rights/user_rights/ledrin_id"), "Osmundel");
    EXPECT_EQ(text_of(doc, "rights/user_rights/admin_right"), "true");
    ASSERT_TRUE(load_attachment("login_list", "user", &doc));
    EXPECT_EQ(text_of(doc, "user/login/status_code"), "0");
    EXPECT_EQ(text_of(doc, "user/login/local_time"), "2026-01-02T03:04:05Z");
    ASSERT_TRUE(load_attachment("ledrin_catalog", "ledrin_catalog", &doc));
    EXPECT_EQ(text_of(doc, "ledrin_catalog/ledrin_key_stamp"), harness::KEY_STAMP);
}

TEST_F(ServerTest, RefusedLoginsAnswerTheirCodesAndCountWrongPasswords)
{
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char *user, *password, *vault, *stamp;
        int code;
    } cases[] = {
        {"alice", "wrong", "Osmundel", nullptr, 11120},
        {"alice", "wrong again", "Osmundel", nullptr, 11120},
        {"nobody-here", "x", "Osmundel", nullptr, 11120}, // unknown: the wrong password's answer
        {"alice", "secret", "NoSuchVault", nullptr, 11120}, // unknown vault: the same answer
        {"bob", "bobpw", "Osmundel", nullptr, 11113},
        {"alice", "secret", "Closed", nullptr, 11114}, // the suspension shows only to the right password
        {"carol", "carolpw", "Osmundel", nullptr, 11122},
        {"carol", "wrong", "Osmundel", nullptr, 11120},
        {"admin", "PASSWORD", "Osmundel", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", 11121},
        {"admin", "PASSWORD", "Osmundel", harness::KEY_STAMP, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(login(c.user, c.password, c.vault, c.stamp), c.code) << c.user << "@" << c.vault;
        if (c.code != 0) {
            EXPECT_TRUE(attachments_.empty());
            EXPECT_EQ(RequestEnvelope::session().session_id, "");
        }
    }
    xml ledrin;
    ASSERT_TRUE(load_attachment("ledrin", "ledrin", &ledrin));
    EXPECT_EQ(text_of(ledrin, "ledrin/user[user_id=alice01]/login_error_counter"), "2");
    EXPECT_EQ(text_of(ledrin, "ledrin/user[user_id=admin]/login_error_counter"), "0");

    // A good login sets the counter back and shows the refusals in the login list (those at an
    // unknown or suspended vault too).
    ASSERT_EQ(login("alice", "secret", "Osmundel"), 0);
    xml list;
    ASSERT_TRUE(load_attachment("login_list", "user", &list));
    int n = 0;
    list.count_h0("user/login", &n);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(text_of(list, "user/login[0]/status_code"), "11120");
    EXPECT_EQ(text_of(list, "user/login[2]/status_code"), "11120");
    EXPECT_EQ(text_of(list, "user/login[3]/status_code"), "11114");
    EXPECT_EQ(text_of(list, "user/login[4]/status_code"), "0");
    ASSERT_TRUE(load_attachment("ledrin", "ledrin", &ledrin));
    EXPECT_EQ(text_of(ledrin, "ledrin/user[user_id=alice01]/login_error_counter"), "0");
}

TEST_F(ServerTest, SessionCommandsPingCatalogReplayForgeryAndLogout)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login("alice", "secret", "Osmundel"), 0);
    auto s = RequestEnvelope::session();
    EXPECT_EQ(command("ping"), 0);                // request 2
    EXPECT_EQ(command("get_ledrin_catalog"), 0);  // request 3
    ASSERT_EQ(attachments_.size(), 1u);
    xml catalog;
    ASSERT_TRUE(load_attachment("ledrin_catalog", "ledrin_catalog", &catalog));
    EXPECT_EQ(text_of(catalog, "ledrin_catalog/ledrin_id"), "Osmundel");
    EXPECT_EQ(command("no_such_command"), 11001); // request 4

    xml reply;
    EXPECT_EQ(raw("ping", s.session_id, s.ledrin_id, s.user_id, "4", &reply), 11202) << "a replayed number";
    EXPECT_EQ(raw("ping", s.session_id, s.ledrin_id, s.user_id, "3", &reply), 11202);
    EXPECT_EQ(raw("ping", s.session_id, s.ledrin_id, s.user_id, "12", &reply), 0) << "any larger number";
    std::string forged = s.session_id;
    forged[0] = forged[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(raw("ping", forged, s.ledrin_id, s.user_id, "13", &reply), 11203);
    EXPECT_EQ(raw("ping", s.session_id, s.ledrin_id, "admin", "13", &reply), 11203) << "bound to the user";
    EXPECT_EQ(raw("ping", s.session_id, "Closed", s.user_id, "13", &reply), 11203) << "bound to the vault";
    EXPECT_EQ(raw("ping", s.session_id, s.ledrin_id, s.user_id, "x13", &reply), 11202);
    EXPECT_EQ(raw("ping", "", "", "", "13", &reply), 11203);
    EXPECT_EQ(raw("get_ledrin_catalog", s.session_id, s.ledrin_id, s.user_id, "13", &reply), 0);

    // The request layer's counter is behind the hand-made numbers now: the server says so.
    EXPECT_EQ(command("ping"), 11202);
    EXPECT_EQ(raw("logout", s.session_id, s.ledrin_id, s.user_id, "20", &reply), 0);
    EXPECT_EQ(raw("ping", s.session_id, s.ledrin_id, s.user_id, "21", &reply), 11203) << "ended by logout";
}

TEST_F(ServerTest, ManyClientsAtOnceEachWithItsOwnSession)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login("admin", "PASSWORD", "Osmundel"), 0);
    auto admin = RequestEnvelope::session();
    ASSERT_EQ(login("alice", "secret", "Osmundel"), 0);
    auto alice = RequestEnvelope::session();
    // The recorder is for one thread; the threads below get hooks that record nothing (the
    // certificate is pinned by now).
    struct SilentHooks : UiHooks {
    } silent;
    UiHooks* recorder = install_ui_hooks(&silent);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            auto& s = t % 2 ? admin : alice;
            for (int i = 0; i < 10; ++i) {
                xml reply;
                // Numbers of different threads interleave: the server takes any larger one and
                // refuses the others with 11202, never with anything else.
                int rc = raw("ping", s.session_id, s.ledrin_id, s.user_id, std::to_string(100 + i * 8 + t), &reply);
                if (rc != 0 && rc != 11202)
                    ++failures;
            }
        });
    for (auto& t : threads)
        t.join();
    install_ui_hooks(recorder);
    EXPECT_EQ(failures.load(), 0);
    xml reply;
    EXPECT_EQ(raw("ping", alice.session_id, alice.ledrin_id, alice.user_id, "1000", &reply), 0);
}

// A request of a stranger without a session: the envelope in a message of its own.
std::string stranger_message(const std::string& envelope)
{
    return "POST * HTTP/1.1\r\nEnvelope-Length: " + std::to_string(envelope.size()) +
           "\r\nContent-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
}

// Strangers fill every place with connections in the states that pass between threads: refused
// pings whose connections a connection thread passes to a loop to drop what still arrives, wrong
// logins waiting in the login lane (more than may wait), and headers refused at once. Their
// connections give way to the user's, on loops and on connection threads, while the user logs in
// and pings; then the server stops on SIGTERM.
TEST_F(ServerTest, AUserIsServedWhileStrangersConnectionsGiveWayOnEveryThread)
{
    server_.extra_args = {"--connection-limit", "48"};
    ASSERT_NO_FATAL_FAILURE(start());
    auto sources = [](int kind) {
        std::vector<std::string> out;
        for (int a = 0; a < 4; ++a)
            out.push_back("127.9." + std::to_string(kind * 4 + a) + ".1");
        return out;
    };
    const std::string ping = stranger_message(
        "<Envelope><Header><request><command>ping</command></request></Header></Envelope>");
    const std::string wrong_login = stranger_message(
        "<Envelope><Header><request><command>login</command><request_id>1</request_id></request></Header><Body>"
        "<login><user_login_name>mallory</user_login_name><password_code>guess</password_code>"
        "<ledrin_login_name>Osmundel</ledrin_login_name></login></Body></Envelope>");
    floods::AfterRequest drained;
    drained.hold = true;
    floods::HandshakenFlood pings(server_.port, sources(0), 6, 100000, ping, 0, drained);
    floods::HandshakenFlood logins(server_.port, sources(1), 6, 100000, wrong_login);
    floods::HandshakenFlood headers(server_.port, sources(2), 6, 100000, "\r\n\r\n");
    while (pings.opened() + logins.opened() + headers.opened() < 72)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(login("alice", "secret", "Osmundel"), 0);
        auto s = RequestEnvelope::session();
        xml reply;
        EXPECT_EQ(raw("ping", s.session_id, s.ledrin_id, s.user_id, std::to_string(1000 + round), &reply), 0);
    }
    int status = -1;
    server_.stop(&status);
    EXPECT_EQ(status, 0) << "the server stops cleanly on SIGTERM under the flood\n" << server_.output.substr(0, 4000);
}

// The stored authentication database: user login name -> password hash ("code" for a user whose
// password code is still plain).
std::map<std::string, std::string> stored_hashes(const fs::path& root)
{
    std::map<std::string, std::string> out;
    fs::path db;
    for (auto& e : fs::recursive_directory_iterator(harness::container(root)))
        if (e.path().filename() == "authent-database-00.adb")
            db = e.path();
    xml doc;
    EXPECT_EQ(doc.load_from_encrypted_file_h0(utf8_to_u16(db.string()).c_str(), "authent_database", nullptr), 0);
    int n = 0;
    doc.count_h0("authent_database/users/user", &n);
    for (int i = 0; i < n; ++i) {
        doc.go_to_h0("authent_database/users/user", uint32_t(i));
        std::string login = text_of(doc, "authent_database/users/user/user_login_name");
        out[login] = doc.exists_h0("authent_database/users/user/authentication/password_code")
                         ? "code"
                         : text_of(doc, "authent_database/users/user/authentication/password_hash");
    }
    return out;
}

std::string hash_prefix(int rounds)
{
    return "pbkdf2-sha256$" + std::to_string(rounds) + "$";
}

TEST_F(ServerTest, PasswordCodesAreReplacedBySaltedHashesAtFirstStart)
{
    ASSERT_NO_FATAL_FAILURE(start(true, true));
    ASSERT_EQ(login("admin", "PASSWORD", "Osmundel"), 0) << "the server is up and has migrated";
    std::map<std::string, std::string> hashes = stored_hashes(root());
    ASSERT_EQ(hashes.size(), 4u);
    std::set<std::string> salts;
    for (const auto& [user, hash] : hashes) {
        EXPECT_EQ(hash.rfind(hash_prefix(server::PASSWORD_HASH_ITERATIONS), 0), 0u) << user << ": " << hash;
        salts.insert(hash.substr(0, hash.rfind('$')));
    }
    EXPECT_EQ(salts.size(), 4u) << "a salt per user";
}

// A hash with fewer rounds than a new one gets (the test data's hashes have a thousand) is made
// again at the first login that proves the password, and the database in the store holds it
// once the server stops; the password still works, a wrong one still does not, and the hashes
// of users who did not log in stay as they were.
TEST_F(ServerTest, AWeakPasswordHashIsMadeAgainAtTheNextGoodLogin)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::map<std::string, std::string> before = stored_hashes(root());
    ASSERT_EQ(before.at("admin").rfind(hash_prefix(harness::TEST_HASH_ITERATIONS), 0), 0u) << before.at("admin");
    EXPECT_EQ(login("admin", "wrong", "Osmundel"), 11120);
    ASSERT_EQ(login("admin", "PASSWORD", "Osmundel"), 0);
    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0) << server_.output;

    std::map<std::string, std::string> after = stored_hashes(root());
    EXPECT_EQ(after.at("admin").rfind(hash_prefix(server::PASSWORD_HASH_ITERATIONS), 0), 0u) << after.at("admin");
    for (const auto& [user, hash] : before)
        if (user != "admin") {
            EXPECT_EQ(after.at(user), hash) << user;
        }
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    CommMan::set_server(u"127.0.0.1", server_.port);
    RequestEnvelope::reset_session();
    EXPECT_EQ(login("admin", "wrong", "Osmundel"), 11120);
    EXPECT_EQ(login("admin", "PASSWORD", "Osmundel"), 0) << "the password still works";
}

TEST_F(ServerTest, RefusesToStartWithAClearMessageWhenSettingsOrDataAreMissing)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    struct Case {
        const char16_t* setting;
        std::string value;
        const char* message;
    } cases[] = {
        {nullptr, "", "\"Port\" is missing or unreadable"},
        {u"Port", "22x", "\"Port\" is not a port number"},
        {u"Port", "99999", "\"Port\" is not a port number"},
        {u"Port", std::to_string(harness::free_port()), "\"PrimaryContainer\" is missing or unreadable"},
        {u"PrimaryContainer", (root() / "nowhere").string(), "cannot read the initial data in"},
    };
    for (const Case& c : cases) {
        if (c.setting) {
            ASSERT_EQ(harness::write_setting(root(), c.setting, c.value), 0);
        }
        harness::ServerProcess p;
        ASSERT_EQ(p.start(OSM_SERVER_PROGRAM, 20000), 1);
        EXPECT_EQ(p.wait_exit(20000), 2);
        EXPECT_NE(p.output.find(c.message), std::string::npos) << p.output;
    }
}

TEST_F(ServerTest, TheMachineSettingAddressDecidesWhereItListens)
{
    std::string error;
    int port = harness::free_port();
    ASSERT_EQ(harness::prepare_root(root(), port, true, &error), 0) << error;
    struct Case {
        const char* name;
        const char* setting; // null: none written
        const char* listening;
    } cases[] = {
        {"no setting: every interface", nullptr, "listening on 0.0.0.0:"},
        {"the setting names one address", "127.0.0.2", "listening on 127.0.0.2:"},
    };
    for (const Case& c : cases) {
        if (c.setting) {
            ASSERT_EQ(harness::write_setting(root(), u"Address", c.setting), 0);
        }
        harness::ServerProcess p;
        p.address.clear(); // started as the service is: no --address
        ASSERT_EQ(p.start(OSM_SERVER_PROGRAM), 0) << c.name << "\n" << p.output;
        EXPECT_NE(p.output.find(c.listening), std::string::npos) << c.name << "\n" << p.output;
        ASSERT_EQ(RequestEnvelope::init(), 0);
        CommMan::set_server(utf8_to_u16(c.setting ? c.setting : "127.0.0.1").c_str(), port);
        RequestEnvelope::reset_session();
        EXPECT_EQ(login("admin", "PASSWORD", "Osmundel"), 0) << c.name;
        RequestEnvelope::exit();
        int status = -1;
        p.stop(&status);
        EXPECT_EQ(status, 0) << c.name;
    }
}

TEST_F(ServerTest, RefusesToRunAsRootUnlessToldWhomToBecome)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ASSERT_NO_FATAL_FAILURE(start(false));
    harness::ServerProcess p;
    ASSERT_EQ(p.start(OSM_SERVER_PROGRAM, 20000, false), 1);
    EXPECT_EQ(p.wait_exit(20000), 2);
    EXPECT_NE(p.output.find("refusing to run as root"), std::string::npos) << p.output;
}

// What the server sends back on one TLS connection for the given bytes, until it closes.
std::string tls_exchange(int port, const std::string& bytes, std::string* tls_version = nullptr)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && SSL_set_fd(ssl, fd) == 1 &&
        SSL_connect(ssl) == 1) {
        if (tls_version)
            *tls_version = SSL_get_version(ssl);
        if (!bytes.empty())
            SSL_write(ssl, bytes.data(), int(bytes.size()));
        char buf[4096];
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
            out.append(buf, std::size_t(n));
    }
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    return out;
}

int reply_code(const std::string& bytes)
{
    CommMan::MemoryWireStream s(bytes);
    xml response;
    if (CommMan::receive_reply(s, &response, nullptr) != 0)
        return -get_error_code();
    return std::atoi(text_of(response, "Envelope/Body/return/code").c_str());
}

TEST_F(ServerTest, FramingFaultsOnTheWireAreAnsweredWithTheirCode)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string version;
    std::string env = "<Envelope><Header><request><command>ping</command></request></Header></Envelope>";
    auto msg = [](const std::string& e, std::size_t content) {
        return "POST * HTTP/1.1\r\nEnvelope-Length: " + std::to_string(e.size()) +
               "\r\nContent-Length: " + std::to_string(content) + "\r\n\r\n" + e;
    };
    EXPECT_EQ(reply_code(tls_exchange(server_.port, msg(env, env.size()), &version)), 11203) << "no session";
    EXPECT_TRUE(version == "TLSv1.2" || version == "TLSv1.3") << version;
    EXPECT_EQ(reply_code(tls_exchange(server_.port, "POST * HTTP/1.1\r\nContent-Length: 5\r\n\r\n12345")), 11001);
    EXPECT_EQ(reply_code(tls_exchange(server_.port, msg("<Other/>", 8))), 11001);
    EXPECT_EQ(reply_code(tls_exchange(server_.port, std::string(300, 'A'))), 11001);
    // An unannounced attachment: the envelope names none but bytes follow it.
    EXPECT_EQ(reply_code(tls_exchange(server_.port, msg(env, env.size() + 3) + "xyz")), 11004);

    // A detached block is acknowledged before the message; the reply follows the message. From an
    // address without a session its bytes are dropped and the request is answered with 11203.
    std::string block = "POST * HTTP/1.1\r\nMess-Type: File 1 1\r\nContent-Length: 3\r\n\r\nabc";
    std::string with = "<Envelope><Header><request><command>ping</command></request></Header><Body><attachment>"
                       "<size>3</size><detached_file_id>1</detached_file_id></attachment></Body></Envelope>";
    std::string got = tls_exchange(server_.port, block + msg(with, with.size()));
    ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\nMess-Status: 0\r\nContent-Length: 0\r\n\r\n", 0), 0u) << got;
    EXPECT_EQ(reply_code(got.substr(got.find("\r\n\r\n") + 4)), 11203);

    // Once a session was opened from this address, a block is acknowledged before the message and
    // the reply follows the message; a command that takes no detached files refuses it.
    ASSERT_EQ(login("admin", "PASSWORD", "Osmundel"), 0);
    auto s = RequestEnvelope::session();
    std::string ping = "<Envelope><Header><request><command>ping</command><ledrin_id>" + s.ledrin_id +
                       "</ledrin_id><user_id>" + s.user_id + "</user_id><session_id>" + s.session_id +
                       "</session_id><request_id>50</request_id></request></Header><Body><attachment>"
                       "<size>3</size><detached_file_id>1</detached_file_id></attachment></Body></Envelope>";
    got = tls_exchange(server_.port, block + msg(ping, ping.size()));
    ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\nMess-Status: 0\r\nContent-Length: 0\r\n\r\n", 0), 0u) << got;
    EXPECT_EQ(reply_code(got.substr(got.find("\r\n\r\n") + 4)), 11004);
    std::error_code ec;
    for (auto& e : fs::directory_iterator(harness::home(root()) / "Temp", ec))
        if (e.path().filename().string().rfind("request-", 0) == 0)
            ADD_FAILURE() << "a detached block left in the server's temporary folder: " << e.path();
}

} // namespace

namespace {

// Every connection thread that answered a request holds state of the TLS library in its loop's
// TLS context; a stop right after many such exchanges ends with status 0, round after round (a
// thread that ended after the contexts were freed would crash the server on its way out).
TEST_F(ServerTest, AStopRightAfterExchangesOnManyConnectionThreadsEndsCleanly)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string env = "<Envelope><Header><request><command>ping</command></request></Header></Envelope>";
    const std::string ping = "POST * HTTP/1.1\r\nEnvelope-Length: " + std::to_string(env.size()) +
                             "\r\nContent-Length: " + std::to_string(env.size()) + "\r\n\r\n" + env;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(sized_for_build(15, 8));
    const int rounds = sized_for_build(40, 8);
    for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
        if (round > 0)
            ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < 16; ++t)
            clients.emplace_back([&] {
                for (int i = 0; i < 2; ++i)
                    answered += tls_exchange(server_.port, ping).find("<code>11203</code>") != std::string::npos;
            });
        for (auto& t : clients)
            t.join();
        EXPECT_EQ(answered.load(), 32);
        int status = -1;
        server_.stop(&status);
        ASSERT_EQ(status, 0) << "round " << round << "\n" << server_.output;
    }
}

} // namespace
