// Accounts against the real server program: a vault's first key (set_ledrin_key) and the key
// the client holds, the login ban after three wrong passwords in a row, and the server-wide
// commands that only the server's administrators may use (tenant administrators are refused).
#include "ClientServerFixture.h"
#include "Sys/SysTime.h"
#include "TenantRecords.h"
#include "XmlTestSupport.h"

#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using client_server_test::kVaultKey;
using xml_test::text_of;

constexpr const char* kTenantKey = "ABCDEFGHJKLMNPQRSTUVWXYZ01234567";

class AccountsTest : public client_server_test::ClientServerFixture<> {
protected:
    // The harness's installation (admin's real key in "Osmundel") with the tenants added.
    void start()
    {
        ASSERT_NO_FATAL_FAILURE(install(true));
        ASSERT_NO_FATAL_FAILURE(edit_store([&] { ASSERT_EQ(tenant_records::add_tenants(dir_.path() / "db.tmp"), 0); }));
        ASSERT_NO_FATAL_FAILURE(run_server());
        ASSERT_NO_FATAL_FAILURE(connect());
    }

    void restart()
    {
        DataMan::logout();
        int status = -1;
        server_.stop(&status);
        ASSERT_EQ(status, 0) << server_.output;
        ASSERT_NO_FATAL_FAILURE(run_server());
    }

    // The code of a login (0 when it succeeds) and the text of its one message box ("" when none).
    std::pair<int, std::u16string> try_login(const char16_t* user, const char16_t* password,
                                             const char16_t* vault = u"Osmundel")
    {
        clear_hooks();
        int code = login_with_areas(user, password, vault) == 0 ? 0 : get_error_code();
        std::u16string box = hooks_.message_boxes.size() == 1 ? hooks_.message_boxes[0].text : u"";
        if (hooks_.message_boxes.size() > 1)
            box = u"<several boxes>";
        clear_hooks();
        return {code, box};
    }

    static std::string stamp_of(const char* key, const char* vault)
    {
        char stamp[VAULT_KEY_STAMP_SIZE] = "";
        EXPECT_EQ(vault_key_stamp(key, vault, stamp, sizeof stamp), 0);
        return stamp;
    }

    static std::string cached_stamp() { return text_of(DataMan::document(), "DataMan/cur_ledrin/ledrin_catalog/ledrin_key_stamp"); }
};

TEST_F(AccountsTest, AVaultWithoutAKeyGetsItsFirstKeyOnceAndTheClientHoldsItOnlyAfterTheServerTookIt)
{
    ASSERT_NO_FATAL_FAILURE(start());

    // The key of one vault is not carried into a login to another vault without a key.
    ASSERT_EQ(try_login(u"admin", u"PASSWORD").first, 0);
    ASSERT_STREQ(DataMan::get_ledrin_key(nullptr), kVaultKey);
    DataMan::logout();
    ASSERT_EQ(try_login(u"tina", u"tinapw", u"Tenant").first, 0);
    EXPECT_FALSE(DataMan::has_ledrin_key()) << "Osmundel's key must not encrypt Tenant's packs";
    EXPECT_FALSE(DataMan::has_ledrin_key_stamp());

    // Requests the server refuses; the vault keeps having no key.
    std::string good = stamp_of(kTenantKey, "Tenant");
    struct Refusal {
        const char* what;
        const char16_t* user;
        const char16_t* password;
        std::string vault, stamp;
        int code;
    } refusals[] = {
        {"another vault than the session's", u"tina", u"tinapw", "Tenant2", good, 11101},
        {"the installation's vault", u"tina", u"tinapw", "Osmundel", good, 11101},
        {"unknown vault", u"tina", u"tinapw", "Nowhere", good, 11112},
        {"no stamp", u"tina", u"tinapw", "Tenant", "", 11002},
        {"not a stamp", u"tina", u"tinapw", "Tenant", "short", 11001},
        {"not a stamp either", u"tina", u"tinapw", "Tenant", std::string(27, 'A') + "<", 11001},
        {"neither administrator nor key manager", u"tom", u"tompw", "Tenant", good, 11101},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(try_login(r.user, r.password, u"Tenant").first, 0);
        EXPECT_EQ(raw("set_ledrin_key", {{"ledrin_login_name", r.vault}, {"ledrin_key_stamp", r.stamp}}), r.code);
    }
    ASSERT_EQ(DataMan::get_ledrin_catalog(), 0);
    EXPECT_FALSE(DataMan::has_ledrin_key_stamp());

    // Through the client: refused for tom, shown with its own text, and no key is held.
    clear_hooks();
    EXPECT_EQ(DataMan::set_ledrin_key(utf8_to_u16(kTenantKey).c_str()), 1);
    EXPECT_EQ(get_error_code(), 11101);
    EXPECT_EQ(box_texts(), std::vector<std::u16string>{rc_text(11101)});
    EXPECT_FALSE(DataMan::has_ledrin_key()) << "a key the server refused is not held";

    // Tina, the vault's administrator: the stamp is the server's, the key the client's.
    ASSERT_EQ(try_login(u"tina", u"tinapw", u"Tenant").first, 0);
    clear_hooks();
    ASSERT_EQ(DataMan::set_ledrin_key(utf8_to_u16(kTenantKey).c_str()), 0) << get_error_code();
    EXPECT_TRUE(hooks_.message_boxes.empty());
    EXPECT_STREQ(DataMan::get_ledrin_key(nullptr), kTenantKey);
    EXPECT_EQ(cached_stamp(), good) << "the reply's catalog carries the new stamp";

    // Only once: a second stamp is refused by the server (the client refuses before sending).
    EXPECT_EQ(raw("set_ledrin_key", {{"ledrin_login_name", "Tenant"}, {"ledrin_key_stamp", stamp_of(kVaultKey, "Tenant")}}),
              11121);
    clear_hooks();
    int counter = RequestEnvelope::session().request_counter;
    EXPECT_EQ(DataMan::set_ledrin_key(utf8_to_u16(kVaultKey).c_str()), 1);
    EXPECT_EQ(get_error_code(), 11121);
    EXPECT_EQ(RequestEnvelope::session().request_counter, counter);

    // The stamp is in the store: after a restart the catalog carries it, and a re-login with
    // the held key's stamp is accepted.
    ASSERT_NO_FATAL_FAILURE(restart());
    DataMan::put_ledrin_key(nullptr);
    ASSERT_EQ(try_login(u"tina", u"tinapw", u"Tenant").first, 0);
    EXPECT_EQ(cached_stamp(), good);
    ASSERT_EQ(DataMan::put_ledrin_key(kTenantKey), 0);
    ASSERT_EQ(raw("logout"), 0);
    hooks_.on_relogin = [] { return DataMan::relogin(u"tinapw") == 0; };
    set_error_code(0);
    DataMan::ping();
    EXPECT_EQ(get_error_code(), 0);
    EXPECT_EQ(hooks_.relogin_requests.size(), 1u);
    EXPECT_TRUE(hooks_.message_boxes.empty()) << "the key's stamp is the vault's";
}

TEST_F(AccountsTest, ThreeWrongPasswordsInARowBanTheUserUntilAnAdministratorResetsTheCounter)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::u16string invalid = rc_text(11120);
    struct Step {
        const char* what;
        const char16_t* user;
        const char16_t* password;
        int code;
    };
    auto run = [&](const std::vector<Step>& steps) {
        for (const Step& s : steps) {
            auto [code, box] = try_login(s.user, s.password);
            EXPECT_EQ(code, s.code) << s.what;
            if (s.code == 11120) {
                EXPECT_EQ(box, invalid) << s.what;
            }
        }
    };
    run({
        {"two wrong passwords", u"alice", u"wrong", 11120},
        {"", u"alice", u"wrong", 11120},
        {"a good login ends the row", u"alice", u"secret", 0},
        {"the third wrong one counts from one", u"alice", u"wrong", 11120},
        {"not banned", u"alice", u"secret", 0},
        {"three in a row", u"alice", u"wrong", 11120},
        {"", u"alice", u"wrong again", 11120},
        {"", u"alice", u"wrong once more", 11120},
        {"banned: the right password is refused as a wrong one", u"alice", u"secret", 11120},
        {"an unknown user gets the same answer", u"nobody-here", u"secret", 11120},
        {"a suspended user with a wrong password: the same answer", u"bob", u"wrong", 11120},
        {"the suspension shows only to the right password", u"bob", u"bobpw", 11113},
    });

    // The counter and the ban are in the store.
    ASSERT_NO_FATAL_FAILURE(restart());
    run({{"still banned after the restart", u"alice", u"secret", 11120}});
    ASSERT_EQ(try_login(u"admin", u"PASSWORD").first, 0);
    EXPECT_EQ(user_field("alice", "login_error_counter"), "3") << "the right password did not count";

    // An administrator lifts the ban.
    clear_hooks();
    ASSERT_EQ(DataMan::reset_user_password(u"alice", u"Osmundel"), 0) << get_error_code();
    EXPECT_EQ(user_field("alice", "login_error_counter"), "0");
    run({{"the ban is lifted", u"alice", u"secret", 0}});

    // The administrator is banned like anybody else; another administrator lifts it.
    run({
        {"admin, three wrong", u"admin", u"x", 11120},
        {"", u"admin", u"y", 11120},
        {"", u"admin", u"z", 11120},
        {"admin banned", u"admin", u"PASSWORD", 11120},
        {"alice administers Osmundel", u"alice", u"secret", 0},
    });
    ASSERT_EQ(DataMan::reset_user_password(u"admin", u"Osmundel"), 0) << get_error_code();
    run({{"admin back", u"admin", u"PASSWORD", 0}});
}

TEST_F(AccountsTest, ServerWideCommandsAreRefusedToTenantAdministratorsAndServeServerAdministrators)
{
    ASSERT_NO_FATAL_FAILURE(start());
    xml store, container, vault;
    store.create_h0("store");
    store.set_text_h0("store/name", "Second");
    store.set_text_h0("store/store_size", "10");
    store.set_text_h0("store/container/path", (stores() / "s/OsmundelContainer").c_str());
    store.set_text_h0("store/container/primary", "yes");
    container.create_h0("container");
    container.set_text_h0("container/name", "Copy");
    container.set_text_h0("container/path", (stores() / "c/OsmundelContainer").c_str());
    vault.create_h0("ledrin");
    vault.set_text_h0("ledrin/ledrin_login_name", "Fresh");
    vault.set_text_h0("ledrin/client/name", "Fresh Holder");
    // Tina administers "Tenant2"; the server's administrator deletes the vault just made.
    std::u16string victim = u"Tenant2";
    struct Command {
        const char* what;
        std::function<int()> call;
    } commands[] = {
        {"statistics", [] { return DataMan::get_todays_statistics(nullptr); }},
        {"active users", [] { return DataMan::get_active_users(nullptr); }},
        {"store catalog", [] {
             xml c;
             return DataMan::get_store_catalog(&c);
         }},
        {"check store", [] { return DataMan::check_store_consistency("00"); }},
        {"modify store", [] { return DataMan::modify_store("00", u"Main"); }},
        {"new container", [&] { return DataMan::new_container("00", &container); }},
        {"new store", [&] { return DataMan::new_store(&store); }},
        {"disable logins", [] { return DataMan::enable_logins(false); }},
        {"enable logins", [] { return DataMan::enable_logins(true); }},
        {"new vault", [&] { return DataMan::new_ledrin(&vault, nullptr, 0); }},
        {"delete vault", [&] { return DataMan::delete_ledrin(victim.c_str()); }},
        {"stop", [] { return DataMan::stop(); }},
    };
    // Commands that name something that exists only for the refusal (a server administrator's
    // answer to them is the store's, tested with the stores).
    struct Extra {
        const char* what;
        std::function<int()> call;
    } refused_only[] = {
        {"delete store", [] { return DataMan::delete_store("00"); }},
        {"delete container", [] { return DataMan::delete_container("00", "0"); }},
        {"modify container", [] { return DataMan::modify_container("00", "0", u"x"); }},
        {"primary container", [] { return DataMan::set_as_primary_container("00", "0"); }},
    };

    // Tina administers her tenants, not the server.
    ASSERT_EQ(try_login(u"tina", u"tinapw", u"Tenant").first, 0);
    EXPECT_TRUE(DataMan::has_admin_right());
    EXPECT_FALSE(DataMan::is_server_admin());
    auto refused = [&](const char* what, const std::function<int()>& call) {
        SCOPED_TRACE(what);
        clear_hooks();
        EXPECT_EQ(call(), 1);
        EXPECT_EQ(get_error_code(), 11101);
        EXPECT_EQ(box_texts(), std::vector<std::u16string>{rc_text(11101)});
    };
    for (const Command& c : commands)
        refused(c.what, c.call);
    for (const Extra& e : refused_only)
        refused(e.what, e.call);
    // Users come only from vaults she administers too.
    struct Link {
        const char* what;
        const char16_t *vault, *from, *user;
        int code;
    } links[] = {
        {"a user of the installation's vault", u"Tenant", u"Osmundel", u"admin", 11101},
        {"a user of her other tenant", u"Tenant2", u"Tenant", u"tom", 0},
    };
    for (const Link& l : links) {
        clear_hooks();
        EXPECT_EQ(DataMan::add_user(l.vault, l.from, l.user), l.code == 0 ? 0 : 1) << l.what;
        EXPECT_EQ(get_error_code(), l.code) << l.what;
    }
    // What every user may ask, and the own vault's log, are no noise.
    clear_hooks();
    EXPECT_EQ(DataMan::get_server_status(nullptr), 0) << get_error_code();
    SysTime from, to;
    time_now(&from);
    time_now(&to);
    EXPECT_EQ(DataMan::get_log(utf8_to_u16((dir_.path() / "log.txt").string()).c_str(), u"Tenant", u"", &from, &to), 0);
    EXPECT_TRUE(hooks_.message_boxes.empty());
    // In the installation's vault without the administrator right: no server administrator either.
    ASSERT_EQ(try_login(u"tina", u"tinapw", u"Osmundel").first, 0);
    EXPECT_FALSE(DataMan::is_server_admin());
    refused("stop from the installation's vault", [] { return DataMan::stop(); });

    // Nothing changed; the installation's administrator administers the server.
    EXPECT_FALSE(fs::exists(stores() / "s"));
    EXPECT_FALSE(fs::exists(stores() / "c"));
    ASSERT_EQ(try_login(u"admin", u"PASSWORD").first, 0);
    EXPECT_TRUE(DataMan::is_server_admin());
    victim = u"Fresh";
    for (const Command& c : commands) {
        SCOPED_TRACE(c.what);
        clear_hooks();
        EXPECT_EQ(c.call(), 0) << get_error_code();
        EXPECT_TRUE(hooks_.message_boxes.empty());
    }
    EXPECT_TRUE(fs::exists(stores() / "s/OsmundelContainer"));
    EXPECT_EQ(server_.wait_exit(20000), 0) << server_.output;
    DataMan::detail::end_session();
}

} // namespace
