// The vault and user administration commands, driven through DataMan against the real server
// program: users and vaults created, changed (only what the change markers name), suspended,
// permitted, deleted; passwords set and changed together with the key files that the logins hand
// out; refusals for users without the right; and the client's own refusals before sending.
#include "ClientServerFixture.h"
#include "XmlTestSupport.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"

#include <functional>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using client_server_test::kVaultKey;
using xml_test::text_of;

// Every test runs on the harness's installation with admin's key file holding kVaultKey under
// "PASSWORD" and the vault catalog carrying that key's stamp.
class LedrinsTest : public client_server_test::ClientServerFixture<> {
protected:
    // Each test calls this first, wrapped in ASSERT_NO_FATAL_FAILURE, so a server that fails to
    // start ends the test before any DataMan call.
    void start() { ClientServerFixture::start(true); }

    // As the login dialog does, then the areas the application opens.
    int login(const char16_t* user, const char16_t* password, const char16_t* vault = u"Osmundel")
    {
        // Returns 0 when the login succeeds; the vault defaults to "Osmundel", the one whose key
        // and stamp the fixture prepares.
        return login_with_areas(user, password, vault);
    }

    // The code of a login refused by the server (0 when it succeeds), without the boxes.
    int login_code(const char16_t* user, const char16_t* password, const char16_t* vault = u"Osmundel")
    {
        // get_error_code is read only after a failed login, so a stale code from an earlier step
        // never turns a success into a refusal. clear_hooks then drops the message boxes the
        // refusal raised, so a later only_box sees only its own.
        int rc = login(user, password, vault) == 0 ? 0 : get_error_code();
        clear_hooks();
        return rc;
    }

    // Gives the text of the single message box; with zero or several boxes it returns a marker
    // such as "<0 boxes>" or "<2 boxes>", so a failing comparison shows the count.
    std::u16string only_box()
    {
        if (hooks_.message_boxes.size() != 1)
            return u"<" + utf8_to_u16(std::to_string(hooks_.message_boxes.size())) + u" boxes>";
        return hooks_.message_boxes[0].text;
    }

    // A new user of "Osmundel" as the user list page builds it, with an initial password; its id.
    std::string create_user(const char* login, const char* password, bool admin = false)
    {
        // Both documents are built as the user list page builds them; new_user takes the user and
        // the rights as two separate documents.
        xml user, rights;
        user.create_h0("user");
        user.set_text_h0("user/user_login_name", login);
        user.set_text_h0("user/name", (std::string("Name of ") + login).c_str());
        // The membership names the vault by id and by login name, both "Osmundel".
        user.set_text_h0("user/ledrin/ledrin_id", "Osmundel");
        user.set_text_h0("user/ledrin/ledrin_login_name", "Osmundel");
        rights.create_h0("rights");
        rights.set_text_h0("rights/user_rights/ledrin_id", "Osmundel");
        rights.set_text_h0("rights/user_rights/admin_right", admin ? "yes" : "no");
        rights.set_text_h0("rights/user_rights/key_manager_right", "no");
        // Users made here get "w", so they pass has_write_right; the first test builds its own
        // user with "r" to see that right kept.
        rights.set_text_h0("rights/user_rights/ledrin_right", "w");
        // Capacity 17 including the terminator, the same size new_user is told. The "x" fill means
        // a call that writes no id returns "x" rather than an empty string.
        char16_t id[17] = u"x";
        // On failure a non-fatal failure is recorded and the empty string returned; callers check
        // for it with ASSERT_FALSE(...empty()) or by comparing against the expected id.
        if (DataMan::new_user(u"Osmundel", &user, &rights, id, 17) != 0) {
            ADD_FAILURE() << "new_user " << login << ": " << get_error_code();
            return std::string();
        }
        // A failed password is only recorded; the id is still returned, so a test can go on with a
        // user that has no password.
        if (DataMan::init_user_password(utf8_to_u16(login).c_str(), u"Osmundel", utf8_to_u16(password).c_str()) != 0)
            ADD_FAILURE() << "init_user_password " << login << ": " << get_error_code();
        return u16_to_utf8(id);
    }
};

// A user created with a placeholder phone id, a read-only vault right and an initial password,
// checked again after the server restarts.
TEST_F(LedrinsTest, ANewUserLogsInWithTheInitialPasswordAndGetsTheVaultKeyAfterARestart)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0) << get_error_code();
    // admin's key file opens with "PASSWORD", so the key is held before any password is handed
    // out.
    ASSERT_TRUE(DataMan::has_ledrin_key());

    xml user, rights;
    user.create_h0("user");
    user.set_text_h0("user/user_login_name", "dave");
    user.set_text_h0("user/name", "Dave Doe");
    user.set_text_h0("user/email", "dave@example.org");
    user.set_text_h0("user/phone/phone_number", "(1) 234");
    // A client-side placeholder id starting with '?'; the record read back after the restart shows
    // the server's own id in its place.
    user.set_attr_h0("user/phone/__id__", "?AbCd1");
    user.set_attr_h0("user/phone/phone_type", "office");
    user.set_text_h0("user/ledrin/ledrin_id", "Osmundel");
    rights.create_h0("rights");
    rights.set_text_h0("rights/user_rights/ledrin_id", "Osmundel");
    rights.set_text_h0("rights/user_rights/admin_right", "no");
    rights.set_text_h0("rights/user_rights/key_manager_right", "no");
    rights.set_text_h0("rights/user_rights/ledrin_right", "r");
    // Empty buffer of 17; new_user writes the server's id into it, the login name plus a two-digit
    // number as with erin01 and gina01 below.
    char16_t id[17] = u"";
    ASSERT_EQ(DataMan::new_user(u"Osmundel", &user, &rights, id, 17), 0) << get_error_code();
    EXPECT_EQ(std::u16string(id), u"dave01");
    EXPECT_TRUE(hooks_.message_boxes.empty());
    // The reply's vault record is filed as the current vault: the user list shows the new user.
    xml list;
    list.create_h0("user_list");
    list.set_text_h0("user_list/ledrin_id", "Osmundel");
    // The list is filled from what the client already holds, with no new request, so the new user
    // appears only if the reply was filed.
    ASSERT_EQ(DataMan::fill_admin_document(&list), 0);
    EXPECT_EQ(text_of(list, "user_list/user[user_login_name=dave]/user_id"), "dave01");

    // The same login name again is refused with its own text.
    EXPECT_EQ(DataMan::new_user(u"Osmundel", &user, &rights, nullptr, 0), 1);
    // Returns 1 with error code 11116, and exactly one box showing that code's text; clear_hooks
    // keeps that box out of later checks.
    EXPECT_EQ(get_error_code(), 11116);
    EXPECT_EQ(only_box(), std::u16string(rc_text(11116)));
    clear_hooks();

    ASSERT_EQ(DataMan::init_user_password(u"dave", u"Osmundel", u"davepw"), 0) << get_error_code();

    // The server keeps it all in the store: a restarted server knows the user, the password and
    // the key file, which opens with that password.
    DataMan::logout();
    // The server must stop cleanly (status 0) so that the restart reads only what the store holds.
    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0) << server_.output;
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    // Dropping the held key means has_ledrin_key after dave's login can only be true if that login
    // brought his key file.
    DataMan::put_ledrin_key(nullptr);
    // A wrong password for a known user answers 11120.
    EXPECT_EQ(login_code(u"dave", u"wrong"), 11120);
    ASSERT_EQ(login(u"dave", u"davepw"), 0) << get_error_code();
    ASSERT_TRUE(DataMan::has_ledrin_key());
    // The key file handed to dave opens with "davepw" and holds the same vault key as admin's.
    EXPECT_STREQ(DataMan::get_ledrin_key(nullptr), kVaultKey);
    EXPECT_FALSE(DataMan::has_admin_right());
    EXPECT_FALSE(DataMan::has_write_right("X", "/")) << "ledrin_right r as given at creation";

    // The own record: the marked-up fields were taken, the phone got a server id.
    xml own, own_rights;
    ASSERT_EQ(DataMan::get_user_data(u"dave", u"Osmundel", &own, &own_rights), 0) << get_error_code();
    EXPECT_EQ(text_of(own, "user/email"), "dave@example.org");
    EXPECT_EQ(text_of(own, "user/phone/phone_number"), "(1) 234");
    char attr[32] = "";
    // 32 bytes is room enough for the server's short phone id.
    ASSERT_EQ(own.get_attr_h0("user/phone/__id__", attr, sizeof attr), 0);
    EXPECT_EQ(std::string(attr), "p1");
    EXPECT_FALSE(own.exists_h0("user/authentication")) << "no password hash ever leaves the server";
    EXPECT_EQ(text_of(own_rights, "rights/user_rights[ledrin_id=Osmundel]/ledrin_right"), "r");
}

// The own password change checked three ways: a wrong old password refused, a relogin after the
// session is lost, and fresh logins with the old and new password.
TEST_F(LedrinsTest, TheOwnPasswordChangeKeepsTheKeyFileOpeningWithTheNewPassword)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0) << get_error_code();

    // A wrong old password is the server's refusal, shown with its own text.
    EXPECT_EQ(DataMan::modify_user_password(u"not it", u"NEWPASS"), 1);
    EXPECT_EQ(get_error_code(), 11120);
    EXPECT_EQ(only_box(), std::u16string(rc_text(11120)));
    clear_hooks();

    // No box on success, checked just below.
    ASSERT_EQ(DataMan::modify_user_password(u"PASSWORD", u"NEWPASS"), 0) << get_error_code();
    EXPECT_TRUE(hooks_.message_boxes.empty());
    // As the dialog does after success: the session password is the new one.
    g_config.set_session("Osmundel", "admin", nullptr, "NEWPASS");

    // The session goes; the re-login with the new password brings the new key file, which
    // opens with it.
    DataMan::put_ledrin_key(nullptr);
    // raw sends the logout straight to the server, outside DataMan, so the next ping meets a
    // session the server no longer knows.
    ASSERT_EQ(raw("logout", {}), 0);
    // The hook answers the relogin request the way the dialog would, with the new password.
    hooks_.on_relogin = [&] { return DataMan::relogin(u"NEWPASS") == 0; };
    // Cleared first so that any error left by the ping is seen.
    set_error_code(0);
    DataMan::ping();
    EXPECT_EQ(get_error_code(), 0);
    // Exactly one relogin was asked for: the lost session was noticed once and mended once.
    EXPECT_EQ(hooks_.relogin_requests.size(), 1u);
    ASSERT_TRUE(DataMan::has_ledrin_key());
    EXPECT_STREQ(DataMan::get_ledrin_key(nullptr), kVaultKey);

    DataMan::logout();
    DataMan::put_ledrin_key(nullptr);
    // After a full logout the old password is refused with the wrong password's code.
    EXPECT_EQ(login_code(u"admin", u"PASSWORD"), 11120) << "the old password is gone";
    ASSERT_EQ(login(u"admin", u"NEWPASS"), 0);
    EXPECT_STREQ(DataMan::get_ledrin_key(nullptr), kVaultKey);
}

// Password commands need the vault key on the client; without it the client refuses before any
// request, and the server refuses a password sent without a key file.
TEST_F(LedrinsTest, PasswordsWithoutTheVaultKeyAreRefusedBeforeAnythingIsSent)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // alice (an administrator of the vault) has no key file: no key is held.
    ASSERT_EQ(login(u"alice", u"secret"), 0) << get_error_code();
    // alice logs in fine without a key file; only the key is missing.
    ASSERT_FALSE(DataMan::has_ledrin_key());
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"own password", [] { return DataMan::modify_user_password(u"secret", u"other"); }},
        {"initial password", [] { return DataMan::init_user_password(u"bob", u"Osmundel", u"other"); }},
    };
    for (const Case& c : cases) {
        clear_hooks();
        // The request counter snapshot; an unchanged count after the call shows no request left
        // the client.
        int counter = RequestEnvelope::session().request_counter;
        EXPECT_EQ(c.call(), 1) << c.what;
        EXPECT_EQ(get_error_code(), err::NO_LEDRIN_KEY) << c.what;
        EXPECT_EQ(RequestEnvelope::session().request_counter, counter) << c.what << ": nothing sent";
        EXPECT_EQ(only_box(), std::u16string(rc_text(err::NO_LEDRIN_KEY))) << c.what;
    }

    // The key held belongs to the current vault: no key file is written for another one.
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0);
    ASSERT_TRUE(DataMan::has_ledrin_key());
    clear_hooks();
    int counter = RequestEnvelope::session().request_counter;
    // admin holds the key of "Osmundel" only, so a password for "Closed" is refused locally with
    // the same code, again without a request.
    EXPECT_EQ(DataMan::init_user_password(u"alice", u"Closed", u"other"), 1);
    EXPECT_EQ(get_error_code(), err::NO_LEDRIN_KEY);
    EXPECT_EQ(RequestEnvelope::session().request_counter, counter);

    // The server refuses a password without a key file too, and keeps the old one.
    std::string old_code(28, 'A'), new_code(27, 'B');
    // 27 'B' plus '=' gives 28 characters, the length that the 29-byte buffer below leaves
    // make_password_code after the terminator.
    new_code += '=';
    char code[29];
    // The real old password's code, so the only thing wrong with the raw requests is the missing
    // key file.
    ASSERT_EQ(make_password_code("admin", "PASSWORD", code, sizeof code), 0);
    // raw sends the commands directly, with no key file attached; the server answers 11002 for
    // both.
    EXPECT_EQ(raw("modify_user_password", {{"ledrin_login_name", "Osmundel"},
                                           {"user_login_name", "admin"},
                                           {"old_password_code", code},
                                           {"new_password_code", new_code}}),
              11002);
    EXPECT_EQ(raw("init_user_password",
                  {{"ledrin_login_name", "Osmundel"}, {"user_login_name", "alice"}, {"new_password_code", new_code}}),
              11002);
    // Both old passwords still work: the refused requests changed nothing.
    EXPECT_EQ(login_code(u"admin", u"PASSWORD"), 0);
    EXPECT_EQ(login_code(u"alice", u"secret"), 0);
}

// Right tests depend on the user area being open: with only the vault area open, or after the user
// area closes, every answer is false.
TEST_F(LedrinsTest, RightTestsAnswerNoWhileTheUserAreaIsClosed)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // As the login dialog does, but the login below is DataMan::login itself, so no area is opened
    // with it.
    g_config.set_session("Osmundel", "admin", nullptr, "PASSWORD");
    ASSERT_EQ(DataMan::login(u"admin", u"PASSWORD", u"Osmundel"), 0);
    // Only the vault area opens here; the user area stays closed until open_cur_user.
    ASSERT_EQ(DataMan::open_cur_ledrin(), 0);
    auto answers = [] {
        return std::vector<bool>{DataMan::has_admin_right(), DataMan::has_write_right("X", "/"),
                                 DataMan::can_edit_user("admin", "Osmundel"),
                                 DataMan::can_access_ledrin("Osmundel", 'w')};
    };
    // Each of the four tests answers false and leaves err::OPEN as the error code.
    EXPECT_EQ(answers(), std::vector<bool>(4, false)) << "before the area opens";
    EXPECT_EQ(get_error_code(), err::OPEN);
    ASSERT_EQ(DataMan::open_cur_user(), 0);
    EXPECT_EQ(answers(), std::vector<bool>(4, true)) << "admin of the vault, with the area open";
    // close_cur_user returns true when the area closed; every answer turns false again.
    EXPECT_TRUE(DataMan::close_cur_user());
    EXPECT_EQ(answers(), std::vector<bool>(4, false)) << "after it closed";
    // admin has no key manager right even with the area open, so this answers false whatever the
    // area's state.
    EXPECT_FALSE(DataMan::has_key_manager_right());
}

// Only values marked against a reference document are taken by the server, and a user's own rights
// are refused to everyone, administrators included.
TEST_F(LedrinsTest, ChangeRequestsTakeOnlyTheMarkedValuesAndNobodyChangesTheOwnRights)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0);
    std::string erin = create_user("erin", "erinpw");
    // The id checks that create_user worked and gives the rights call its target.
    ASSERT_EQ(erin, "erin01");

    xml ref, ref_rights;
    ASSERT_EQ(DataMan::get_user_data(u"erin", u"Osmundel", &ref, &ref_rights), 0) << get_error_code();
    ASSERT_EQ(text_of(ref, "user/name"), "Name of erin");

    // The user data dialog's working copy: a marked name and phone, an e-mail written without a
    // mark (as if the dialog had not changed it).
    xml work;
    work.create_h0("user");
    // The working copy starts as the server's record, so any difference from ref exists only where
    // a diff setter marks it.
    work.copy_subtree_h0("user", &ref, "user");
    // set_text_diff_h0 changes the value and marks it as changed against ref.
    ASSERT_EQ(work.set_text_diff_h0(&ref, "user/name", "Erin Example"), 0);
    ASSERT_EQ(work.set_text_h0("user/email", "unmarked@example.org"), 0);
    // A new phone appended with the placeholder id "?new1"; the paths below pick it out by that
    // id.
    ASSERT_EQ(work.append_h0("user/phone"), 0);
    ASSERT_EQ(work.set_attr_h0("user/phone/__id__", "?new1"), 0);
    ASSERT_EQ(work.set_text_diff_h0(&ref, "user/phone[__id__=?new1]/phone_number", "555"), 0);
    ASSERT_EQ(work.set_attr_diff_h0(&ref, "user/phone[__id__=?new1]/phone_type", "home"), 0);
    // At least one mark exists, so there is a change to send.
    ASSERT_TRUE(work.has_diff_h0());
    ASSERT_EQ(DataMan::modify_user_data(&work), 0) << get_error_code();

    xml now, now_rights;
    ASSERT_EQ(DataMan::get_user_data(u"erin", u"Osmundel", &now, &now_rights), 0);
    EXPECT_EQ(text_of(now, "user/name"), "Erin Example");
    // The unmarked e-mail was set only in the working copy; ref had none, and the server keeps
    // none.
    EXPECT_FALSE(now.exists_h0("user/email")) << "unmarked values are not taken";
    EXPECT_EQ(text_of(now, "user/phone/phone_number"), "555");
    char type[16] = "";
    now.get_attr_h0("user/phone/phone_type", type, sizeof type);
    EXPECT_STREQ(type, "home");
    EXPECT_EQ(user_field("erin", "user_name"), "Erin Example") << "the vault's user list follows";

    // Rights: the marked admin right is taken, the unmarked vault right is not.
    xml rights;
    rights.create_h0("rights");
    rights.copy_subtree_h0("rights", &now_rights, "rights");
    // The admin right is marked, while the vault right is set to "-" without a mark; it must stay
    // "w" from creation.
    ASSERT_EQ(rights.set_text_diff_h0(&now_rights, "rights/user_rights[ledrin_id=Osmundel]/admin_right", "yes"), 0);
    ASSERT_EQ(rights.set_text_h0("rights/user_rights[ledrin_id=Osmundel]/ledrin_right", "-"), 0);
    ASSERT_EQ(DataMan::modify_user_rights(utf8_to_u16(erin).c_str(), &rights), 0) << get_error_code();
    xml after, after_rights;
    ASSERT_EQ(DataMan::get_user_data(u"erin", u"Osmundel", &after, &after_rights), 0);
    EXPECT_EQ(text_of(after_rights, "rights/user_rights[ledrin_id=Osmundel]/admin_right"), "yes");
    EXPECT_EQ(text_of(after_rights, "rights/user_rights[ledrin_id=Osmundel]/ledrin_right"), "w");

    // Nobody changes the own rights, not even an administrator.
    xml mine, mine_rights;
    ASSERT_EQ(DataMan::get_user_data(u"admin", u"Osmundel", &mine, &mine_rights), 0);
    xml raise;
    raise.create_h0("rights");
    raise.copy_subtree_h0("rights", &mine_rights, "rights");
    // admin asks for a key manager right on the own record; the mark makes it a real change
    // request.
    ASSERT_EQ(raise.set_text_diff_h0(&mine_rights, "rights/user_rights[ledrin_id=Osmundel]/key_manager_right", "yes"),
              0);
    clear_hooks();
    // Refused with 11101, the code also given to users without the admin right, and the right
    // stays unset.
    EXPECT_EQ(DataMan::modify_user_rights(u"admin", &raise), 1);
    EXPECT_EQ(get_error_code(), 11101);
    EXPECT_EQ(only_box(), std::u16string(rc_text(11101)));
    EXPECT_FALSE(DataMan::has_key_manager_right());
}

// fred's wrong logins counted and reset, his suspension and permission, a list of refusals with
// their codes and texts, then his deletion.
TEST_F(LedrinsTest, SuspendPermitResetTheCounterAndDelete)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0);
    ASSERT_FALSE(create_user("fred", "fredpw").empty());

    // Three wrong logins; each leaves fred's error counter one higher.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(login_code(u"fred", u"wrong"), 11120);
    // login_code switched the session to the logins it tried, so admin logs in again before each
    // administration step.
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0);
    EXPECT_EQ(user_field("fred", "login_error_counter"), "3");
    // reset_user_password puts the counter back to 0.
    ASSERT_EQ(DataMan::reset_user_password(u"fred", u"Osmundel"), 0) << get_error_code();
    EXPECT_EQ(user_field("fred", "login_error_counter"), "0");

    ASSERT_EQ(DataMan::suspend_user(u"fred", u"Osmundel"), 0) << get_error_code();
    EXPECT_EQ(user_field("fred", "suspended"), "yes");
    // A suspended user with the right password gets 11113.
    EXPECT_EQ(login_code(u"fred", u"fredpw"), 11113);
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0);
    ASSERT_EQ(DataMan::permit_user(u"fred", u"Osmundel"), 0) << get_error_code();
    EXPECT_EQ(user_field("fred", "suspended"), "no");
    EXPECT_EQ(login_code(u"fred", u"fredpw"), 0);

    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0);
    // Ids from the request are checked before they name anything.
    xml stray, stray_rights, empty;
    // A user_id shaped like a path, with one marked field so there is a change to send; the server
    // must refuse the id with 11111.
    stray.create_h0("user");
    stray.set_text_h0("user/user_id", "../../etc");
    // Marked against an empty document, so the name counts as changed.
    stray.set_text_diff_h0(&empty, "user/name", "x");
    stray_rights.create_h0("rights");
    stray_rights.set_text_h0("rights/user_rights/ledrin_id", "Osmundel");
    stray_rights.set_text_h0("rights/user_rights/admin_right", "yes");
    struct Refusal {
        const char* what;
        std::function<int()> call;
        int code;
        std::u16string text;
    } refusals[] = {
        {"stray user id", [&] { return DataMan::modify_user_data(&stray); }, 11111, rc_text(11111)},
        {"stray rights id", [&] { return DataMan::modify_user_rights(u"../x", &stray_rights); }, 11111,
         rc_text(11111)},
        {"suspend admin", [] { return DataMan::suspend_user(u"admin", u"Osmundel"); }, 11101, rc_text(11101)},
        {"delete self", [] { return DataMan::delete_user(u"admin", u"Osmundel"); }, 11101, rc_text(11101)},
        {"unknown user", [] { return DataMan::delete_user(u"nobody", u"Osmundel"); }, 11111, rc_text(11111)},
        {"not a member", [] { return DataMan::reset_user_password(u"carol", u"Osmundel"); }, 11111, rc_text(11111)},
        {"unknown vault (not listed: Operation failed)",
         [] { return DataMan::suspend_user(u"fred", u"Nowhere"); }, 11112, rc_text(10101)},
    };
    // Each call returns 1, leaves its code, and shows exactly one box; clear_hooks first keeps the
    // boxes of earlier cases out.
    for (const Refusal& r : refusals) {
        clear_hooks();
        EXPECT_EQ(r.call(), 1) << r.what;
        EXPECT_EQ(get_error_code(), r.code) << r.what;
        EXPECT_EQ(only_box(), r.text) << r.what;
    }

    ASSERT_EQ(DataMan::delete_user(u"fred", u"Osmundel"), 0) << get_error_code();
    // user_field gives an empty string once fred is no longer in the vault's user list.
    EXPECT_EQ(user_field("fred", "user_id"), "");
    EXPECT_EQ(login_code(u"fred", u"fredpw"), 11120) << "a user of no vault any more is gone (unknown users get "
                                                       "the wrong password's answer)";
}

// A vault created, its names checked as taken, listed, changed only where marked, joined by alice,
// and deleted, with refusals for the own and an unknown vault.
TEST_F(LedrinsTest, VaultsAreCreatedListedChangedJoinedAndDeleted)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0);

    xml vault;
    vault.create_h0("ledrin");
    vault.set_text_h0("ledrin/ledrin_login_name", "Branch");
    vault.set_text_h0("ledrin/client/name", "Branch Ltd");
    char16_t id[17] = u"";
    ASSERT_EQ(DataMan::new_ledrin(&vault, id, 17), 0) << get_error_code();
    // New vault ids follow the same pattern as user ids: "Branch" becomes branch01.
    EXPECT_EQ(std::u16string(id), u"branch01");
    // "Branch" is the vault just made; both names are refused with 11115 and one box.
    for (const char* taken : {"Branch", "manager"}) {
        clear_hooks();
        vault.set_text_h0("ledrin/ledrin_login_name", taken);
        EXPECT_EQ(DataMan::new_ledrin(&vault, nullptr, 0), 1) << taken;
        EXPECT_EQ(get_error_code(), 11115) << taken;
        EXPECT_EQ(only_box(), std::u16string(rc_text(11115))) << taken;
    }

    // The creator administers the new vault; "Closed" is not the administrator's.
    xml all;
    ASSERT_EQ(DataMan::get_all_ledrins(&all), 0) << get_error_code();
    EXPECT_EQ(text_of(all, "ledrins/ledrin[ledrin_login_name=Branch]/client_name"), "Branch Ltd");
    EXPECT_EQ(text_of(all, "ledrins/ledrin[ledrin_login_name=Osmundel]/ledrin_id"), "Osmundel");
    // get_all_ledrins lists only vaults admin administers; "Closed" is not one of them.
    EXPECT_FALSE(all.exists_h0("ledrins/ledrin[ledrin_login_name=Closed]"));
    xml cached;
    cached.create_h0("ledrins");
    // The client's cached list already holds the new vault with its id.
    ASSERT_EQ(DataMan::fill_admin_document(&cached), 0);
    EXPECT_EQ(text_of(cached, "ledrins/ledrin[ledrin_login_name=Branch]/ledrin_id"), "branch01");

    // Only the marked owner name changes.
    xml ref;
    ref.create_h0("ledrin");
    ref.set_text_h0("ledrin/ledrin_id", "branch01");
    ref.set_text_h0("ledrin/ledrin_login_name", "Branch");
    ref.set_text_h0("ledrin/client/name", "Branch Ltd");
    xml work;
    work.create_h0("ledrin");
    work.copy_subtree_h0("ledrin", &ref, "ledrin");
    ASSERT_EQ(work.set_text_diff_h0(&ref, "ledrin/client/name", "Branch Two"), 0);
    // Unmarked, so the server ignores it; only the marked client name changes.
    ASSERT_EQ(work.set_text_h0("ledrin/client/email", "unmarked@example.org"), 0);
    ASSERT_EQ(DataMan::modify_ledrin_data(&work), 0) << get_error_code();
    xml listed;
    ASSERT_EQ(DataMan::get_all_ledrins(&listed), 0);
    EXPECT_EQ(text_of(listed, "ledrins/ledrin[ledrin_login_name=Branch]/client_name"), "Branch Two");

    // alice joins the new vault and logs in to it with her password.
    ASSERT_EQ(DataMan::add_user(u"Branch", u"Osmundel", u"alice"), 0) << get_error_code();
    clear_hooks();
    // Adding alice a second time is refused with 11116, the code a duplicate login name also gets.
    EXPECT_EQ(DataMan::add_user(u"Branch", u"Osmundel", u"alice"), 1);
    EXPECT_EQ(get_error_code(), 11116);
    EXPECT_EQ(login_code(u"alice", u"secret", u"Branch"), 0);
    char16_t name[64];
    // Buffer of 64 char16_t; the current vault's client name shows the marked change.
    ASSERT_EQ(DataMan::get_cur_ledrin_client_name(name, 64), 0);
    EXPECT_EQ(std::u16string(name), u"Branch Two");
    EXPECT_TRUE(DataMan::has_write_right("X", "/"));
    EXPECT_FALSE(DataMan::has_admin_right()) << "a joined user starts without the admin right";

    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0);
    // Each pair is a vault name and the code its deletion must leave: 11101 for the own session's
    // vault, 11112 for one that does not exist.
    for (auto [vault_name, code] : {std::pair{u"Osmundel", 11101}, {u"Nowhere", 11112}}) {
        clear_hooks();
        EXPECT_EQ(DataMan::delete_ledrin(vault_name), 1);
        EXPECT_EQ(get_error_code(), code) << "the own session's vault cannot go; an unknown one is unknown";
    }
    ASSERT_EQ(DataMan::delete_ledrin(u"Branch"), 0) << get_error_code();
    // Logging in to a deleted vault answers 11120, the same as a wrong password.
    EXPECT_EQ(login_code(u"alice", u"secret", u"Branch"), 11120) << "a vault that is gone: the refusal of any login";
    EXPECT_EQ(login_code(u"alice", u"secret"), 0) << "her other vaults stay";
}

// A user with only the "w" vault right reads her own records, is refused every administration
// command with 11101, and nothing changes.
TEST_F(LedrinsTest, UsersWithoutTheAdminRightAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0);
    // gina gets the "w" vault right and no admin right from create_user.
    ASSERT_EQ(create_user("gina", "ginapw"), "gina01");
    ASSERT_EQ(login(u"gina", u"ginapw"), 0) << get_error_code();
    ASSERT_TRUE(DataMan::has_ledrin_key());
    ASSERT_FALSE(DataMan::has_admin_right());

    // Her own records she reads.
    xml ledrin, own, own_rights;
    ledrin.create_h0("ledrin");
    EXPECT_EQ(DataMan::get_ledrin_data(&ledrin), 0) << get_error_code();
    // The vault record lists gina under her id gina01.
    EXPECT_EQ(text_of(ledrin, "ledrin/user[user_login_name=gina]/user_id"), "gina01");
    EXPECT_EQ(DataMan::get_user_data(u"gina", u"Osmundel", &own, &own_rights), 0) << get_error_code();

    xml user, rights, vault;
    user.create_h0("user");
    user.set_text_h0("user/user_login_name", "mallory");
    user.set_text_h0("user/name", "M");
    // The record names alice's id, so a modify would change another user's record.
    user.set_text_h0("user/user_id", "alice01");
    rights.create_h0("rights");
    rights.set_text_h0("rights/user_rights/ledrin_id", "Osmundel");
    xml ref_rights;
    ref_rights.create_h0("rights");
    ref_rights.copy_subtree_h0("rights", &rights, "rights");
    // ref_rights is a copy taken before the change, so admin_right "yes" is marked and sent as a
    // change.
    rights.set_text_diff_h0(&ref_rights, "rights/user_rights/admin_right", "yes");
    vault.create_h0("ledrin");
    vault.set_text_h0("ledrin/ledrin_login_name", "Mine");
    vault.set_text_h0("ledrin/client/name", "M");
    xml target_user, target_rights;
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"new_user", [&] { return DataMan::new_user(u"Osmundel", &user, &rights, nullptr, 0); }},
        {"new_ledrin", [&] { return DataMan::new_ledrin(&vault, nullptr, 0); }},
        {"get_user_data", [&] { return DataMan::get_user_data(u"alice", u"Osmundel", &target_user, &target_rights); }},
        {"modify_user_data", [&] { return DataMan::modify_user_data(&user); }},
        {"modify_user_rights", [&] { return DataMan::modify_user_rights(u"alice01", &rights); }},
        {"own rights", [&] { return DataMan::modify_user_rights(u"gina01", &rights); }},
        {"add_user", [&] { return DataMan::add_user(u"Osmundel", u"Closed", u"alice"); }},
        {"delete_user", [&] { return DataMan::delete_user(u"alice", u"Osmundel"); }},
        {"suspend_user", [&] { return DataMan::suspend_user(u"alice", u"Osmundel"); }},
        {"permit_user", [&] { return DataMan::permit_user(u"bob", u"Osmundel"); }},
        {"reset_user_password", [&] { return DataMan::reset_user_password(u"alice", u"Osmundel"); }},
        {"init_user_password", [&] { return DataMan::init_user_password(u"alice", u"Osmundel", u"taken"); }},
        {"delete_ledrin", [&] { return DataMan::delete_ledrin(u"Closed"); }},
    };
    // Each call returns 1 with 11101 and a single box carrying that code's text.
    for (const Case& c : cases) {
        clear_hooks();
        EXPECT_EQ(c.call(), 1) << c.what;
        EXPECT_EQ(get_error_code(), 11101) << c.what;
        EXPECT_EQ(only_box(), std::u16string(rc_text(11101))) << c.what;
    }
    xml none;
    // The call itself succeeds but lists no vault, since gina administers none.
    ASSERT_EQ(DataMan::get_all_ledrins(&none), 0);
    EXPECT_FALSE(none.exists_h0("ledrins/ledrin")) << "no vault to administer";

    // Nothing changed: alice still logs in with her password, bob is still suspended.
    EXPECT_EQ(login_code(u"alice", u"secret"), 0);
    // bob's login still answers 11113, so he is still suspended.
    EXPECT_EQ(login_code(u"bob", u"bobpw"), 11113);
}

// A store save that fails, simulated by a folder without write permission, leaves the password,
// key file and user list as they were, before and after a restart.
TEST_F(LedrinsTest, AFailedStoreSaveLeavesTheRecordsAndTheKeyFileAsTheyWere)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0);
    // The folder of the authentication database refuses new files (the key files live elsewhere).
    fs::path folder = harness::container(root()) / "a/au/aut";
    // The database file must be in this folder, or the test would block the wrong one.
    ASSERT_TRUE(fs::exists(folder / "authent-database-00.adb"));
    fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    xml user, rights;
    user.create_h0("user");
    user.set_text_h0("user/user_login_name", "zed");
    user.set_text_h0("user/name", "Zed");
    rights.create_h0("rights");
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"own password", [] { return DataMan::modify_user_password(u"PASSWORD", u"NEWPASS"); }},
        {"new user", [&] { return DataMan::new_user(u"Osmundel", &user, &rights, nullptr, 0); }},
    };
    // Both calls return 1 with code 11201, but the box shows the text of 10101, not the code's
    // own.
    for (const Case& c : cases) {
        clear_hooks();
        EXPECT_EQ(c.call(), 1) << c.what;
        EXPECT_EQ(get_error_code(), 11201) << c.what;
        EXPECT_EQ(only_box(), std::u16string(rc_text(10101))) << c.what;
    }
    // Write permission comes back before the restart and before TearDown, which need the folder.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);

    // In the running server and in the store alike: the old password with its key file.
    for (bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "running");
        if (restarted) {
            DataMan::logout();
            server_.stop(nullptr);
            ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
        }
        DataMan::put_ledrin_key(nullptr);
        // NEWPASS was never taken: the wrong password's code.
        EXPECT_EQ(login_code(u"admin", u"NEWPASS"), 11120);
        ASSERT_EQ(login(u"admin", u"PASSWORD"), 0) << get_error_code();
        EXPECT_STREQ(DataMan::get_ledrin_key(nullptr), kVaultKey);
        xml zed, zed_rights;
        // zed was never saved: get_user_data returns 1 with 11111.
        EXPECT_EQ(DataMan::get_user_data(u"zed", u"Osmundel", &zed, &zed_rights), 1);
        EXPECT_EQ(get_error_code(), 11111);
    }
}

// A key manager sets an initial password for a user of the vault, is refused suspension and a
// password for a user of another vault, and the new password opens the key file.
TEST_F(LedrinsTest, AKeyManagerSetsInitialPasswordsButAdministersNothingElse)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(login(u"admin", u"PASSWORD"), 0);
    std::string kim = create_user("kim", "kimpw");
    ASSERT_FALSE(create_user("lou", "loupw").empty());
    xml user, rights;
    ASSERT_EQ(DataMan::get_user_data(u"kim", u"Osmundel", &user, &rights), 0);
    xml work;
    work.create_h0("rights");
    work.copy_subtree_h0("rights", &rights, "rights");
    // The key manager right is marked, so the server takes it.
    ASSERT_EQ(work.set_text_diff_h0(&rights, "rights/user_rights[ledrin_id=Osmundel]/key_manager_right", "yes"), 0);
    ASSERT_EQ(DataMan::modify_user_rights(utf8_to_u16(kim).c_str(), &work), 0) << get_error_code();

    ASSERT_EQ(login(u"kim", u"kimpw"), 0);
    EXPECT_TRUE(DataMan::has_key_manager_right());
    EXPECT_FALSE(DataMan::has_admin_right());
    // kim holds the vault key, so the password goes out with a key file for lou.
    ASSERT_EQ(DataMan::init_user_password(u"lou", u"Osmundel", u"lou-new"), 0) << get_error_code();
    clear_hooks();
    // Suspension needs the admin right, which kim lacks: 11101.
    EXPECT_EQ(DataMan::suspend_user(u"lou", u"Osmundel"), 1);
    EXPECT_EQ(get_error_code(), 11101);
    // alice belongs to "Closed" too, where kim hands out no key.
    EXPECT_EQ(DataMan::init_user_password(u"alice", u"Osmundel", u"x"), 1);
    EXPECT_EQ(get_error_code(), 11101);

    DataMan::logout();
    DataMan::put_ledrin_key(nullptr);
    // lou's key file opens with the password kim set, giving the vault key.
    ASSERT_EQ(login(u"lou", u"lou-new"), 0) << get_error_code();
    EXPECT_STREQ(DataMan::get_ledrin_key(nullptr), kVaultKey);
    // The refused password for alice changed nothing: "secret" still works.
    EXPECT_EQ(login_code(u"alice", u"secret"), 0);
}

} // namespace
