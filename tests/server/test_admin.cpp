// The administration commands driven through DataMan against the real server program: stores
// and containers (with the folders the server refuses), statistics, active users, server status,
// logins disabled and kept across a restart, the event log as the viewer's text file, stop, and
// a user without the administrator right refused.
#include "ClientServerFixture.h"
#include "Sys/SysTime.h"
#include "XmlTestSupport.h"

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using xml_test::text_of;

// Returns every piece between separators, empty ones included, so "3,,4" gives three pieces and an
// empty string gives one empty piece. The list-length checks below therefore also count empty
// slots.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = s.find(sep, pos);
        out.push_back(s.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos)
            return out;
        pos = at + 1;
    }
}

// Reads the whole file in binary and returns each line that ends in '\n', without the newline. A
// last line with no newline is dropped, a '\r' stays in the line, and a file that cannot be opened
// gives an empty vector.
std::vector<std::string> lines_of(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        if (nl == std::string::npos)
            break;
        out.push_back(all.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// Runs the real server program per test and reads results from the DataMan document, where replies
// are filed under DataMan/admin.
class AdminServerTest : public client_server_test::ClientServerFixture<> {
protected:
    // The harness's installation; with plain_alice, alice holds no administrator right.
    void start(bool plain_alice = false)
    {
        // The right is changed between install and run_server, so the server starts from the
        // changed stored data. ASSERT_NO_FATAL_FAILURE stops start() as soon as one step fails
        // fatally, so later steps never run on a broken setup.
        ASSERT_NO_FATAL_FAILURE(install());
        if (plain_alice) {
            ASSERT_NO_FATAL_FAILURE(set_stored_admin_right("alice01", "Osmundel", "false"));
        }
        ASSERT_NO_FATAL_FAILURE(run_server());
        ASSERT_NO_FATAL_FAILURE(connect());
    }

    // As the login dialog does, then the areas the administration pages read.
    int login(const char16_t* user, const char16_t* password)
    {
        // Hides the fixture's login. The three areas are opened only when the code is 0, and the
        // code is passed on unchanged, so tests can expect 1 for a refused login.
        int rc = ClientServerFixture::login(user, password);
        if (rc == 0) {
            DataMan::open_cur_ledrin();
            DataMan::open_cur_user();
            DataMan::open_admin();
        }
        return rc;
    }

    // A store document as the store dialog sends it, with containers at the given folders.
    static void store_document(xml* doc, int size, const std::vector<std::string>& paths)
    {
        // Clearing first lets one xml be reused across loop cases. Container i gets __id__ i, and
        // only the first is marked primary. For two paths this gives ids "0" and "1", with "0"
        // primary and the size written as the text "10".
        doc->clear();
        doc->create_h0("store");
        doc->set_text_h0("store/name", "Second");
        doc->set_text_h0("store/store_size", std::to_string(size).c_str());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            doc->append_h0("store/container");
            doc->set_attr_h0("store/container/__id__", std::to_string(i).c_str());
            doc->set_attr_h0("store/container/type", "directory");
            doc->set_text_h0("store/container/path", paths[i].c_str());
            if (i == 0)
                doc->set_text_h0("store/container/primary", "yes");
        }
    }

    // n starts at zero, so the result is zero unless count_h0 stores a count.
    static std::string cached(const char* path) { return text_of(DataMan::document(), path); }
    static int count(const char* path)
    {
        int n = 0;
        DataMan::document().count_h0(path, &n);
        return n;
    }
};

TEST_F(AdminServerTest, StoresAndContainersAreCreatedChangedCheckedAndDeleted)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0) << get_error_code();

    xml catalog;
    // The installation starts with a single store, which later tests show as id "00".
    ASSERT_EQ(DataMan::get_store_catalog(&catalog), 0) << get_error_code();
    int n = 0;
    catalog.count_h0("store_catalog/store", &n);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(count("DataMan/admin/store_catalog/store"), 1) << "the reply's catalog is filed";

    // A new store with two containers: both folders exist once the reply is in.
    fs::path a = stores() / "a/OsmundelContainer", b = stores() / "b/OsmundelContainer", c = stores() / "c/OsmundelContainer";
    xml store;
    // Containers a and b go into a fresh store; c is kept for new_container below.
    store_document(&store, 10, {a.string(), b.string()});
    ASSERT_EQ(DataMan::new_store(&store), 0) << get_error_code();
    EXPECT_TRUE(fs::is_directory(a));
    EXPECT_TRUE(fs::is_directory(b));
    ASSERT_EQ(count("DataMan/admin/store_catalog/store"), 2);
    // The new store is the second catalog entry, so its 0-based index is 1 and the server gave it
    // id "01".
    EXPECT_EQ(cached("DataMan/admin/store_catalog/store[1]/store_id"), "01");
    EXPECT_EQ(cached("DataMan/admin/store_catalog/store[1]/name"), "Second");
    EXPECT_EQ(cached("DataMan/admin/store_catalog/store[1]/container[0]/primary"), "yes");

    // modify_store updates the cached catalog as well, so the new name is read without another
    // catalog request.
    ASSERT_EQ(DataMan::modify_store("01", u"Renamed"), 0);
    EXPECT_EQ(cached("DataMan/admin/store_catalog/store[1]/name"), "Renamed");

    // A third container, made primary, then the first one deleted.
    xml container;
    container.create_h0("container");
    container.set_attr_h0("container/type", "directory");
    container.set_text_h0("container/path", c.string().c_str());
    // The container document carries no id. Indices below show the new container landing at index
    // 2, after a and b.
    ASSERT_EQ(DataMan::new_container("01", &container), 0) << get_error_code();
    EXPECT_TRUE(fs::is_directory(c));
    ASSERT_EQ(count("DataMan/admin/store_catalog/store[1]/container"), 3);
    ASSERT_EQ(DataMan::modify_container("01", "2", u"Third"), 0);
    // Making container 2 primary must also clear the mark on container 0, which the empty text at
    // index 0 confirms.
    ASSERT_EQ(DataMan::set_as_primary_container("01", "2"), 0);
    EXPECT_EQ(cached("DataMan/admin/store_catalog/store[1]/container[2]/primary"), "yes");
    EXPECT_EQ(cached("DataMan/admin/store_catalog/store[1]/container[2]/name"), "Third");
    EXPECT_EQ(cached("DataMan/admin/store_catalog/store[1]/container[0]/primary"), "");
    // Deleting container 0 removes its folder a from disk and leaves two entries in the cache.
    ASSERT_EQ(DataMan::delete_container("01", "0"), 0);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(count("DataMan/admin/store_catalog/store[1]/container"), 2);
    // No dialog was shown for any of these successes.
    EXPECT_TRUE(hooks_.message_boxes.empty());

    // Failures with their own texts: two containers must stay, unknown store and container ids.
    struct Refusal {
        const char* what;
        std::function<int()> call;
        int code;
    } refusals[] = {
        {"third-last container", [] { return DataMan::delete_container("01", "1"); }, 11462},
        {"unknown store", [] { return DataMan::check_store_consistency("zz"); }, 11460},
        {"unknown container", [] { return DataMan::set_as_primary_container("01", "9"); }, 11461},
        {"unknown store rename", [] { return DataMan::modify_store("zz", u"x"); }, 11460},
    };
    // clear_hooks before each case makes exactly one message box expected per refusal. Each
    // refusal must return 1, set its own code and show that code's resource text. For example,
    // "zz" gives 11460 for both the consistency check and the rename.
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        clear_hooks();
        EXPECT_EQ(r.call(), 1);
        EXPECT_EQ(get_error_code(), r.code);
        ASSERT_EQ(hooks_.message_boxes.size(), 1u);
        EXPECT_EQ(hooks_.message_boxes[0].text, std::u16string(rc_text(uint32_t(r.code))));
    }
    EXPECT_TRUE(fs::is_directory(b)) << "a refused deletion leaves the container";

    clear_hooks();
    // Both an empty store id and "01" pass the check, unlike the unknown "zz" above.
    EXPECT_EQ(DataMan::check_store_consistency(""), 0) << get_error_code();
    EXPECT_EQ(DataMan::check_store_consistency("01"), 0) << get_error_code();

    // The empty store goes with its containers.
    ASSERT_EQ(DataMan::delete_store("01"), 0) << get_error_code();
    EXPECT_FALSE(fs::exists(b));
    EXPECT_FALSE(fs::exists(c));
    EXPECT_EQ(count("DataMan/admin/store_catalog/store"), 1);
    EXPECT_TRUE(hooks_.message_boxes.empty());
}

TEST_F(AdminServerTest, ContainerFoldersOutsideTheRulesAreRefusedBeforeAnythingIsCreated)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0) << get_error_code();
    // "link" is a directory symlink to "real". Case "through a symbolic link" must leave "real"
    // empty.
    fs::create_directories(stores() / "real");
    fs::create_directory_symlink(stores() / "real", stores() / "link");
    fs::path good = stores() / "good/OsmundelContainer";
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {
        {"relative", "relative/OsmundelContainer"},
        {"dot-dot", (stores() / "x/../y/OsmundelContainer").string()},
        {"not a container folder", (stores() / "plain").string()},
        {"through a symbolic link", (stores() / "link/OsmundelContainer").string()},
        {"inside the primary container", (harness::container(root()) / "sub/OsmundelContainer").string()},
        {"the primary container itself", harness::container(root()).string()},
        {"the same folder twice", good.string()},
    };
    // Each case pairs a valid first folder with one bad second folder. The whole request is
    // refused with 11002, and "good" must not exist afterwards, so every folder is checked before
    // any is made. The case "the same folder twice" sends good twice.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_hooks();
        xml store;
        std::vector<std::string> paths = {good.string(), c.path};
        store_document(&store, 10, paths);
        EXPECT_EQ(DataMan::new_store(&store), 1);
        EXPECT_EQ(get_error_code(), 11002);
        ASSERT_EQ(hooks_.message_boxes.size(), 1u);
        EXPECT_EQ(hooks_.message_boxes[0].text, std::u16string(rc_text(11002)));
        EXPECT_FALSE(fs::exists(good)) << "nothing is created";
        EXPECT_FALSE(fs::exists(stores() / "real/OsmundelContainer"));
    }
    // A new container of the first store under the same rules.
    xml container;
    container.create_h0("container");
    container.set_text_h0("container/path", (stores() / "link/OsmundelContainer").string().c_str());
    clear_hooks();
    EXPECT_EQ(DataMan::new_container("00", &container), 1);
    EXPECT_EQ(get_error_code(), 11002);
    EXPECT_TRUE(fs::is_empty(stores() / "real"));

    // After all refusals the catalog still holds one store with one container. The same n is
    // reused because count_h0 stores the new count.
    xml catalog;
    ASSERT_EQ(DataMan::get_store_catalog(&catalog), 0);
    int n = 0;
    catalog.count_h0("store_catalog/store", &n);
    EXPECT_EQ(n, 1);
    catalog.count_h0("store_catalog/store/container", &n);
    EXPECT_EQ(n, 1);
}

TEST_F(AdminServerTest, StatisticsActiveUsersAndStatusComeFromTheServerAndThenFromTheCache)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0) << get_error_code();
    // A request the server cannot answer counts as a message error and goes to the error list.
    {
        // delete_attachments runs after send whatever the result, so the request and response
        // leave nothing behind.
        xml request, response;
        RequestEnvelope::create(&request, &response, "no_such_command");
        EXPECT_EQ(RequestEnvelope::send(&request, &response, {}), 1);
        EXPECT_EQ(get_error_code(), 11001);
        RequestEnvelope::delete_attachments(&request, &response);
    }

    // A null target only files the reply in the cache. Bit 0x01 of the admin cache marks the
    // statistics as present.
    ASSERT_EQ(DataMan::get_todays_statistics(nullptr), 0) << get_error_code();
    EXPECT_TRUE(DataMan::is_admin_cached(0x01));
    int message_errors = 0;
    // Error counts come as a comma list of per-period numbers, so the one failed request is found
    // by summing them all.
    for (const std::string& v : split(cached("DataMan/admin/Stat/no_of_mess_errors"), ','))
        message_errors += std::atoi(v.c_str());
    EXPECT_EQ(message_errors, 1);
    std::string line = cached("DataMan/admin/Stat/error_list/line");
    // The literal is split after \x01 because a hex escape would otherwise also take the digits
    // "11001". Written as one literal, the escape would absorb them and the search text would
    // change.
    EXPECT_NE(line.find("\tno_such_command (admin)\x01" "11001"), std::string::npos) << line;
    // Each of these lists holds 1440 values, one per minute of a day (24 × 60). This matches the
    // comment below about the admin's session "this minute".
    for (const char* list : {"DataMan/admin/Stat/no_of_comm_errors", "DataMan/admin/Stat/no_of_mess_errors",
                             "DataMan/admin/Stat/no_of_logged_users"}) {
        SCOPED_TRACE(list);
        EXPECT_EQ(split(cached(list), ',').size(), 1440u);
    }
    std::vector<std::string> logged = split(cached("DataMan/admin/Stat/no_of_logged_users"), ',');
    // Only the admin is logged in, so the largest per-minute count must be exactly 1.
    int most = 0;
    for (const std::string& v : logged)
        most = std::max(most, std::atoi(v.c_str()));
    EXPECT_EQ(most, 1) << "the admin's session this minute";
    for (const char* list : {"DataMan/admin/Stat/Usage/cpu_usage", "DataMan/admin/Stat/Usage/memory_usage"}) {
        SCOPED_TRACE(list);
        std::vector<std::string> values = split(cached(list), ',');
        EXPECT_EQ(values.size(), 180u);
        for (const std::string& v : values)
            EXPECT_TRUE(std::atoi(v.c_str()) >= 0 && std::atoi(v.c_str()) <= 100) << v;
    }
    EXPECT_EQ(cached("DataMan/admin/Stat/login_enabled"), "yes");
    // The statistics carry their own store catalog, and the same catalog is also filed at
    // DataMan/admin/store_catalog.
    EXPECT_EQ(cached("DataMan/admin/Stat/store_catalog/store/store_id"), "00");
    EXPECT_EQ(cached("DataMan/admin/store_catalog/store/store_id"), "00");
    EXPECT_GT(std::atoi(cached("DataMan/admin/Stat/tmp/store/store_size").c_str()), 0);

    // With a target and the part cached, nothing is sent.
    int counter = RequestEnvelope::session().request_counter;
    xml stat;
    ASSERT_EQ(DataMan::get_todays_statistics(&stat), 0);
    EXPECT_EQ(RequestEnvelope::session().request_counter, counter);
    EXPECT_EQ(text_of(stat, "Stat/login_enabled"), "yes");
    EXPECT_EQ(split(text_of(stat, "Stat/Usage/cpu_usage"), ',').size(), 180u);

    // The server status is taken from the statistics' login state without a request.
    ASSERT_EQ(DataMan::get_server_status(nullptr), 0);
    EXPECT_EQ(RequestEnvelope::session().request_counter, counter);
    EXPECT_EQ(cached("DataMan/admin/server_status/login_enabled"), "yes");
    // Without cached statistics it is asked for.
    DataMan::clear_admin_cache(0x10);
    EXPECT_TRUE(DataMan::is_admin_cached(0x01)) << "one bit of 0x1f does not clear the statistics";
    DataMan::clear_admin_cache(0x1f | 0x40);
    EXPECT_FALSE(DataMan::is_admin_cached(0x01));
    EXPECT_FALSE(DataMan::is_admin_cached(0x40));
    xml status;
    ASSERT_EQ(DataMan::get_server_status(&status), 0);
    // Exactly one request is sent, so the counter is counter + 1.
    EXPECT_EQ(RequestEnvelope::session().request_counter, counter + 1);
    EXPECT_EQ(text_of(status, "server_status/login_enabled"), "yes");

    // Active users: the admin's session with names, never a session id.
    xml users;
    // The only session is the admin's. Its session id must appear neither as an element nor
    // anywhere in the compact text of the reply.
    ASSERT_EQ(DataMan::get_active_users(&users), 0) << get_error_code();
    int n = 0;
    users.count_h0("ActiveUsers/session", &n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(text_of(users, "ActiveUsers/session/user_login_name"), "admin");
    EXPECT_EQ(text_of(users, "ActiveUsers/session/user_name"), "Name of admin");
    EXPECT_EQ(text_of(users, "ActiveUsers/session/ledrin_login_name"), "Osmundel");
    EXPECT_EQ(text_of(users, "ActiveUsers/session/client_name"), harness::HOLDER);
    EXPECT_FALSE(text_of(users, "ActiveUsers/session/login_time").empty());
    EXPECT_FALSE(users.exists_h0("ActiveUsers/session/session_id"));
    std::string all;
    users.to_std_string(0, nullptr, &all, xml::MODE_COMPACT);
    EXPECT_EQ(all.find(RequestEnvelope::session().session_id), std::string::npos);
    EXPECT_TRUE(hooks_.message_boxes.empty());
}

TEST_F(AdminServerTest, DisabledLoginsLetOnlyTheAdminInAndSurviveARestart)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0) << get_error_code();
    ASSERT_EQ(DataMan::enable_logins(false), 0) << get_error_code();
    xml status;
    // Clearing the cache with 0x7f (which covers 0x01) forces a fresh status request rather than
    // the login state cached before enable_logins.
    DataMan::clear_admin_cache(0x7f);
    ASSERT_EQ(DataMan::get_server_status(&status), 0);
    EXPECT_EQ(text_of(status, "server_status/login_enabled"), "no");
    DataMan::logout();

    int status_code = -1;
    // The server is stopped and started again between the two logins, so the disabled state must
    // come from what the server kept, not from its memory.
    server_.stop(&status_code);
    ASSERT_EQ(status_code, 0) << server_.output;
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;

    clear_hooks();
    EXPECT_EQ(login(u"alice", u"secret"), 1);
    EXPECT_EQ(get_error_code(), 11101) << "logins stay disabled after the restart";
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0) << get_error_code();
    // Only the admin can turn logins back on, and alice's login then succeeds.
    ASSERT_EQ(DataMan::enable_logins(true), 0);
    DataMan::logout();
    EXPECT_EQ(login(u"alice", u"secret"), 0) << get_error_code();
}

// Refusals that used to read "Login error." or "Operation failed" say what happened and what to do.
TEST_F(AdminServerTest, RefusalsSayWhatHappenedAndWhatToDo)
{
    // The cases below run in order and depend on it. Case two relies on logins being disabled
    // here, case three pins a certificate that later logins meet, and the server stop comes last
    // because nothing after it can reach the server.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0) << get_error_code();
    // A folder the server's account may not write into (run as root, the server is "nobody").
    fs::path locked = stores() / "locked";
    // Mode 0555 leaves the folder readable but not writable, so the server cannot create a
    // container in it.
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0555);
    ASSERT_EQ(DataMan::enable_logins(false), 0) << get_error_code();
    const std::string port = std::to_string(port_);
    struct Case {
        const char* name;
        std::function<int()> run;
        std::vector<std::u16string> said; // parts of the one message shown
    } cases[] = {
        {"a container in a folder the server cannot write",
         [&] {
             xml container;
             container.create_h0("container");
             container.set_text_h0("container/path", (locked / "OsmundelContainer").string().c_str());
             return DataMan::new_container("00", &container);
         },
         {u"cannot create the container's folder", u"write access"}},
        {"a login while logins are disabled",
         [&] {
             DataMan::logout();
             return login(u"alice", u"secret");
         },
         {u"Logins are disabled", u"administrator"}},
        {"a changed server certificate",
         [&] {
             // A string of 95 'A' characters is pinned for this host and port so that it does not
             // match what the server presents.
             CommMan::pin_certificate("127.0.0.1", port_, std::string(95, 'A'));
             return login(u"admin", u"PASSWORD");
         },
         {u"certificate has changed"}},
        {"a server that does not answer",
         [&] {
             int status = -1;
             server_.stop(&status);
             return login(u"admin", u"PASSWORD");
         },
         {u"Connection open error.", u"127.0.0.1", utf8_to_u16(port), u"Check that the server runs"}},
    };
    // Each case must fail with one message box whose text contains every listed part. Parts are
    // checked as substrings, not as the whole text.
    for (const Case& c : cases) {
        clear_hooks();
        EXPECT_EQ(c.run(), 1) << c.name;
        ASSERT_EQ(hooks_.message_boxes.size(), 1u) << c.name;
        const std::u16string& text = hooks_.message_boxes[0].text;
        for (const std::u16string& part : c.said)
            EXPECT_NE(text.find(part), std::u16string::npos) << c.name << ": " << u16_to_utf8(text);
    }
    // The refused container left nothing in the locked folder.
    EXPECT_TRUE(fs::is_empty(locked));
}

TEST_F(AdminServerTest, TheEventLogBecomesTheFourColumnTextFile)
{
    ASSERT_NO_FATAL_FAILURE(start());
    clear_hooks();
    // The refused login, the admin's login, the statistics and the ping each produce one of the
    // log rows matched below.
    EXPECT_EQ(login(u"alice", u"wrong"), 1);
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0) << get_error_code();
    ASSERT_EQ(DataMan::get_todays_statistics(nullptr), 0) << get_error_code();
    DataMan::ping();

    // from and to are both now; get_log narrows them to the date, so the whole day's log is read.
    SysTime from, to;
    time_now(&from);
    time_now(&to);
    fs::path out = dir_.path() / "result/log.txt";
    ASSERT_EQ(DataMan::get_log(utf8_to_u16(out.string()).c_str(), u"Osmundel", u"", &from, &to), 0) << get_error_code();
    SysTime midnight = to;
    time_date_only(&midnight);
    EXPECT_EQ(time_compare(&from, &midnight), 0) << "the caller's times are set to their date";

    std::vector<std::string> lines = lines_of(out);
    ASSERT_GE(lines.size(), 3u);
    // The expected texts are built from resource strings rather than literals, so they follow the
    // same texts the server writes. rfind(prefix, 0) == 0 is a starts-with test.
    std::string login_action = std::string(rc_text_utf8(26683)) + " (" + rc_text_utf8(26712) + "=\"admin\", " +
                               rc_text_utf8(26713) + "=\"";
    // Every row has its time, event and status (a success says so, a ping has its name); the
    // user where the event has one (a refused login names none).
    bool failed_login = false, admin_login = false, statistics = false, ping = false;
    for (const std::string& l : lines) {
        std::vector<std::string> f = split(l, '\t');
        // Every row has exactly four tab-separated fields. Field 1, the user, may be empty, but
        // time, event and status may not.
        ASSERT_EQ(f.size(), 4u) << l;
        for (int i : {0, 2, 3})
            EXPECT_FALSE(f[std::size_t(i)].empty()) << l;
        if (f[2].rfind(std::string(rc_text_utf8(26683)) + " (" + rc_text_utf8(26712) + "=\"alice\"", 0) == 0 &&
            f[3] == rc_text_utf8(11120))
            failed_login = true;
        if (f[1] == "admin (Name of admin)" && f[2].rfind(login_action, 0) == 0 && f[3] == rc_text_utf8(0))
            admin_login = true;
        if (f[1] == "admin (Name of admin)" && f[2] == rc_text_utf8(26679) && f[3] == rc_text_utf8(0))
            statistics = true;
        if (f[1] == "admin (Name of admin)" && f[2] == rc_text_utf8(26707) && f[3] == rc_text_utf8(0))
            ping = true;
    }
    EXPECT_TRUE(failed_login);
    EXPECT_TRUE(admin_login);
    EXPECT_TRUE(statistics);
    EXPECT_TRUE(ping);

    // One user only.
    fs::path only = dir_.path() / "only-alice.txt";
    // Filtering by alice leaves only her refused login, whose status text is resource 11120.
    ASSERT_EQ(DataMan::get_log(utf8_to_u16(only.string()).c_str(), u"Osmundel", u"alice", &from, &to), 0);
    std::vector<std::string> alice = lines_of(only);
    ASSERT_EQ(alice.size(), 1u);
    EXPECT_EQ(split(alice[0], '\t')[3], rc_text_utf8(11120));

    // A result file that cannot be created fails and leaves nothing.
    fs::path blocked = dir_.path() / "a-file";
    // "a-file" is a regular file, so a result path under it cannot be created. The call fails with
    // err::CREATE and the file is left as it was.
    std::ofstream(blocked) << "x";
    clear_hooks();
    EXPECT_EQ(DataMan::get_log(utf8_to_u16((blocked / "log.txt").string()).c_str(), u"Osmundel", u"", &from, &to), 1);
    EXPECT_EQ(get_error_code(), err::CREATE);
    EXPECT_EQ(hooks_.message_boxes.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(blocked));

    // Another vault's log is not the admin's to read.
    clear_hooks();
    // The vault name "Closed" is refused with 11101 even for the admin.
    EXPECT_EQ(DataMan::get_log(utf8_to_u16(only.string()).c_str(), u"Closed", u"", &from, &to), 1);
    EXPECT_EQ(get_error_code(), 11101);
}

TEST_F(AdminServerTest, AUserWithoutTheAdministratorRightIsRefusedAndSeesOnlyTheOwnLog)
{
    // alice logs in without the administrator right, which has_admin_right reports from the client
    // side.
    ASSERT_NO_FATAL_FAILURE(start(true));
    ASSERT_EQ(login(u"alice", u"secret"), 0) << get_error_code();
    EXPECT_FALSE(DataMan::has_admin_right());

    xml store;
    store_document(&store, 10, {(stores() / "n/OsmundelContainer").string()});
    struct Call {
        const char* what;
        std::function<int()> call;
    } calls[] = {
        {"statistics", [] { return DataMan::get_todays_statistics(nullptr); }},
        {"active users", [] { return DataMan::get_active_users(nullptr); }},
        {"stop", [] { return DataMan::stop(); }},
        {"logins", [] { return DataMan::enable_logins(false); }},
        {"new store", [&] { return DataMan::new_store(&store); }},
        {"catalog", [] {
             xml c;
             return DataMan::get_store_catalog(&c);
         }},
        {"delete container", [] { return DataMan::delete_container("00", "0"); }},
    };
    // Every administration call, reading the catalog included, returns 1 with 11101 and a single
    // box showing that code's text. The "new store" call takes store by reference.
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        clear_hooks();
        EXPECT_EQ(c.call(), 1);
        EXPECT_EQ(get_error_code(), 11101);
        ASSERT_EQ(hooks_.message_boxes.size(), 1u);
        EXPECT_EQ(hooks_.message_boxes[0].text, std::u16string(rc_text(11101)));
    }
    // The refused new store created none of its folders.
    EXPECT_FALSE(fs::exists(stores() / "n"));
    // Whether logins are enabled is every user's to ask (the client asks once a minute).
    clear_hooks();
    // The status call is allowed for a plain user and is answered without any dialog.
    EXPECT_EQ(DataMan::get_server_status(nullptr), 0) << get_error_code();
    EXPECT_EQ(cached("DataMan/admin/server_status/login_enabled"), "yes");
    EXPECT_TRUE(hooks_.message_boxes.empty());

    // The own log only: another user's is refused, all users means the own entries.
    SysTime from, to;
    time_now(&from);
    time_now(&to);
    fs::path out = dir_.path() / "log.txt";
    clear_hooks();
    // Asking for another user's log is refused. An empty user name succeeds, but every row it
    // returns must name alice.
    EXPECT_EQ(DataMan::get_log(utf8_to_u16(out.string()).c_str(), u"Osmundel", u"admin", &from, &to), 1);
    EXPECT_EQ(get_error_code(), 11101);
    ASSERT_EQ(DataMan::get_log(utf8_to_u16(out.string()).c_str(), u"Osmundel", u"", &from, &to), 0);
    std::vector<std::string> lines = lines_of(out);
    ASSERT_FALSE(lines.empty());
    for (const std::string& l : lines)
        EXPECT_EQ(split(l, '\t')[1], "alice (Name of alice)") << l;
    // A positive pid shows the server is still running after the refused stop.
    EXPECT_GT(server_.pid(), 0) << "the refused stop left the server running";
}

TEST_F(AdminServerTest, StopIsAnsweredThenTheServerExitsCleanly)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0) << get_error_code();
    clear_hooks();
    // A stopping server answers with 11000, and stop() must take that as success, returning 0 and
    // showing nothing.
    EXPECT_EQ(DataMan::stop(), 0) << get_error_code();
    EXPECT_TRUE(hooks_.message_boxes.empty()) << "11000 is the answer of a stopping server";
    // The server must exit with status 0 within the given wait; its output is printed if it does
    // not.
    EXPECT_EQ(server_.wait_exit(20000), 0) << server_.output;
    // With the server gone, the session is ended through DataMan's detail layer and not through
    // logout.
    DataMan::detail::end_session();
}

} // namespace
