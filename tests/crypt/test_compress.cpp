// The compressed-file record: header layout, round trips through every method, the stored
// fall-back, checksum checks, targets and progress.
#include "compress_test_support.h"

#include "Crypt/Lzss.h"
#include "Sys/SysFile.h"

#include <gmock/gmock.h>

#include <set>

using namespace compress_test;
using coder_test::mixed_bytes;
using coder_test::random_bytes;
using coder_test::text_bytes;

namespace {

// Each test gets its own fixture, so the folder starts empty every time; checks on the folder's
// file names rely on that.
class CompressTest : public ::testing::Test {
protected:
    // Must stay declared before the three paths: members are initialized in declaration order, and
    // the paths below are built from dir.
    TempDir dir;
    std::filesystem::path src = dir / "data.bin";
    // The record's name is what the default target would be (the source's extension replaced by
    // ".PCM"), so the default-target case and the folder listings expect the same "data.PCM".
    std::filesystem::path rec = dir / "data.PCM";
    std::filesystem::path out = dir / "out.bin";

    // A source with a known last-write time.
    void make_source(const Bytes& b, const std::filesystem::path& p)
    {
        // ASSERT_EQ inside a void helper ends only this helper on failure, not the calling test,
        // which then goes on with a source of unknown time.
        write_bytes(p, b);
        SysTime t;
        // A fixed stamp, so the record's datetime field and the restored file time can be compared
        // with one literal.
        time_parse("2024-02-29T12:34:56Z", &t);
        ASSERT_EQ(file_set_time(U(p).c_str(), &t), 0);
    }
    // Most tests need only the fixture's default source path.
    void make_source(const Bytes& b) { make_source(b, src); }
    // Lets tests assert that no temporary or partial file is left beside the record.
    std::set<std::string> files_in_dir() const { return names_in(dir.path()); }
};

// Every method of the record.
const int kMethods[] = {COMPRESS_STORED, COMPRESS_PPMD, COMPRESS_LZSS, COMPRESS_LZARI};

TEST_F(CompressTest, RoundTripsEveryMethodOverSizesAndShapes)
{
    // codes_well marks data whose coded form is expected to be kept; for the others every method
    // falls back to the stored form "n".
    struct Case {
        const char* name;
        Bytes data;
        bool codes_well;
    };
    // The last two sizes sit around a 1 MiB buffer: (1u << 20) + 1 is 1,048,577 bytes, one past a
    // buffer, and (5u << 19) + 333 is 2,621,773 bytes, which spans three buffers.
    const Case cases[] = {
        {"empty", {}, false},
        {"one byte", {42}, false},
        {"33 bytes", text_bytes(33, 1), false},
        {"text", text_bytes(50000, 2), true},
        {"run", Bytes(100000, 'z'), true},
        {"random", random_bytes(70000, 3), false},
        {"just over one buffer", mixed_bytes((1u << 20) + 1, 4), true},
        {"several buffers", mixed_bytes((5u << 19) + 333, 5), true},
    };
    // The source is rewritten per case, and rec and out are overwritten by every method in turn.
    for (const Case& c : cases) {
        make_source(c.data);
        for (int method : kMethods) {
            SCOPED_TRACE(std::string(c.name) + " method " + std::to_string(method));
            // On failure the error code is printed next to the assertion.
            ASSERT_EQ(compress_file(U(src).c_str(), U(rec).c_str(), u"stored.name", nullptr, method), 0) << get_error_code();
            Bytes record = read_bytes(rec);
            // For the stored method itself this is compress_method_string(COMPRESS_STORED), so the
            // stored method is checked through the same path as the coded ones.
            std::string expect = c.codes_well ? compress_method_string(method) : "n";
            EXPECT_EQ(field_of(record, "method"), expect);
            EXPECT_EQ(field_of(record, "size"), std::to_string(c.data.size()));
            EXPECT_EQ(field_of(record, "name"), "stored.name");
            EXPECT_EQ(field_of(record, "datetime"), "2024-02-29T12:34:56Z");
            // A stored record is its header followed by the raw bytes, with nothing after them.
            if (expect == "n") {
                EXPECT_EQ(record.size(), header_of(record).size() + c.data.size());
            }
            // From the second method on, out already exists; with no progress callback the call
            // still succeeds and replaces it.
            ASSERT_EQ(decompress_file(U(rec).c_str(), U(out).c_str(), nullptr), 0) << get_error_code();
            EXPECT_EQ(read_bytes(out), c.data);
            // The record's datetime field is put back as the output file's last-write time.
            SysTime t;
            ASSERT_EQ(file_get_time(U(out).c_str(), &t), 0);
            EXPECT_STREQ(time_format(&t), "2024-02-29T12:34:56Z");
        }
    }
}

// The header bytes, and the checksum as the openssl command computes it over the record with
// the field zeroed.
TEST_F(CompressTest, HeaderBytesAndChecksum)
{
    // The checksum is checked against an independent tool, so the test is skipped where that tool
    // is absent.
    if (!command_exists("openssl"))
        GTEST_SKIP() << "openssl command missing";
    make_source({'h', 'e', 'l', 'l', 'o'});
    // Method 0 with a name holding non-ASCII letters, a slash and an ampersand, to fix how the
    // name is encoded and escaped.
    ASSERT_EQ(compress_file(U(src).c_str(), U(rec).c_str(), u"d\u00e9j\u00e0/a&b.txt", nullptr, 0), 0);
    Bytes record = read_bytes(rec);
    std::string text(record.begin(), record.end());
    // The accented letters appear as their UTF-8 bytes and the ampersand is written as "&amp;".
    // The checksum value follows the last tag directly.
    const std::string head = "<compress><method/>n<name/>d\xC3\xA9j\xC3\xA0/a&amp;b.txt<size/>5"
                             "<datetime/>2024-02-29T12:34:56Z<checksum/>";
    ASSERT_EQ(text.substr(0, head.size()), head);
    // The checksum field is 28 characters: Base64 of a 20-byte SHA-1 is 7 groups of 4 characters.
    // The closing tag and the raw data follow it.
    EXPECT_EQ(text.substr(head.size() + 28), "</compress>hello");
    std::string zeroed = text;
    // The digest covers the whole record, data included, with the 28 field characters replaced by
    // '0'.
    zeroed.replace(head.size(), 28, std::string(28, '0'));
    write_file_text(dir / "zeroed", zeroed);
    std::string digest;
    // -A keeps the Base64 output on one line, so its first 28 characters are the digest.
    ASSERT_EQ(run_command("openssl dgst -sha1 -binary '" + (dir / "zeroed").string() + "' | openssl base64 -A",
                          &digest), 0);
    EXPECT_EQ(text.substr(head.size(), 28), digest.substr(0, 28));

    // A coded record starts the same way with its method string, trailing blank included.
    make_source(text_bytes(5000, 9));
    // With no stored name given, the source's own file name goes into the record.
    ASSERT_EQ(compress_file(U(src).c_str(), U(rec).c_str(), nullptr, nullptr, COMPRESS_LZSS), 0);
    EXPECT_THAT(header_of(read_bytes(rec)), ::testing::StartsWith("<compress><method/>lt <name/>data.bin<size/>5000<"));
}

TEST_F(CompressTest, MethodStrings)
{
    // rc is the expected return; method, order and mb are the expected outputs, with -1 where
    // nothing is expected.
    struct Case {
        const char* text;
        int rc, method, order, mb;
    };
    // The first letter is read regardless of case, "lt " needs its trailing blank while any other
    // "l" text gives LZARI, and "o"/"m" options are read only in lower case. Order must lie in 2
    // to 16 and memory in 1 to 256; defaults are 12 and 40. In "d m7/o3" only m7 is taken.
    const Case cases[] = {
        {"n", 0, COMPRESS_STORED, -1, -1},
        {"N", 0, COMPRESS_STORED, -1, -1},
        {"lt ", 0, COMPRESS_LZSS, -1, -1},
        {"LZ anything", 0, COMPRESS_LZARI, -1, -1},
        {"d o16 m20", 0, COMPRESS_PPMD, 16, 20},
        {"d o8 m10", 0, COMPRESS_PPMD, 8, 10},
        {"D O8 M10", 0, COMPRESS_PPMD, 12, 40},
        {"d ", 0, COMPRESS_PPMD, 12, 40},
        {"d m7/o3", 0, COMPRESS_PPMD, 12, 7},
        {"d o2 m1", 0, COMPRESS_PPMD, 2, 1},
        {"d o16 m256", 0, COMPRESS_PPMD, 16, 256},
        {"d o1 m20", 1, -1, -1, -1},
        {"d o17 m20", 1, -1, -1, -1},
        {"d o16 m0", 1, -1, -1, -1},
        {"d o16 m257", 1, -1, -1, -1},
        {"d o99999999999999 m20", 1, -1, -1, -1},
        {"d om20", 1, -1, -1, -1},
        {"lt", 1, -1, -1, -1},
        {"", 1, -1, -1, -1},
        {"stored", 1, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Outputs start at -1, so the table's -1 for non-PPMd methods holds whether or not the
        // parser writes those fields.
        int method = -1, order = -1, mb = -1;
        // Cleared so a BAD_DATA left by an earlier case cannot satisfy the check.
        set_error_code(0);
        EXPECT_EQ(compress_parse_method(c.text, &method, &order, &mb), c.rc);
        if (c.rc) {
            // Every refused string reports BAD_DATA; the outputs are not checked then.
            EXPECT_EQ(get_error_code(), err::BAD_DATA);
        } else {
            EXPECT_EQ(method, c.method);
            EXPECT_EQ(order, c.order);
            EXPECT_EQ(mb, c.mb);
        }
    }
}

// Random bytes code to more bytes than they hold, so coding does not pay here.
TEST_F(CompressTest, StoredFormWhenCodingDoesNotPayOrIsNotAsked)
{
    make_source(random_bytes(30000, 7));
    // Stored results come both from methods that code (and lose) and from values that ask for no
    // coding, including -1 and 7.
    for (int method : {0, 2, 3, 7, -1}) {
        ASSERT_EQ(compress_file(U(src).c_str(), U(rec).c_str(), nullptr, nullptr, method), 0);
        EXPECT_EQ(field_of(read_bytes(rec), "method"), "n") << method;
    }
    // A default target: the extension replaced by ".PCM".
    ASSERT_EQ(compress_file(U(src).c_str(), nullptr, nullptr, nullptr, COMPRESS_LZSS), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "data.PCM"));
}

TEST_F(CompressTest, SourceFolderWithStoredName)
{
    // The source is a folder; the stored name picks the file inside it.
    std::filesystem::create_directories(dir / "tree" / "sub");
    make_source(text_bytes(3000, 1), dir / "tree" / "sub" / "f.txt");
    ASSERT_EQ(compress_file(U(dir / "tree").c_str(), U(rec).c_str(), u"sub/f.txt", nullptr, COMPRESS_LZARI), 0);
    EXPECT_EQ(field_of(read_bytes(rec), "name"), "sub/f.txt");
    // Into an existing folder: the stored name inside it.
    std::filesystem::create_directories(dir / "dest");
    // The target is an existing folder, so the stored name, subfolder included, is created inside
    // it.
    ASSERT_EQ(decompress_file(U(rec).c_str(), U(dir / "dest").c_str(), nullptr), 0);
    EXPECT_EQ(read_bytes(dir / "dest" / "sub" / "f.txt"), text_bytes(3000, 1));
    // A caller that asks for the file's id names the file: a folder under that name (another
    // program's, made there before the call) is not entered, and nothing is written into it.
    std::filesystem::create_directories(dir / "theirs");
    // Passing an id pointer makes the target path name the output file itself, so an existing
    // folder at that path makes the call fail.
    FileId written;
    EXPECT_EQ(decompress_file(U(rec).c_str(), U(dir / "theirs").c_str(), nullptr, &written), 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "theirs"));
    // The failed call leaves no ".part" file in the test folder.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

// Stored names that would leave the target folder are refused.
TEST_F(CompressTest, StoredNameMustStayInsideTheTargetFolder)
{
    // The folder must still be empty after every refused name.
    std::filesystem::create_directories(dir / "dest");
    // A drive ("c:" as the first part) is another system's absolute name; "c:evil" alone is an
    // ordinary name of this file system.
    for (const char* name : {"../escape.txt", "a/../../escape.txt", "/tmp/escape.txt", "c:\\evil", "c:/evil",
                             "a\\..\\..\\x"}) {
        SCOPED_TRACE(name);
        // The record is sealed with a valid checksum, so the failure comes from the name check:
        // BAD_DATA, not CHECKSUM.
        write_bytes(rec, make_record("n", name, "3", {'a', 'b', 'c'}));
        set_error_code(0);
        EXPECT_EQ(decompress_file(U(rec).c_str(), U(dir / "dest").c_str(), nullptr), 1);
        EXPECT_EQ(get_error_code(), err::BAD_DATA);
    }
    // Nothing was written outside the target, nor inside it.
    EXPECT_FALSE(std::filesystem::exists(dir / "escape.txt"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "dest"));
}

TEST_F(CompressTest, AlteredRecordsFailBeforeTheTargetIsTouched)
{
    make_source(text_bytes(20000, 3));
    ASSERT_EQ(compress_file(U(src).c_str(), U(rec).c_str(), nullptr, nullptr, COMPRESS_LZSS), 0);
    // good is kept as the base for every altered copy below.
    Bytes good = read_bytes(rec);
    // A target file that already exists; every failing call below must leave these three bytes as
    // they are.
    write_bytes(out, {'o', 'l', 'd'});

    Bytes altered = good;
    // One bit flipped near the end lies in the data part, not the header, so only the checksum
    // finds it.
    altered[altered.size() - 10] ^= 1;
    write_bytes(rec, altered);
    set_error_code(0);
    EXPECT_EQ(decompress_file(U(rec).c_str(), U(out).c_str(), nullptr), 1);
    EXPECT_EQ(get_error_code(), err::CHECKSUM);
    EXPECT_EQ(read_bytes(out), (Bytes{'o', 'l', 'd'}));

    struct Case {
        const char* name;
        std::string from, to;
    };
    // Each case swaps one piece of the header text; "4294967296" is 2^32, one past what a 32-bit
    // size holds, and month 13 is not a date.
    const Case cases[] = {
        {"checksum not Base64", "<checksum/>", "<checksum/>!!!!"},
        {"no checksum field", "<checksum/>", "<chacksum/>"},
        {"unknown method", "<method/>lt ", "<method/>xx "},
        {"size not a number", "<size/>20000", "<size/>2x000"},
        {"size of 4 GiB", "<size/>20000", "<size/>4294967296"},
        {"bad root", "<compress>", "<compresz>"},
        {"bad date", "<datetime/>2024-02", "<datetime/>2024-13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text(good.begin(), good.end());
        std::size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        Bytes bytes(text.begin(), text.end());
        // Inserting "!!!!" and then erasing the 4 characters after it keeps the field 28
        // characters long, and the record as long as before, but no longer valid Base64.
        if (c.from == "<checksum/>" && c.to == "<checksum/>!!!!")
            bytes.erase(bytes.begin() + std::ptrdiff_t(at + c.to.size()), bytes.begin() + std::ptrdiff_t(at + c.to.size() + 4));
        else if (c.from != "<checksum/>")
            reseal(bytes); // so that the header itself is what fails
        write_bytes(rec, bytes);
        set_error_code(0);
        EXPECT_EQ(decompress_file(U(rec).c_str(), U(out).c_str(), nullptr), 1);
        EXPECT_EQ(get_error_code(), err::BAD_DATA);
        // A header failure is found before the target is opened for writing.
        EXPECT_EQ(read_bytes(out), (Bytes{'o', 'l', 'd'}));
    }
}

// Records whose checksum was recomputed after their content was changed: the frame and the
// decoders must fail cleanly (10104) and leave no target, whatever the coded bytes say.
TEST_F(CompressTest, ResealedBadRecordsFailCleanly)
{
    struct Case {
        const char* name;
        Bytes record;
    };
    Bytes text = text_bytes(40000, 8);
    Bytes lzss;
    // A real LZSS stream of the 40,000-byte text, cut short in one case below.
    ASSERT_TRUE(coder_test::run_coder(lzss_encode, text, text.size(), &lzss));
    std::vector<Case> cases = {
        {"stored record shorter than its size", make_record("n", "x", "100", Bytes(10, 'a'))},
        {"coded record shorter than its size", make_record("lt ", "x", "40000", Bytes(lzss.begin(), lzss.begin() + 2000))},
        {"coded record of a far larger size", make_record("lz ", "x", "4000000000", random_bytes(300, 1))},
        {"PPMd order out of range", make_record("d o17 m20", "x", "5", Bytes(5, 1))},
        {"PPMd memory out of range", make_record("d o16 m100000", "x", "5", Bytes(5, 1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(rec, c.record);
        set_error_code(0);
        EXPECT_EQ(decompress_file(U(rec).c_str(), U(out).c_str(), nullptr), 1);
        EXPECT_EQ(get_error_code(), err::BAD_DATA);
        // The fixture folder started empty and this loop writes only rec, so any other name would
        // be a target or temporary file left behind.
        EXPECT_EQ(files_in_dir(), (std::set<std::string>{"data.PCM"})) << "no target, no temporary file";
    }
    // Random changes to the coded part of LZSS and LZARI records: success or 10104, never more
    // than the stated size (the sanitizer build checks memory).
    for (int method : {COMPRESS_LZSS, COMPRESS_LZARI}) {
        make_source(text);
        ASSERT_EQ(compress_file(U(src).c_str(), U(rec).c_str(), nullptr, nullptr, method), 0);
        Bytes good = read_bytes(rec);
        std::size_t head = header_of(good).size();
        // 40 damaged variants per method. Each flips 4 bytes of the coded part at positions made
        // from two noise bytes; for example, bytes 3 and 200 give 3 * 256 + 200 = 968, taken
        // modulo the coded length.
        for (uint32_t seed = 0; seed < 40; ++seed) {
            Bytes bad = good;
            Bytes noise = random_bytes(8, seed);
            for (int k = 0; k < 4; ++k)
                bad[head + (noise[2 * k] * 256 + noise[2 * k + 1]) % (bad.size() - head)] ^= uint8_t(1 + noise[k]);
            // Seeds 0, 4, ..., 36, ten of the forty, also cut the coded part to a third of its
            // length.
            if (seed % 4 == 0)
                bad.resize(head + (bad.size() - head) / 3);
            // Resealed so the checksum passes and the damaged stream reaches the decoder.
            reseal(bad);
            write_bytes(rec, bad);
            set_error_code(0);
            int rc = decompress_file(U(rec).c_str(), U(out).c_str(), nullptr);
            // A damaged stream may still decode, but never to more or fewer bytes than the size
            // field states.
            if (rc == 0) {
                EXPECT_EQ(read_bytes(out).size(), text.size());
            } else {
                EXPECT_EQ(get_error_code(), err::BAD_DATA);
            }
        }
    }
}

TEST_F(CompressTest, CompressingOntoItsSourceIsRefused)
{
    Bytes data = text_bytes(5000, 4);
    make_source(data);
    // The second path names the same file through ".", so the check does not depend on an exact
    // spelling of the path.
    for (const std::filesystem::path& target : {src, dir / "." / "data.bin"}) {
        set_error_code(0);
        EXPECT_EQ(compress_file(U(src).c_str(), U(target).c_str(), nullptr, nullptr, COMPRESS_LZSS), 1);
        EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
        EXPECT_EQ(read_bytes(src), data);
    }
    // Decompressing a record over itself replaces it only once the bytes are complete.
    ASSERT_EQ(compress_file(U(src).c_str(), U(rec).c_str(), nullptr, nullptr, COMPRESS_LZSS), 0);
    // The record is both source and target; the call succeeds and leaves the decoded data in its
    // place.
    ASSERT_EQ(decompress_file(U(rec).c_str(), U(rec).c_str(), nullptr), 0);
    EXPECT_EQ(read_bytes(rec), data);
}

// A file too large for the record's size field is refused before anything is written.
TEST_F(CompressTest, FilesOfFourGibibytesAreRefused)
{
    // An empty file is grown to exactly 2^32 bytes; where the file system allows it, no data
    // blocks are written.
    std::ofstream(src).close();
    std::error_code ec;
    std::filesystem::resize_file(src, uint64_t(1) << 32, ec);
    if (ec)
        GTEST_SKIP() << "no sparse file of 4 GiB here";
    // Refused for stored and coded methods alike, before any record file is created.
    for (int method : {0, 2}) {
        set_error_code(0);
        EXPECT_EQ(compress_file(U(src).c_str(), U(rec).c_str(), nullptr, nullptr, method), 1);
        EXPECT_EQ(get_error_code(), err::BAD_DATA);
        EXPECT_FALSE(std::filesystem::exists(rec));
    }
    // Removed at once so the large file does not outlive this test.
    std::filesystem::remove(src);
}

TEST_F(CompressTest, ToHandleStandsJustAfterTheRecord)
{
    for (const Bytes& data : {text_bytes(30000, 5), random_bytes(30000, 6)}) {
        make_source(data);
        std::filesystem::path pack = dir / "pack";
        FileHandle h;
        ASSERT_EQ(file_create(&h, U(pack).c_str()), 0);
        // Six bytes before the record, so the record starts at offset 6.
        ASSERT_EQ(file_write(h, "PREFIX", 6), 0);
        ASSERT_EQ(compress_to_handle(U(src).c_str(), h, u"entry", nullptr, COMPRESS_LZARI), 0);
        uint64_t end = 0;
        // The handle's position after the call marks where the record ends.
        ASSERT_EQ(file_tell(h, &end), 0);
        // Written after the record; its bytes must follow the record directly, so the call left
        // the handle exactly at the record's end.
        ASSERT_EQ(file_write(h, "NEXT", 4), 0);
        file_close(&h);
        Bytes all = read_bytes(pack);
        // The record alone, from offset 6 up to end.
        Bytes record(all.begin() + 6, all.begin() + std::ptrdiff_t(end));
        EXPECT_EQ(std::string(all.begin() + std::ptrdiff_t(end), all.begin() + std::ptrdiff_t(end) + 4), "NEXT");
        // For random data the stored record replaced a longer coded attempt.
        EXPECT_EQ(field_of(record, "method"), data == random_bytes(30000, 6) ? "n" : "lz ");
        ASSERT_EQ(file_open(&h, U(pack).c_str(), FILE_OPEN_READ), 0);
        // The handle is read only within [6, end), so the prefix and "NEXT" are not taken as part
        // of the record.
        EXPECT_EQ(decompress_from_handle(h, 6, end - 6, U(out).c_str(), nullptr), 0);
        file_close(&h);
        EXPECT_EQ(read_bytes(out), data);
    }
}

TEST_F(CompressTest, ProgressOfCompressionAndDecompression)
{
    // 2,621,447 bytes span three 1 MiB buffers, which gives three position reports during
    // compression.
    Bytes data = mixed_bytes((5u << 19) + 7, 12);
    make_source(data);
    Recorder c;
    ASSERT_EQ(compress_file(U(src).c_str(), U(rec).c_str(), u"item", c.fn(), COMPRESS_LZSS), 0);
    ASSERT_GE(c.calls.size(), 3u);
    // The first call announces the item with its name and its total size.
    EXPECT_EQ(c.calls.front().code, PROGRESS_ITEM_RANGE);
    EXPECT_EQ(c.calls.front().text, u"item");
    EXPECT_EQ(c.calls.front().value, int64_t(data.size()));
    EXPECT_EQ(c.count(PROGRESS_ITEM_POS), 3);
    EXPECT_EQ(c.calls.back().code, PROGRESS_ITEM_END);

    Recorder d;
    // A file already at the target, so the overwrite confirmation is asked exactly once.
    write_bytes(out, {1});
    ASSERT_EQ(decompress_file(U(rec).c_str(), U(out).c_str(), d.fn()), 0);
    EXPECT_EQ(d.count(PROGRESS_CONFIRM_OVERWRITE), 1);
    // One pump before each further 1 MiB chunk of the checksum pass.
    EXPECT_EQ(uint64_t(d.count(PROGRESS_PUMP)), (std::filesystem::file_size(rec) - 1) >> 20);
    EXPECT_EQ(d.count(PROGRESS_ITEM_POS), 2);
    EXPECT_EQ(d.calls.back().code, PROGRESS_ITEM_END);
    EXPECT_EQ(read_bytes(out), data);

    // Inside the working folder a file there is never replaced, nor is the user asked: it may
    // be another program's, which has it open.
    char16_t work[PATH_BUF_UNITS];
    // The working folder is saved, then set to the test folder, which holds out.
    ASSERT_EQ(get_work_dir(work, PATH_BUF_UNITS), 0);
    ASSERT_EQ(set_work_dir(U(dir.path()).c_str()), 0);
    write_bytes(out, {2});
    Recorder e;
    set_error_code(0);
    EXPECT_EQ(decompress_file(U(rec).c_str(), U(out).c_str(), e.fn()), 1);
    EXPECT_EQ(get_error_code(), err::ALREADY_EXIST);
    EXPECT_EQ(e.count(PROGRESS_CONFIRM_OVERWRITE), 0);
    EXPECT_EQ(read_bytes(out), Bytes{2});
    // Restored, so later tests see the working folder they started with.
    set_work_dir(work);

    // Refusing the overwrite leaves the old file.
    write_bytes(out, {1});
    Recorder f;
    // The recorder answers no to the overwrite question.
    f.refuse_code = PROGRESS_CONFIRM_OVERWRITE;
    set_error_code(0);
    EXPECT_EQ(decompress_file(U(rec).c_str(), U(out).c_str(), f.fn()), 1);
    EXPECT_EQ(get_error_code(), err::CANCELLED);
    EXPECT_EQ(read_bytes(out), Bytes{1});
}

// Inside the working folder a file another program saves at the target is never replaced:
// found by the check, or turned up after the check found the name free (the move into place
// replaces nothing there); the record is refused and nothing of it is left. Outside it the
// move replaces, as before.
TEST_F(CompressTest, AFileSavedInTheWorkingFolderIsNeverReplaced)
{
    // before_check selects whether the file is there at the start or appears after the name was
    // found free; replaced is the expected outcome.
    struct Case {
        const char* what;
        bool in_work;
        bool before_check; // saved before the call, else just after the check
        bool replaced;
    };
    const Case cases[] = {
        {"in the working folder, saved before the unpacking", true, true, false},
        {"in the working folder, saved between the check and the move", true, false, false},
        {"outside it, saved between the check and the move", false, false, true},
    };
    // 200,000 bytes of text, decoded three times into the same target.
    const Bytes data = text_bytes(200000, 21);
    make_source(data);
    ASSERT_EQ(compress_file(U(src).c_str(), U(rec).c_str(), nullptr, nullptr, COMPRESS_LZSS), 0);
    char16_t work[PATH_BUF_UNITS];
    ASSERT_EQ(get_work_dir(work, PATH_BUF_UNITS), 0);
    // The target lies in inner; elsewhere is a sibling that does not contain it, for the outside
    // case.
    const std::filesystem::path inner = dir.path() / "inner", elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directories(inner);
    std::filesystem::create_directories(elsewhere);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path target = inner / "saved.txt";
        // Each case starts with no file at the target.
        std::filesystem::remove(target);
        ASSERT_EQ(set_work_dir(U(c.in_work ? dir.path() : elsewhere).c_str()), 0);
        if (c.before_check)
            write_bytes(target, {7, 7});
        Recorder r;
        // Wraps the recorder: at the item-range report, after the target check, the file is
        // created if absent, as if saved by another program at that moment.
        ProgressFn progress = [&](unsigned code, const char16_t* text, int64_t value) {
            if (code == PROGRESS_ITEM_RANGE && !std::filesystem::exists(target))
                write_bytes(target, {7, 7}); // the name was free at the check
            return r.fn()(code, text, value);
        };
        set_error_code(0);
        const int rc = decompress_file(U(rec).c_str(), U(target).c_str(), progress);
        // The error code is read at once, before restoring the working folder can change it.
        const int code = get_error_code();
        // Restored before the checks so the next case starts from the saved working folder.
        set_work_dir(work);
        EXPECT_EQ(rc, c.replaced ? 0 : 1);
        if (!c.replaced)
            EXPECT_EQ(code, err::ALREADY_EXIST);
        EXPECT_EQ(r.count(PROGRESS_CONFIRM_OVERWRITE), 0);
        // Either the decoded data replaced the file, or its two bytes are untouched.
        EXPECT_EQ(read_bytes(target), c.replaced ? data : (Bytes{7, 7}));
        // Nothing of the record's temporary file is left beside it.
        std::size_t entries = 0;
        for (auto it = std::filesystem::directory_iterator(inner); it != std::filesystem::directory_iterator(); ++it)
            ++entries;
        // Only saved.txt remains in inner: the record's temporary file was removed in every case.
        EXPECT_EQ(entries, 1u);
    }
}

TEST_F(CompressTest, CancellationLeavesNoTarget)
{
    // 3,145,729 bytes, one past three buffers, so the refusal comes while work remains.
    Bytes data = mixed_bytes((3u << 20) + 1, 13);
    make_source(data);
    for (int method : kMethods) {
        SCOPED_TRACE(method);
        Recorder c;
        // Refusing the first position report cancels compression with every method, and no record
        // is left.
        c.refuse_code = PROGRESS_ITEM_POS;
        set_error_code(0);
        EXPECT_EQ(compress_file(U(src).c_str(), U(rec).c_str(), nullptr, c.fn(), method), 1);
        EXPECT_EQ(get_error_code(), err::CANCELLED);
        EXPECT_FALSE(std::filesystem::exists(rec));
    }
    ASSERT_EQ(compress_file(U(src).c_str(), U(rec).c_str(), nullptr, nullptr, COMPRESS_LZARI), 0);
    // The refusal starts at different position reports, so decompression is cancelled at more than
    // one point.
    for (int from : {1, 3}) {
        write_bytes(out, {1});
        Recorder d;
        d.refuse_code = PROGRESS_ITEM_POS;
        d.refuse_from = from;
        set_error_code(0);
        EXPECT_EQ(decompress_file(U(rec).c_str(), U(out).c_str(), d.fn()), 1);
        EXPECT_EQ(get_error_code(), err::CANCELLED);
        // The item-end report is still sent after a cancellation.
        EXPECT_EQ(d.calls.back().code, PROGRESS_ITEM_END);
        // The file that was there stays as it was; no partial file is left beside it.
        EXPECT_EQ(files_in_dir(), (std::set<std::string>{"data.bin", "data.PCM", "out.bin"}));
        EXPECT_EQ(read_bytes(out), Bytes{1});
    }
}

// A whole compression and decompression run from inside the progress callback of another one.
TEST_F(CompressTest, NestedRunsInsideTheCallback)
{
    // An outer source spanning three buffers, so each outer run makes several position reports.
    Bytes outer = mixed_bytes((5u << 19) + 99, 14);
    Bytes inner = text_bytes(70000, 15);
    make_source(outer);
    make_source(inner, dir / "inner.txt");
    int nested = 0;
    for (int method : {COMPRESS_LZSS, COMPRESS_LZARI}) {
        // On every position report of the outer run, each method compresses and decompresses the
        // inner file in full, while the outer run is in progress.
        ProgressFn nest = [&](unsigned code, const char16_t*, int64_t) {
            if (code == PROGRESS_ITEM_POS) {
                for (int m : kMethods) {
                    EXPECT_EQ(compress_file(U(dir / "inner.txt").c_str(), U(dir / "inner.PCM").c_str(), nullptr,
                                            nullptr, m), 0);
                    EXPECT_EQ(decompress_file(U(dir / "inner.PCM").c_str(), U(dir / "inner.out").c_str(), nullptr), 0);
                    EXPECT_EQ(read_bytes(dir / "inner.out"), inner);
                }
                ++nested;
            }
            // Never cancels, so the outer runs must finish and decode to their input.
            return true;
        };
        ASSERT_EQ(compress_file(U(src).c_str(), U(rec).c_str(), nullptr, nest, method), 0);
        ASSERT_EQ(decompress_file(U(rec).c_str(), U(out).c_str(), nest), 0);
        EXPECT_EQ(read_bytes(out), outer);
    }
    // More than four nested rounds across the two methods' outer compressions and decompressions.
    EXPECT_GT(nested, 4);
}

TEST_F(CompressTest, StreamHeaderOnlyAtPositionZero)
{
    make_source(text_bytes(100, 1));
    CompressStream in, o;
    ASSERT_EQ(in.open_read(U(src).c_str()), 0);
    ASSERT_EQ(o.open_write(U(rec).c_str()), 0);
    // One byte written, so the stream is no longer at position zero and the header is refused.
    o.put_byte('x');
    set_error_code(0);
    EXPECT_EQ(o.write_header(u"n", "n", in), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    // One byte read, so reading the header is refused for the same reason.
    in.get_byte();
    char16_t name[COMPRESS_NAME_MAX + 1];
    char method[COMPRESS_METHOD_MAX + 1];
    uint64_t size;
    SysTime t;
    EXPECT_EQ(in.read_header(name, method, &size, &t, nullptr), 1);
    EXPECT_EQ(o.close(), 0);
    EXPECT_EQ(in.close(), 0);
    // A header over 1024 bytes.
    std::u16string long_name(1100, u'n');
    EXPECT_EQ(compress_file(U(src).c_str(), U(rec).c_str(), long_name.c_str(), nullptr, 0), 1);
    EXPECT_EQ(get_error_code(), err::BUFFER_LENGTH);
}

} // namespace
