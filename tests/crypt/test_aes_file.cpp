#include "Crypt/AesFile.h"

#include "Crypt/AES.h"
#include "Crypt/Base64.h"
#include "Crypt/Compress.h"
#include "Crypt/Sha1.h"
#include "Sys/OwnFile.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "TestSupport.h"
#include "xml/StrUtil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::u16string w(const fs::path& p) { return utf8_to_u16(p.string()); }

std::string random_text(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (char& c : s)
        c = char(rng());
    return s;
}

std::string key_hex(const char* password)
{
    AesContext ctx;
    aes_set_password(&ctx, password);
    return std::string(ctx.key_text, AES_KEY_TEXT_CHARS);
}

std::size_t header_length(const std::string& file) { return file.find("</crypt>") + 8; }

// Files left in a folder (to see that no temporary or partial file stays behind).
std::vector<std::string> listing(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// While it lives, files of the process may grow to 1 MiB + 4 KiB only (the second chunk of an
// encrypted file does not fit) and SIGXFSZ is ignored; ok tells whether the limit was set.
class SmallFileLimit {
public:
    SmallFileLimit()
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old_;
        small.rlim_cur = 1048576 + 4096;
        ok = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~SmallFileLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, handler_);
    }
    SmallFileLimit(const SmallFileLimit&) = delete;
    SmallFileLimit& operator=(const SmallFileLimit&) = delete;
    bool ok = false;

private:
    struct rlimit old_ {};
    void (*handler_)(int) = nullptr;
};

struct Recorded {
    unsigned code;
    int64_t value;
    bool operator==(const Recorded& o) const { return code == o.code && value == o.value; }
};

std::ostream& operator<<(std::ostream& os, const Recorded& r) { return os << r.code << ":" << r.value; }

// Puts a file of another program (text) under each of the next count temporary names the
// encrypted writer takes, in dir: a first write of top/plain into top/probe shows the name it
// writes under, and the next writes count on from it. The files put there go into *in_the_way.
void take_next_temporary_names(const fs::path& top, const fs::path& dir, unsigned count, const std::string& text,
                               std::vector<fs::path>* in_the_way)
{
    std::string seen;
    ProgressFn watch = [&](unsigned code, const char16_t*, int64_t) {
        if (code == PROGRESS_ITEM_POS && seen.empty())
            for (auto& e : fs::directory_iterator(top))
                if (e.path().filename().string().rfind(".osm-", 0) == 0)
                    seen = e.path().filename().string();
        return true;
    };
    ASSERT_EQ(aes_encrypt_file(w(top / "plain").c_str(), w(top / "probe").c_str(), "pw", nullptr, nullptr, watch), 0);
    const std::size_t mark = seen.rfind('-');
    ASSERT_NE(mark, std::string::npos) << "the temporary name was seen: " << seen;
    const unsigned first = unsigned(std::stoul(seen.substr(mark + 1)));
    for (unsigned next = first + 1; next <= first + count; ++next) {
        in_the_way->push_back(dir / (seen.substr(0, mark + 1) + std::to_string(next) + ".part"));
        write_file_text(in_the_way->back(), text);
    }
}

} // namespace

// The header: compact form, fields in order, exact length; the ciphertext is the size rounded up
// to whole blocks.
TEST(AesFile, HeaderLayout)
{
    TempDir dir;
    write_file_text(dir / "plain", random_text(1234, 1));
    ASSERT_EQ(aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "enc").c_str(), "pw"), 0);
    std::string file = read_file_text(dir / "enc");
    std::size_t h = header_length(file);
    ASSERT_EQ(h, 77u);
    EXPECT_EQ(file.substr(0, 41), "<crypt><method/>AES<size/>1234<checksum/>");
    std::string sum = file.substr(41, 28);
    EXPECT_EQ(sum.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), 27u);
    EXPECT_EQ(sum[27], '=');
    EXPECT_EQ(file.substr(69, 8), "</crypt>");
    EXPECT_EQ(file.size() - h, 1248u);

    ASSERT_EQ(aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "enc").c_str(), "pw", "PACK+INFO=",
                               "Ann & <Bob>"), 0);
    file = read_file_text(dir / "enc");
    h = header_length(file);
    EXPECT_EQ(file.substr(0, 41), "<crypt><method/>AES<size/>1234<checksum/>");
    EXPECT_EQ(file.substr(69, h - 69), "<owner/>Ann &amp; &lt;Bob&gt;<pack_info/>PACK+INFO=</crypt>");
    CryptFileHeader hdr;
    ASSERT_EQ(aes_check_encrypted(file.data(), file.size(), &hdr), 0);
    EXPECT_EQ(hdr.header_length, h);
    EXPECT_EQ(hdr.size, 1234u);
}

// Round trips around the block and chunk boundaries, with a password and with the built-in key.
TEST(AesFile, RoundTrips)
{
    TempDir dir;
    const std::size_t MiB = 1048576;
    struct Case {
        std::size_t size;
        const char* password;
    } cases[] = {{1, "pw"}, {15, "pw"}, {16, ""}, {17, nullptr}, {MiB - 17, "pw"}, {MiB - 16, "pw"},
                 {MiB, "p\xc3\xa4ss"}, {MiB + 1, "pw"}, {3 * MiB + 5, "longer password than thirty-two bytes"}};
    for (const Case& c : cases) {
        std::string plain = random_text(c.size, unsigned(c.size));
        write_file_text(dir / "plain", plain);
        ASSERT_EQ(aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "enc").c_str(), c.password), 0) << c.size;
        std::string enc = read_file_text(dir / "enc");
        EXPECT_EQ(enc.size() - header_length(enc), (c.size + 15) / 16 * 16) << c.size;
        EXPECT_EQ(aes_verify_file(w(dir / "enc").c_str()), 0) << c.size;
        ASSERT_EQ(aes_decrypt_file(w(dir / "enc").c_str(), w(dir / "back").c_str(), c.password), 0) << c.size;
        EXPECT_TRUE(read_file_text(dir / "back") == plain) << c.size;
    }
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"back", "enc", "plain"}));
}

// An empty source succeeds without a target (an old target is gone); an empty or missing file
// to decrypt fails.
TEST(AesFile, EmptyAndMissingFiles)
{
    TempDir dir;
    write_file_text(dir / "empty", "");
    write_file_text(dir / "old", "old target");
    ASSERT_EQ(aes_encrypt_file(w(dir / "empty").c_str(), w(dir / "old").c_str(), "pw"), 0);
    EXPECT_FALSE(fs::exists(dir / "old"));

    struct Case {
        const char* source;
        int code;
    } cases[] = {{"empty", err::BAD_DATA}, {"missing", err::OPEN}};
    for (const Case& c : cases) {
        set_error_code(0);
        EXPECT_EQ(aes_decrypt_file(w(dir / c.source).c_str(), w(dir / "out").c_str(), "pw"), 1);
        EXPECT_EQ(get_error_code(), c.code) << c.source;
        EXPECT_EQ(aes_verify_file(w(dir / c.source).c_str()), 1);
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
    set_error_code(0);
    EXPECT_EQ(aes_encrypt_file(w(dir / "missing").c_str(), w(dir / "out").c_str(), "pw"), 1);
    EXPECT_EQ(get_error_code(), err::OPEN);
    EXPECT_EQ(aes_encrypt_file(u"", w(dir / "out").c_str(), "pw"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_EQ(aes_encrypt_file(nullptr, w(dir / "out").c_str(), "pw"), 1);
}

// Any change of the file (header, checksum, ciphertext, length) fails with 10104 and leaves no
// target; a wrong password passes the checksum and yields wrong bytes of the right size.
TEST(AesFile, DamageAndWrongPassword)
{
    TempDir dir;
    std::string plain = random_text(5000, 7);
    write_file_text(dir / "plain", plain);
    ASSERT_EQ(aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "enc").c_str(), "pw", nullptr, "owner"), 0);
    const std::string good = read_file_text(dir / "enc");
    const std::size_t h = header_length(good);
    const std::size_t sum = good.find("<checksum/>") + 11;

    struct Case {
        const char* what;
        std::function<void(std::string&)> change;
    } cases[] = {
        {"first byte", [](std::string& f) { f[0] = '['; }},
        {"size digit", [&](std::string& f) { f[good.find("<size/>") + 7] = '6'; }},
        {"owner", [&](std::string& f) { f[good.find("<owner/>") + 8] = 'O'; }},
        {"checksum character", [&](std::string& f) { f[sum + 3] = f[sum + 3] == 'A' ? 'B' : 'A'; }},
        {"checksum not Base64", [&](std::string& f) { f[sum + 3] = '*'; }},
        {"first cipher byte", [&](std::string& f) { f[h] ^= 1; }},
        {"last cipher byte", [](std::string& f) { f.back() ^= 0x80; }},
        {"cut by a block", [](std::string& f) { f.resize(f.size() - 16); }},
        {"cut by a byte", [](std::string& f) { f.resize(f.size() - 1); }},
        {"a block appended", [](std::string& f) { f += std::string(16, 'x'); }},
        {"header only", [&](std::string& f) { f.resize(h); }},
        {"no checksum tag", [&](std::string& f) { f.replace(sum - 11, 11, "<checksum >"); }},
    };
    for (const Case& c : cases) {
        std::string bad = good;
        c.change(bad);
        write_file_text(dir / "bad", bad);
        set_error_code(0);
        EXPECT_EQ(aes_decrypt_file(w(dir / "bad").c_str(), w(dir / "out").c_str(), "pw"), 1) << c.what;
        EXPECT_EQ(get_error_code(), err::BAD_DATA) << c.what;
        EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
        set_error_code(0);
        EXPECT_EQ(aes_verify_file(w(dir / "bad").c_str()), 1) << c.what;
        EXPECT_EQ(get_error_code(), err::BAD_DATA) << c.what;
        EXPECT_EQ(aes_check_encrypted(bad.data(), bad.size()), 1) << c.what;
    }
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"bad", "enc", "plain"}));

    ASSERT_EQ(aes_decrypt_file(w(dir / "enc").c_str(), w(dir / "out").c_str(), "wrong"), 0);
    std::string out = read_file_text(dir / "out");
    EXPECT_EQ(out.size(), plain.size());
    EXPECT_NE(out, plain);
}

// Source and target naming one file, by the same name or another one, fail without harm.
TEST(AesFile, SourceAndTargetOneFile)
{
    TempDir dir;
    std::string plain = random_text(100, 3);
    write_file_text(dir / "f", plain);
    fs::create_hard_link(dir / "f", dir / "hard");
    fs::create_symlink(dir / "f", dir / "soft");
    for (const char* other : {"f", "hard", "soft"}) {
        set_error_code(0);
        EXPECT_EQ(aes_encrypt_file(w(dir / "f").c_str(), w(dir / other).c_str(), "pw"), 1) << other;
        EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
        EXPECT_EQ(aes_decrypt_file(w(dir / other).c_str(), w(dir / "f").c_str(), "pw"), 1) << other;
        EXPECT_EQ(read_file_text(dir / "f"), plain) << other;
    }
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"f", "hard", "soft"}));
}

// A header the reader cannot take (beyond its first read) is refused before anything is written;
// the largest header the writer accepts reads back.
TEST(AesFile, LargePackInfo)
{
    TempDir dir;
    std::string plain = random_text(100, 5);
    write_file_text(dir / "plain", plain);
    // The header without pack information, and what "<pack_info/>" adds.
    ASSERT_EQ(aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "enc").c_str(), "pw", nullptr, "me"), 0);
    std::size_t base = header_length(read_file_text(dir / "enc"));
    std::size_t fits = CRYPT_MAX_HEADER - base - std::strlen("<pack_info/>");

    std::string info(fits, 'A');
    ASSERT_EQ(aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "enc").c_str(), "pw", info.c_str(), "me"), 0);
    std::string enc = read_file_text(dir / "enc");
    EXPECT_EQ(header_length(enc), CRYPT_MAX_HEADER);
    EXPECT_EQ(aes_verify_file(w(dir / "enc").c_str()), 0);
    ASSERT_EQ(aes_decrypt_file(w(dir / "enc").c_str(), w(dir / "back").c_str(), "pw"), 0);
    EXPECT_EQ(read_file_text(dir / "back"), plain);

    info += 'A';
    set_error_code(0);
    std::vector<unsigned> codes;
    ProgressFn record = [&](unsigned code, const char16_t*, int64_t) {
        codes.push_back(code);
        return true;
    };
    EXPECT_EQ(aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "big").c_str(), "pw", info.c_str(), "me", record), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_EQ(codes, (std::vector<unsigned>{PROGRESS_ENCRYPT_BEGIN, PROGRESS_ITEM_RANGE, PROGRESS_ITEM_END,
                                            PROGRESS_ENCRYPT_FAIL}));
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"back", "enc", "plain"}));
}

// A plain file of 4 GiB does not fit the 32-bit "size" field: refused, nothing written.
TEST(AesFile, FourGigabytesRefused)
{
    TempDir dir;
    {
        int fd = open((dir / "huge").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        int rc = ftruncate(fd, off_t(4) << 30); // sparse
        close(fd);
        if (rc != 0)
            GTEST_SKIP() << "no sparse 4 GiB file here";
    }
    set_error_code(0);
    EXPECT_EQ(aes_encrypt_file(w(dir / "huge").c_str(), w(dir / "enc").c_str(), "pw"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"huge"}));
}

// A write that fails half-way leaves no partial file, and the old target as it was; while the
// file is written, the target's name holds the old file, never a part of the new one.
TEST(AesFile, FailedWriteLeavesNothing)
{
    TempDir dir;
    std::string plain = random_text(3 * 1048576, 9);
    write_file_text(dir / "plain", plain);
    write_file_text(dir / "enc", "old");

    bool target_seen = false; // the target's name held anything but the old file
    ProgressFn watch = [&](unsigned code, const char16_t*, int64_t) {
        if (code == PROGRESS_ITEM_POS && fs::exists(dir / "enc") && read_file_text(dir / "enc") != "old")
            target_seen = true;
        return true;
    };
    int rc = 0, code = 0;
    {
        SmallFileLimit limit;
        ASSERT_TRUE(limit.ok);
        rc = aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "enc").c_str(), "pw", nullptr, nullptr, watch);
        code = get_error_code();
    }

    EXPECT_EQ(rc, 1);
    EXPECT_NE(code, 0);
    EXPECT_FALSE(target_seen);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"enc", "plain"}));
    EXPECT_EQ(read_file_text(dir / "enc"), "old");

    // The same for decryption.
    ASSERT_EQ(aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "enc").c_str(), "pw"), 0);
    {
        SmallFileLimit limit;
        ASSERT_TRUE(limit.ok);
        rc = aes_decrypt_file(w(dir / "enc").c_str(), w(dir / "back").c_str(), "pw", watch);
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"enc", "plain"}));

    // A folder that cannot be written to.
    fs::create_directory(dir / "ro");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    if (access((dir / "ro").c_str(), W_OK) != 0) { // not when rights ignore permissions
        set_error_code(0);
        EXPECT_EQ(aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "ro" / "enc").c_str(), "pw"), 1);
        EXPECT_EQ(get_error_code(), err::CREATE);
        EXPECT_TRUE(fs::is_empty(dir / "ro"));
    }
    fs::permissions(dir / "ro", fs::perms::owner_all);
}

// An encrypted file is written first under a name of the program's own beside its target. The
// program's path limit is judged on the target, so a short name whose whole path just fits is
// written though the temporary name is longer; a file already under one of the temporary names
// the next calls take stays as it is, and the target is written all the same. Both ways round.
TEST(AesFile, TheTemporaryNameNeitherStopsATargetThatFitsNorTouchesAnotherFile)
{
    const std::string plain = random_text(1048576 + 100, 21); // two chunks: a position report between
    const std::string theirs = "theirs";
    struct Case {
        const char* what;
        std::size_t room = 0; // when not 0: the target's path is this many UTF-16 units short of the limit
        bool next_taken = false; // the next temporary names hold files of another's
    } cases[] = {
        {"a one-letter name whose whole path just fits the limit", 1},
        {"a short name with room for the temporary name", 0, true},
        {"a one-letter name at the limit whose next temporary names are taken", 1, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top;
        write_file_text(top / "plain", plain);
        fs::path dir = top / ("t" + std::to_string(++n));
        if (c.room) {
            // Folders of up to 200 characters until the path with "/e" leaves c.room units.
            while (w(dir).size() + 2 + c.room < PATH_MAX_UNITS)
                dir /= std::string(std::min<std::size_t>(200, PATH_MAX_UNITS - c.room - 2 - w(dir).size() - 1), 'd');
            ASSERT_EQ(w(dir / "e").size() + c.room, PATH_MAX_UNITS);
        }
        fs::create_directories(dir);
        std::vector<fs::path> in_the_way;
        if (c.next_taken) {
            ASSERT_NO_FATAL_FAILURE(take_next_temporary_names(top.path(), dir, 16, theirs, &in_the_way));
        }
        set_error_code(0);
        EXPECT_EQ(aes_encrypt_file(w(top / "plain").c_str(), w(dir / "e").c_str(), "pw"), 0) << get_error_code();
        for (const fs::path& f : in_the_way)
            EXPECT_EQ(read_file_text(f), theirs) << f.filename();
        EXPECT_EQ(aes_decrypt_file(w(dir / "e").c_str(), w(dir / "p").c_str(), "pw"), 0) << get_error_code();
        EXPECT_TRUE(read_file_text(dir / "p") == plain) << "the plain text comes back";
        for (const fs::path& f : in_the_way)
            EXPECT_EQ(read_file_text(f), theirs) << f.filename();
        EXPECT_EQ(listing(dir).size(), in_the_way.size() + 2) << "nothing else beside them";
    }
}

// A file another program puts under the temporary name while the encrypted file is written there
// (the file being written moved aside) is not the writer's: when the writing then fails, it stays.
// Both ways round.
TEST(AesFile, AFailedWriteKeepsAFileSwappedUnderTheTemporaryName)
{
    const std::string plain = random_text(3 * 1048576, 23); // several chunks: position reports between
    const std::string theirs = "theirs";
    struct Case {
        const char* what;
        bool decrypt;
    } cases[] = {
        {"encrypting, the plain file cut short while it is read", false},
        {"decrypting, the encrypted file cut short while it is read", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top;
        write_file_text(top / "plain", plain);
        fs::create_directory(top / "out");
        if (c.decrypt)
            ASSERT_EQ(aes_encrypt_file(w(top / "plain").c_str(), w(top / "enc").c_str(), "pw"), 0);
        const fs::path source = top / (c.decrypt ? "enc" : "plain");
        fs::path place;
        ProgressFn swap = [&](unsigned code, const char16_t*, int64_t) {
            if (code != PROGRESS_ITEM_POS || !place.empty())
                return true;
            for (auto& e : fs::directory_iterator(top / "out"))
                if (e.path().filename().string().rfind(".osm-", 0) == 0)
                    place = e.path();
            if (place.empty())
                return true;
            EXPECT_EQ(::rename(place.c_str(), (top / "moved").c_str()), 0);
            write_file_text(place, theirs);
            fs::resize_file(source, 1000); // the rest cannot be read: the writing fails
            return true;
        };
        const fs::path target = top / "out" / "t";
        const int rc = c.decrypt ? aes_decrypt_file(w(source).c_str(), w(target).c_str(), "pw", swap)
                                 : aes_encrypt_file(w(source).c_str(), w(target).c_str(), "pw", nullptr, nullptr, swap);
        EXPECT_EQ(rc, 1);
        ASSERT_FALSE(place.empty()) << "the temporary name was never seen";
        EXPECT_TRUE(fs::exists(place)) << "the other program's file under " << place.filename() << " was deleted";
        if (fs::exists(place))
            EXPECT_EQ(read_file_text(place), theirs);
        EXPECT_FALSE(fs::exists(target));
    }
}

// The finished file takes its target's name only as the caller allows: over anything (no id),
// over nothing (an unknown id), or over the caller's own file (its id) and nothing else. A file of
// another's under the name, there before or put there while the file is written, stays as it was,
// the call fails with ALREADY_EXIST and nothing it wrote is left. Both ways round.
TEST(AesFile, TheWrittenFileTakesTheTargetsNameOnlyAsTheCallerAllows)
{
    const std::string plain = random_text(3 * 1048576, 41); // several chunks: position reports between
    const std::string mine = "the caller's file", theirs = "theirs";
    enum class Allows { ANYTHING, NOTHING, MINE };
    enum class Before { NOTHING, MINE, THEIRS, THEIRS_FOLDER, MINE_GONE }; // the name, as the call begins
    enum class During { NOTHING, THEIRS_MADE, MINE_SWAPPED, MINE_REWRITTEN }; // at the first position
    struct Case {
        const char* what;
        Allows allows;
        Before before;
        During during;
        bool placed; // else fails with ALREADY_EXIST
    } cases[] = {
        {"a free name that must be free", Allows::NOTHING, Before::NOTHING, During::NOTHING, true},
        {"a name that must be free, taken before", Allows::NOTHING, Before::THEIRS, During::NOTHING, false},
        {"a name that must be free, taken while written", Allows::NOTHING, Before::NOTHING, During::THEIRS_MADE,
         false},
        {"the caller's file under the name", Allows::MINE, Before::MINE, During::NOTHING, true},
        {"the caller's file gone, the name free", Allows::MINE, Before::MINE_GONE, During::NOTHING, true},
        {"the caller's file gone, another's under the name", Allows::MINE, Before::THEIRS, During::NOTHING, false},
        {"the caller's file gone, a folder under the name", Allows::MINE, Before::THEIRS_FOLDER, During::NOTHING,
         false},
        {"the caller's file renamed away and another's put in while written", Allows::MINE, Before::MINE,
         During::MINE_SWAPPED, false},
        {"the caller's file removed and another's written anew while written", Allows::MINE, Before::MINE,
         During::MINE_REWRITTEN, false},
        {"the caller's file gone, another's made while written", Allows::MINE, Before::MINE_GONE,
         During::THEIRS_MADE, false},
        {"anything replaced: another's file", Allows::ANYTHING, Before::THEIRS, During::NOTHING, true},
    };
    for (const bool decrypt : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(decrypt ? "decrypting: " : "encrypting: ") + c.what);
            TempDir top;
            write_file_text(top / "plain", plain);
            ASSERT_EQ(aes_encrypt_file(w(top / "plain").c_str(), w(top / "enc").c_str(), "pw"), 0);
            fs::create_directory(top / "out");
            const fs::path target = top / "out" / "t", moved = top / "moved";
            FileId mine_id;
            if (c.before == Before::MINE || c.before == Before::MINE_GONE || c.allows == Allows::MINE) {
                write_file_text(target, mine);
                const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                mine_id = file_id_of_fd(fd);
                ::close(fd);
                ASSERT_TRUE(mine_id.known());
                if (c.before != Before::MINE)
                    fs::rename(target, moved); // the caller's file is elsewhere now, still open to compare
            }
            if (c.before == Before::THEIRS)
                write_file_text(target, theirs);
            if (c.before == Before::THEIRS_FOLDER)
                fs::create_directory(target);
            bool acted = false, rewritten = false, same_number = false;
            ProgressFn act = [&](unsigned code, const char16_t*, int64_t) {
                if (code != PROGRESS_ITEM_POS || acted)
                    return true;
                acted = true;
                if (c.during == During::THEIRS_MADE)
                    write_file_text(target, theirs);
                if (c.during == During::MINE_SWAPPED) {
                    std::error_code ec;
                    fs::rename(target, moved, ec);
                    EXPECT_FALSE(ec) << "the caller's file was not under the name to be renamed away";
                    write_file_text(target, theirs);
                }
                if (c.during == During::MINE_REWRITTEN) {
                    rewritten = fs::is_regular_file(target);
                    same_number = rewritten && rewrite_under_freed_number(target, theirs);
                }
                return true;
            };
            const FileId unknown;
            const FileId* replaces = c.allows == Allows::ANYTHING ? nullptr
                                     : c.allows == Allows::NOTHING ? &unknown
                                                                   : &mine_id;
            FileId made;
            set_error_code(0);
            const int rc = decrypt ? aes_decrypt_file(w(top / "enc").c_str(), w(target).c_str(), "pw", act,
                                                      CryptTarget::durable, &made, replaces)
                                   : aes_encrypt_file(w(top / "plain").c_str(), w(target).c_str(), "pw", nullptr,
                                                      nullptr, act, CryptTarget::durable, &made, replaces);
            EXPECT_TRUE(acted) << "no position was reported: the call stopped before it wrote";
            if (c.during == During::MINE_REWRITTEN)
                EXPECT_TRUE(rewritten) << "the caller's file was not under the name to be rewritten";
            std::vector<std::string> expected = {"t"};
            if (c.placed) {
                EXPECT_EQ(rc, 0) << get_error_code();
                std::string back;
                if (decrypt) {
                    back = read_file_text(target);
                } else {
                    EXPECT_EQ(aes_verify_file(w(target).c_str()), 0);
                    ASSERT_EQ(aes_decrypt_file(w(target).c_str(), w(top / "back").c_str(), "pw"), 0);
                    back = read_file_text(top / "back");
                }
                EXPECT_TRUE(back == plain) << "the target is the file written";
                const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
                EXPECT_TRUE(same_file(made, file_id_of_fd(fd))) << "made names the file in place";
                ::close(fd);
            } else {
                EXPECT_EQ(rc, 1);
                EXPECT_EQ(get_error_code(), err::ALREADY_EXIST);
                if (c.before == Before::THEIRS_FOLDER) {
                    EXPECT_TRUE(fs::is_directory(target)) << "the folder under the name stays";
                } else {
                    EXPECT_TRUE(fs::is_regular_file(target)) << "the other file under the name was taken away";
                    if (fs::is_regular_file(target))
                        EXPECT_EQ(read_file_text(target), theirs)
                            << "the other file under the name was replaced"
                            << (same_number ? " (it had the number the caller's file had)" : "");
                }
            }
            EXPECT_EQ(listing(top / "out"), expected) << "only the name's own entry is left in its folder";
            if (fs::exists(moved))
                EXPECT_EQ(read_file_text(moved), mine) << "the caller's file, elsewhere, is untouched";
        }
    }
}

// When every temporary name the writer tries holds another's file, the writing fails with the
// message that says the ".part" names are taken (the one the unpacking gives), and every file in
// the way stays. Both ways round.
TEST(AesFile, EveryTemporaryNameTakenIsToldAsSuch)
{
    const std::string plain = random_text(1048576 + 100, 31), theirs = "theirs";
    struct Case {
        const char* what;
        bool decrypt;
    } cases[] = {
        {"encrypting", false},
        {"decrypting", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top;
        write_file_text(top / "plain", plain);
        ASSERT_EQ(aes_encrypt_file(w(top / "plain").c_str(), w(top / "enc").c_str(), "pw"), 0);
        fs::create_directory(top / "out");
        std::vector<fs::path> in_the_way;
        ASSERT_NO_FATAL_FAILURE(
            take_next_temporary_names(top.path(), top / "out", COMPRESS_PENDING_NAME_TRIES, theirs, &in_the_way));
        set_error_code(0);
        const fs::path target = top / "out" / "t";
        const int rc = c.decrypt ? aes_decrypt_file(w(top / "enc").c_str(), w(target).c_str(), "pw")
                                 : aes_encrypt_file(w(top / "plain").c_str(), w(target).c_str(), "pw");
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(get_error_code(), COMPRESS_NO_PENDING_NAME) << "the message says the temporary names are taken";
        for (const fs::path& f : in_the_way)
            EXPECT_EQ(read_file_text(f), theirs) << f.filename();
        EXPECT_FALSE(fs::exists(target));
    }
}

// The encrypted writer writes only into a folder that is there: it makes none, neither where a
// folder is missing nor through a symbolic link on the way, and fails with the create error.
// Both ways round.
TEST(AesFile, AnEncryptedWriteMakesNoFolder)
{
    const std::string plain = random_text(5000, 37);
    struct Case {
        const char* what;
        bool decrypt;
        bool through_link; // the missing folder lies behind a link to a folder elsewhere
    } cases[] = {
        {"encrypting into a missing folder", false, false},
        {"decrypting into a missing folder", true, false},
        {"encrypting into a missing folder behind a link", false, true},
        {"decrypting into a missing folder behind a link", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top, elsewhere;
        write_file_text(top / "plain", plain);
        ASSERT_EQ(aes_encrypt_file(w(top / "plain").c_str(), w(top / "enc").c_str(), "pw"), 0);
        fs::path via = top / "out";
        if (c.through_link) {
            fs::create_directory_symlink(elsewhere.path(), top / "link");
            via = top / "link";
        }
        const fs::path target = via / "new" / "t";
        set_error_code(0);
        const int rc = c.decrypt ? aes_decrypt_file(w(top / "enc").c_str(), w(target).c_str(), "pw")
                                 : aes_encrypt_file(w(top / "plain").c_str(), w(target).c_str(), "pw");
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(get_error_code(), err::CREATE);
        EXPECT_FALSE(fs::exists(top / "out")) << "no folder made";
        EXPECT_TRUE(listing(elsewhere.path()).empty()) << "nothing made through the link";
    }
}

// A working target (not synced to the disk) holds the same bytes as a durable one, and a failed
// write leaves it absent just the same.
TEST(AesFile, WorkingTargetsAreTheSameBytesAndWholeOrAbsent)
{
    TempDir dir;
    std::string plain = random_text(3 * 1048576 + 7, 12);
    write_file_text(dir / "plain", plain);
    ASSERT_EQ(aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "durable").c_str(), "pw", "info", "owner"), 0);
    ASSERT_EQ(aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "working").c_str(), "pw", "info", "owner", {},
                               CryptTarget::temporary),
              0);
    EXPECT_TRUE(read_file_text(dir / "working") == read_file_text(dir / "durable"));
    ASSERT_EQ(aes_decrypt_file(w(dir / "working").c_str(), w(dir / "back").c_str(), "pw", {}, CryptTarget::temporary),
              0);
    EXPECT_TRUE(read_file_text(dir / "back") == plain);

    int encrypted = 0, decrypted = 0;
    {
        SmallFileLimit limit;
        ASSERT_TRUE(limit.ok);
        encrypted = aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "failed.enc").c_str(), "pw", nullptr, nullptr,
                                     {}, CryptTarget::temporary);
        decrypted = aes_decrypt_file(w(dir / "working").c_str(), w(dir / "failed.plain").c_str(), "pw", {},
                                     CryptTarget::temporary);
    }
    EXPECT_EQ(encrypted, 1);
    EXPECT_EQ(decrypted, 1);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"back", "durable", "plain", "working"}));
}

// The progress calls of both directions; answers are ignored.
TEST(AesFile, Progress)
{
    TempDir dir;
    const int64_t MiB = 1048576;
    write_file_text(dir / "plain", random_text(std::size_t(MiB + 1), 11));
    std::vector<Recorded> got;
    ProgressFn record = [&](unsigned code, const char16_t* text, int64_t value) {
        EXPECT_EQ(text, nullptr);
        got.push_back({code, value});
        return false; // asks to stop: encryption and decryption go on
    };
    ASSERT_EQ(aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "enc").c_str(), "pw", nullptr, nullptr, record), 0);
    EXPECT_EQ(got, (std::vector<Recorded>{{PROGRESS_ENCRYPT_BEGIN, MiB + 1}, {PROGRESS_ITEM_RANGE, MiB + 1},
                                          {PROGRESS_PUMP, 0}, {PROGRESS_ITEM_POS, 0},
                                          {PROGRESS_PUMP, 0}, {PROGRESS_ITEM_POS, MiB},
                                          {PROGRESS_ITEM_END, -1}, {PROGRESS_ENCRYPT_DONE, -1}}));

    int64_t size = int64_t(fs::file_size(dir / "enc"));
    int64_t header = size - (MiB + 16);
    got.clear();
    ASSERT_EQ(aes_decrypt_file(w(dir / "enc").c_str(), w(dir / "back").c_str(), "pw", record), 0);
    // The checksum pass fills the first twelfth, the decryption the rest.
    int64_t left_after_first = size - header - MiB;
    EXPECT_EQ(got, (std::vector<Recorded>{{PROGRESS_DECRYPT_BEGIN, size}, {PROGRESS_ITEM_RANGE, size},
                                          {PROGRESS_ITEM_POS, MiB / 12},
                                          {PROGRESS_PUMP, 0}, {PROGRESS_ITEM_POS, size / 12},
                                          {PROGRESS_PUMP, 0}, {PROGRESS_ITEM_POS, size - left_after_first / 12 * 11},
                                          {PROGRESS_PUMP, 0}, {PROGRESS_ITEM_POS, size},
                                          {PROGRESS_ITEM_END, -1}, {PROGRESS_DECRYPT_DONE, -1}}));

    // A failure before the first chunk.
    std::string enc = read_file_text(dir / "enc");
    enc.back() ^= 1;
    write_file_text(dir / "enc", enc);
    got.clear();
    ASSERT_EQ(aes_decrypt_file(w(dir / "enc").c_str(), w(dir / "back").c_str(), "pw", record), 1);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got.front(), (Recorded{PROGRESS_DECRYPT_BEGIN, size}));
    EXPECT_EQ(got[got.size() - 2], (Recorded{PROGRESS_ITEM_END, -1}));
    EXPECT_EQ(got.back(), (Recorded{PROGRESS_DECRYPT_FAIL, -1}));
}

// ---- Strings ------------------------------------------------------------------------------------

TEST(AesString, LengthsAndRoundTrip)
{
    struct Case {
        std::string text;
        std::size_t chars; // Base64 characters
    } cases[] = {{std::string(14, 'a'), 24}, {std::string(15, 'b'), 44}, {std::string(31, 'c'), 64},
                 {"Gr\xc3\xbc\xc3\x9f" "e, <xml> & \"quotes\"", 44}, {std::string(1000, 'd'), 1344}};
    for (const Case& c : cases) {
        char* enc = nullptr;
        ASSERT_EQ(aes_encrypt_string(c.text.c_str(), &enc, "pw"), 0);
        ASSERT_NE(enc, nullptr);
        EXPECT_EQ(std::strlen(enc), c.chars) << c.text;
        char* dec = nullptr;
        ASSERT_EQ(aes_decrypt_string(enc, &dec, "pw"), 0);
        ASSERT_NE(dec, nullptr);
        EXPECT_EQ(std::string(dec), c.text);
        mem_free(enc);
        mem_free(dec);
    }
    for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
        char* out = reinterpret_cast<char*>(1);
        EXPECT_EQ(aes_encrypt_string(empty, &out, "pw"), 0);
        EXPECT_EQ(out, nullptr);
        out = reinterpret_cast<char*>(1);
        EXPECT_EQ(aes_decrypt_string(empty, &out, "pw"), 0);
        EXPECT_EQ(out, nullptr);
    }
}

// Bad input fails with 10104 and hands out nothing.
TEST(AesString, BadInput)
{
    char* good = nullptr;
    ASSERT_EQ(aes_encrypt_string("some secret text", &good, "right"), 0);
    std::string block17;
    {
        char b64[40];
        std::string raw(17, 'x');
        base64_encode(raw.data(), raw.size(), b64, sizeof b64);
        block17 = b64;
    }
    struct Case {
        const char* what;
        std::string input;
        const char* password;
    } cases[] = {
        {"not Base64", "not base64!", "right"},
        {"bad length", "QUJDR", "right"},
        {"17 cipher bytes", block17, "right"},
        {"4 cipher bytes", "QUJDRA==", "right"},
        {"other password", good, "wrong password"},
        {"cut by a block", std::string(good).substr(0, 24), "right"},
    };
    for (const Case& c : cases) {
        char* out = reinterpret_cast<char*>(1);
        set_error_code(0);
        EXPECT_EQ(aes_decrypt_string(c.input.c_str(), &out, c.password), 1) << c.what;
        EXPECT_EQ(get_error_code(), err::BAD_DATA) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    mem_free(good);
    EXPECT_EQ(aes_decrypt_string("QQ==", nullptr, "pw"), 1);
}

// ---- Independent checks with the openssl command --------------------------------------------

namespace {

bool have_openssl() { return command_exists("openssl") && command_exists("base64"); }

std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

// Runs a bash script written by the test; the output (stdout and stderr) goes to out.
int run_script(const TempDir& dir, const std::string& script, std::string* out)
{
    write_file_text(dir / "script.sh", script);
    return run_command("bash " + sh_quote((dir / "script.sh").string()) + " 2>&1", out);
}

} // namespace

// A file we write is decoded by a script: split at the header, decrypt the ciphertext without
// padding, cut to "size", and recompute the checksum over the file with zeros in its field.
TEST(AesFileInterop, OpensslDecodesOurFile)
{
    if (!have_openssl())
        GTEST_SKIP() << "openssl command not installed";
    TempDir dir;
    for (std::size_t size : {1, 16, 100000}) {
        std::string plain = random_text(size, unsigned(size) + 1);
        write_file_text(dir / "plain", plain);
        ASSERT_EQ(aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "enc").c_str(), "pass-word", "INFO", "owner"), 0);
        std::string script =
            "set -e; cd " + sh_quote(dir.str()) + "\n"
            "h=$(grep -abo '</crypt>' enc | head -n1 | cut -d: -f1); h=$((h + 8))\n"
            "size=$(head -c \"$h\" enc | sed -e 's/.*<size\\/>//' -e 's/<.*//')\n"
            "sum=$(head -c \"$h\" enc | sed -e 's/.*<checksum\\/>//' -e 's/<.*//')\n"
            "tail -c +$((h + 1)) enc | openssl enc -d -aes-256-ecb -nopad -K " + key_hex("pass-word") +
            " | head -c \"$size\" > dec\n"
            "calc=$( (head -c \"$h\" enc | sed 's/<checksum\\/>[^<]*/<checksum\\/>0000000000000000000000000000/';"
            " tail -c +$((h + 1)) enc) | openssl dgst -sha1 -binary | base64)\n"
            "[ \"$calc\" = \"$sum\" ] || { echo \"checksum $calc != $sum\"; exit 3; }\n";
        std::string out;
        ASSERT_EQ(run_script(dir, script, &out), 0) << out;
        EXPECT_TRUE(read_file_text(dir / "dec") == plain) << size;
    }
}

// A file assembled by a script decrypts with us (the built-in key included).
TEST(AesFileInterop, WeDecodeOpensslFile)
{
    if (!have_openssl())
        GTEST_SKIP() << "openssl command not installed";
    TempDir dir;
    for (const char* password : {"pass-word", ""}) {
        std::string plain = random_text(5001, 42);
        write_file_text(dir / "plain", plain);
        std::string script =
            "set -e; cd " + sh_quote(dir.str()) + "\n"
            "size=$(stat -c %s plain); cp plain padded; truncate -s $(( (size + 15) / 16 * 16 )) padded\n"
            "openssl enc -aes-256-ecb -nopad -K " + key_hex(password) + " -in padded -out cipher\n"
            "printf '<crypt><method/>AES<size/>%s<checksum/>0000000000000000000000000000</crypt>' \"$size\" > head\n"
            "sum=$(cat head cipher | openssl dgst -sha1 -binary | base64)\n"
            "sed \"s|0000000000000000000000000000|$sum|\" head | tr -d '\\n' > enc; cat cipher >> enc\n";
        std::string out;
        ASSERT_EQ(run_script(dir, script, &out), 0) << out;
        EXPECT_EQ(aes_verify_file(w(dir / "enc").c_str()), 0);
        ASSERT_EQ(aes_decrypt_file(w(dir / "enc").c_str(), w(dir / "back").c_str(), password), 0) << password;
        EXPECT_TRUE(read_file_text(dir / "back") == plain);
    }
}

// Encrypted strings both ways: the cipher is the text with its NUL under PKCS #7 padding.
TEST(AesStringInterop, OpensslBothWays)
{
    if (!have_openssl())
        GTEST_SKIP() << "openssl command not installed";
    const std::string key = key_hex("k\xc3\xa9y");
    char* ours = nullptr;
    ASSERT_EQ(aes_encrypt_string("secret value 123", &ours, "k\xc3\xa9y"), 0);
    std::string out;
    ASSERT_EQ(run_command("printf '%s' " + sh_quote(ours) + " | openssl base64 -d -A | openssl enc -d -aes-256-ecb -K " +
                              key + " | od -An -c | tr -s ' \\n' ' '",
                          &out),
              0);
    EXPECT_EQ(out, " s e c r e t v a l u e 1 2 3 \\0 ");
    mem_free(ours);

    // With and without the NUL: our result is always terminated.
    for (const char* fmt : {"'hello world\\0'", "'no terminator here'"}) {
        ASSERT_EQ(run_command("printf " + std::string(fmt) + " | openssl enc -aes-256-ecb -K " + key + " | openssl base64 -A",
                              &out),
                  0);
        char* dec = nullptr;
        ASSERT_EQ(aes_decrypt_string(out.c_str(), &dec, "k\xc3\xa9y"), 0) << out;
        EXPECT_STREQ(dec, std::string(fmt).find("hello") != std::string::npos ? "hello world" : "no terminator here");
        mem_free(dec);
    }
}

// Whatever owner or pack information the writer accepts reads back; what it refuses leaves
// nothing behind.
TEST(AesFile, OddHeaderTextsReadBack)
{
    TempDir dir;
    write_file_text(dir / "plain", "data");
    const char* texts[] = {"\x01\x02", "\xff\xfe", "]]>", "a\r\nb", "<checksum/>0000000000000000000000000000",
                           "&amp;", "\"'", "  ", ""};
    for (const char* t : texts) {
        set_error_code(0);
        int rc = aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "enc").c_str(), "pw", t, t);
        if (rc) {
            EXPECT_EQ(get_error_code(), err::BAD_PARAMETER) << t;
            EXPECT_FALSE(fs::exists(dir / "enc")) << t;
            continue;
        }
        EXPECT_EQ(aes_verify_file(w(dir / "enc").c_str()), 0) << t;
        ASSERT_EQ(aes_decrypt_file(w(dir / "enc").c_str(), w(dir / "back").c_str(), "pw"), 0) << t;
        EXPECT_EQ(read_file_text(dir / "back"), "data");
    }
}

// The header alone, read only as far as it goes: short and long ones (beyond the first chunk)
// come back whole; a file without the end tag within the largest header, or that ends first, is
// refused.
TEST(AesFile, ReadHeaderAlone)
{
    TempDir dir;
    std::string plain = random_text(3000, 9);
    write_file_text(dir / "plain", plain);
    struct Case {
        const char* label;
        std::size_t info_size;
    } cases[] = {{"no pack information", 0}, {"a long table", 3 * CRYPT_CHUNK_SIZE + 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string info(c.info_size, 'Q');
        ASSERT_EQ(aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "enc").c_str(), "pw",
                                   c.info_size ? info.c_str() : nullptr, "me"),
                  0);
        std::string file = read_file_text(dir / "enc");
        std::string head;
        ASSERT_EQ(aes_read_header(w(dir / "enc").c_str(), &head), 0);
        EXPECT_EQ(head, file.substr(0, header_length(file)));
    }

    std::string head = "<crypt><method/>AES<size/>1<checksum/>";
    struct Bad {
        const char* label;
        std::string text;
        int code;
    } bad[] = {
        {"no end tag within the largest header", head + std::string(CRYPT_MAX_HEADER, 'A') + "</crypt>", err::BAD_DATA},
        {"file ends before the end tag", head + "AAAA", err::BAD_DATA},
        {"empty file", "", err::BAD_DATA},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.label);
        write_file_text(dir / "bad", b.text);
        std::string out = "stale";
        EXPECT_EQ(aes_read_header(w(dir / "bad").c_str(), &out), 1);
        EXPECT_EQ(get_error_code(), b.code);
        EXPECT_TRUE(out.empty());
    }
    std::string out;
    EXPECT_EQ(aes_read_header(w(dir / "missing").c_str(), &out), 1);
    EXPECT_EQ(get_error_code(), err::OPEN);
}

namespace {

// The verdict of the arrival check on bytes fed in pieces of the given size.
int stream_check(const std::string& bytes, std::size_t piece)
{
    AesStreamCheck check;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        check.update(bytes.data() + at, std::min(piece, bytes.size() - at));
    set_error_code(0);
    int rc = check.finish();
    EXPECT_EQ(rc == 0 ? 0 : get_error_code(), rc == 0 ? 0 : err::BAD_DATA);
    return rc;
}

} // namespace

// The check of bytes as they arrive gives the verdict of aes_verify_file on the same file, for
// sound and damaged files, short and long headers, and every way of cutting the bytes up.
TEST(AesStreamCheck, AgreesWithTheFileCheck)
{
    TempDir dir;
    write_file_text(dir / "small", random_text(5000, 11));
    write_file_text(dir / "large", random_text(3 * 1048576 + 5, 12));
    ASSERT_EQ(aes_encrypt_file(w(dir / "small").c_str(), w(dir / "s.enc").c_str(), "pw", nullptr, "owner"), 0);
    std::string long_info(CRYPT_CHUNK_SIZE + CRYPT_CHUNK_SIZE / 2, 'I');
    ASSERT_EQ(aes_encrypt_file(w(dir / "large").c_str(), w(dir / "l.enc").c_str(), "pw", long_info.c_str(), "o"), 0);
    const std::string small = read_file_text(dir / "s.enc");
    const std::string large = read_file_text(dir / "l.enc");
    ASSERT_GT(header_length(large), CRYPT_CHUNK_SIZE);

    struct Case {
        const char* what;
        const std::string* base;
        std::function<void(std::string&)> change;
        int verdict;
    } cases[] = {
        {"sound small", &small, [](std::string&) {}, 0},
        {"sound with a long header", &large, [](std::string&) {}, 0},
        {"first byte", &small, [](std::string& f) { f[0] = '['; }, 1},
        {"checksum character", &small,
         [&](std::string& f) {
             std::size_t at = f.find("<checksum/>") + 14;
             f[at] = f[at] == 'A' ? 'B' : 'A';
         },
         1},
        {"cipher byte", &small, [](std::string& f) { f[f.size() / 2] ^= 1; }, 1},
        {"last byte", &large, [](std::string& f) { f.back() ^= 0x80; }, 1},
        {"header byte past the first chunk", &large, [](std::string& f) { f[CRYPT_CHUNK_SIZE + 10] = 'J'; }, 1},
        {"cut by a block", &small, [](std::string& f) { f.resize(f.size() - 16); }, 1},
        {"a block appended", &large, [](std::string& f) { f += std::string(16, 'x'); }, 1},
        {"header only", &small, [](std::string& f) { f.resize(header_length(f)); }, 1},
        {"no header end", &small, [](std::string& f) { f = std::string(2 * CRYPT_CHUNK_SIZE, 'x'); }, 1},
        {"nothing", &small, [](std::string& f) { f.clear(); }, 1},
    };
    for (const Case& c : cases) {
        std::string bytes = *c.base;
        c.change(bytes);
        write_file_text(dir / "f", bytes);
        set_error_code(0);
        EXPECT_EQ(aes_verify_file(w(dir / "f").c_str()), c.verdict) << c.what;
        for (std::size_t piece : {std::size_t(1) << 20, std::size_t(4096), std::size_t(4093), bytes.size() + 1}) {
            EXPECT_EQ(stream_check(bytes, piece), c.verdict) << c.what << " in pieces of " << piece;
        }
    }
    // Byte by byte, through a header and its first cipher blocks.
    EXPECT_EQ(stream_check(small, 1), 0);
}

// A header beyond the check's limit leaves it without a verdict (the file is then checked as a
// whole); within the limit, the verdict stands.
TEST(AesStreamCheck, LongHeaderBeyondTheLimitGivesNoVerdict)
{
    TempDir dir;
    write_file_text(dir / "plain", random_text(1000, 13));
    std::string info(3 * CRYPT_CHUNK_SIZE, 'I');
    ASSERT_EQ(aes_encrypt_file(w(dir / "plain").c_str(), w(dir / "enc").c_str(), "pw", info.c_str(), "o"), 0);
    const std::string bytes = read_file_text(dir / "enc");
    const std::size_t limits[] = {2 * CRYPT_CHUNK_SIZE, CRYPT_MAX_HEADER};
    for (std::size_t limit : limits) {
        AesStreamCheck check(limit);
        for (std::size_t at = 0; at < bytes.size(); at += 65536)
            check.update(bytes.data() + at, std::min<std::size_t>(65536, bytes.size() - at));
        bool decided = limit > bytes.size();
        EXPECT_EQ(check.decided(), decided) << limit;
        set_error_code(0);
        EXPECT_EQ(check.finish(), decided ? 0 : 1) << limit;
        if (!decided)
            EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    }
}
