// The client's DataMan driven against the real server program on a fresh machine root: login,
// refused logins and their message boxes, the vault key from the login's key file, ping, the
// re-login when the session has gone, logout, and the directory commands.
#include "ClientServerFixture.h"
#include "PackClient.h"
#include "XmlTestSupport.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;

using client_server_test::kVaultKey;
using xml_test::text_of;

std::u16string text16(int (*get)(char16_t*, std::size_t))
{
    char16_t buf[256] = {};
    if (get(buf, 256) != 0)
        return u"<error " + utf8_to_u16(std::to_string(get_error_code())) + u">";
    return buf;
}

// The harness's installation; with start(true), admin's key file holds kVaultKey under admin's
// password and the vault catalog carries that key's stamp (stamp_).
class DataManServerTest : public client_server_test::ClientServerFixture<> {};

TEST_F(DataManServerTest, LoginFilesTheSessionRecordsCatalogAndHolder)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"alice", u"secret", u"Osmundel"), 0) << get_error_code();
    EXPECT_TRUE(DataMan::is_logged_in());
    EXPECT_TRUE(hooks_.message_boxes.empty());

    RequestEnvelope::SessionState s = RequestEnvelope::session();
    EXPECT_EQ(s.session_id.size(), 28u) << s.session_id;
    EXPECT_EQ(s.ledrin_id, "Osmundel");
    EXPECT_EQ(s.user_id, "alice01");
    EXPECT_LE(std::abs(DataMan::server_time_offset()), 5) << "same machine, same clock";

    // The areas the client opens after login.
    for (auto open : {DataMan::open_cur_ledrin, DataMan::open_cur_user, DataMan::open_catalog, DataMan::open_admin})
        EXPECT_EQ(open(), 0) << get_error_code();
    EXPECT_EQ(text16(DataMan::get_cur_ledrin_id), u"Osmundel");
    EXPECT_EQ(text16(DataMan::get_cur_ledrin_login_name), u"Osmundel");
    EXPECT_EQ(text16(DataMan::get_cur_ledrin_client_name), utf8_to_u16(harness::HOLDER));
    EXPECT_EQ(text16(DataMan::get_cur_user_id), u"alice01");
    EXPECT_EQ(text16(DataMan::get_cur_user_login_name), u"alice");
    EXPECT_EQ(text16(DataMan::get_cur_user_name), u"Name of alice");
    EXPECT_EQ(text16(DataMan::get_holder_name), utf8_to_u16(harness::HOLDER));

    // The catalog: present, empty, with the vault's key stamp.
    int count = -1;
    EXPECT_EQ(DataMan::get_pack_count(&count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(DataMan::has_ledrin_key_stamp());
    EXPECT_EQ(text_of(DataMan::document(), "DataMan/cur_ledrin/ledrin_catalog/ledrin_key_stamp"), harness::KEY_STAMP);

    // alice has no key file in the store: no key is held and packs cannot be keyed.
    EXPECT_FALSE(DataMan::has_ledrin_key());
    char key[DataMan::LEDRIN_KEY_SIZE];
    EXPECT_EQ(DataMan::get_pack_key(key, sizeof key), 1);
    EXPECT_EQ(get_error_code(), err::NO_LEDRIN_KEY);

    // A second login first logs the first session out.
    std::string first = s.session_id;
    ASSERT_EQ(login(u"alice", u"secret", u"Osmundel"), 0);
    EXPECT_NE(RequestEnvelope::session().session_id, first);
}

TEST_F(DataManServerTest, RefusedLoginsShowTheirOwnTextAndLeaveNoSession)
{
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char16_t *user, *password, *vault;
        int code;
    } cases[] = {
        {u"alice", u"wrong", u"Osmundel", 11120},  // wrong password
        {u"nobody-here", u"x", u"Osmundel", 11120}, // unknown user: answered as a wrong password
        {u"alice", u"secret", u"NoSuchVault", 11120}, // unknown vault: answered as a wrong password
        {u"bob", u"bobpw", u"Osmundel", 11113},    // suspended user
        {u"alice", u"secret", u"Closed", 11114},   // suspended vault
        {u"carol", u"carolpw", u"Osmundel", 11122}, // not a member of the vault
    };
    for (const Case& c : cases) {
        hooks_.clear();
        hooks_.accept_server_certificate = true;
        SCOPED_TRACE(u16_to_utf8(c.user) + "@" + u16_to_utf8(c.vault));
        EXPECT_EQ(login(c.user, c.password, c.vault), 1);
        EXPECT_EQ(get_error_code(), c.code);
        EXPECT_FALSE(DataMan::is_logged_in());
        EXPECT_EQ(DataMan::open_cur_ledrin(), 1);
        EXPECT_EQ(RequestEnvelope::session().session_id, "");
        ASSERT_EQ(hooks_.message_boxes.size(), 1u) << "one message box per refused login";
        std::u16string expected = rc_text(uint32_t(c.code));
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(hooks_.message_boxes[0].text, expected);
        EXPECT_TRUE(hooks_.close_requests.empty());
    }
    // After the refusals the right password still logs in.
    hooks_.clear();
    hooks_.accept_server_certificate = true;
    EXPECT_EQ(login(u"alice", u"secret", u"Osmundel"), 0);
    EXPECT_TRUE(hooks_.message_boxes.empty());
}

TEST_F(DataManServerTest, TheLoginsKeyFileGivesTheVaultKeyOnlyToItsPassword)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    // A key file under another password yields no key (and no message).
    g_config.set_session("Osmundel", "admin", nullptr, "not the password");
    ASSERT_EQ(DataMan::login(u"admin", u"PASSWORD", u"Osmundel"), 0);
    EXPECT_FALSE(DataMan::has_ledrin_key());
    DataMan::logout();

    ASSERT_EQ(login(u"admin", u"PASSWORD", u"Osmundel"), 0) << get_error_code();
    ASSERT_TRUE(DataMan::has_ledrin_key());
    EXPECT_STREQ(DataMan::get_ledrin_key(nullptr), kVaultKey);
    ASSERT_EQ(DataMan::open_cur_ledrin(), 0);
    char key[DataMan::LEDRIN_KEY_SIZE];
    ASSERT_EQ(DataMan::get_pack_key(key, sizeof key), 0);
    EXPECT_STREQ(key, kVaultKey);
    EXPECT_EQ(text_of(DataMan::document(), "DataMan/cur_ledrin/ledrin_catalog/ledrin_key_stamp"), stamp_);

    // The held key saved as a key file reads back under the same password only.
    fs::path copy = dir_.path() / "copy.ldk";
    ASSERT_EQ(DataMan::save_key_file_as(u"Osmundel", utf8_to_u16(copy.string()).c_str(),
                                        utf8_to_u16(kVaultKey).c_str(), u"PASSWORD"),
              0);
    char16_t loaded[DataMan::LEDRIN_KEY_SIZE];
    EXPECT_EQ(DataMan::load_key_file(u"Osmundel", utf8_to_u16(copy.string()).c_str(), loaded, DataMan::LEDRIN_KEY_SIZE,
                                     u"PASSWORD"),
              0);
    EXPECT_EQ(std::u16string(loaded), utf8_to_u16(kVaultKey));
    EXPECT_EQ(DataMan::load_key_file(u"Osmundel", utf8_to_u16(copy.string()).c_str(), loaded, DataMan::LEDRIN_KEY_SIZE,
                                     u"other"),
              1);
    fs::remove(copy);

    // The vault has a key already: setting one is refused before anything is sent.
    hooks_.clear();
    hooks_.accept_server_certificate = true;
    int counter = RequestEnvelope::session().request_counter;
    EXPECT_EQ(DataMan::set_ledrin_key(utf8_to_u16(kVaultKey).c_str()), 1);
    EXPECT_EQ(get_error_code(), 11121);
    EXPECT_EQ(RequestEnvelope::session().request_counter, counter);
    ASSERT_EQ(hooks_.message_boxes.size(), 1u);
    EXPECT_EQ(hooks_.message_boxes[0].text, std::u16string(rc_text(11121)));
}

TEST_F(DataManServerTest, TheStandInKeyFileOfTheInstallationYieldsNoKey)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"admin", u"PASSWORD", u"Osmundel"), 0) << get_error_code();
    EXPECT_FALSE(DataMan::has_ledrin_key()) << "bytes that are no key file are ignored";
    EXPECT_TRUE(hooks_.message_boxes.empty());
}

TEST_F(DataManServerTest, PingKeepsTheSessionAndAGoneSessionIsRenewedByTheRelogin)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    ASSERT_EQ(login(u"admin", u"PASSWORD", u"Osmundel"), 0) << get_error_code();
    ASSERT_EQ(DataMan::open_catalog(), 0);
    std::string first = RequestEnvelope::session().session_id;

    set_error_code(0);
    DataMan::ping();
    EXPECT_EQ(get_error_code(), 0);
    EXPECT_TRUE(hooks_.relogin_requests.empty());
    EXPECT_TRUE(hooks_.message_boxes.empty());

    // The session ends behind DataMan's back; the next ping is answered with 11203 and the
    // re-login dialog renews the session (it sends the held key's stamp), then the ping repeats.
    ASSERT_EQ(raw("logout"), 0);
    EXPECT_EQ(raw("ping"), 11203);
    int reloged = -1;
    hooks_.on_relogin = [&] {
        reloged = DataMan::relogin(u"PASSWORD");
        return reloged == 0;
    };
    set_error_code(0);
    DataMan::ping();
    EXPECT_EQ(get_error_code(), 0);
    EXPECT_EQ(reloged, 0);
    ASSERT_EQ(hooks_.relogin_requests.size(), 1u);
    EXPECT_EQ(hooks_.relogin_requests[0].user_login_name, u"admin");
    EXPECT_EQ(hooks_.relogin_requests[0].user_name, u"Name of admin");
    EXPECT_TRUE(hooks_.close_requests.empty());
    EXPECT_TRUE(hooks_.message_boxes.empty());
    std::string renewed = RequestEnvelope::session().session_id;
    EXPECT_FALSE(renewed.empty());
    EXPECT_NE(renewed, first);
    EXPECT_TRUE(DataMan::is_logged_in());
    EXPECT_TRUE(DataMan::has_ledrin_key());
    int count = -1;
    EXPECT_EQ(DataMan::get_pack_count(&count), 0) << "the areas stay open across the re-login";
    EXPECT_EQ(raw("ping"), 0) << "the renewed session is the server's";
}

TEST_F(DataManServerTest, AWrongPasswordInTheReloginDialogIsShownThenCancelClosesTheMainWindow)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"alice", u"secret", u"Osmundel"), 0) << get_error_code();
    ASSERT_EQ(raw("logout"), 0);

    // The dialog tries a wrong password once (its message shows), then the user cancels.
    int tries = 0;
    hooks_.on_relogin = [&] {
        ++tries;
        EXPECT_EQ(DataMan::relogin(u"wrong"), 1);
        EXPECT_EQ(get_error_code(), 11120);
        return false;
    };
    DataMan::ping();
    EXPECT_EQ(get_error_code(), 11203);
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(hooks_.close_requests, std::vector<int>{0});
    ASSERT_EQ(hooks_.message_boxes.size(), 1u);
    EXPECT_EQ(hooks_.message_boxes[0].text, std::u16string(rc_text(11120)));
}

TEST_F(DataManServerTest, ARestartedServerForgetsTheSessionAndTheReloginRenewsIt)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"alice", u"secret", u"Osmundel"), 0) << get_error_code();
    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0) << server_.output;
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;

    hooks_.on_relogin = [&] { return DataMan::relogin(u"secret") == 0; };
    set_error_code(0);
    DataMan::ping();
    EXPECT_EQ(get_error_code(), 0);
    EXPECT_EQ(hooks_.relogin_requests.size(), 1u);
    EXPECT_TRUE(hooks_.close_requests.empty());
    EXPECT_TRUE(DataMan::is_logged_in());
}

TEST_F(DataManServerTest, LogoutClosesTheAreasAndEndsTheSessionOnTheServer)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"alice", u"secret", u"Osmundel"), 0) << get_error_code();
    ASSERT_EQ(DataMan::open_cur_ledrin(), 0);
    ASSERT_EQ(DataMan::open_catalog(), 0);
    RequestEnvelope::SessionState before = RequestEnvelope::session();

    DataMan::logout();
    EXPECT_FALSE(DataMan::is_logged_in());
    char16_t buf[64];
    EXPECT_EQ(DataMan::get_cur_ledrin_id(buf, 64), 1);
    EXPECT_EQ(get_error_code(), err::OPEN);
    int count = 0;
    EXPECT_EQ(DataMan::get_pack_count(&count), 1);
    EXPECT_EQ(DataMan::open_cur_user(), 1);
    EXPECT_FALSE(DataMan::has_ledrin_key());

    // The old session is gone on the server.
    xml request, response;
    request.create_h0("Envelope");
    request.set_text_h0("Envelope/Header/request/command", "ping");
    request.set_text_h0("Envelope/Header/request/ledrin_id", before.ledrin_id.c_str());
    request.set_text_h0("Envelope/Header/request/user_id", before.user_id.c_str());
    request.set_text_h0("Envelope/Header/request/session_id", before.session_id.c_str());
    request.set_text_h0("Envelope/Header/request/request_id", std::to_string(before.request_counter + 5).c_str());
    request.set_text_h0("Envelope/Body/ping", "");
    ASSERT_EQ(CommMan::message(&request, &response, nullptr), 0) << get_error_code();
    EXPECT_EQ(text_of(response, "Envelope/Body/return/code"), "11203");

    // Nothing is asked of a logged-out client: ping sends nothing.
    hooks_.clear();
    DataMan::ping();
    EXPECT_TRUE(hooks_.relogin_requests.empty());
    EXPECT_TRUE(hooks_.message_boxes.empty());
}


// ---- Directory commands -------------------------------------------------------------------------

class DataManDirectoryTest : public DataManServerTest {
protected:
    // Logged in with the areas open and the root selected.
    int enter(const char16_t* user, const char16_t* password)
    {
        if (login(user, password, u"Osmundel") != 0)
            return 1;
        for (auto open : {DataMan::open_cur_ledrin, DataMan::open_cur_user, DataMan::open_catalog})
            if (open() != 0)
                return 1;
        return select(nullptr);
    }
    int select(const std::string* id)
    {
        return DataMan::select_dir(id ? id->c_str() : nullptr) || DataMan::open_cur_dir();
    }
    // pack_id -> "path|title" of every entry of the client's cached catalog.
    std::map<std::string, std::string> cached()
    {
        std::map<std::string, std::string> out;
        xml& d = DataMan::document();
        const char* list = "DataMan/cur_ledrin/ledrin_catalog/pack";
        for (int w = d.first_h0(list); w == 0; w = d.next_h0(list))
            out[text_of(d, "DataMan/cur_ledrin/ledrin_catalog/pack/pack_id")] =
                text_of(d, "DataMan/cur_ledrin/ledrin_catalog/pack/path") + "|" +
                text_of(d, "DataMan/cur_ledrin/ledrin_catalog/pack/pack_info/title");
        return out;
    }
    // move_directory sent as it stands, past the client's own checks; the server's code.
    int raw_move(const std::string& id, const std::string& path)
    {
        return raw("move_directory", {{"pack_id", id}, {"path", path}});
    }
    // Stops the server, gives alice these pack rights (directory id, right) in "Osmundel" and the
    // vault key under her own password, and starts the server again.
    void give_alice(const std::vector<std::pair<std::string, const char*>>& rights)
    {
        int status = -1;
        server_.stop(&status);
        ASSERT_EQ(status, 0) << server_.output;
        ASSERT_NO_FATAL_FAILURE(edit_store([&] {
            fs::path tmp = dir_.path() / "edit.tmp";
            std::u16string wtmp = utf8_to_u16(tmp.string());
            xml db;
            ASSERT_EQ(StoreHandler::get_store_file(wtmp.c_str(), "authent-database-00.adb"), 0);
            ASSERT_EQ(db.load_from_encrypted_file_h0(wtmp.c_str(), "authent_database", nullptr), 0);
            for (const auto& [id, right] : rights) {
                ASSERT_EQ(db.find_pair(0, "authent_database/rights/user_rights", "user_id", "alice01", "ledrin_id",
                                       "Osmundel"),
                          0);
                ASSERT_EQ(db.append_h0("authent_database/rights/user_rights/pack_right"), 0);
                db.set_text_h0("authent_database/rights/user_rights/pack_right/pack_id", id.c_str());
                db.set_text_h0("authent_database/rights/user_rights/pack_right/right", right);
            }
            ASSERT_EQ(db.save_h0(wtmp.c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr), 0);
            ASSERT_EQ(StoreHandler::put_store_file(wtmp.c_str(), "authent-database-00.adb"), 0);
            ASSERT_EQ(DataMan::write_key_file(u"Osmundel", wtmp.c_str(), kVaultKey, "secret"), 0);
            ASSERT_EQ(StoreHandler::put_store_file(wtmp.c_str(), "alice01-00.ldk"), 0);
            fs::remove(tmp);
        }));
        ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    }
    void restart()
    {
        int status = -1;
        server_.stop(&status);
        ASSERT_EQ(status, 0) << server_.output;
        ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    }
};

TEST_F(DataManDirectoryTest, DirectoriesAreCreatedRenamedMovedAndDeletedAndTheCacheFollows)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    ASSERT_EQ(enter(u"admin", u"PASSWORD"), 0) << get_error_code();

    std::string a = make_dir("", u"Docs");
    std::string b = make_dir(a, u"Inner");
    std::string c = make_dir(b, u"Deep");
    std::string d = make_dir("", u"Other");
    std::map<std::string, std::string> want = {{a, "/|Docs"},
                                               {b, "/" + a + "|Inner"},
                                               {c, "/" + a + "/" + b + "|Deep"},
                                               {d, "/|Other"}};
    EXPECT_EQ(cached(), want);
    EXPECT_EQ(std::set<std::string>({a, b, c, d}).size(), 4u) << "every directory has its own id";
    ASSERT_EQ(select(&b), 0);
    char16_t by[64];
    EXPECT_EQ(DataMan::get_cur_dir_created_by(by, 64), 0);
    EXPECT_EQ(std::u16string(by), u"admin");

    // Rename the selected directory.
    ASSERT_EQ(DataMan::rename_directory(u"Renamed"), 0) << get_error_code();
    want[b] = "/" + a + "|Renamed";
    EXPECT_EQ(cached(), want);

    // Moves the client refuses before sending: into the place it is, into itself, below itself.
    struct Refused {
        std::string id, destination;
    } refused[] = {{a, ""}, {b, a}, {a, a}, {a, b}, {a, c}};
    for (const Refused& r : refused) {
        set_error_code(0);
        EXPECT_EQ(DataMan::move_directory(r.id.c_str(), r.destination.c_str()), 1) << r.id << " -> " << r.destination;
        EXPECT_EQ(get_error_code(), 11445);
    }
    // The server refuses them too when they arrive anyway.
    EXPECT_EQ(raw_move(a, "/" + a + "/" + b), 11445);
    EXPECT_EQ(raw_move(a, "/" + a), 11445);
    EXPECT_EQ(raw_move(b, "/" + a), 11445);
    EXPECT_EQ(raw_move(b, "/nosuchdir"), 11441);
    EXPECT_TRUE(hooks_.message_boxes.empty()) << u16_to_utf8(box_texts().front());

    // Move Inner (with Deep inside) below Other: every path below follows.
    ASSERT_EQ(DataMan::move_directory(b.c_str(), d.c_str()), 0) << get_error_code();
    want[b] = "/" + d + "|Renamed";
    want[c] = "/" + d + "/" + b + "|Deep";
    EXPECT_EQ(cached(), want);

    // Every change is in the store: a restarted server hands out the same catalog.
    DataMan::logout();
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_EQ(enter(u"admin", u"PASSWORD"), 0) << get_error_code();
    EXPECT_EQ(cached(), want);

    // Delete Other with everything inside; the selection of the deleted directory is forgotten.
    ASSERT_EQ(select(&d), 0);
    ASSERT_EQ(DataMan::delete_directory(), 0) << get_error_code();
    EXPECT_EQ(cached(), (std::map<std::string, std::string>{{a, "/|Docs"}}));
    EXPECT_STREQ(DataMan::cur_dir_id(), "");
    // A new directory after all this gets an id not used before.
    std::string e = make_dir(a, u"Fresh");
    EXPECT_TRUE(e != b && e != c && e != d && e.rfind("<failed", 0) != 0) << e;
    EXPECT_TRUE(hooks_.message_boxes.empty());

    // The root itself cannot be moved or deleted: "Operation failed".
    ASSERT_EQ(select(nullptr), 0);
    EXPECT_EQ(DataMan::delete_directory(), 1);
    EXPECT_EQ(get_error_code(), err::NO_DATA);
    EXPECT_EQ(DataMan::move_cur_directory(a.c_str()), 1);
    EXPECT_EQ(box_texts(), (std::vector<std::u16string>{u"Operation failed", u"Operation failed"}));
}

TEST_F(DataManDirectoryTest, WithoutWriteRightTheServerAnswers11441AndTheClientShowsItsText)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    ASSERT_EQ(enter(u"admin", u"PASSWORD"), 0) << get_error_code();
    std::string locked = make_dir("", u"Locked");
    std::string inner = make_dir(locked, u"Inner");
    DataMan::logout();

    // alice may only read "Locked"; she gets the vault key under her own password.
    ASSERT_NO_FATAL_FAILURE(give_alice({{locked, "r"}}));

    ASSERT_EQ(enter(u"alice", u"secret"), 0) << get_error_code();
    ASSERT_TRUE(DataMan::has_ledrin_key());
    std::map<std::string, std::string> before = cached();
    ASSERT_EQ(before.size(), 2u);
    std::string mine = make_dir("", u"Mine"); // the root is hers to write
    ASSERT_EQ(mine.rfind("<failed", 0), std::string::npos) << mine;
    before = cached();
    hooks_.clear();

    const std::u16string no_dir = u"The directory doesn't exist in this ledrin.";
    struct Case {
        const char* what;
        std::function<int()> run;
        std::u16string text;
    } cases[] = {
        {"new directory inside", [&] { return select(&locked) || DataMan::new_directory(u"X", nullptr, 0); }, no_dir},
        {"new directory deeper", [&] { return select(&inner) || DataMan::new_directory(u"X", nullptr, 0); }, no_dir},
        {"delete", [&] { return select(&inner) || DataMan::delete_directory(); }, no_dir},
        {"move out", [&] { return DataMan::move_directory(inner.c_str(), mine.c_str()); }, no_dir},
        {"move in", [&] { return DataMan::move_directory(mine.c_str(), locked.c_str()); }, no_dir},
        // rename does not list 11441 among its own codes.
        {"rename", [&] { return select(&locked) || DataMan::rename_directory(u"Y"); }, u"Operation failed"},
    };
    for (const Case& k : cases) {
        hooks_.clear();
        set_error_code(0);
        EXPECT_EQ(k.run(), 1) << k.what;
        EXPECT_EQ(get_error_code(), 11441) << k.what;
        EXPECT_EQ(box_texts(), std::vector<std::u16string>{k.text}) << k.what;
    }
    EXPECT_EQ(cached(), before) << "nothing changed";
}

TEST_F(DataManDirectoryTest, RenamingAHiddenDirectoryIsAnsweredAsRenamingAMissingOne)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    ASSERT_EQ(enter(u"admin", u"PASSWORD"), 0) << get_error_code();
    std::string hidden = make_dir("", u"Hidden");
    std::string inside = make_dir(hidden, u"Inside");
    std::string shown = make_dir("", u"Shown");
    std::string gone = make_dir("", u"Gone");
    ASSERT_EQ(select(&gone), 0);
    ASSERT_EQ(DataMan::delete_directory(), 0) << get_error_code();
    DataMan::logout();
    ASSERT_NO_FATAL_FAILURE(give_alice({{hidden, "-"}, {shown, "r"}}));
    ASSERT_EQ(enter(u"alice", u"secret"), 0) << get_error_code();

    // rename_directory as it arrives from a peer that skips the client's checks.
    fs::path info = dir_.path() / "info.txt";
    std::ofstream(info) << "aW5mbw==";
    packtest::RawClient peer;
    ASSERT_EQ(peer.login("alice", "secret"), 0);
    auto rename = [&](const std::string& id) {
        xml response;
        int code = peer.command("rename_directory", {{"pack_id", id}}, {{"pack_info", info}}, response);
        packtest::RawClient::drop_files(response);
        return code;
    };
    const int missing = rename(gone);
    EXPECT_EQ(missing, 11442);
    struct Case {
        const char* what;
        std::string id;
        int code;
    } cases[] = {
        {"a hidden directory: as if missing", hidden, missing},
        {"a directory below a hidden one: as if missing", inside, missing},
        {"a visible directory without the write right", shown, 11441},
    };
    for (const Case& k : cases)
        EXPECT_EQ(rename(k.id), k.code) << k.what;
}

} // namespace
