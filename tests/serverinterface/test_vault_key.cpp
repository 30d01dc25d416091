// The vault key: generator, stamp, key files, the key held by DataMan and the password code,
// checked against the openssl command where it computes the same thing.
#include "dataman_test_support.h"

#include "Crypt/AesFile.h"
#include "Sys/SysMem.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/DataManState.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"
#include "VelmoraCommon/ServerInterface/VaultKey.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <cstring>
#include <set>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// A fixed 32-character key, used wherever a key of valid length is needed; write_key_file and
// put_ledrin_key accept it.
constexpr const char* kKey = "0123456789ABCDEFGHJKLMNPQRSTUVWX";

// Base64 of the SHA-1 of the bytes, by the openssl command.
std::string openssl_sha1_base64(const std::string& bytes, const fs::path& dir)
{
    // The bytes go through a file and redirection, so UTF-8 text and '/' reach openssl exactly,
    // with no shell quoting. Any trailing newline or carriage return from base64 is stripped.
    fs::path in = dir / "digest-input";
    write_file_text(in, bytes);
    std::string out;
    EXPECT_EQ(run_command("openssl dgst -sha1 -binary < '" + in.string() + "' | base64", &out), 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// DataMan's test set-up, and the key files made read-only by the tests made removable again.
class VaultKeyTest : public dataman_test::DataManTest {
protected:
    void SetUp() override
    {
        // Records the temporary folder the code under test uses, so temp_files can check that no
        // temporary copies remain.
        DataManTest::SetUp();
        char16_t temp[PATH_BUF_UNITS];
        ASSERT_EQ(get_temp_dir(temp, PATH_BUF_UNITS), 0);
        temp_dir_ = u16_to_utf8(temp);
    }
    void TearDown() override
    {
        // Folder cleanup runs after DataMan's own teardown.
        DataManTest::TearDown();
        // Key files are read-only: make the folder removable.
        for (auto& e : fs::recursive_directory_iterator(dir_.path()))
            fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    }

    // Lists every entry under the temporary folder, recursively; an empty list means nothing was
    // left behind.
    std::vector<std::string> temp_files() const
    {
        std::vector<std::string> names;
        for (auto& e : fs::recursive_directory_iterator(temp_dir_))
            names.push_back(e.path().string());
        return names;
    }

    // Path of a name inside the test folder, in the UTF-16 form that DataMan's file functions
    // take.
    std::u16string path(const std::string& name) const { return utf8_to_u16((dir_.path() / name).string()); }

    std::string temp_dir_;
};

// ---- Generator ----------------------------------------------------------------------------------

TEST_F(VaultKeyTest, GeneratedKeysHaveTheAlphabetAndTheDigitPositions)
{
    std::set<char> seen;
    std::set<std::string> keys;
    for (int n = 0; n < 300; ++n) {
        char16_t wide[DataMan::LEDRIN_KEY_SIZE];
        ASSERT_EQ(DataMan::new_ledrin_key(wide, DataMan::LEDRIN_KEY_SIZE), 0);
        std::string key = u16_to_utf8(wide);
        ASSERT_EQ(key.size(), 32u);
        for (std::size_t i = 0; i < key.size(); ++i) {
            char c = key[i];
            ASSERT_TRUE(std::strchr(VAULT_KEY_ALPHABET, c)) << key;
            if (i > 0 && i % 3 == 0) {
                ASSERT_TRUE(c >= '0' && c <= '9') << "position " << i << " of " << key;
            }
            seen.insert(c);
        }
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 300u);
    EXPECT_EQ(seen.size(), 34u) << "every symbol occurs";
    EXPECT_EQ(seen.count('I') + seen.count('O'), 0u);
    EXPECT_EQ(hooks_.wait_cursor_depth, 0);
    // Generating shows the wait cursor at least once and leaves it balanced.
    EXPECT_GT(hooks_.wait_cursor_shown, 0);

    // A 32-unit buffer has no room for a terminator after 32 symbols, so the call is refused with
    // BAD_PARAMETER.
    char16_t small[32];
    EXPECT_EQ(DataMan::new_ledrin_key(small, 32), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}

// The generator's bytes come from OpenSSL's random generator: a generator that answers with
// fixed bytes gives a fixed key, one that fails makes the key fail.
int g_fixed_byte = 0;
// Fills the whole request with g_fixed_byte and reports success, so every draw the generator makes
// sees the same byte.
int fixed_bytes(unsigned char* buf, int num)
{
    for (int i = 0; i < num; ++i)
        buf[i] = static_cast<unsigned char>(g_fixed_byte);
    return 1;
}
// Reports failure without filling the buffer.
int failing_bytes(unsigned char*, int)
{
    return 0;
}
// Reports the generator as ready, so only the bytes calls decide the outcome.
int rand_status()
{
    return 1;
}

TEST_F(VaultKeyTest, GeneratorDrawsFromOpensslRandom)
{
    const RAND_METHOD* previous = RAND_get_rand_method();
    // Only the bytes and pseudorand slots are set. Installing a method replaces the generator for
    // the whole process, which is why each use is undone right after the call.
    RAND_METHOD fixed{nullptr, fixed_bytes, nullptr, nullptr, fixed_bytes, rand_status};
    RAND_METHOD failing{nullptr, failing_bytes, nullptr, nullptr, failing_bytes, rand_status};

    struct Case {
        int byte;
        const char* key;
    } cases[] = {
        // 5 is below every rejection limit: symbol 5, also at the digit positions.
        {5, "55555555555555555555555555555555"},
        // 40: symbol 40 mod 34 = 6 ("6"), at digit positions 40 mod 10 = 0.
        {40, "66606606606606606606606606606606"},
        // 33: the last letter.
        {33, "ZZZ3ZZ3ZZ3ZZ3ZZ3ZZ3ZZ3ZZ3ZZ3ZZ3Z"},
    };
    for (const Case& c : cases) {
        g_fixed_byte = c.byte;
        ASSERT_EQ(RAND_set_rand_method(&fixed), 1);
        char key[VAULT_KEY_SIZE];
        int rc = vault_key_generate(key, sizeof key);
        // The previous method is restored before rc is checked, so a failing assertion cannot
        // leave the fixed generator installed for later tests.
        RAND_set_rand_method(previous);
        ASSERT_EQ(rc, 0);
        EXPECT_STREQ(key, c.key) << c.byte;
    }

    ASSERT_EQ(RAND_set_rand_method(&failing), 1);
    // The buffer starts non-empty to show that a failed draw clears it: the first unit must become
    // 0.
    char16_t wide[DataMan::LEDRIN_KEY_SIZE] = u"x";
    set_error_code(0);
    int rc = DataMan::new_ledrin_key(wide, DataMan::LEDRIN_KEY_SIZE);
    RAND_set_rand_method(previous);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_EQ(wide[0], 0);
}

// ---- Stamp and password code against the openssl command ----------------------------------------

TEST_F(VaultKeyTest, KeyStampAndPasswordCodeMatchTheOpensslCommand)
{
    if (!command_exists("openssl") || !command_exists("base64"))
        GTEST_SKIP() << "openssl or base64 missing";
    struct Case {
        const char* key_or_login;
        const char* name_or_password;
    } stamps[] = {{kKey, "acme"}, {kKey, "acme2"}, {"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", "\xc3\xa9quipe"}};
    std::set<std::string> seen;
    // Each stamp must equal the Base64 SHA-1 of key + "/" + vault name and be 28 characters long.
    // Changing only the name, acme to acme2, must still give a different stamp.
    for (const Case& c : stamps) {
        char stamp[VAULT_KEY_STAMP_SIZE];
        ASSERT_EQ(vault_key_stamp(c.key_or_login, c.name_or_password, stamp, sizeof stamp), 0);
        EXPECT_EQ(std::strlen(stamp), 28u);
        EXPECT_EQ(stamp, openssl_sha1_base64(std::string(c.key_or_login) + "/" + c.name_or_password, dir_.path()));
        seen.insert(stamp);
    }
    EXPECT_EQ(seen.size(), 3u) << "the stamp changes with the vault login name";

    char stamp[VAULT_KEY_STAMP_SIZE];
    // A 5-character key is refused with BAD_PARAMETER.
    EXPECT_EQ(vault_key_stamp("short", "acme", stamp, sizeof stamp), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);

    Case codes[] = {{"admin", "secret"}, {"admin", ""}, {"\xc3\xa1gnes", "jelsz\xc3\xb3"}};
    for (const Case& c : codes) {
        char code[PASSWORD_CODE_SIZE];
        ASSERT_EQ(make_password_code(c.key_or_login, c.name_or_password, code, sizeof code), 0);
        EXPECT_EQ(std::strlen(code), 28u);
        // A 20-byte SHA-1 digest is 6 full 3-byte groups plus 2 bytes, which Base64 writes as 28
        // characters ending in exactly one '=' pad.
        EXPECT_EQ(code[27], '=');
        EXPECT_NE(code[26], '=');
        EXPECT_EQ(code, openssl_sha1_base64(std::string(c.key_or_login) + "/" + c.name_or_password, dir_.path()));
    }
}

// ---- Key files ----------------------------------------------------------------------------------

TEST_F(VaultKeyTest, KeyFileRoundTripIsEncryptedReadOnlyAndLeavesNoTemporaryFile)
{
    std::u16string file = path("acme.OsmundelKey");
    ASSERT_EQ(DataMan::write_key_file(u"acme", file.c_str(), kKey, "pass word"), 0);
    struct stat sb {};
    ASSERT_EQ(stat(u16_to_utf8(file).c_str(), &sb), 0);
    // 0222 covers the write bits of owner, group and others, and all of them must be clear.
    EXPECT_EQ(sb.st_mode & 0222, 0u) << "read-only";
    // An encrypted file; neither the key nor its masked form is in it.
    std::string bytes = read_file_text(u16_to_utf8(file));
    EXPECT_EQ(bytes.rfind("<crypt>", 0), 0u);
    EXPECT_EQ(bytes.find(kKey), std::string::npos);
    EXPECT_EQ(aes_verify_file(file.c_str()), 0);

    // Read back by file and by folder.
    for (const std::u16string& where : {file, utf8_to_u16(dir_.str())}) {
        // 33 bytes hold the 32 key characters plus the terminator; 32 is shown to be refused
        // further down.
        char key[33];
        // read_key_file accepts the key file's own path or the folder containing it, and both give
        // the same key.
        ASSERT_EQ(DataMan::read_key_file(u"acme", where.c_str(), key, sizeof key, "pass word"), 0);
        EXPECT_STREQ(key, kKey);
    }
    char16_t wide[33];
    ASSERT_EQ(DataMan::load_key_file(u"acme", file.c_str(), wide, 33, u"pass word"), 0);
    EXPECT_EQ(std::u16string(wide), utf8_to_u16(kKey));

    // The decrypted document: its key text is the masked key.
    xml doc;
    ASSERT_EQ(doc.load_from_encrypted_file_h0(file.c_str(), "KeyFile", "pass word"), 0);
    char16_t masked[40];
    ASSERT_EQ(doc.get_wide_text_h0("KeyFile/key", masked, 40), 0);
    // Each stored unit is the key byte XORed with VAULT_KEY_MASK, so the plain key does not appear
    // even in the decrypted document.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(masked[i], char16_t(static_cast<unsigned char>(kKey[i]) ^ VAULT_KEY_MASK));
    EXPECT_TRUE(doc.exists_h0("KeyFile/created_on"));

    // Writing again over the read-only file works (replaced in one step).
    ASSERT_EQ(DataMan::write_key_file(u"acme", file.c_str(), "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", "pass word"), 0);
    EXPECT_TRUE(temp_files().empty()) << "temporary copies are deleted";
}

TEST_F(VaultKeyTest, KeyFileFailures)
{
    std::u16string file = path("acme.OsmundelKey");
    ASSERT_EQ(DataMan::write_key_file(u"acme", file.c_str(), kKey, "right"), 0);
    // A plain document with the same content is refused: key files must be encrypted.
    std::u16string plain = path("plain.OsmundelKey");
    {
        // Decrypts a valid key file and saves it with no flags, that is unencrypted. The result
        // has the right content, but read_key_file must still refuse it.
        xml doc;
        ASSERT_EQ(doc.load_from_encrypted_file_h0(file.c_str(), "KeyFile", "right"), 0);
        ASSERT_EQ(doc.save_h0(plain.c_str(), 0, nullptr), 0);
    }
    // A key file whose key is one character short.
    std::u16string shortened = path("short.OsmundelKey");
    {
        xml doc;
        ASSERT_EQ(doc.load_from_encrypted_file_h0(file.c_str(), "KeyFile", "right"), 0);
        char16_t masked[40];
        ASSERT_EQ(doc.get_wide_text_h0("KeyFile/key", masked, 40), 0);
        // Cutting at index 31 leaves a 31-character key inside a correctly encrypted file.
        masked[31] = 0;
        doc.set_wide_text_h0("KeyFile/key", masked);
        ASSERT_EQ(doc.save_h0(shortened.c_str(), xml::SAVE_ENCRYPT, "right"), 0);
    }
    struct Case {
        const char* what;
        std::u16string name, where;
        const char* password;
        int code;
    } cases[] = {
        // The decrypted bytes are no document: the loader's code (syntax, or bad data).
        {"wrong password", u"acme", file, "wrong", err::SYNTAX},
        {"another vault", u"other", file, "right", err::BAD_PARAMETER},
        {"plain file", u"acme", plain, "right", err::BAD_DATA},
        {"shortened key", u"acme", shortened, "right", err::BAD_DATA},
    };
    for (const Case& c : cases) {
        // The output starts as "stale" to show that every failure clears it to an empty string.
        char key[33] = "stale";
        set_error_code(0);
        EXPECT_EQ(DataMan::read_key_file(c.name.c_str(), c.where.c_str(), key, sizeof key, c.password), 1) << c.what;
        // A wrong password can surface as either SYNTAX or BAD_DATA, depending on what the
        // decrypted bytes look like, so both are accepted.
        if (c.code == err::SYNTAX)
            EXPECT_TRUE(get_error_code() == err::SYNTAX || get_error_code() == err::BAD_DATA) << get_error_code();
        else
            EXPECT_EQ(get_error_code(), c.code) << c.what;
        EXPECT_STREQ(key, "") << c.what;
        char16_t wide[33];
        // load_key_file reports BAD_DATA in every one of these cases, whatever code read_key_file
        // gave.
        EXPECT_EQ(DataMan::load_key_file(c.name.c_str(), c.where.c_str(), wide, 33, utf8_to_u16(c.password).c_str()), 1);
        EXPECT_EQ(get_error_code(), err::BAD_DATA) << c.what;
    }
    // Nothing at the path: failure without a new code.
    set_error_code(4242);
    char key[33];
    EXPECT_EQ(DataMan::read_key_file(u"acme", path("missing").c_str(), key, sizeof key, "right"), 1);
    EXPECT_EQ(get_error_code(), 4242);
    // A 32-byte buffer leaves no room for the terminator after 32 key characters.
    EXPECT_EQ(DataMan::read_key_file(u"acme", file.c_str(), key, 32, "right"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);

    // Writing: empty vault name, wrong length, and a key byte equal to the mask.
    std::string with_mask = kKey;
    // This byte would mask to a zero unit, since x ^ x is 0, and write_key_file refuses such a
    // key.
    with_mask[5] = char(VAULT_KEY_MASK);
    for (auto [name, k] : {std::pair<const char16_t*, std::string>{u"", kKey}, {u"acme", "short"}, {u"acme", with_mask}}) {
        EXPECT_EQ(DataMan::write_key_file(name, path("x.OsmundelKey").c_str(), k.c_str(), "p"), 1);
        EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    }
    // None of the three refused writes leaves a key file or a temporary copy behind.
    EXPECT_FALSE(fs::exists(dir_.path() / "x.OsmundelKey"));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(VaultKeyTest, SaveKeyFileAsNamesFoldersAndReportsFailures)
{
    fs::create_directories(dir_.path() / "dotted.dir" / "keys");
    // An existing folder target, even with a dot in its name, gets acme.OsmundelKey written inside
    // it. A backslash separator acts like '/'. A target that does not exist is written as the file
    // itself.
    struct Case {
        std::string target;
        std::string written;
    } cases[] = {
        {"plainfolder", "plainfolder/acme.OsmundelKey"},
        {"dotted.dir/keys", "dotted.dir/keys/acme.OsmundelKey"},
        {"dotted.dir\\keys", "dotted.dir/keys/acme.OsmundelKey"},
        {"exact.key", "exact.key"},
    };
    fs::create_directories(dir_.path() / "plainfolder");
    for (const Case& c : cases) {
        ASSERT_EQ(DataMan::save_key_file_as(u"acme", path(c.target).c_str(), utf8_to_u16(kKey).c_str(), u"pw"), 0)
            << c.target;
        EXPECT_TRUE(fs::exists(dir_.path() / c.written)) << c.target;
        char key[33];
        EXPECT_EQ(DataMan::read_key_file(u"acme", path(c.written).c_str(), key, sizeof key, "pw"), 0);
        EXPECT_STREQ(key, kKey);
    }
    EXPECT_TRUE(hooks_.message_boxes.empty());

    // A folder that cannot be created in: "Can't create key-file <path>." with the path as text.
    fs::create_directories(dir_.path() / "locked%s");
    fs::permissions(dir_.path() / "locked%s", fs::perms::owner_read | fs::perms::owner_exec);
    // Root ignores permission bits, so the refusal can only be observed for other users.
    if (geteuid() != 0) {
        EXPECT_EQ(DataMan::save_key_file_as(u"acme", path("locked%s").c_str(), utf8_to_u16(kKey).c_str(), u"pw"), 1);
        EXPECT_EQ(get_error_code(), err::BAD_DATA);
        ASSERT_EQ(hooks_.message_boxes.size(), 1u);
        EXPECT_EQ(hooks_.message_boxes[0].text,
                  u"Can't create key-file " + path("locked%s/acme.OsmundelKey") + u".");
    }
    hooks_.message_boxes.clear();
    // A short key fails with BAD_PARAMETER and shows the general failure message instead of the
    // path message.
    EXPECT_EQ(DataMan::save_key_file_as(u"acme", path("x").c_str(), u"short", u"pw"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    ASSERT_EQ(hooks_.message_boxes.size(), 1u);
    EXPECT_EQ(hooks_.message_boxes[0].text, u"Operation failed");
    // Write access is restored so the folder can be removed afterwards.
    fs::permissions(dir_.path() / "locked%s", fs::perms::owner_all);
}

// ---- The key held by DataMan --------------------------------------------------------------------

TEST_F(VaultKeyTest, HeldKeyIsMaskedAndPackOperationsRefuseWithoutOne)
{
    char out[33];
    // With no key held, the getter returns an empty string.
    EXPECT_STREQ(DataMan::get_ledrin_key(out), "");
    EXPECT_EQ(DataMan::put_ledrin_key(kKey), 0);
    EXPECT_STREQ(DataMan::get_ledrin_key(out), kKey);
    EXPECT_STREQ(DataMan::get_ledrin_key(nullptr), kKey);
    // Never in plain in the module state.
    const auto& state = DataMan::detail::st();
    EXPECT_EQ(std::memcmp(state.masked_key, kKey, 32) == 0, false);
    EXPECT_EQ(state.masked_key[0], static_cast<unsigned char>(kKey[0] ^ VAULT_KEY_MASK));

    // Keys of 9 and 33 characters return -1.
    EXPECT_EQ(DataMan::put_ledrin_key("too short"), -1);
    EXPECT_EQ(DataMan::put_ledrin_key("0123456789ABCDEFGHJKLMNPQRSTUVWXY"), -1);
    EXPECT_STREQ(DataMan::get_ledrin_key(out), kKey) << "a wrong length keeps the key";

    // The pack key: the area, the buffer, then the key.
    EXPECT_EQ(DataMan::get_pack_key(out, sizeof out), 1);
    EXPECT_EQ(get_error_code(), err::OPEN);
    DataMan::detail::begin_session("acme");
    ASSERT_EQ(DataMan::open_cur_ledrin(), 0);
    // With the ledrin open, a 32-byte buffer fails with BUFFER_LENGTH.
    EXPECT_EQ(DataMan::get_pack_key(out, 32), 1);
    EXPECT_EQ(get_error_code(), err::BUFFER_LENGTH);
    ASSERT_EQ(DataMan::get_pack_key(out, sizeof out), 0);
    EXPECT_STREQ(out, kKey);
    char16_t wide[33];
    ASSERT_EQ(DataMan::get_pack_key_wide(wide, 33), 0);
    EXPECT_EQ(std::u16string(wide), utf8_to_u16(kKey));

    // Putting nullptr drops the held key, after which both pack-key calls fail with NO_LEDRIN_KEY
    // and the narrow one leaves an empty string.
    EXPECT_EQ(DataMan::put_ledrin_key(nullptr), 0);
    EXPECT_FALSE(DataMan::has_ledrin_key());
    EXPECT_EQ(DataMan::get_pack_key(out, sizeof out), 1);
    EXPECT_EQ(get_error_code(), err::NO_LEDRIN_KEY);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(DataMan::get_pack_key_wide(wide, 33), 1);
    EXPECT_EQ(get_error_code(), err::NO_LEDRIN_KEY);
    // NO_LEDRIN_KEY has a message text of its own.
    EXPECT_STRNE(rc_text_utf8(err::NO_LEDRIN_KEY), "");
}

} // namespace
