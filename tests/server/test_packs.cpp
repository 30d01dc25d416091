// The pack commands of the client's DataMan against the real server: packs built by Pack from
// real files go up inline and detached, come back byte for byte and extract to the same files;
// copy, move, rename, replace and delete; the destination checks made before sending; the
// server's own refusals; and the rights of packs and directories.
#include "PackTestSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace packtest;

class PackCommandTest : public PackServerTest {};

TEST_F(PackCommandTest, PacksGoUpComeBackAndAreCopiedMovedRenamedReplacedAndDeleted)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    std::string docs = make_dir("", u"Docs");
    std::string other = make_dir("", u"Other");

    // A small pack (inline) into the root, a large one (over 1 MiB: detached) into Docs.
    std::map<std::string, std::string> small = {{"a.txt", "hello, vault\n"}, {"b.txt", std::string(5000, 'b')}};
    std::map<std::string, std::string> large = {{"big.bin", random_bytes(3 << 20, 7)}, {"note.txt", "large\n"}};
    std::string small_bytes, large_bytes;
    fs::path small_pack = build_pack(small, "Small", &small_bytes);
    fs::path large_pack = build_pack(large, "Large", &large_bytes);
    ASSERT_GT(large_bytes.size(), std::size_t(1) << 20);
    ASSERT_EQ(DataMan::new_pack(utf8_to_u16(small_pack.string()).c_str(), "", nullptr), 0) << get_error_code();
    ASSERT_EQ(DataMan::new_pack(utf8_to_u16(large_pack.string()).c_str(), docs.c_str(), u"archive"), 0)
        << get_error_code();
    EXPECT_FALSE(fs::exists(small_pack)) << "the uploaded pack file is deleted";
    EXPECT_FALSE(fs::exists(large_pack));

    std::string s = id_of("Small"), l = id_of("Large");
    ASSERT_FALSE(s.empty());
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(cached()[s], "pack|/|Small|" + std::to_string(small_bytes.size()));
    EXPECT_EQ(cached()[l], "pack|/" + docs + "|Large|" + std::to_string(large_bytes.size()));
    ASSERT_EQ(select_pack(l), 0);
    char16_t buf[64];
    ASSERT_EQ(DataMan::get_entry_subtype(DataMan::Entry::CUR_PACK, buf, 64), 0);
    EXPECT_EQ(std::u16string(buf), u"archive");
    ASSERT_EQ(DataMan::get_entry_created_by(DataMan::Entry::CUR_PACK, buf, 64), 0);
    EXPECT_EQ(std::u16string(buf), u"admin");
    int count = 0;
    ASSERT_EQ(DataMan::get_entry_file_count(DataMan::Entry::CUR_PACK, &count), 0);
    EXPECT_EQ(count, 2);

    // Both come back byte for byte and extract to the same files.
    std::string got = download();
    EXPECT_TRUE(got == large_bytes) << got.size() << " bytes";
    ASSERT_EQ(select_pack(s), 0);
    EXPECT_TRUE(download() == small_bytes);
    write_all(files() / "down.pck", large_bytes);
    EXPECT_EQ(extract(files() / "down.pck"), large);

    // Copy the small pack into Docs (a new id, the same bytes), move the large one to Other.
    ASSERT_EQ(select_dir(docs), 0);
    ASSERT_EQ(DataMan::copy_pack(s.c_str()), 0) << get_error_code();
    std::string c;
    for (const auto& [id, v] : cached())
        if (id != s && v.rfind("pack|/" + docs + "|Small|", 0) == 0)
            c = id;
    ASSERT_FALSE(c.empty());
    ASSERT_EQ(select_pack(c), 0);
    EXPECT_TRUE(download() == small_bytes);
    ASSERT_EQ(select_pack(l), 0);
    ASSERT_EQ(DataMan::move_cur_pack(other.c_str()), 0) << get_error_code();
    EXPECT_EQ(cached()[l], "pack|/" + other + "|Large|" + std::to_string(large_bytes.size()));

    // Rename keeps the rest of the pack information (the file list).
    ASSERT_EQ(select_pack(c), 0);
    ASSERT_EQ(DataMan::rename_pack(u"Copy of small"), 0) << get_error_code();
    EXPECT_EQ(cached()[c], "pack|/" + docs + "|Copy of small|" + std::to_string(small_bytes.size()));
    ASSERT_EQ(select_pack(c), 0);
    ASSERT_EQ(DataMan::get_entry_file_count(DataMan::Entry::CUR_PACK, &count), 0);
    EXPECT_EQ(count, 2);

    // Replace the large pack with new content: new size and information, new bytes.
    std::map<std::string, std::string> newer = {{"new.txt", "replaced content\n"}};
    std::string newer_bytes;
    fs::path newer_pack = build_pack(newer, "Newer", &newer_bytes);
    ASSERT_EQ(select_pack(l), 0);
    ASSERT_EQ(DataMan::replace_pack(utf8_to_u16(newer_pack.string()).c_str()), 0) << get_error_code();
    EXPECT_FALSE(fs::exists(newer_pack));
    EXPECT_EQ(cached()[l], "pack|/" + other + "|Newer|" + std::to_string(newer_bytes.size()));
    ASSERT_EQ(select_pack(l), 0);
    EXPECT_TRUE(download() == newer_bytes);
    write_all(files() / "newer.pck", newer_bytes);
    EXPECT_EQ(extract(files() / "newer.pck"), newer);

    // Delete the first small pack; the copy stays.
    ASSERT_EQ(select_pack(s), 0);
    ASSERT_EQ(DataMan::delete_cur_pack(), 0) << get_error_code();
    EXPECT_EQ(cached().count(s), 0u);
    EXPECT_STREQ(DataMan::cur_pack_id(), "");
    EXPECT_TRUE(hooks_.message_boxes.empty()) << u16_to_utf8(box_texts().front());

    // The store holds exactly one file per pack, and a restarted server the same catalog.
    std::set<std::string> packs;
    for (const auto& [name, size] : container_files())
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pck") == 0)
            packs.insert(fs::path(name).stem().string());
    EXPECT_EQ(packs, (std::set<std::string>{c, l}));
    std::map<std::string, std::string> before = cached();
    DataMan::logout();
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    EXPECT_EQ(cached(), before);
    ASSERT_EQ(DataMan::get_ledrin_catalog(), 0) << get_error_code();
    EXPECT_EQ(cached(), before);
}

TEST_F(PackCommandTest, MovesAndCopiesIntoTheHoldingDirectoryAreRefusedBeforeSending)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    std::string d = make_dir("", u"D");
    ASSERT_EQ(DataMan::new_pack(utf8_to_u16(build_pack({{"x", "x"}}, "InRoot").string()).c_str(), "", nullptr), 0);
    ASSERT_EQ(DataMan::new_pack(utf8_to_u16(build_pack({{"y", "y"}}, "InD").string()).c_str(), d.c_str(), nullptr),
              0);
    std::string root_pack = id_of("InRoot"), d_pack = id_of("InD");
    struct Case {
        const char* what;
        std::function<int()> run;
        int code;
    } cases[] = {
        {"move into the root", [&] { return select_dir("") || DataMan::move_pack(root_pack.c_str()); }, 11445},
        {"copy into the root", [&] { return select_dir("") || DataMan::copy_pack(root_pack.c_str()); }, 11445},
        {"move into D", [&] { return select_dir(d) || DataMan::move_pack(d_pack.c_str()); }, 11445},
        {"copy into D", [&] { return select_dir(d) || DataMan::copy_pack(d_pack.c_str()); }, 11445},
        {"move the selected pack into D", [&] { return select_pack(d_pack) || DataMan::move_cur_pack(d.c_str()); },
         11445},
        {"copy the selected pack into the root",
         [&] { return select_pack(root_pack) || DataMan::copy_cur_pack(""); }, 11445},
        // An id missing from the catalog: nothing sent, nothing shown, the lookup's code.
        {"unknown pack", [&] { return select_dir(d) || DataMan::move_pack("nosuchid"); }, -1},
        {"unknown destination", [&] { return select_pack(d_pack) || DataMan::copy_cur_pack("nosuchid"); }, -1},
    };
    for (const Case& k : cases) {
        hooks_.clear();
        int counter = RequestEnvelope::session().request_counter;
        set_error_code(0);
        EXPECT_EQ(k.run(), 1) << k.what;
        if (k.code > 0) {
            EXPECT_EQ(get_error_code(), k.code) << k.what;
        }
        EXPECT_EQ(RequestEnvelope::session().request_counter, counter) << k.what << ": nothing sent";
        EXPECT_TRUE(hooks_.message_boxes.empty()) << k.what;
    }
    // The server refuses the same when it arrives anyway.
    xml request, response;
    RequestEnvelope::create(&request, &response, "move_pack");
    request.set_text_h0("Envelope/Body/move_pack/pack_id", d_pack.c_str());
    request.set_text_h0("Envelope/Body/move_pack/path", ("/" + d).c_str());
    EXPECT_EQ(RequestEnvelope::send(&request, &response, {}), 1);
    EXPECT_EQ(get_error_code(), 11445);
    RequestEnvelope::delete_attachments(&request, &response);
}

TEST_F(PackCommandTest, TheServerRefusesDamagedPacksMissingEntriesAndAFullQuota)
{
    // A quota of 1 MB.
    ASSERT_NO_FATAL_FAILURE(start({}, "1"));
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();

    // A file that is no encrypted file, sent as a pack: 11004, shown as "Communication failed.".
    char16_t path[PATH_BUF_UNITS];
    ASSERT_EQ(make_temp_file_name(path, PATH_BUF_UNITS), 0);
    write_all(u16_to_utf8(path), "not an encrypted file at all");
    EXPECT_EQ(DataMan::new_pack(path, "", nullptr), 1);
    EXPECT_EQ(get_error_code(), 11004);
    // An encrypted file whose header has no pack information: refused the same way.
    write_all(files() / "plain", "plain bytes");
    ASSERT_EQ(make_temp_file_name(path, PATH_BUF_UNITS), 0);
    ASSERT_EQ(aes_encrypt_file(utf8_to_u16((files() / "plain").string()).c_str(), path, kVaultKey), 0);
    EXPECT_EQ(DataMan::new_pack(path, "", nullptr), 1);
    EXPECT_EQ(get_error_code(), 11004);
    EXPECT_EQ(box_texts(), (std::vector<std::u16string>{u"Communication failed.", u"Communication failed."}));

    // Beyond the quota: 11444 with its own text; the pack under it goes in.
    hooks_.clear();
    EXPECT_EQ(DataMan::new_pack(utf8_to_u16(build_pack({{"r", random_bytes(1100000, 3)}}, "Big").string()).c_str(),
                                "", nullptr),
              1);
    EXPECT_EQ(get_error_code(), 11444);
    ASSERT_EQ(DataMan::new_pack(utf8_to_u16(build_pack({{"r", random_bytes(600000, 4)}}, "Fits").string()).c_str(),
                                "", nullptr),
              0);
    std::string fits = id_of("Fits");
    ASSERT_EQ(select_pack(fits), 0);
    EXPECT_EQ(DataMan::copy_cur_pack(make_dir("", u"D").c_str()), 1) << "a copy counts against the quota";
    EXPECT_EQ(get_error_code(), 11444);
    // copy_pack does not list 11444 among its own codes.
    EXPECT_EQ(box_texts(), (std::vector<std::u16string>{u"The ledrin quota is exceeded.", u"Operation failed"}));
    int n = 0, percent = 0;
    double mb = 0;
    ASSERT_EQ(DataMan::get_catalog_statistics(&n, &mb, &percent), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(percent, int(mb * 100)) << "megabytes against a quota of 1 MB";
    EXPECT_GT(percent, 50);

    // A pack deleted behind the client's back: the server answers 11442 with its own text for
    // get_pack, and "Operation failed" for the rights document.
    hooks_.clear();
    xml request, response;
    RequestEnvelope::create(&request, &response, "delete_pack");
    request.set_text_h0("Envelope/Body/delete_pack/pack_id", fits.c_str());
    ASSERT_EQ(RequestEnvelope::send(&request, &response, {}), 0);
    RequestEnvelope::delete_attachments(&request, &response);
    ASSERT_EQ(select_pack(fits), 0);
    EXPECT_EQ(download(), "<failed 11442>");
    xml rights;
    EXPECT_EQ(DataMan::get_pack_right(&rights), 1);
    EXPECT_EQ(get_error_code(), 11442);
    EXPECT_EQ(box_texts(),
              (std::vector<std::u16string>{u"The pack doesn't exist in this ledrin.", u"Operation failed"}));
}

TEST_F(PackCommandTest, AfterARenewedSessionTheSamePackFileIsSentAgain)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    // The session ends behind DataMan's back: the first upload is answered with 11203, the
    // re-login renews the session and the command goes again with the same file.
    xml request, response;
    RequestEnvelope::create(&request, &response, "logout");
    ASSERT_EQ(RequestEnvelope::send(&request, &response, {}), 0);
    RequestEnvelope::delete_attachments(&request, &response);
    hooks_.on_relogin = [&] { return DataMan::relogin(u"PASSWORD") == 0; };
    std::string bytes;
    fs::path pack = build_pack({{"big.bin", random_bytes(1500000, 9)}}, "Again", &bytes);
    ASSERT_EQ(DataMan::new_pack(utf8_to_u16(pack.string()).c_str(), "", nullptr), 0) << get_error_code();
    EXPECT_EQ(hooks_.relogin_requests.size(), 1u);
    EXPECT_FALSE(fs::exists(pack)) << "deleted once the command has ended";
    ASSERT_EQ(select_pack(id_of("Again")), 0);
    EXPECT_TRUE(download() == bytes);

    // The same for a replacement.
    RequestEnvelope::create(&request, &response, "logout");
    ASSERT_EQ(RequestEnvelope::send(&request, &response, {}), 0);
    RequestEnvelope::delete_attachments(&request, &response);
    fs::path newer = build_pack({{"n.txt", "newer"}}, "Again2", &bytes);
    ASSERT_EQ(select_pack(id_of("Again")), 0);
    ASSERT_EQ(DataMan::replace_pack(utf8_to_u16(newer.string()).c_str()), 0) << get_error_code();
    EXPECT_EQ(hooks_.relogin_requests.size(), 2u);
    EXPECT_FALSE(fs::exists(newer));
    ASSERT_EQ(select_pack(id_of("Again2")), 0);
    EXPECT_TRUE(download() == bytes);
    EXPECT_TRUE(hooks_.message_boxes.empty());
}

// ---- Rights ---------------------------------------------------------------------------------------

class PackRightsTest : public PackServerTest {
protected:
    // A vault with: D (a directory of admin's) holding P (a pack of admin's), and R (a pack in the
    // root). erin may write the vault but administers nothing; dave has no right in it.
    void SetUp() override
    {
        PackServerTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(start({{"erin01", "erin", "erinpw", "w", false}, {"dave01", "dave", "davepw", "-"}}));
        ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
        d_ = make_dir("", u"D");
        ASSERT_EQ(DataMan::new_pack(utf8_to_u16(build_pack({{"p.txt", "p"}}, "P", &p_bytes_).string()).c_str(),
                                    d_.c_str(), nullptr),
                  0);
        ASSERT_EQ(DataMan::new_pack(utf8_to_u16(build_pack({{"r.txt", "r"}}, "R").string()).c_str(), "", nullptr), 0);
        p_ = id_of("P");
        r_ = id_of("R");
    }

    // The right of each user in a rights document: login -> right.
    static std::map<std::string, std::string> rights_of(xml& doc)
    {
        std::map<std::string, std::string> out;
        KeepErrorCode keep;
        for (int w = doc.first_h0("pack_right/user"); w == 0; w = doc.next_h0("pack_right/user"))
            out[text_at(doc, "pack_right/user/user_login_name")] = text_at(doc, "pack_right/user/right");
        return out;
    }

    // As the rights dialog does: a working copy with the user's right changed and marked.
    static int change(xml& reference, xml* working, const std::string& user_id, const char* right)
    {
        std::string text;
        working->clear();
        if (reference.to_std_string(0, nullptr, &text, xml::MODE_COMPACT) != 0 ||
            working->parse(nullptr, text.data(), text.size(), nullptr) != 0)
            return 1;
        std::string path = "pack_right/user[user_id=" + user_id + "]/right";
        return working->set_text_diff_h0(&reference, path.c_str(), right);
    }

    std::string d_, p_, r_, p_bytes_;
};

TEST_F(PackRightsTest, TheRightsDocumentsListEveryUserAndChangesReachTheirCatalogs)
{
    // The root has no rights document: "Operation failed" without sending.
    xml doc;
    ASSERT_EQ(select_dir(""), 0);
    EXPECT_EQ(DataMan::get_directory_right(&doc), 1);
    EXPECT_EQ(get_error_code(), err::NO_DATA);
    EXPECT_EQ(box_texts(), std::vector<std::u16string>{u"Operation failed"});
    hooks_.clear();

    // The directory's document.
    ASSERT_EQ(select_dir(d_), 0);
    ASSERT_EQ(DataMan::get_directory_right(&doc), 0) << get_error_code();
    EXPECT_EQ(text_at(doc, "pack_right/type"), "folder");
    EXPECT_EQ(text_at(doc, "pack_right/title"), "D");
    EXPECT_EQ(text_at(doc, "pack_right/path_with_names"), "Osmundel/D");
    EXPECT_EQ(text_at(doc, "pack_right/created_by"), "admin");
    EXPECT_EQ(rights_of(doc), (std::map<std::string, std::string>{
                                  {"admin", "w"}, {"alice", "w"}, {"bob", "w"}, {"erin", "w"}, {"dave", "-"}}));

    // erin may only read D (and so P inside it).
    xml working;
    ASSERT_EQ(change(doc, &working, "erin01", "r"), 0);
    ASSERT_EQ(DataMan::modify_directory_right(&working), 0) << get_error_code();
    ASSERT_EQ(select_pack(p_), 0);
    ASSERT_EQ(DataMan::get_pack_right(&doc), 0) << get_error_code();
    EXPECT_EQ(text_at(doc, "pack_right/type"), "pack");
    EXPECT_EQ(text_at(doc, "pack_right/path_with_names"), "Osmundel/D/P");
    EXPECT_EQ(rights_of(doc)["erin"], "r");
    // ... and may not see R at all.
    ASSERT_EQ(select_pack(r_), 0);
    ASSERT_EQ(DataMan::get_pack_right(&doc), 0);
    ASSERT_EQ(change(doc, &working, "erin01", "-"), 0);
    ASSERT_EQ(DataMan::modify_pack_right(&working), 0) << get_error_code();
    // The owner keeps at least read: the server refuses to take it.
    ASSERT_EQ(select_pack(r_), 0);
    ASSERT_EQ(DataMan::get_pack_right(&doc), 0);
    ASSERT_EQ(change(doc, &working, "admin", "-"), 0);
    hooks_.clear();
    EXPECT_EQ(DataMan::modify_pack_right(&working), 1);
    EXPECT_EQ(get_error_code(), 11101);
    EXPECT_EQ(box_texts(), std::vector<std::u16string>{u"You don't have right to execute this command."});

    // erin's view.
    ASSERT_EQ(enter("erin", "erinpw"), 0) << get_error_code();
    std::map<std::string, std::string> seen = cached();
    EXPECT_EQ(seen.count(d_), 1u);
    EXPECT_EQ(seen.count(p_), 1u);
    EXPECT_EQ(seen.count(r_), 0u) << "an entry without right is invisible";
    EXPECT_TRUE(DataMan::has_write_right("", "/"));
    EXPECT_FALSE(DataMan::has_write_right(p_.c_str(), ("/" + d_).c_str()));
    ASSERT_EQ(select_pack(p_), 0);
    EXPECT_TRUE(download() == p_bytes_) << "read right: the pack comes down";
    hooks_.clear();
    struct Case {
        const char* what;
        std::function<int()> run;
        int code;
        std::u16string text;
    } refused[] = {
        {"delete P", [&] { return select_pack(p_) || DataMan::delete_cur_pack(); }, 11101,
         u"You don't have right to execute this command."},
        {"rename P", [&] { return select_pack(p_) || DataMan::rename_pack(u"Mine"); }, 11101,
         u"You don't have right to execute this command."},
        {"move P out", [&] { return select_pack(p_) || DataMan::move_cur_pack(""); }, 11101,
         u"You don't have right to execute this command."},
        {"new pack in D",
         [&] { return DataMan::new_pack(utf8_to_u16(build_pack({{"e", "e"}}, "E").string()).c_str(), d_.c_str(),
                                        nullptr); },
         11441, u"The directory doesn't exist in this ledrin."},
        {"copy P into the root", [&] { return select_pack(p_) || DataMan::copy_cur_pack(""); }, 0, u""},
        {"rights of D: neither owner nor administrator",
         [&] {
             xml mine, w;
             return select_dir(d_) || DataMan::get_directory_right(&mine) || change(mine, &w, "erin01", "w") ||
                    DataMan::modify_directory_right(&w);
         },
         11101, u"You don't have right to execute this command."},
    };
    for (const Case& k : refused) {
        hooks_.clear();
        set_error_code(0);
        int rc = k.run();
        if (k.code == 0) {
            // Copying out of a readable directory into the writable root is allowed.
            EXPECT_EQ(rc, 0) << k.what << " " << get_error_code();
            continue;
        }
        EXPECT_EQ(rc, 1) << k.what;
        EXPECT_EQ(get_error_code(), k.code) << k.what;
        EXPECT_EQ(box_texts(), std::vector<std::u16string>{k.text}) << k.what;
    }
    // What erin cannot see, the server treats as missing.
    RawClient raw;
    ASSERT_EQ(raw.login("erin", "erinpw"), 0);
    xml response;
    EXPECT_EQ(raw.command("get_pack", {{"pack_id", r_}}, {}, response), 11442);
    RawClient::drop_files(response);
    EXPECT_EQ(raw.command("get_pack_right", {{"pack_id", r_}}, {}, response), 11442);
    RawClient::drop_files(response);
}

// "Management only": the administrator closes a directory to every other member and leaves a
// pack readable only; a user who joins the vault afterwards, created in it or brought in from
// another vault, finds both closed until an administrator opens them; what nobody closed stays
// open to them.
TEST_F(PackRightsTest, WhatWasClosedToOthersIsClosedToAUserWhoJoinsLater)
{
    std::string open_dir = make_dir("", u"Open");
    xml doc, working;
    auto rights_doc = [&](const std::string& id, bool dir) {
        return dir ? select_dir(id) || DataMan::get_directory_right(&doc) : select_pack(id) || DataMan::get_pack_right(&doc);
    };
    auto set_right = [&](const std::string& id, bool dir, const std::string& user_id, const char* right) {
        ASSERT_EQ(rights_doc(id, dir), 0) << get_error_code();
        ASSERT_EQ(change(doc, &working, user_id, right), 0);
        ASSERT_EQ(dir ? DataMan::modify_directory_right(&working) : DataMan::modify_pack_right(&working), 0)
            << get_error_code();
    };
    ASSERT_EQ(rights_doc(d_, true), 0);
    std::vector<std::string> others;
    {
        KeepErrorCode keep;
        for (int w = doc.first_h0("pack_right/user"); w == 0; w = doc.next_h0("pack_right/user"))
            if (text_at(doc, "pack_right/user/user_login_name") != "admin")
                others.push_back(text_at(doc, "pack_right/user/user_id"));
    }
    ASSERT_EQ(others.size(), 4u);
    for (const std::string& uid : others)
        ASSERT_NO_FATAL_FAILURE(set_right(d_, true, uid, "-"));
    ASSERT_NO_FATAL_FAILURE(set_right(r_, false, "erin01", "r"));

    // nina is created in the vault; olga is created in another vault and then joins this one.
    auto person = [](xml& user, xml& rights, const char* login, const char* vault) {
        user.create_h0("user");
        user.set_text_h0("user/user_login_name", login);
        user.set_text_h0("user/name", (std::string("Name of ") + login).c_str());
        rights.create_h0("rights");
        rights.set_text_h0("rights/user_rights/ledrin_id", vault);
        rights.set_text_h0("rights/user_rights/admin_right", "no");
        rights.set_text_h0("rights/user_rights/key_manager_right", "no");
        rights.set_text_h0("rights/user_rights/ledrin_right", "w");
    };
    xml user, rights, vault;
    ASSERT_EQ(DataMan::open_admin(), 0);
    person(user, rights, "nina", "Osmundel");
    ASSERT_EQ(DataMan::new_user(u"Osmundel", &user, &rights, nullptr, 0), 0) << get_error_code();
    ASSERT_EQ(DataMan::init_user_password(u"nina", u"Osmundel", u"ninapw"), 0) << get_error_code();
    vault.create_h0("ledrin");
    vault.set_text_h0("ledrin/ledrin_login_name", "Branch");
    vault.set_text_h0("ledrin/client/name", "Branch Ltd");
    ASSERT_EQ(DataMan::new_ledrin(&vault, nullptr, 0), 0) << get_error_code();
    person(user, rights, "olga", "branch01");
    ASSERT_EQ(DataMan::new_user(u"Branch", &user, &rights, nullptr, 0), 0) << get_error_code();
    ASSERT_EQ(DataMan::add_user(u"Osmundel", u"Branch", u"olga"), 0) << get_error_code();

    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    struct Case {
        const char* what;
        std::string id;
        bool dir;
        const char* right;
    } cases[] = {
        {"the directory closed to all others", d_, true, "-"},
        {"the pack one member may only read", r_, false, "-"},
        {"the directory nobody closed", open_dir, true, "w"},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(rights_doc(k.id, k.dir), 0) << k.what << " " << get_error_code();
        std::map<std::string, std::string> seen = rights_of(doc);
        EXPECT_EQ(seen["nina"], k.right) << k.what;
        EXPECT_EQ(seen["olga"], k.right) << k.what;
        EXPECT_EQ(seen["admin"], "w") << k.what;
    }

    // nina reaches neither the closed directory's pack nor the closed pack, until opened to her.
    RawClient raw;
    ASSERT_EQ(raw.login("nina", "ninapw"), 0);
    xml response;
    for (const std::string& id : {p_, r_}) {
        EXPECT_EQ(raw.command("get_pack", {{"pack_id", id}}, {}, response), 11442) << id;
        RawClient::drop_files(response);
    }
    ASSERT_NO_FATAL_FAILURE(set_right(d_, true, "nina01", "r"));
    EXPECT_EQ(raw.command("get_pack", {{"pack_id", p_}}, {}, response), 0);
    RawClient::drop_files(response);
}

TEST_F(PackRightsTest, AUserWithoutRightsSeesAndMayDoNothing)
{
    DataMan::logout();
    ASSERT_EQ(enter("dave", "davepw"), 0) << get_error_code();
    EXPECT_TRUE(cached().empty()) << "nothing of the vault is listed";
    EXPECT_EQ(DataMan::get_ledrin_catalog(), 1);
    EXPECT_EQ(get_error_code(), 11101);
    EXPECT_EQ(DataMan::new_pack(utf8_to_u16(build_pack({{"z", "z"}}, "Z").string()).c_str(), "", nullptr), 1);
    EXPECT_EQ(get_error_code(), 11441);
    EXPECT_EQ(make_dir("", u"Nope"), "<failed 11441>");

    RawClient raw;
    ASSERT_EQ(raw.login("dave", "davepw"), 0);
    struct Case {
        const char* command;
        std::vector<std::pair<std::string, std::string>> fields;
        int code;
    } cases[] = {
        {"get_pack", {{"pack_id", "PID"}}, 11442},
        {"delete_pack", {{"pack_id", "PID"}}, 11442},
        {"copy_pack", {{"pack_id", "PID"}, {"path", "/"}}, 11442},
        {"move_pack", {{"pack_id", "PID"}, {"path", "/"}}, 11442},
        {"get_pack_right", {{"pack_id", "PID"}}, 11442},
        {"get_directory_right", {{"pack_id", "DID"}}, 11441},
        {"delete_directory", {{"pack_id", "DID"}}, 11441},
    };
    for (const Case& k : cases) {
        std::vector<std::pair<std::string, std::string>> fields = k.fields;
        for (auto& f : fields)
            f.second = f.second == "PID" ? p_ : f.second == "DID" ? d_ : f.second;
        xml response;
        EXPECT_EQ(raw.command(k.command, fields, {}, response), k.code) << k.command;
        EXPECT_TRUE(RawClient::attachment(response, "pack").empty()) << k.command;
        RawClient::drop_files(response);
    }
    // Nothing changed for the others.
    ASSERT_EQ(enter("admin", "PASSWORD"), 0);
    EXPECT_EQ(cached().size(), 3u);
}

} // namespace

// Packs too large to go inline arrive as detached blocks and are checked as they arrive: a sound
// one is stored, a damaged one is refused whatever its damage.
TEST_F(PackCommandTest, DetachedPacksAreCheckedAsTheyArrive)
{
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    const fs::path sound = build_pack({{"r", random_bytes(2500000, 21)}}, "Large");
    const std::string bytes = read_file_text(sound);
    ASSERT_GT(bytes.size(), 2u << 20);

    struct Case {
        const char* what;
        std::size_t at;
    } cases[] = {
        {"byte in the second block", 1100000},
        {"last byte", bytes.size() - 1},
        {"byte in the header", 20},
    };
    for (const Case& c : cases) {
        std::string bad = bytes;
        bad[c.at] ^= 0x40;
        const fs::path file = files() / "damaged.pck";
        write_all(file, bad);
        EXPECT_EQ(DataMan::new_pack(utf8_to_u16(file.string()).c_str(), "", nullptr), 1) << c.what;
        EXPECT_EQ(get_error_code(), 11004) << c.what;
    }
    ASSERT_EQ(DataMan::new_pack(utf8_to_u16(sound.string()).c_str(), "", nullptr), 0) << get_error_code();
    EXPECT_FALSE(id_of("Large").empty());
}
