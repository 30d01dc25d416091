// DataMan's reply processing on reply documents built here: messages, forms, records filed as
// current and admin records, lists and statistics, the catalog merge, and the checksum.
#include "dataman_test_support.h"

namespace dataman_test {
namespace {

using DataMan::Entry;

// make_checksum writes a terminated text into the caller's buffer and returns 0, or 1 with the
// error code set. Both expected sums are 28 characters, so CHECKSUM_SIZE holds at least 29 bytes.
TEST(DataManChecksum, IsBase64OfSha1)
{
    char sum[DataMan::CHECKSUM_SIZE];
    ASSERT_EQ(DataMan::make_checksum("abc", sum, sizeof sum), 0);
    EXPECT_STREQ(sum, "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    ASSERT_EQ(DataMan::make_checksum("", sum, sizeof sum), 0);
    EXPECT_STREQ(sum, "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
    xml doc;
    ASSERT_EQ(doc.parse_h0("<a><b>abc</b><c/></a>"), 0);
    // get_value_checksum sums the text of the element at the path. "a/b" holds "abc", so it must
    // equal the sum that make_checksum gave for the literal "abc" above.
    ASSERT_EQ(DataMan::get_value_checksum(&doc, "a/b", sum, sizeof sum), 0);
    EXPECT_STREQ(sum, "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    // A path that finds no element is not an error. It is summed as empty text and gives the same
    // value as make_checksum("").
    ASSERT_EQ(DataMan::get_value_checksum(&doc, "a/missing", sum, sizeof sum), 0);
    EXPECT_STREQ(sum, "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
    // A 28-byte buffer leaves no room for the terminator after 28 characters, so the call fails
    // with BUFFER_LENGTH rather than returning a cut sum.
    EXPECT_EQ(DataMan::make_checksum("abc", sum, 28), 1);
    EXPECT_EQ(get_error_code(), err::BUFFER_LENGTH);
}

// Message boxes remember whether the user record was filed when they were shown.
class OrderHooks : public ScopedRecordingHooks {
public:
    // Records, at the moment each box appears, whether the user record is already filed. It then
    // passes the call on to the recording base, so the box's text and type are still captured for
    // the test.
    int message_box(std::u16string_view text, std::u16string_view caption, unsigned type, int timeout_ms,
                    const int* keep_open) override
    {
        user_filed.push_back(DataMan::document().exists_h0("DataMan/cur_user/user"));
        return RecordingUiHooks::message_box(text, caption, type, timeout_ms, keep_open);
    }
    // One flag per message box, in the order the boxes were shown.
    std::vector<bool> user_filed;
};

TEST_F(DataManTest, MessagesComeFirstAsPlainTextAndFormsLast)
{
    // A session for vault "acme" must exist before a reply can be filed into the document.
    DataMan::detail::begin_session("acme");
    OrderHooks hooks;
    // The answers are given to the three server forms in order. The first two are declined and the
    // last is accepted, so only the mandatory first form is a declined mandatory one.
    hooks.form_answers = {false, false, true};
    // The parts are listed in an order unlike the one processing uses. The flags recorded by the
    // hooks show that messages are shown before the attachment is filed.
    Reply reply = Reply()
                      .form(26232, "", "yes")
                      .attachment("user", file_of(kUser))
                      .message(16111, "%s%n%d")  // the server's text is an argument, never a format
                      .message(99999, "unknown") // no such text: nothing shown
                      .message(11120)
                      .form(16111, "declined, not mandatory")
                      .form(16111, "accepted", "yes");
    // A preset error code shows that processing a reply leaves the caller's code as it was, even
    // though forms were declined and one message was unknown.
    set_error_code(777);
    // The false flag processes this as the login reply, in the same way the next test files
    // records at login.
    process(reply, false);
    EXPECT_EQ(get_error_code(), 777) << "the caller's error code is kept";
    // Only two boxes appear. Message 99999 has no text and shows nothing, and the forms go through
    // their own hook rather than through message boxes.
    ASSERT_EQ(hooks.message_boxes.size(), 2u);
    // The server's argument "%s%n%d" appears literally in the shown text. It was substituted as
    // plain text and was never read as a format.
    EXPECT_EQ(hooks.message_boxes[0].text, u"Can't create key-file %s%n%d.");
    // Server messages use OK with the information icon. Login failures in the wire tests use the
    // error or exclamation icon.
    EXPECT_EQ(hooks.message_boxes[0].type, mb::OK | mb::ICONINFORMATION); // a message of the server
    EXPECT_EQ(hooks.message_boxes[1].text, u"Invalid password.");
    // Both flags are false because both boxes appeared before the user attachment was filed. The
    // record still exists once processing returns.
    EXPECT_EQ(hooks.user_filed, (std::vector<bool>{false, false})) << "messages before attachments";
    EXPECT_TRUE(DataMan::document().exists_h0("DataMan/cur_user/user"));

    // Form 26232 has an empty argument and shows its own text. The forms for 16111 substitute
    // their argument into the key-file text.
    ASSERT_EQ(hooks.server_forms.size(), 3u);
    EXPECT_EQ(hooks.server_forms[0], u"Login error.");
    EXPECT_EQ(hooks.server_forms[1], u"Can't create key-file declined, not mandatory.");
    // The accepted mandatory form and the declined optional form close nothing, so exactly one
    // close request comes from the first form.
    EXPECT_EQ(hooks.close_requests.size(), 1u) << "only the declined mandatory form closes the main window";
    // Every wait cursor raised during processing has been lowered again by the time processing
    // returns.
    EXPECT_EQ(hooks.wait_cursor_depth, 0);
}

TEST_F(DataManTest, RecordsAtLoginGoToBothPlacesAndLaterByTheirIds)
{
    DataMan::detail::begin_session("acme");
    // At login (false), each record is filed twice: as the current record under cur_ledrin or
    // cur_user, and as the admin record.
    process(Reply().attachment("ledrin", file_of(kLedrin)).attachment("user", file_of(kUser)), false);
    xml& d = DataMan::document();
    EXPECT_EQ(text_of(d, "DataMan/cur_ledrin/ledrin/ledrin_id"), "L1");
    EXPECT_EQ(text_of(d, "DataMan/admin/ledrin/ledrin_id"), "L1");
    EXPECT_EQ(text_of(d, "DataMan/cur_user/user/name"), "Ann Smith");
    EXPECT_EQ(text_of(d, "DataMan/admin/user/user_id"), "U1");

    // After login: another vault's record only as the admin record; the current one by its id.
    process(Reply()
                .attachment("ledrin", file_of("<ledrin><ledrin_id>L9</ledrin_id><ledrin_login_name>other"
                                              "</ledrin_login_name></ledrin>"))
                .attachment("ledrin", file_of("<ledrin><ledrin_id>L1</ledrin_id><ledrin_login_name>acme"
                                              "</ledrin_login_name><ledrin_quota>7</ledrin_quota></ledrin>")),
            true);
    // After login, the record whose id matches the current vault (L1) replaces only the current
    // record. The admin slot keeps L9, which was filed before it in the same reply.
    EXPECT_EQ(text_of(d, "DataMan/cur_ledrin/ledrin/ledrin_quota"), "7");
    EXPECT_EQ(text_of(d, "DataMan/admin/ledrin/ledrin_id"), "L9");
    // The current-vault area must be opened before its accessors read it. The login name comes
    // from the replaced L1 record.
    ASSERT_EQ(DataMan::open_cur_ledrin(), 0);
    char16_t out[40];
    ASSERT_EQ(DataMan::get_cur_ledrin_login_name(out, 40), 0);
    EXPECT_EQ(std::u16string(out), u"acme");

    // Rights follow the current user's id.
    process(Reply().attachment("user_rights", file_of(kRights)), true);
    // The rights record's user_id matches the current user (U1), so it is filed as the current
    // user's rights and not as an admin record.
    EXPECT_EQ(text_of(d, "DataMan/cur_user/rights/user_id"), "U1");
    EXPECT_FALSE(d.exists_h0("DataMan/admin/user_rights"));
    // Rights of another user go to the admin slot only, and the current user's rights stay as they
    // were.
    process(Reply().attachment("user_rights", file_of("<rights><user_id>U2</user_id></rights>")), true);
    EXPECT_EQ(text_of(d, "DataMan/admin/user_rights/user_id"), "U2");
    EXPECT_EQ(text_of(d, "DataMan/cur_user/rights/user_id"), "U1");
}

TEST_F(DataManTest, ListsAndStatisticsAreReplacedAndSorted)
{
    DataMan::detail::begin_session("acme");
    process(Reply()
                .attachment("login_list",
                            file_of("<user><login><server_time>2026-01-01T00:00:00Z</server_time></login>"
                                    "<login><server_time>2026-03-01T00:00:00Z</server_time></login>"
                                    "<login><server_time>2026-02-01T00:00:00Z</server_time></login></user>"))
                .attachment("store_catalog", file_of("<store_catalog><store><store_id>b2</store_id></store>"
                                                     "<store><store_id>A1</store_id></store></store_catalog>"))
                .attachment("active_users", file_of("<ActiveUsers><n>3</n></ActiveUsers>"))
                .attachment("today_statistics2", file_of("<Usage><cpu>5</cpu></Usage>")),
            true);
    xml& d = DataMan::document();
    // The login list is sorted by server_time with the latest first. The reply held the entries in
    // the order oldest, latest, middle; after sorting they are latest, middle, oldest.
    EXPECT_EQ(text_of(d, "DataMan/cur_user/login_list/login[0]/server_time"), "2026-03-01T00:00:00Z");
    EXPECT_EQ(text_of(d, "DataMan/cur_user/login_list/login[2]/server_time"), "2026-01-01T00:00:00Z");
    // The store catalog is sorted ascending by store_id, so "A1" comes before "b2" although the
    // reply listed them the other way round.
    EXPECT_EQ(text_of(d, "DataMan/admin/store_catalog/store[0]/store_id"), "A1");
    // An active_users attachment is filed under admin by its own root name, ActiveUsers.
    EXPECT_EQ(text_of(d, "DataMan/admin/ActiveUsers/n"), "3");
    // today_statistics2 is filed inside admin/Stat and keeps its own root, Usage, below it.
    EXPECT_EQ(text_of(d, "DataMan/admin/Stat/Usage/cpu"), "5");

    // This Stat document carries a store_catalog of its own inside it.
    process(Reply().attachment("today_statistics",
                               file_of("<Stat><login_enabled>yes</login_enabled><store_catalog>"
                                       "<store><store_id>z9</store_id></store><store><store_id>c3</store_id></store>"
                                       "</store_catalog></Stat>")),
            true);
    // The fields of Stat are filed under admin/Stat.
    EXPECT_EQ(text_of(d, "DataMan/admin/Stat/login_enabled"), "yes");
    // The nested catalog replaces the earlier one completely, so A1 and b2 are gone. It is sorted
    // as well: c3 before z9, with no third store left.
    EXPECT_EQ(text_of(d, "DataMan/admin/store_catalog/store[0]/store_id"), "c3");
    EXPECT_EQ(text_of(d, "DataMan/admin/store_catalog/store[1]/store_id"), "z9");
    EXPECT_FALSE(d.exists_h0("DataMan/admin/store_catalog/store[2]"));
}

TEST_F(DataManTest, AttachmentsThatCannotBeFiledAreSkipped)
{
    DataMan::detail::begin_session("acme");
    // A login reply is processed first so that a current user record exists for the later
    // attachments to replace.
    process(Reply().attachment("user", file_of(kUser)), false);
    // Four attachments test skipping: a document with the wrong root, a path with no file, a plain
    // unencrypted file, and an attachment of type "pack". Only the plain file ends up as the
    // current user.
    Reply reply = Reply()
                      .attachment("user", file_of("<ledrin><ledrin_id>L1</ledrin_id></ledrin>")) // wrong root
                      .attachment("user", (dir_.path() / "files" / "missing").string())
                      .attachment("user", file_of("<user><user_id>U1</user_id><name>plain</name></user>", true))
                      .attachment("pack", file_of("<user><user_id>U1</user_id><name>pack</name></user>"));
    set_error_code(55);
    process(reply, true);
    // Skipped attachments do not change the caller's error code.
    EXPECT_EQ(get_error_code(), 55);
    xml& d = DataMan::document();
    EXPECT_EQ(text_of(d, "DataMan/cur_user/user/name"), "plain") << "a plain document file loads too";
    // They show no message box either.
    EXPECT_TRUE(hooks_.message_boxes.empty());
    // Attachment files are left for the request layer to delete.
    EXPECT_TRUE(fs::exists(dir_.path() / "files" / "att2"));
}

TEST_F(DataManTest, LedrinKeyAttachmentIsOpenedWithTheSessionPassword)
{
    DataMan::detail::begin_session("acme");
    fs::path key_file = dir_.path() / "files" / "key";
    // The key file is written for vault "acme" under the password "pw". Each case below tries to
    // open it with different session values.
    ASSERT_EQ(DataMan::write_key_file(u"acme", utf8_to_u16(key_file.string()).c_str(), kKey, "pw"), 0);

    // held is the key expected after processing: empty when the file cannot be opened with that
    // session, kKey when it can.
    struct Case {
        const char* what;
        const char* vault;
        const char* password;
        const char* held;
    } cases[] = {
        {"wrong password", "acme", "bad", ""},
        {"another vault", "other", "pw", ""},
        {"right", "acme", "pw", kKey},
    };
    // The cases run in order on one session state. A wrong password or another vault name leaves
    // no key held, and only a matching vault and password yield kKey.
    for (const Case& c : cases) {
        g_config.set_session(c.vault, nullptr, nullptr, c.password);
        process(Reply().attachment("ledrin_key", key_file.string()), true);
        // 33 bytes hold a 32-character key plus its terminator.
        char key[33];
        EXPECT_STREQ(DataMan::get_ledrin_key(key), c.held) << c.what;
    }
    // Gives the owner full rights on the written key file again before the fixture ends.
    fs::permissions(key_file, fs::perms::owner_all);
}

// ---- Catalog merge ------------------------------------------------------------------------------

TEST_F(DataManTest, FirstCatalogIsCopiedDecryptedAndSized)
{
    // standard_session logs in with the standard catalog and the key, so the first catalog is
    // filed at login.
    standard_session();
    // Entries are ordered by long path: "/D1" < "/D1/D2" < "/D1/P1" < "/P2".
    EXPECT_EQ(catalog_ids(), (std::vector<std::string>{"D1", "D2", "P1", "P2"}));
    // pack_info was decrypted with the key held, and file[1] is the second file listed inside it.
    EXPECT_EQ(catalog_text("P1", "pack_info/title"), "Report");
    EXPECT_EQ(catalog_text("P1", "pack_info/file[1]/name"), "plain.txt");
    // The encrypted form is dropped once it has been decrypted.
    EXPECT_FALSE(DataMan::document().exists_h0("DataMan/cur_ledrin/ledrin_catalog/pack/encrypted_pack_info"));
    // Each entry gains a checksum of its pack information, 28 characters long like the results of
    // make_checksum.
    EXPECT_EQ(catalog_text("P1", "pack_info_checksum").size(), 28u);
    // Only packs count toward ledrin_size: P1's 100 plus P2's 1 gives 101, and folders D1 and D2
    // add nothing.
    EXPECT_EQ(text_of(DataMan::document(), "DataMan/cur_ledrin/ledrin_catalog/ledrin_size"), "101");
    EXPECT_TRUE(DataMan::has_ledrin_key_stamp());
    EXPECT_EQ(hooks_.tree_refreshes, 0) << "the login reply's catalog refreshes nothing";
}

TEST_F(DataManTest, WithoutAKeyNoPackInformationIsDecrypted)
{
    DataMan::detail::begin_session("acme");
    // Entries encrypted under the built-in key: without a vault key they stay unreadable.
    process(Reply().attachment("ledrin_catalog",
                               file_of(catalog({entry("P1", "/", "pack", "5", pack_info("Hidden"), nullptr)}))),
            false);
    // The entry is still filed, only without readable pack information.
    EXPECT_EQ(catalog_ids(), std::vector<std::string>{"P1"});
    EXPECT_FALSE(DataMan::document().exists_h0("DataMan/cur_ledrin/ledrin_catalog/pack/pack_info"));
}

TEST_F(DataManTest, CatalogUpdateMergesEntryByEntry)
{
    standard_session();
    // Three cursors are set before the merge: the current pack P2, the current directory D1, and
    // the iteration pack.
    ASSERT_EQ(DataMan::select_pack("P2"), 0);
    ASSERT_EQ(DataMan::open_cur_pack(), 0);
    ASSERT_EQ(DataMan::select_dir("D1"), 0);
    ASSERT_EQ(DataMan::open_cur_dir(), 0);
    // open_iter_pack takes an index into the sorted catalog: D1 is 0, D2 is 1 and P1 is 2.
    ASSERT_EQ(DataMan::open_iter_pack(2), 0); // P1
    // P1's checksum is kept so the test can show that an unchanged entry keeps what it had.
    std::string p1_sum = catalog_text("P1", "pack_info_checksum");

    // A different key now: entries that did not change keep their decrypted information (they
    // are not decrypted again); new and changed ones are decrypted with the key held.
    const char* key2 = "ZYXWVUTSRQPNMLKJHGFEDCBA98765432";
    // Replaces the held key. Entries that did not change must keep the information decrypted under
    // the old key.
    ASSERT_EQ(DataMan::put_ledrin_key(key2), 0);
    auto entries = standard_entries();
    std::vector<std::string> update = {
        entries[0],                                                    // D1 unchanged
        entry("D15", "/D1", "folder", "0", pack_info("New"), key2),    // /D1/D15: between D2... see below
        entries[2],                                                    // P1 unchanged
        entry("P2", "/", "pack", "7", pack_info("Top v2"), key2),      // P2 changed, path "/" = ""
    };
    // D2 is gone; D15 sorts between /D1 and /D1/P1.
    process(Reply().attachment("ledrin_catalog", file_of(catalog(update))), true);

    // D2 is removed. "/D1/D15" sorts after "/D1" and before "/D1/P1" because 'D' comes before 'P'.
    EXPECT_EQ(catalog_ids(), (std::vector<std::string>{"D1", "D15", "P1", "P2"}));
    EXPECT_EQ(catalog_text("D1", "pack_info/title"), "Docs");
    EXPECT_EQ(catalog_text("P1", "pack_info/title"), "Report") << "kept, not decrypted with the new key";
    EXPECT_EQ(catalog_text("P1", "pack_info_checksum"), p1_sum);
    EXPECT_EQ(catalog_text("D15", "pack_info/title"), "New");
    EXPECT_EQ(catalog_text("P2", "pack_info/title"), "Top v2");
    // P2's new size is 7, so ledrin_size becomes P1's 100 plus 7, which is 107.
    EXPECT_EQ(catalog_text("P2", "size"), "7");
    EXPECT_EQ(text_of(DataMan::document(), "DataMan/cur_ledrin/ledrin_catalog/ledrin_size"), "107");
    // A catalog update after login asks once for a tree refresh.
    EXPECT_EQ(hooks_.tree_refreshes, 1);

    // The selection cursors were found again.
    EXPECT_STREQ(DataMan::cur_pack_id(), "P2");
    char16_t out[64];
    ASSERT_EQ(DataMan::get_entry_title(Entry::CUR_PACK, out, 64), 0);
    EXPECT_EQ(std::u16string(out), u"Top v2");
    ASSERT_EQ(DataMan::get_cur_dir_title(out, 64), 0);
    EXPECT_EQ(std::u16string(out), u"Docs");
    EXPECT_STREQ(DataMan::iter_pack_id(), "P1");
    ASSERT_EQ(DataMan::get_entry_title(Entry::ITER_PACK, out, 64), 0);
    EXPECT_EQ(std::u16string(out), u"Report");

    // The selected pack disappears; an update without entries empties the catalog.
    process(Reply().attachment("ledrin_catalog", file_of(catalog({entries[0]}))), true);
    EXPECT_EQ(catalog_ids(), std::vector<std::string>{"D1"});
    EXPECT_STREQ(DataMan::cur_pack_id(), "");
    EXPECT_STREQ(DataMan::iter_pack_id(), "");
    EXPECT_TRUE(DataMan::is_cur_pack_open()) << "the area flag stays";
    // The directory cursor survives because D1 is still in the catalog.
    EXPECT_STREQ(DataMan::cur_dir_id(), "D1");
    // An update with no entries empties the catalog, clears the directory cursor, and resets
    // ledrin_size to "0".
    process(Reply().attachment("ledrin_catalog", file_of(catalog({}))), true);
    EXPECT_TRUE(catalog_ids().empty());
    EXPECT_STREQ(DataMan::cur_dir_id(), "");
    EXPECT_EQ(text_of(DataMan::document(), "DataMan/cur_ledrin/ledrin_catalog/ledrin_size"), "0");
    // There are three refreshes in all, one for each catalog update processed after login.
    EXPECT_EQ(hooks_.tree_refreshes, 3);
}

TEST_F(DataManTest, CatalogUpdateInsertsAtEveryPlace)
{
    standard_session();
    auto e = standard_entries();
    // New entries before the first, in the middle and after the last; "/" and "" are the root.
    std::vector<std::string> update = {
        entry("A0", "", "pack", "1", pack_info("first")), e[0], e[1],
        entry("M5", "/D1", "pack", "1", pack_info("middle")), e[2], e[3],
        entry("Z9", "/", "pack", "1", pack_info("last")),
    };
    // The update adds new entries at the front, in the middle and at the end. A0's empty path and
    // Z9's "/" both mean the root.
    process(Reply().attachment("ledrin_catalog", file_of(catalog(update))), true);
    // "/A0" sorts before "/D1", "/D1/M5" sorts between "/D1/D2" and "/D1/P1", and "/Z9" sorts
    // after "/P2".
    EXPECT_EQ(catalog_ids(), (std::vector<std::string>{"A0", "D1", "D2", "M5", "P1", "P2", "Z9"}));
    EXPECT_EQ(catalog_text("M5", "pack_info/title"), "middle");
    EXPECT_EQ(catalog_text("Z9", "pack_info/title"), "last");
}

// ---- Accessors on the document ------------------------------------------------------------------

TEST_F(DataManTest, AreasMustBeOpen)
{
    // The output is pre-filled with "x" so the loop can show that every failing accessor clears
    // it.
    char16_t out[16] = u"x";
    // Before any login there is no catalog to open.
    EXPECT_EQ(DataMan::open_catalog(), 1) << "not logged in";
    EXPECT_EQ(get_error_code(), err::OPEN);
    standard_session();
    // After the three areas are closed, every accessor below must refuse to run even though the
    // data is still filed.
    DataMan::close_cur_user();
    DataMan::close_catalog();
    DataMan::close_cur_ledrin();
    int n = 5;
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"ledrin id", [&] { return DataMan::get_cur_ledrin_id(out, 16); }},
        {"user name", [&] { return DataMan::get_cur_user_name(out, 16); }},
        {"pack count", [&] { return DataMan::get_pack_count(&n); }},
        {"cur pack", [&] { return DataMan::get_entry_id(Entry::CUR_PACK, out, 16); }},
        {"cur dir", [&] { return DataMan::get_cur_dir_title(out, 16); }},
        {"file", [&] { return DataMan::get_file_name(DataMan::EntryFile::ITER_PACK_FILE, out, 16); }},
        {"select dir", [&] { return DataMan::select_dir("D1"); }},
    };
    // The error code is reset before each call, so err::OPEN must come from that call. The call
    // must also return 1 and leave an empty result.
    for (const Case& c : cases) {
        set_error_code(0);
        EXPECT_EQ(c.call(), 1) << c.what;
        EXPECT_EQ(get_error_code(), err::OPEN) << c.what;
        EXPECT_EQ(out[0], 0) << c.what;
    }
    // has_admin_right answers false and still sets err::OPEN when its area is closed.
    EXPECT_FALSE(DataMan::has_admin_right());
    EXPECT_EQ(get_error_code(), err::OPEN);
    EXPECT_FALSE(DataMan::can_access_ledrin("acme", 'r')) << "no answer grants nothing";
}

TEST_F(DataManTest, DirectoriesPacksAndFiles)
{
    standard_session();
    char16_t out[128];
    // Reads the current UTF-16 result back as UTF-8 for comparison.
    auto text = [&] { return u16_to_utf8(out); };

    // The root directory.
    ASSERT_EQ(DataMan::select_dir(nullptr), 0);
    ASSERT_EQ(DataMan::open_cur_dir(), 0);
    ASSERT_EQ(DataMan::get_cur_dir_id(out, 128), 0);
    // The root has an empty id and the long path "/". Its title is the vault login name, "acme".
    EXPECT_EQ(text(), "");
    ASSERT_EQ(DataMan::get_cur_dir_long_path(out, 128), 0);
    EXPECT_EQ(text(), "/");
    ASSERT_EQ(DataMan::get_cur_dir_title(out, 128), 0);
    EXPECT_EQ(text(), "acme");
    SysTime t;
    // The root has no creation time, so the call returns 1 with NO_DATA instead of a default time.
    EXPECT_EQ(DataMan::get_cur_dir_created_on(&t), 1);
    EXPECT_EQ(get_error_code(), err::NO_DATA);

    // A directory below another.
    ASSERT_EQ(DataMan::select_dir("D2"), 0);
    ASSERT_EQ(DataMan::open_cur_dir(), 0);
    ASSERT_EQ(DataMan::get_cur_dir_long_path(out, 128), 0);
    EXPECT_EQ(text(), "/D1/D2");
    ASSERT_EQ(DataMan::get_cur_dir_display_path(out, 128), 0);
    EXPECT_EQ(text(), "acme/Docs/Inner");
    ASSERT_EQ(DataMan::get_cur_dir_created_on(&t), 0);
    EXPECT_TRUE(t.is_set());
    // Selecting an unknown id succeeds. The failure shows only when the directory is opened.
    ASSERT_EQ(DataMan::select_dir("nope"), 0);
    EXPECT_EQ(DataMan::open_cur_dir(), 1);

    // Packs by id, by index and on the iteration cursor.
    ASSERT_EQ(DataMan::get_display_path("P1", out, 128), 0);
    EXPECT_EQ(text(), "acme/Docs/Report");
    ASSERT_EQ(DataMan::get_display_path("D1", out, 128), 0);
    EXPECT_EQ(text(), "acme/Docs");
    // With room for 12 units, "acme/Docs/Report" does not fit. Docs becomes "…" and the vault name
    // is cut to "a…", giving the 11 characters "a…/…/Report" plus the terminator.
    ASSERT_EQ(DataMan::get_display_path("P1", out, 12), 0);
    EXPECT_EQ(text(), "a\u2026/\u2026/Report") << "a short buffer keeps the pack's title";
    std::u16string whole;
    // The u16string form has no room limit and returns the whole path.
    ASSERT_EQ(DataMan::get_display_path("P1", &whole), 0);
    EXPECT_EQ(u16_to_utf8(whole), "acme/Docs/Report");
    ASSERT_EQ(DataMan::get_pack_subtype("P2", out, 128), 0);
    EXPECT_EQ(text(), "sub-P2");
    // The catalog has four entries, so indexes run from 0 to 3. Index 4 fails and index 3 is P2.
    EXPECT_EQ(DataMan::select_pack_at(4), 1);
    ASSERT_EQ(DataMan::select_pack_at(3), 0);
    EXPECT_STREQ(DataMan::cur_pack_id(), "P2");
    ASSERT_EQ(DataMan::open_cur_pack(), 0);
    ASSERT_EQ(DataMan::get_entry_long_path(Entry::CUR_PACK, out, 128), 0);
    EXPECT_EQ(text(), "/P2") << "an empty path is the root";
    ASSERT_EQ(DataMan::get_entry_display_path(Entry::CUR_PACK, out, 128), 0);
    EXPECT_EQ(text(), "acme/Top");
    ASSERT_EQ(DataMan::get_entry_display_path(Entry::CUR_PACK, &whole), 0);
    EXPECT_EQ(u16_to_utf8(whole), "acme/Top");
    int compress = 0;
    // A pack without a compress setting reads as 1.
    ASSERT_EQ(DataMan::get_cur_pack_compress(&compress), 0);
    EXPECT_EQ(compress, 1) << "absent";

    // Index 2 is P1. Its size is 100, its two files add up to 15, and its file count is 2.
    ASSERT_EQ(DataMan::open_iter_pack(2), 0);
    uint64_t size = 0;
    ASSERT_EQ(DataMan::get_entry_size(Entry::ITER_PACK, &size), 0);
    EXPECT_EQ(size, 100u);
    ASSERT_EQ(DataMan::get_entry_files_size(Entry::ITER_PACK, &size), 0);
    EXPECT_EQ(size, 15u);
    int files = 0;
    ASSERT_EQ(DataMan::get_entry_file_count(Entry::ITER_PACK, &files), 0);
    EXPECT_EQ(files, 2);
    // File indexes run 0 and 1, so index 2 fails with BAD_PARAMETER.
    EXPECT_EQ(DataMan::open_iter_pack_file(2), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);

    // Both '\' and '/' separate folders. The short name is the text after the last separator, the
    // folder is the text before it, and the folder name is the folder's last part. A name with no
    // separator has an empty folder.
    struct FileCase {
        int index;
        const char *name, *short_name, *folder, *folder_name;
    } file_cases[] = {{0, "a\\b/c.txt", "c.txt", "a\\b", "b"}, {1, "plain.txt", "plain.txt", "", ""}};
    for (const FileCase& c : file_cases) {
        ASSERT_EQ(DataMan::open_iter_pack_file(c.index), 0);
        using F = DataMan::EntryFile;
        ASSERT_EQ(DataMan::get_file_name(F::ITER_PACK_FILE, out, 128), 0);
        EXPECT_EQ(text(), c.name);
        ASSERT_EQ(DataMan::get_file_short_name(F::ITER_PACK_FILE, out, 128), 0);
        EXPECT_EQ(text(), c.short_name);
        ASSERT_EQ(DataMan::get_file_folder(F::ITER_PACK_FILE, out, 128), 0);
        EXPECT_EQ(text(), c.folder);
        ASSERT_EQ(DataMan::get_file_folder_name(F::ITER_PACK_FILE, out, 128), 0);
        EXPECT_EQ(text(), c.folder_name);
    }
    // Results are cut to the buffer.
    ASSERT_EQ(DataMan::get_file_name(DataMan::EntryFile::ITER_PACK_FILE, out, 4), 0);
    EXPECT_EQ(text(), "pla");

    xml map;
    // The map holds one node per directory in catalog order: D1, then D2 named by its title. It
    // has no root node and no packs, so there is no third node.
    ASSERT_EQ(DataMan::build_tree_view_map(&map), 0);
    EXPECT_EQ(text_of(map, "TreeViewMap/Node[1]/pack_long_id"), "/D1/D2");
    EXPECT_EQ(text_of(map, "TreeViewMap/Node[0]/pack_long_id"), "/D1");
    EXPECT_EQ(text_of(map, "TreeViewMap/Node[1]/name"), "Inner");
    EXPECT_FALSE(map.exists_h0("TreeViewMap/Node[2]"));
}

TEST_F(DataManTest, CatalogStatistics)
{
    // megabytes is the sum of pack sizes divided by 1048576, and percent is that sum against the
    // quota in megabytes. The cases with quota "0" and an empty quota expect -1.
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        const char* quota;
        int count;
        double megabytes;
        int percent;
    } cases[] = {
        {"empty", {}, "1", 0, 0.0, 0},
        {"100 bytes raised", {entry("P", "/", "pack", "100", pack_info("x"))}, "0", 1, 0.1, -1},
        {"1 byte not raised", {entry("P", "/", "pack", "1", pack_info("x"))}, "", 1, 1.0 / 1048576, -1},
        // The quota is in megabytes like the sum: 1,048,576 MB of 2,097,152 MB.
        {"folders do not count",
         {entry("D", "/", "folder", "999999999", pack_info("d")),
          entry("P", "/", "pack", "1099511627776", pack_info("x"))},
         "2097152",
         1,
         1048576.0,
         50},
        {"25 MB of a 100 MB quota",
         {entry("P", "/", "pack", "10485760", pack_info("x")), entry("Q", "/", "pack", "15728640", pack_info("y"))},
         "100",
         2,
         25.0,
         25},
    };
    for (const Case& c : cases) {
        // Each case starts a fresh session so neither the catalog nor the quota of an earlier case
        // carries over.
        DataMan::detail::end_session();
        DataMan::detail::begin_session("acme");
        std::string ledrin = "<ledrin><ledrin_id>L1</ledrin_id><ledrin_quota>" + std::string(c.quota) +
                             "</ledrin_quota></ledrin>";
        process(Reply().attachment("ledrin", file_of(ledrin)).attachment("ledrin_catalog", file_of(catalog(c.entries))),
                false);
        ASSERT_EQ(DataMan::open_catalog(), 0);
        // The outputs are preset to impossible values so each one is shown to be written.
        int count = -5, percent = -5;
        double mb = -1;
        ASSERT_EQ(DataMan::get_catalog_statistics(&count, &mb, &percent), 0) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        // The folder case expects 1099511627776 bytes to be exactly 1048576 MB, which is 50% of
        // 2097152. The folder's 999999999 bytes do not count.
        EXPECT_NEAR(mb, c.megabytes, 1e-12) << c.what;
        EXPECT_EQ(percent, c.percent) << c.what;
    }
}

TEST_F(DataManTest, WriteRightsWalkTheDirectories)
{
    standard_session();
    struct Case {
        const char *pack_id, *path;
        bool write;
    } cases[] = {
        {"P2", "/", true},       // no pack right: the vault right
        {"P2", "", true},        // an empty right counts as w
        {"P1", "/D1", false},    // r on the directory above
        {"X", "/D1/D2", false},  // w on D2 cannot restore the right lost at D1
        {"D1", "", false},
        {"X", "/Q", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DataMan::has_write_right(c.pack_id, c.path), c.write) << c.pack_id << " in " << c.path;

    EXPECT_FALSE(DataMan::has_admin_right()) << "the current vault's element, not the first one";
    EXPECT_TRUE(DataMan::has_key_manager_right()) << "the current vault's element, not the first one";
    ASSERT_EQ(DataMan::select_dir(nullptr), 0);
    ASSERT_EQ(DataMan::open_cur_dir(), 0);
    // A null or empty id means the root. D2 lies below D1, where the right is read only, and an
    // unknown id grants nothing.
    EXPECT_TRUE(DataMan::can_write_dir(nullptr));
    EXPECT_TRUE(DataMan::can_write_dir(""));
    EXPECT_FALSE(DataMan::can_write_dir("D2"));
    EXPECT_FALSE(DataMan::can_write_dir("missing"));
    ASSERT_EQ(DataMan::select_pack("P2"), 0);
    ASSERT_EQ(DataMan::open_cur_pack(), 0);
    // P2 sits at the root and has no pack right of its own, so the vault right decides.
    EXPECT_TRUE(DataMan::can_write_cur_pack());

    // Only "ann" may be edited in "acme". The vault right allows reading but not writing, and
    // another vault grants nothing.
    EXPECT_TRUE(DataMan::can_edit_user("ann", "acme"));
    EXPECT_FALSE(DataMan::can_edit_user("bob", "acme"));
    EXPECT_TRUE(DataMan::can_access_ledrin("acme", 'r'));
    EXPECT_FALSE(DataMan::can_access_ledrin("acme", 'w'));
    EXPECT_FALSE(DataMan::can_access_ledrin("other", 'r'));
    // Each id is tested against all four predicates. operator, support and manager are system ids
    // that each match only their own role, and an ordinary id like L1 matches none.
    for (auto [id, system, manager, support, op] :
         {std::tuple{"operator", true, false, false, true}, {"support", true, false, true, false},
          {"manager", true, true, false, false}, {"L1", false, false, false, false}}) {
        EXPECT_EQ(DataMan::is_system_ledrin(id), system) << id;
        EXPECT_EQ(DataMan::is_manager_ledrin(id), manager) << id;
        EXPECT_EQ(DataMan::is_support_ledrin(id), support) << id;
        EXPECT_EQ(DataMan::is_operator_ledrin(id), op) << id;
    }
}

TEST_F(DataManTest, DocumentsForTheUserInterface)
{
    standard_session();
    xml list;
    // The user list carries the client name and the vault's users, and the vault list carries the
    // current user's name and its vaults.
    ASSERT_EQ(DataMan::build_cur_user_list(&list), 0);
    EXPECT_EQ(text_of(list, "user_list/client_name"), "Acme Ltd");
    EXPECT_EQ(text_of(list, "user_list/user[1]/user_login_name"), "bob");
    ASSERT_EQ(DataMan::build_cur_ledrin_list(&list), 0);
    EXPECT_EQ(text_of(list, "ledrin_list/user_name"), "Ann Smith");
    EXPECT_EQ(text_of(list, "ledrin_list/ledrin[1]/ledrin_id"), "L9");

    // Filled by root name from the current or the admin records.
    xml target;
    ASSERT_EQ(target.parse_h0("<user_rights><user_id>U1</user_id></user_rights>"), 0);
    // The source is chosen by the target's root name and matched by its id. A user_rights target
    // for U1 receives the first vault element of that user.
    ASSERT_EQ(DataMan::fill_admin_document(&target), 0);
    EXPECT_EQ(text_of(target, "user_rights/ledrin_id"), "L9") << "the first element of the user";
    // A user_list target for L1 is filled with that vault's users.
    ASSERT_EQ(target.parse_h0("<user_list><ledrin_id>L1</ledrin_id></user_list>"), 0);
    ASSERT_EQ(DataMan::fill_admin_document(&target), 0);
    EXPECT_EQ(text_of(target, "user_list/user[0]/user_id"), "U1");
    ASSERT_EQ(target.parse_h0("<ledrin><ledrin_id>nobody</ledrin_id></ledrin>"), 0);
    // When no record matches, filling returns 0 and leaves the target unchanged.
    ASSERT_EQ(DataMan::fill_admin_document(&target), 0);
    EXPECT_EQ(text_of(target, "ledrin/ledrin_id"), "nobody") << "unchanged";
    ASSERT_EQ(target.parse_h0("<store><store_id>zz</store_id></store>"), 0);
    // A store target is rebuilt, so its old store_id child is gone after filling.
    ASSERT_EQ(DataMan::fill_admin_document(&target), 0);
    EXPECT_FALSE(target.exists_h0("store/store_id")) << "only the new root";

    xml copy;
    // The copy includes the decrypted pack information, and pack[2] is P1.
    ASSERT_EQ(DataMan::copy_catalog(&copy), 0);
    EXPECT_EQ(text_of(copy, "ledrin_catalog/pack[2]/pack_info/title"), "Report");
}

TEST_F(DataManTest, LocalIdsAndServerTime)
{
    // Local ids start with '?' and share their first five characters. The counter digits follow
    // from position 5 onward.
    std::u16string a = DataMan::new_local_id();
    std::u16string b = DataMan::new_local_id();
    ASSERT_GE(a.size(), 6u);
    EXPECT_EQ(a[0], u'?');
    EXPECT_EQ(a.substr(0, 5), b.substr(0, 5)) << "only the counter digits differ";
    EXPECT_NE(a, b);
    // The counter is incremented before the id is written, so 63 gives 64. Two digits, least
    // significant first, are "0" and "1", meaning 64 = 0 + 1 × 64: each digit is base 64.
    DataMan::detail::st().local_id_counter = 63;
    std::u16string c = DataMan::new_local_id();
    EXPECT_EQ(c.substr(5), u"01") << "64, least significant digit first";
    // The counter rises to 0x3FFFFFFF, which is 2^30 − 1. Its 30 bits need five base-64 digits, so
    // the five-character prefix plus five digits keeps the id at 10 units or fewer.
    DataMan::detail::st().local_id_counter = 0x3FFFFFFE;
    EXPECT_LE(std::u16string(DataMan::new_local_id()).size(), 10u);

    char16_t out[40] = u"x";
    // When logged out, the call still returns 0 but writes an empty text.
    ASSERT_EQ(DataMan::get_server_time_text(out, 40), 0);
    EXPECT_EQ(out[0], 0) << "empty when logged out";
    DataMan::detail::begin_session("acme");
    // A session is enough for the server time to have a text.
    ASSERT_EQ(DataMan::get_server_time_text(out, 40), 0);
    EXPECT_NE(out[0], 0);
}

} // namespace
} // namespace dataman_test

// A display path longer than its room gives way in its middle levels, first the one below the
// vault name, and keeps the pack's own title; it is never cut at its end.
TEST(DisplayPathFit, Table)
{
    // All levels joined need 44 units: 5 + 10 + 10 + 10 + 5 letters plus four '/' separators.
    const std::vector<std::u16string> deep{u"vault", u"aaaaaaaaaa", u"bbbbbbbbbb", u"cccccccccc", u"title"};
    struct Case {
        const char* what;
        std::vector<std::u16string> levels;
        std::size_t room;
        std::u16string expected;
    } cases[] = {
        {"room for all: every level", deep, std::u16string::npos, u"vault/aaaaaaaaaa/bbbbbbbbbb/cccccccccc/title"},
        {"exactly the room: every level", deep, 44, u"vault/aaaaaaaaaa/bbbbbbbbbb/cccccccccc/title"},
        {"one level gives way", deep, 43, u"vault/\u2026/bbbbbbbbbb/cccccccccc/title"},
        {"two levels give way", deep, 30, u"vault/\u2026/cccccccccc/title"},
        {"every middle level gives way, then the vault name", deep, 12, u"vau\u2026/\u2026/title"},
        {"the title alone is left", deep, 5, u"title"},
        {"the vault name alone", {u"vault"}, 100, u"vault"},
        {"a title of four-byte letters is never split", {u"v", u"\U0001F600\U0001F600"}, 3, u"\U0001F600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string got = DataMan::fit_display_path(c.levels, c.room);
        EXPECT_EQ(u16_to_utf8(got), u16_to_utf8(c.expected));
        // Each result fits in the room, counted in UTF-16 units.
        EXPECT_LE(got.size(), c.room);
    }
}
