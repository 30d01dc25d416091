/*
 * Tests init_from_document, which turns an init document into a server home folder plus one or
 * more containers holding the store catalog, the authentication database, the user-state table
 * and, when asked for, a vault catalog. Each test describes the setup it wants in an InitRequest,
 * has build_init render it as an xml document, may edit that document, and then runs init. Results
 * are read back by decrypting the files with the xml loader, through the system find command, or
 * through an openssl script. A refused document must return 1 with a specific error code and leave
 * no home folder or container behind.
 */
#include "Crypt/AES.h"
#include "Crypt/Compress.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"
#include "store_fixture.h"

#include <functional>

namespace {

// Wraps a path in single quotes so that spaces survive the shell command lines built below.
std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

// Decrypts and parses the file under the given root element and returns it in compact form, so
// copies in different containers are compared by content rather than by their encrypted bytes. A
// load failure gives a marker text instead of an empty string.
std::string load_text(const fs::path& file, const char* root)
{
    xml doc(0);
    if (doc.load_from_encrypted_file_h0(w(file).c_str(), root, nullptr) != 0)
        return "<load failed>";
    std::string text;
    doc.to_std_string(0, nullptr, &text, xml::MODE_COMPACT);
    return text;
}

bool valid_utf8(const std::string& s)
{
    // The text counts as valid UTF-8 when decoding it produces no replacement character and
    // encoding it back gives the same bytes. A cut inside a multi-byte character fails this check.
    return utf8_to_u16(s).find(u'\uFFFD') == std::u16string::npos && u16_to_utf8(utf8_to_u16(s)) == s;
}

} // namespace

using InitData = StoreFixture;

// The real find command sees exactly the hashed layout, the same in every container, and every
// container holds the same documents.
TEST_F(InitData, ThreeContainersHoldTheHashedLayout)
{
    InitRequest req;
    for (int i = 0; i < 3; ++i)
        req.containers.push_back(container(i).string());
    xml doc(0);
    // Three containers are requested; container 0 comes first and is the only one expected to be
    // marked primary.
    build_init(doc, req);
    ASSERT_EQ(init_from_document(&doc), 0) << get_error_code();

    // The sorted find output lists every folder level, so any stray file or folder in a container
    // breaks the comparison. Each document sits three levels down, under its first one, two and
    // three characters.
    const std::string expected =
        ".\n./a\n./a/au\n./a/au/aut\n./a/au/aut/authent-database-00.adb\n"
        "./l\n./l/le\n./l/le/led\n./l/le/led/ledrin01-00.ldv\n"
        "./s\n./s/st\n./s/st/sto\n./s/st/sto/store-catalog-00.dat\n"
        "./u\n./u/us\n./u/us/use\n./u/us/use/userstate-table-00.dat\n";
    for (int i = 0; i < 3; ++i) {
        std::string out;
        // LC_ALL=C makes sort order plain bytes, so the expected listing does not depend on the
        // locale.
        ASSERT_EQ(run_command("cd " + sh_quote(container(i).string()) + " && find . | LC_ALL=C sort", &out), 0);
        EXPECT_EQ(out, expected) << "container " << i;
    }
    for (const char* file : {"s/st/sto/store-catalog-00.dat", "a/au/aut/authent-database-00.adb",
                             "u/us/use/userstate-table-00.dat", "l/le/led/ledrin01-00.ldv"}) {
        std::string first = read_file_text(container(0) / file);
        // Every copy must be non-empty and, once decrypted, equal to container 0's.
        for (int i = 1; i < 3; ++i)
            EXPECT_TRUE(read_file_text(container(i) / file).size() > 0) << file;
        EXPECT_EQ(load_text(container(1) / file, nullptr), load_text(container(0) / file, nullptr)) << file;
        EXPECT_EQ(load_text(container(2) / file, nullptr), load_text(container(0) / file, nullptr)) << file;
    }

    xml cat(0);
    ASSERT_EQ(cat.load_from_encrypted_file_h0(w(container(2) / "s/st/sto/store-catalog-00.dat").c_str(),
                                              "store_catalog", nullptr),
              0);
    // The catalog's pack id counter is expected at 1 for this request.
    uint32_t counter = 0;
    cat.get_uint_h0("store_catalog/pack_id_counter", &counter);
    EXPECT_EQ(counter, 1u);
    int n = 0;
    cat.count_h0("store_catalog/store/container", &n);
    ASSERT_EQ(n, 3);
    // Container elements are read by index. __id__ holds the index as text, type is "directory",
    // path is the requested folder, only index 0 has a primary element, and each one has a
    // readable created_on date.
    for (int i = 0; i < 3; ++i) {
        char id[8] = {}, type[16] = {}, path[1100] = {};
        cat.get_attr_h0(xml::format_path("store_catalog/store/container[%d]/__id__", i), id, sizeof id);
        cat.get_attr_h0(xml::format_path("store_catalog/store/container[%d]/type", i), type, sizeof type);
        cat.get_text_h0(xml::format_path("store_catalog/store/container[%d]/path", i), path, sizeof path);
        EXPECT_EQ(std::string(id), std::to_string(i));
        EXPECT_STREQ(type, "directory");
        EXPECT_EQ(std::string(path), container(i).string());
        EXPECT_EQ(cat.exists_h0(xml::format_path("store_catalog/store/container[%d]/primary", i)), i == 0);
        SysTime t;
        EXPECT_EQ(cat.get_date_h0(xml::format_path("store_catalog/store/container[%d]/created_on", i), &t), 0);
    }
    char size[32] = {};
    cat.get_text_h0("store_catalog/store/store_size", size, sizeof size);
    EXPECT_STREQ(size, "1000");
    // The caller's document is unchanged: the password is still there.
    EXPECT_TRUE(doc.exists_h0("init/authent_database/users/user/authentication/password"));
}

TEST_F(InitData, AuthenticationDatabaseRightsLinksAndNoPassword)
{
    InitRequest req;
    req.containers = {container(0).string()};
    req.vaults = {"ledrin01", "operator", "support"};
    req.users = {{"u-admin", "admin", "Administrator", "secret1", {"ledrin01", "operator"}},
                  {"u-bob", "bob", "Bob", "secret2", {"ledrin01", "support"}}};
    xml doc(0);
    build_init(doc, req);
    // Two users over three vaults, with the passwords given in clear in the request.
    ASSERT_EQ(init_from_document(&doc), 0) << get_error_code();
    // Only a primary container: the files are there and nowhere else.
    EXPECT_FALSE(fs::exists(container(1)));

    xml db(0);
    ASSERT_EQ(db.load_from_encrypted_file_h0(w(container(0) / "a/au/aut/authent-database-00.adb").c_str(),
                                             "authent_database", nullptr),
              0);
    std::string text;
    db.to_std_string(0, nullptr, &text, xml::MODE_COMPACT);
    // The decrypted database must hold neither a clear password nor a password element, only a
    // code derived from login name and password.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("<password>"), std::string::npos);
    EXPECT_NE(text.find("client_type=\"company\""), std::string::npos) << "vault copied whole";

    auto get = [&](const char* path) {
        char buf[200] = {};
        db.get_text_h0(path, buf, sizeof buf);
        return std::string(buf);
    };
    // The expected code comes from the same make_password_code, using bob's login "bob" and
    // "secret2". user[1] is bob because users keep their request order.
    char code[PASSWORD_CODE_SIZE];
    ASSERT_EQ(make_password_code("bob", "secret2", code, sizeof code), 0);
    EXPECT_EQ(get("authent_database/users/user[1]/authentication/password_code"), code);
    // Bob's second vault is "support", so his ledrin[1] holds the login name and client name
    // expected for that vault.
    EXPECT_EQ(get("authent_database/users/user[1]/ledrin[1]/ledrin_login_name"), "Lsupport");
    EXPECT_EQ(get("authent_database/users/user[1]/ledrin[1]/client_name"), "Client support");
    // Each vault lists its users.
    EXPECT_EQ(get("authent_database/ledrins/ledrin[0]/user[0]/user_login_name"), "admin");
    EXPECT_EQ(get("authent_database/ledrins/ledrin[0]/user[1]/user_name"), "Bob");
    // ledrins[2] is "support", whose only user is bob; ledrins[1] is "operator", which must carry
    // a from_date.
    EXPECT_EQ(get("authent_database/ledrins/ledrin[2]/user[0]/user_id"), "u-bob");
    EXPECT_FALSE(get("authent_database/ledrins/ledrin[1]/from_date").empty());

    struct Right {
        const char* user;
        const char* vault;
        const char* admin;
        const char* key_manager;
        const char* right;
    };
    // One rights entry per user and vault, in request order. An empty string means the text is
    // expected empty; for key_manager_right it also means the element is absent, which the last
    // check of the loop tests.
    const Right rights[] = {{"u-admin", "ledrin01", "true", "", "w"},
                            {"u-admin", "operator", "true", "", "w"},
                            {"u-bob", "ledrin01", "true", "true", "w"},
                            {"u-bob", "support", "", "", ""}};
    int n = 0;
    db.count_h0("authent_database/rights/user_rights", &n);
    ASSERT_EQ(n, 4);
    for (int i = 0; i < 4; ++i) {
        const Right& r = rights[i];
        std::string base = "authent_database/rights/user_rights[" + std::to_string(i) + "]/";
        EXPECT_EQ(get((base + "user_id").c_str()), r.user) << i;
        EXPECT_EQ(get((base + "ledrin_id").c_str()), r.vault) << i;
        EXPECT_EQ(get((base + "admin_right").c_str()), r.admin) << i;
        EXPECT_EQ(get((base + "key_manager_right").c_str()), r.key_manager) << i;
        EXPECT_EQ(get((base + "ledrin_right").c_str()), r.right) << i;
        // Only bob's right on ledrin01 carries a key_manager_right element at all.
        EXPECT_EQ(db.exists_h0((base + "key_manager_right").c_str()), *r.key_manager != 0) << i;
    }
}

// An independent decoder: the script splits the encrypted file at its header and decrypts it with
// openssl; our decompressor undoes the PPMd layer (no script can); the password code must be the
// one openssl computes from "admin/PASSWORD".
TEST_F(InitData, OpensslDecodesAdminPasswordCode)
{
    // The test skips rather than fails when the shell tools are missing.
    if (!command_exists("openssl") || !command_exists("base64"))
        GTEST_SKIP() << "openssl command not installed";
    start_store(1);
    TempDir dir;
    const fs::path file = container(0) / "a/au/aut/authent-database-00.adb";
    char key[AES_BUILTIN_KEY_CHARS + 1];
    // The built-in AES key is fetched as hex, the form that openssl's -K option takes.
    aes_builtin_key_hex(key);
    // The script finds the byte offset of the first "</crypt>" and adds its 8 characters to get
    // the header length h. It reads the data size from the header text after "<size/>". It
    // decrypts everything after the header with AES-256 in ECB mode without padding, starting at h
    // + 1 because tail -c + counts from 1, and keeps only the first size bytes. set -e stops at
    // the first failing step, including the check that the result starts with a compress element.
    std::string script =
        "set -e; cd " + sh_quote(dir.str()) + "\n"
        "f=" + sh_quote(file.string()) + "\n"
        "h=$(grep -abo '</crypt>' \"$f\" | head -n1 | cut -d: -f1); h=$((h + 8))\n"
        "size=$(head -c \"$h\" \"$f\" | sed -e 's/.*<size\\/>//' -e 's/<.*//')\n"
        "tail -c +$((h + 1)) \"$f\" | openssl enc -d -aes-256-ecb -nopad -K " + std::string(key) +
        " | head -c \"$size\" > compressed\n"
        "head -c 9 compressed | grep -q '<compress'\n"
        "printf 'admin/PASSWORD' | openssl dgst -sha1 -binary | base64 > expected\n";
    write_file_text(dir / "script.sh", script);
    std::string out;
    ASSERT_EQ(run_command("bash " + sh_quote((dir / "script.sh").string()) + " 2>&1", &out), 0) << out;
    // The decompressor writes plain xml, which the ordinary loader reads without any decryption.
    ASSERT_EQ(decompress_file(w(dir / "compressed").c_str(), w(dir / "plain.xml").c_str(), {}), 0);
    xml db(0);
    ASSERT_EQ(db.load_h0(w(dir / "plain.xml").c_str()), 0);
    char code[64] = {};
    ASSERT_EQ(db.get_text_h0("authent_database/users/user/authentication/password_code", code, sizeof code), 0);
    std::string expected = read_file_text(dir / "expected");
    // base64 ends its output with a newline, which is stripped before comparing.
    while (!expected.empty() && expected.back() == '\n')
        expected.pop_back();
    EXPECT_EQ(std::string(code), expected);
    // A SHA-1 digest is 20 bytes, and base64 of 20 bytes is ceil(20 / 3) × 4 = 28 characters.
    EXPECT_EQ(std::string(code).size(), 28u);
}

// Invalid documents: the code, and nothing on disk.
TEST_F(InitData, InvalidDocumentsAreRefusedWithoutTouchingTheDisk)
{
    struct Case {
        const char* what;
        std::function<void(InitRequest&, xml&)> change;
        int code;
    };
    // For the program name, an empty value gives BAD_DATA, while a space, a hyphen or a non-ASCII
    // letter gives INVALID_DATA. Removing every vault or every user gives INVALID_DATA. An empty
    // home, password or client name, or no container, gives BAD_DATA. The "no vault" case also
    // turns off the vault catalog and empties the user's vault list, so only the vault count is
    // wrong.
    const Case cases[] = {
        {"empty program name", [](InitRequest& s, xml&) { s.program = ""; }, err::BAD_DATA},
        {"space in program name", [](InitRequest& s, xml&) { s.program = "Osm undel"; }, err::INVALID_DATA},
        {"hyphen in program name", [](InitRequest& s, xml&) { s.program = "Osm-undel"; }, err::INVALID_DATA},
        {"accent in program name", [](InitRequest& s, xml&) { s.program = "Osm\xC3\xBCndel"; }, err::INVALID_DATA},
        {"no home", [](InitRequest&, xml& d) { d.set_text_h0("init/program/home_dir", ""); }, err::BAD_DATA},
        {"no vault", [](InitRequest& s, xml&) { s.vaults.clear(); s.vault_catalog = false; s.users[0].vaults.clear(); },
         err::INVALID_DATA},
        {"no user", [](InitRequest& s, xml&) { s.users.clear(); }, err::INVALID_DATA},
        {"empty password", [](InitRequest& s, xml&) { s.users[0].password = ""; }, err::BAD_DATA},
        {"no client name",
         [](InitRequest&, xml& d) { d.set_text_h0("init/authent_database/ledrins/ledrin/client/name", ""); },
         err::BAD_DATA},
        {"no primary container", [](InitRequest& s, xml&) { s.containers.clear(); }, err::BAD_DATA},
    };
    for (const Case& c : cases) {
        // The change is made to the description, then (for document fields) to the document.
        InitRequest req;
        req.containers = {container(0).string()};
        xml scratch(0);
        // The change runs once on a scratch document, so edits to the request take effect before
        // build_init. It runs again on the built document, so edits to the document take effect.
        // Repeating a request edit after the build changes nothing more.
        c.change(req, scratch);
        xml doc(0);
        build_init(doc, req);
        c.change(req, doc);
        set_error_code(0);
        EXPECT_EQ(init_from_document(&doc), 1) << c.what;
        EXPECT_EQ(get_error_code(), c.code) << c.what;
        // Validation must finish before anything is created: after a refusal neither the home
        // folder nor the container exists.
        EXPECT_FALSE(fs::exists(home())) << c.what;
        EXPECT_FALSE(fs::exists(container(0))) << c.what;
    }
    set_error_code(0);
    // A null document is refused with BAD_PARAMETER.
    EXPECT_EQ(init_from_document(nullptr), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    // None of these refusals shows a message box.
    EXPECT_TRUE(ui_.message_boxes.empty());
}

TEST_F(InitData, ExistingContainerIsNamedAndNothingChanges)
{
    // The home folder already exists with a file in it, and that file must survive every failed
    // run.
    fs::create_directories(home());
    write_file_text(home() / "keep.txt", "old");
    // Each round pre-creates one of the two containers. Init must refuse with ALREADY_EXIST, name
    // that folder in one message box, and create neither the other container nor anything inside
    // the existing one.
    for (int existing : {0, 1}) {
        InitRequest req;
        req.containers = {container(0).string(), container(1).string()};
        fs::create_directories(container(existing));
        xml doc(0);
        build_init(doc, req);
        ui_.clear();
        EXPECT_EQ(init_from_document(&doc), 1);
        EXPECT_EQ(get_error_code(), err::ALREADY_EXIST);
        ASSERT_EQ(ui_.message_boxes.size(), 1u);
        EXPECT_EQ(ui_.message_boxes[0].text, u"Directory " + w(container(existing)) + u" already exist.");
        // keep.txt surviving shows that the existing-container check runs before the home folder
        // is emptied; a successful init empties it, as the last test shows.
        EXPECT_EQ(read_file_text(home() / "keep.txt"), "old");
        EXPECT_TRUE(files_below(container(existing)).empty());
        EXPECT_FALSE(fs::exists(container(1 - existing)));
        // The folder is removed so the next round starts with neither container present.
        fs::remove_all(container(existing));
    }
}

TEST_F(InitData, PackCounterAndOptionalVaultCatalog)
{
    // An empty counter and "0" both start the counter at 1; any other value is kept as given.
    const std::pair<std::string, uint32_t> counters[] = {{"", 1}, {"0", 1}, {"7", 7}};
    for (const auto& [text, expected] : counters) {
        InitRequest req;
        req.containers = {container(0).string()};
        req.counter = text;
        // With vault_catalog off, no "l" folder is made, which is the hash root of the vault
        // catalog file.
        req.vault_catalog = false;
        xml doc(0);
        build_init(doc, req);
        ASSERT_EQ(init_from_document(&doc), 0) << text;
        xml cat(0);
        ASSERT_EQ(cat.load_from_encrypted_file_h0(w(container(0) / "s/st/sto/store-catalog-00.dat").c_str(),
                                                  "store_catalog", nullptr),
                  0);
        uint32_t counter = 0;
        cat.get_uint_h0("store_catalog/pack_id_counter", &counter);
        EXPECT_EQ(counter, expected) << text;
        EXPECT_FALSE(fs::exists(container(0) / "l")) << "no vault catalog without ledrin_catalog";
        // The container is removed so the next round's init does not hit ALREADY_EXIST.
        fs::remove_all(container(0));
    }
}

// Values copied into derived fields are cut at their byte caps on a character boundary.
TEST_F(InitData, ByteCapsCutAtCharacterBoundaries)
{
    const std::string login = std::string(15, 'l') + "\xC3\xA9";        // 17 bytes: the é does not fit 16
    const std::string name = std::string(39, 'n') + "\xE2\x82\xAC";     // 42 bytes: the € does not fit 40
    const std::string client = std::string(62, 'c') + "\xF0\x9F\x98\x80"; // 66 bytes: cut to 62
    InitRequest req;
    req.containers = {container(0).string()};
    req.users = {{"u1", login, name, "pw", {"ledrin01"}}};
    xml doc(0);
    build_init(doc, req);
    // The client name is overwritten on the built document after build_init.
    doc.set_text_h0("init/authent_database/ledrins/ledrin/client/name", client.c_str());
    ASSERT_EQ(init_from_document(&doc), 0);
    xml db(0);
    ASSERT_EQ(db.load_from_encrypted_file_h0(w(container(0) / "a/au/aut/authent-database-00.adb").c_str(),
                                             "authent_database", nullptr),
              0);
    auto get = [&](const char* path) {
        char buf[200] = {};
        db.get_text_h0(path, buf, sizeof buf);
        return std::string(buf);
    };
    // Each derived field must be the longest prefix within its cap that ends on a whole character:
    // 15 of 17 bytes for a 16-byte cap, and 39 of 42 bytes for a 40-byte cap.
    const std::pair<const char*, std::string> fields[] = {
        {"authent_database/ledrins/ledrin/user/user_login_name", std::string(15, 'l')},
        {"authent_database/ledrins/ledrin/user/user_name", std::string(39, 'n')},
        {"authent_database/users/user/ledrin/client_name", std::string(62, 'c')},
    };
    for (const auto& [path, expected] : fields) {
        std::string v = get(path);
        EXPECT_EQ(v, expected) << path;
        EXPECT_TRUE(valid_utf8(v)) << path;
    }
    // The copied user element keeps its whole login name; the code is made from the cut one.
    EXPECT_EQ(get("authent_database/users/user/user_login_name"), login);
    char code[PASSWORD_CODE_SIZE];
    // The expected code is made from the 15-byte cut login and "pw".
    make_password_code(std::string(15, 'l').c_str(), "pw", code, sizeof code);
    EXPECT_EQ(get("authent_database/users/user/authentication/password_code"), code);
}

// A container that cannot be created undoes everything this call made.
TEST_F(InitData, FailedContainerRollsBackHomeAndEarlierContainers)
{
    // A regular file named blocker makes the second container's parent a file, so that folder
    // cannot be created after the home folder and container 0 already exist.
    write_file_text(root_.path() / "blocker", "a file where a folder should go");
    InitRequest req;
    req.containers = {container(0).string(), (root_.path() / "blocker/OsmundelContainer").string()};
    xml doc(0);
    build_init(doc, req);
    EXPECT_EQ(init_from_document(&doc), 1);
    EXPECT_EQ(get_error_code(), err::CREATE);
    ASSERT_EQ(ui_.message_boxes.size(), 1u);
    EXPECT_EQ(ui_.message_boxes[0].text, u"Can't create directory " + w(root_.path() / "blocker/OsmundelContainer") + u".");
    // The rollback removes the home folder and container 0 but leaves the blocking file, which
    // this call did not make.
    EXPECT_FALSE(fs::exists(home()));
    EXPECT_FALSE(fs::exists(container(0)));
    EXPECT_TRUE(fs::is_regular_file(root_.path() / "blocker"));
}

// The clean-up stays inside the folder it was given and never follows a link.
TEST_F(InitData, RemoveDirectoryTreeStaysInsideAndKeepsLinkTargets)
{
    // A folder outside the server folder, holding data that every step below must leave intact.
    const fs::path outside = root_.path() / "precious";
    fs::create_directories(outside / "sub");
    write_file_text(outside / "sub/data.txt", "keep");

    // A home folder outside the server folder is never deleted, and init stops.
    InitRequest req;
    req.containers = {container(0).string()};
    xml doc(0);
    build_init(doc, req);
    doc.set_text_h0("init/program/home_dir", outside.string().c_str());
    // A home_dir outside the server folder is refused with BAD_PARAMETER before any container is
    // created.
    EXPECT_EQ(init_from_document(&doc), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_EQ(read_file_text(outside / "sub/data.txt"), "keep");
    EXPECT_FALSE(fs::exists(container(0)));

    // Three refused roots: the outside folder itself, home's parent, and a path that climbs out of
    // home through ".." parts. Each must return 1 with BAD_PARAMETER.
    for (const fs::path& bad : {outside, home().parent_path(), home() / ".." / ".." / ".." / ".." / "precious"}) {
        set_error_code(0);
        EXPECT_EQ(remove_directory_tree(w(bad).c_str()), 1) << bad;
        EXPECT_EQ(get_error_code(), err::BAD_PARAMETER) << bad;
        EXPECT_EQ(read_file_text(outside / "sub/data.txt"), "keep");
    }

    // Links inside the tree are removed as links.
    fs::create_directories(home() / "Log/deep");
    write_file_text(home() / "Log/deep/f.log", "x");
    // A read-only file, a directory link and a file link sit inside the tree. Removal must still
    // succeed, and removing the links must not reach their targets.
    fs::permissions(home() / "Log/deep/f.log", fs::perms::owner_read);
    fs::create_directory_symlink(outside, home() / "Log/link-to-outside");
    fs::create_symlink(outside / "sub/data.txt", home() / "file-link");
    EXPECT_EQ(remove_directory_tree(w(home()).c_str()), 0);
    EXPECT_FALSE(fs::exists(home()));
    EXPECT_EQ(read_file_text(outside / "sub/data.txt"), "keep");

    // A home folder reached through a link is not deleted either.
    fs::create_directory_symlink(outside, home());
    // Home itself is now a link to the outside folder, so removal is refused with 1.
    EXPECT_EQ(remove_directory_tree(w(home()).c_str()), 1);
    EXPECT_EQ(read_file_text(outside / "sub/data.txt"), "keep");
    // fs::remove on the link deletes only the link.
    fs::remove(home());

    // An existing home folder is emptied and re-created by init.
    fs::create_directories(home() / "State");
    write_file_text(home() / "State/old.sta", "old");
    xml good(0);
    build_init(good, req);
    // The earlier request is reused. Init empties the existing home, so the old state file is gone
    // while home exists again.
    ASSERT_EQ(init_from_document(&good), 0);
    EXPECT_TRUE(fs::is_directory(home()));
    EXPECT_FALSE(fs::exists(home() / "State/old.sta"));
}
