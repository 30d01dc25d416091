/*
 * Tests path handling, the temporary and working folders, file information and handle I/O,
 * checking results against the file system or the stat and df commands. The functions take UTF-16
 * paths and report failure by returning 1 with a code read through get_error_code, and the tests
 * check both. Paths are limited to 1023 units, and several tests put guard values just past a
 * buffer to check that nothing is written beyond it. Names from local_name and name_beside are
 * also created as real folders to show that the file system accepts them.
 */
#include "Sys/SysFile.h"

#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "test_sysfile_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// ---- Paths ----------------------------------------------------------------------------------

TEST(PathIsValid, Table)
{
    // Each case pairs a path with whether path_is_valid accepts it. Either '/' or '\\' separates
    // parts, and a tab, a newline, a trailing or doubled separator or an empty path is refused.
    struct Case {
        std::u16string path;
        bool valid;
    } cases[] = {
        {u"C:\\data\\a.txt", true},
        {u"C:\\data\\", false},          // trailing separator
        {u"/home/u/", false},
        {u"C:\\da\\\\ta", false},        // double separator
        {u"/a//b", false},
        {u"\\\\srv\\share\\x", true},    // network path: two separators at the start
        {u"C:\\a*b", true},              // '*', '?' and ':' are name characters on this file system
        {u"C:\\a?b", true},
        {u"a:b", true},
        {u"ab:c", true},
        {u"/tmp/what? a:b *star*", true},
        {u"/tmp/x y/\u00e9\u4e2d.txt", true},
        {u"/tmp/a\tb", false},
        {u"/tmp/<i>note.txt", true},      // markup characters are ordinary name characters here
        {u"/tmp/say \"hi\" & a|b > c", true},
        {u"/tmp/x]]>y/.hidden", true},
        {u"/tmp/a\nb", false},
        {u"", false},
        {u"/" + std::u16string(1022, u'a'), true},  // 1023 units
        {u"/" + std::u16string(1023, u'a'), false}, // 1024 units
    };
    for (const Case& c : cases)
        EXPECT_EQ(path_is_valid(c.path.c_str()), c.valid) << N(c.path.c_str());
    // A null path is refused rather than read.
    EXPECT_FALSE(path_is_valid(nullptr));
}

TEST(PathJoin, SeparatorsAndNormalisation)
{
    char16_t out[PATH_BUF_UNITS];
    // Backslashes become '/' and one separator is put between parts.
    EXPECT_EQ(std::u16string(path_join(out, u"C:\\a", u"b", u"c.txt")), u"C:/a/b/c.txt");
    EXPECT_EQ(std::u16string(path_join(out, u"C:/a/", u"/b")), u"C:/a//b"); // both kept
    // Null and empty parts are skipped without adding a separator.
    EXPECT_EQ(std::u16string(path_join(out, u"/x", nullptr, u"", u"y\\z")), u"/x/y/z");
    // With a null buffer the result is placed in the temporary ring, which temp_ring_contains
    // confirms.
    char16_t* ring = path_join(nullptr, u"/a", u"b");
    ASSERT_NE(ring, nullptr);
    EXPECT_TRUE(temp_ring_contains(ring));
    EXPECT_EQ(std::u16string(ring), u"/a/b");
}

TEST(PathJoin, RefusesResultsBeyondTheLimit)
{
    std::u16string a(600, u'a'), b(423, u'b'); // 600 + '/' + 423 = 1024 units
    char16_t out[PATH_BUF_UNITS + 16];
    // The guard sits one unit past the buffer; it must survive a refused join, so nothing is
    // written when the result does not fit.
    out[PATH_BUF_UNITS] = u'#';
    set_error_code(0);
    EXPECT_EQ(path_join(out, a.c_str(), b.c_str()), nullptr);
    EXPECT_EQ(get_error_code(), err::BUFFER_LENGTH);
    EXPECT_EQ(out[PATH_BUF_UNITS], u'#');
    b.pop_back(); // 1023 units fit
    ASSERT_NE(path_join(out, a.c_str(), b.c_str()), nullptr);
    // 599 + '/' + 423 is 1023 units, the longest result accepted.
    EXPECT_EQ(wstr_len(out), 1023u);
    std::u16string big(5000, u'x');
    // The ring refuses an over-long result as well instead of cutting it.
    EXPECT_EQ(path_join(nullptr, big.c_str(), u"y"), nullptr);
}

// A name from the vault or a user becomes one the file system takes: at most 255 bytes, cut
// where a character ends, with no separator and never "." or "..". Every result is made a folder.
TEST(LocalName, Table)
{
    // Cuts depend on UTF-8 sizes: the CJK character takes 3 bytes, the Cyrillic letter 2, and the
    // emoji 4 bytes in UTF-8 and a surrogate pair in UTF-16.
    const std::u16string cjk = u"\u4e2d", cyrillic = u"\u0436", emoji = u"\U0001F600";
    struct Case {
        const char* what;
        std::u16string name;
        std::u16string expected;
    } cases[] = {
        {"a plain title stays", u"Notes", u"Notes"},
        {"85 CJK characters are 255 bytes: whole", repeated(cjk, 85), repeated(cjk, 85)},
        {"86 CJK characters are cut to 85", repeated(cjk, 86), repeated(cjk, 85)},
        {"128 Cyrillic letters (256 bytes) are cut to 127", repeated(cyrillic, 128), repeated(cyrillic, 127)},
        {"128 four-byte emoji are cut to 63, never inside a pair", repeated(emoji, 128), repeated(emoji, 63)},
        {"one byte then four-byte characters: the last whole one ends at 253", u"a" + repeated(emoji, 70),
         u"a" + repeated(emoji, 63)},
        {"two bytes then 3-byte characters: cut at 254", u"ab" + repeated(cjk, 100), u"ab" + repeated(cjk, 84)},
        {"300 ASCII letters are cut to 255", repeated(u"x", 300), repeated(u"x", 255)},
        {"a separator becomes '_'", u"a/b", u"a_b"},
        {"a backslash becomes '_'", u"a\\b", u"a_b"},
        {"a title of only '/'", u"/", u"_"},
        {"a NUL becomes '_'", std::u16string(u"a\0b", 3), u"a_b"},
        {"'..' gives the fallback", u"..", u"P1-00"},
        {"'.' gives the fallback", u".", u"P1-00"},
        {"empty gives the fallback", u"", u"P1-00"},
        {"three dots are a name", u"...", u"..."},
        {"a letter is never cut from its combining mark", u"ab" + repeated(u"e\u0301", 100),
         u"ab" + repeated(u"e\u0301", 84)},
        {"a symbol is never cut from its variation selector", u"abcd" + repeated(u"\u2764\uFE0F", 50),
         u"abcd" + repeated(u"\u2764\uFE0F", 41)},
        {"a joiner never ends the name", u"a" + repeated(u"\U0001F468\u200D", 60),
         u"a" + repeated(u"\U0001F468\u200D", 35) + u"\U0001F468"},
        {"marks alone are cut among them", repeated(u"\u0301", 200), repeated(u"\u0301", 127)},
    };
    // Worked limits at 255 bytes: combining pairs take 3 bytes, so 2 + 84*3 = 254; heart and
    // selector take 6, so 4 + 41*6 = 250; man and joiner take 7, so 1 + 36*7 = 253 would end on a
    // joiner, which is dropped to leave 250; marks of 2 bytes give 127*2 = 254.
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // "P1-00" is the fallback that replaces an empty name, "." or "..".
        std::u16string got = local_name(c.name, u"P1-00");
        EXPECT_EQ(u16_to_utf8(got), u16_to_utf8(c.expected));
        EXPECT_LE(u16_to_utf8(got).size(), LOCAL_NAME_MAX_BYTES);
        // Each result is created as a real folder under dir to show the file system takes it, then
        // removed so the next case starts from an empty folder.
        const fs::path made = dir.path() / u16_to_utf8(got);
        std::error_code ec;
        EXPECT_TRUE(fs::create_directory(made, ec)) << ec.message();
        fs::remove(made, ec);
    }
    EXPECT_EQ(u16_to_utf8(local_name(u"..", u"..")), "_") << "no fallback either";
    // The fallback is cut by the same rule: 200 Cyrillic letters (400 bytes) become 127 letters
    // (254 bytes).
    EXPECT_EQ(u16_to_utf8(local_name(u"", repeated(cyrillic, 200))), u16_to_utf8(repeated(cyrillic, 127)));
}

TEST(NameBeside, Table)
{
    // Raw UTF-8: 85 three-byte characters make 255 bytes.
    std::string cjk;
    for (int i = 0; i < 85; ++i)
        cjk += "\xe6\x96\x87";
    const std::string tail = ".~12345_6.part"; // 14 bytes
    struct Case {
        const char* what;
        std::string leaf;
        std::string expected;
        std::size_t max_units = SIZE_MAX; // UTF-16 units the whole name may take
    } cases[] = {
        {"a short name keeps it whole", "notes.txt", "notes.txt" + tail},
        {"255 ASCII bytes are cut to leave room", std::string(255, 'a'), std::string(241, 'a') + tail},
        {"255 bytes of three-byte characters are cut at a character's end", cjk, cjk.substr(0, 240) + tail},
        {"a name that just fits with the tail stays whole", std::string(241, 'b'), std::string(241, 'b') + tail},
        {"bytes that are no UTF-8 are cut as they are", std::string(300, '\xff'), std::string(241, '\xff') + tail},
        {"a limit of units cuts three-byte characters by units", cjk, cjk.substr(0, 30) + tail, 14 + 10},
        {"a four-byte character takes two units and is never split", std::string(10, 'x') + "\xf0\x9f\x93\x81z",
         std::string(10, 'x') + tail, 14 + 11},
        {"a name within the limit of units stays whole", "notes.txt", "notes.txt" + tail, 14 + 9},
        {"the first character stays even past the limit of units", "notes.txt", "n" + tail, 10},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The leaf gets what the tail leaves. 255 - 14 = 241 bytes, and three-byte characters stop
        // at 240. With 24 units, 10 remain for 10 characters (30 bytes). With 25 units, 11 remain:
        // ten 'x' use 10 and the 2-unit character would need 12. With 10 units nothing remains,
        // yet "n" stays.
        const std::string got = name_beside(c.leaf, tail, LOCAL_NAME_MAX_BYTES, c.max_units);
        EXPECT_EQ(got, c.expected);
        EXPECT_LE(got.size(), LOCAL_NAME_MAX_BYTES);
        std::error_code ec;
        EXPECT_TRUE(fs::create_directory(dir.path() / got, ec)) << ec.message();
        fs::remove(dir.path() / got, ec);
    }
    // Ten bytes cannot even hold the 14-byte tail, yet one whole character still comes before it.
    EXPECT_EQ(name_beside(cjk, tail, 10), "\xe6\x96\x87" + tail) << "at least the first character stays";
}

TEST(PathSplit, Table)
{
    struct Case {
        const char16_t* path;
        const char16_t* dir;
        const char16_t* name;
        const char16_t* ext;
        const char16_t* file;
    } cases[] = {
        {u"C:\\a.txt", u"C:", u"a", u"txt", u"a.txt"},
        {u"C:a.txt", u"C:", u"a", u"txt", u"a.txt"},
        {u"/home/u/x.tar.gz", u"/home/u", u"x.tar", u"gz", u"x.tar.gz"},
        {u"dir\\sub/name", u"dir\\sub", u"name", u"", u"name"},
        {u"plain", u"", u"plain", u"", u"plain"},
        {u"/d.x/noext", u"/d.x", u"noext", u"", u"noext"},
        {u"/tmp/a:b?*.txt", u"/tmp", u"a:b?*", u"txt", u"a:b?*.txt"}, // ':' separates only a drive
    };
    // dir drops the final separator but keeps a drive, and ext is taken only after the last dot of
    // the file name, so the dot in the folder "/d.x" is not an extension.
    for (const Case& c : cases) {
        char16_t dir[PATH_BUF_UNITS], name[PATH_BUF_UNITS], ext[PATH_BUF_UNITS];
        ASSERT_EQ(path_split(c.path, dir, name, ext), 0);
        EXPECT_EQ(std::u16string(dir), c.dir) << N(c.path);
        EXPECT_EQ(std::u16string(name), c.name) << N(c.path);
        EXPECT_EQ(std::u16string(ext), c.ext) << N(c.path);
        EXPECT_EQ(std::u16string(path_file_name(c.path)), c.file);
    }
    // Null output buffers are allowed; only a null path fails, with BAD_PARAMETER.
    EXPECT_EQ(path_split(u"/a/b", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(path_split(nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}

// ---- Temporary folder and names -----------------------------------------------------------------

using TempFolder = PrivateTempTest;

TEST_F(TempFolder, IsAPrivateFolderUnderTmpdir)
{
    // The folder is named by the effective user id under the test's root.
    EXPECT_EQ(temp_, root_.path() / ("osmundel-" + std::to_string(geteuid())));
    struct stat st {};
    // lstat rather than stat, so a link in the folder's place would show as a link and not as its
    // target.
    ASSERT_EQ(lstat(temp_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    char16_t small[8];
    set_error_code(0);
    // Eight units cannot hold the path, so the call returns 1 and sets BUFFER_LENGTH.
    EXPECT_EQ(get_temp_dir(small, 8), 1);
    EXPECT_EQ(get_error_code(), err::BUFFER_LENGTH);
}

TEST_F(TempFolder, RefusesALinkAFileOrAForeignFolder)
{
    // The private folder is replaced by a link to another folder, which get_temp_dir must refuse.
    fs::remove(temp_);
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), temp_);
    char16_t buf[PATH_BUF_UNITS];
    EXPECT_EQ(get_temp_dir(buf, PATH_BUF_UNITS), 1);
    EXPECT_EQ(get_error_code(), err::BUFFER_LENGTH);
    // A link is never used as the temporary folder, so deletion cannot be steered through it.
    fs::create_directory(elsewhere / "keep");
    // dir_delete_tree refuses a path that leads through the link, so the linked folder keeps its
    // content.
    EXPECT_EQ(dir_delete_tree(U(temp_ / "keep").c_str()), 1);
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));

    fs::remove(temp_);
    // A plain file in the folder's place is refused as well.
    write_file_text(temp_, "x");
    EXPECT_EQ(get_temp_dir(buf, PATH_BUF_UNITS), 1);

    // Only root can give the folder another owner, so only then is a folder owned by someone else
    // checked.
    if (geteuid() == 0) {
        fs::remove(temp_);
        fs::create_directory(temp_);
        ASSERT_EQ(chown(temp_.c_str(), 65534, 65534), 0);
        EXPECT_EQ(get_temp_dir(buf, PATH_BUF_UNITS), 1);
    }
}

TEST_F(TempFolder, TemporaryNamesAreFreshAndInTheWorkingFolder)
{
    char16_t a[PATH_BUF_UNITS], b[PATH_BUF_UNITS];
    ASSERT_EQ(make_temp_file_name(a, PATH_BUF_UNITS), 0);
    ASSERT_EQ(make_temp_file_name(b, PATH_BUF_UNITS), 0);
    // Two calls in a row must give different names.
    EXPECT_NE(std::u16string(a), std::u16string(b));
    fs::path pa = N(a);
    // The working folder is a process setting that this test changes below: only a first run
    // in the process sees none set, and then names go into the temporary folder.
    static bool first_run = true;
    if (first_run) {
        EXPECT_EQ(pa.parent_path(), temp_);
    }
    first_run = false;
    EXPECT_EQ(pa.extension(), ".~~~");
    // Names start with the process id and an underscore and end in ".~~~".
    EXPECT_EQ(pa.filename().string().rfind(std::to_string(getpid()) + "_", 0), 0u);

    TempDir work;
    ASSERT_EQ(set_work_dir(U(work.path() / "").c_str()), 0); // trailing separator dropped
    char16_t w[PATH_BUF_UNITS];
    ASSERT_EQ(get_work_dir(w, PATH_BUF_UNITS), 0);
    EXPECT_EQ(N(w), work.str());
    ASSERT_EQ(make_temp_file_name(a, PATH_BUF_UNITS), 0);
    EXPECT_EQ(fs::path(N(a)).parent_path(), work.path());

    // A folder that does not exist is refused with BAD_DATA.
    EXPECT_EQ(set_work_dir(U(work / "missing").c_str()), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    // A null buffer gives BAD_PARAMETER and a five-unit buffer gives BUFFER_LENGTH.
    EXPECT_EQ(make_temp_file_name(nullptr, 10), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_EQ(make_temp_file_name(a, 5), 1);
    EXPECT_EQ(get_error_code(), err::BUFFER_LENGTH);
}

// The program's own files in the working folder are replaced without asking; a path counts as in
// it only by whole parts, spelled as the file system spells them.
TEST(WorkDir, APathIsInsideOnlyByWholeParts)
{
    TempDir d;
    fs::create_directories(d / "osmundel" / "Temp");
    const std::u16string base = U(d / "osmundel"), work = base + u"/Temp";
    struct Case {
        const char* what;
        std::u16string path;
        bool inside;
    } cases[] = {
        {"a file inside", work + u"/a.txt", true},
        {"a file in a sub-folder", work + u"/P1/sub/b.txt", true},
        {"the folder itself", work, true},
        {"the folder with a trailing separator", work + u"/", true},
        {"the folder with trailing separators", work + u"//", true},
        {"a doubled separator", work + u"//a.txt", true},
        {"the other separator", work + u"\\a.txt", true},
        {"a '.' part", work + u"/./a.txt", true},
        {"a sibling whose name starts with the folder's", base + u"/Templates/report.odt", false},
        {"a sibling with a shared prefix in another case", base + u"/TEMP-export/a.txt", false},
        {"a sibling that is the name and more", base + u"/Temp2", false},
        {"the folder in another case", base + u"/temp/a.txt", false},
        {"the folder in capitals", base + u"/TEMP/a.txt", false},
        {"out again through '..'", work + u"/../Templates/a.txt", false},
        {"the parent folder", base, false},
        {"a relative path", u"osmundel/Temp/a.txt", false},
        {"empty", u"", false},
    };
    // The folder is set once without and once with a trailing '/', and every case must give the
    // same answer both times.
    for (const char16_t* set : {u"", u"/"}) {
        ASSERT_EQ(set_work_dir((work + set).c_str()), 0);
        for (const Case& c : cases)
            EXPECT_EQ(path_is_in_work_dir(c.path.c_str()), c.inside) << c.what << " (set as " << N((work + set).c_str()) << ")";
    }
    // A null path is never inside.
    EXPECT_FALSE(path_is_in_work_dir(nullptr));
}

TEST(HomeDir, FromTheEnvironment)
{
    // HOME is saved and put back at the end because the environment is shared by every test in the
    // process.
    std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
    char16_t buf[PATH_BUF_UNITS];
    setenv("HOME", "/home/someone/", 1);
    ASSERT_EQ(get_home_dir(buf, PATH_BUF_UNITS), 0);
    // The trailing separator is dropped.
    EXPECT_EQ(std::u16string(buf), u"/home/someone");
    // Five units cannot hold "/home/someone".
    EXPECT_EQ(get_home_dir(buf, 5), 1);
    EXPECT_EQ(get_error_code(), err::BUFFER_LENGTH);
    unsetenv("HOME");
    EXPECT_EQ(get_home_dir(buf, PATH_BUF_UNITS), 1);
    // With HOME unset, the call fails with the general ERROR code.
    EXPECT_EQ(get_error_code(), err::ERROR);
    setenv("HOME", old.c_str(), 1);
}

TEST(HtmlCompanion, FindsTheFirstExistingFolder)
{
    TempDir d;
    fs::create_directory(d / "page_files");
    fs::create_directory(d / "page.files");
    char16_t path[PATH_BUF_UNITS];
    // The capitalised ".HTM" extension is still recognised.
    wstr_safe_copy(path, PATH_BUF_UNITS, U(d / "page.HTM").c_str());
    ASSERT_EQ(find_html_companion_dir(path), 0);
    EXPECT_EQ(N(path), (d / "page.files").string()); // ".files" comes before "_files"

    wstr_safe_copy(path, PATH_BUF_UNITS, U(d / "other.html").c_str());
    EXPECT_EQ(find_html_companion_dir(path), 1);
    EXPECT_EQ(get_error_code(), err::NOT_EXIST);
    // On failure the path is cleared to an empty string.
    EXPECT_EQ(path[0], 0);
    wstr_safe_copy(path, PATH_BUF_UNITS, U(d / "page.txt").c_str());
    // A ".txt" file has no companion even though "page.files" exists.
    EXPECT_EQ(find_html_companion_dir(path), 1);
    EXPECT_EQ(get_error_code(), err::NOT_EXIST);

    // A name near the limit: the candidates do not fit and nothing is written past the buffer.
    char16_t big[PATH_BUF_UNITS + 8];
    std::u16string name = u"/" + std::u16string(1012, u'p') + u".html"; // 1018 units
    wstr_safe_copy(big, PATH_BUF_UNITS, name.c_str());
    for (int i = 0; i < 8; ++i)
        big[PATH_BUF_UNITS + i] = u'#';
    // Both the failure and the guards after the buffer are checked: the candidates do not fit, and
    // not one of the eight guard units may change.
    EXPECT_EQ(find_html_companion_dir(big), 1);
    EXPECT_EQ(get_error_code(), err::BUFFER_LENGTH);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(big[PATH_BUF_UNITS + i], u'#');
}

// ---- Information ----------------------------------------------------------------------------

namespace {

// 100 ns units since 1601 from a "seconds.nanoseconds" text of stat(1).
uint64_t filetime_of(const std::string& text)
{
    std::size_t dot = text.find('.');
    uint64_t secs = std::stoull(text.substr(0, dot));
    uint64_t nanos = dot == std::string::npos ? 0 : std::stoull(text.substr(dot + 1));
    // The fraction is read as an integer, so it must have the nine digits that %.9 gives; dividing
    // by 100 turns nanoseconds into 100 ns ticks, and the constant shifts seconds since the Unix
    // epoch onto the 1601 start.
    return secs * 10000000 + nanos / 100 + 116444736000000000ULL;
}

} // namespace

TEST(FileInfo, MatchesStat)
{
    TempDir d;
    fs::path f = d / "data.bin";
    write_file_text(f, std::string(12345, 'x'));
    FileInfo info;
    ASSERT_EQ(file_get_info(U(f).c_str(), &info), 0);
    std::string out;
    // %.9X, %.9Y and %.9W print access, modification and birth times with nine fractional digits;
    // %W prints 0 when the birth time is unknown, and then created must stay unset.
    ASSERT_EQ(run_command("stat -c '%s %.9X %.9Y %.9W %W' '" + f.string() + "'", &out), 0);
    std::istringstream in(out);
    std::string size, atime, mtime, btime, has_birth;
    in >> size >> atime >> mtime >> btime >> has_birth;
    EXPECT_EQ(info.size, std::stoull(size));
    EXPECT_EQ(info.accessed.to_filetime(), filetime_of(atime));
    EXPECT_EQ(info.modified.to_filetime(), filetime_of(mtime));
    if (has_birth == "0")
        EXPECT_FALSE(info.created.is_set());
    else
        EXPECT_EQ(info.created.to_filetime(), filetime_of(btime));
    EXPECT_EQ(std::u16string(info.name), u"data.bin");
    // A regular file reports only ARCHIVE.
    EXPECT_EQ(info.attributes, unsigned(FILE_ATTR_ARCHIVE));

    uint64_t sz = 0;
    SysTime t;
    unsigned attr = 0;
    ASSERT_EQ(file_get_size(U(f).c_str(), &sz), 0);
    ASSERT_EQ(file_get_time(U(f).c_str(), &t), 0);
    ASSERT_EQ(file_get_attr(U(d.path()).c_str(), &attr), 0);
    EXPECT_EQ(sz, 12345u);
    EXPECT_EQ(t.to_filetime(), info.modified.to_filetime());
    EXPECT_EQ(attr & FILE_ATTR_DIRECTORY, unsigned(FILE_ATTR_DIRECTORY));
}

TEST(FileInfo, AttributesAndAbsentFiles)
{
    TempDir d;
    write_file_text(d / ".hidden", "h");
    unsigned attr = 0;
    ASSERT_EQ(file_get_attr(U(d / ".hidden").c_str(), &attr), 0);
    // A leading dot in the name adds HIDDEN.
    EXPECT_EQ(attr, unsigned(FILE_ATTR_ARCHIVE | FILE_ATTR_HIDDEN));
    // DIRECTORY cannot be set on a file; only READONLY takes effect.
    ASSERT_EQ(file_set_attr(U(d / ".hidden").c_str(), FILE_ATTR_READONLY | FILE_ATTR_DIRECTORY), 0);
    ASSERT_EQ(file_get_attr(U(d / ".hidden").c_str(), &attr), 0);
    EXPECT_TRUE(attr & FILE_ATTR_READONLY);
    EXPECT_FALSE(attr & FILE_ATTR_DIRECTORY);
    ASSERT_EQ(file_set_attr(U(d / ".hidden").c_str(), 0), 0);
    ASSERT_EQ(file_get_attr(U(d / ".hidden").c_str(), &attr), 0);
    EXPECT_FALSE(attr & FILE_ATTR_READONLY);
    // Setting attributes on a missing file fails with MODIFY.
    EXPECT_EQ(file_set_attr(U(d / "none").c_str(), 0), 1);
    EXPECT_EQ(get_error_code(), err::MODIFY);

    struct {
        std::u16string path;
        int code;
    } absent[] = {
        {U(d / "none"), err::NO_DATA},
        {U(d.path()) + u"/.", err::NO_DATA},
        {U(d.path()) + u"/..", err::NO_DATA},
        {U(d.path()) + u"/a\tb", err::BAD_PARAMETER},
    };
    // "." and ".." count as absent with NO_DATA, and a tab in the name gives BAD_PARAMETER.
    for (const auto& c : absent) {
        FileInfo info;
        EXPECT_EQ(file_get_info(c.path.c_str(), &info), 1) << N(c.path.c_str());
        EXPECT_EQ(get_error_code(), c.code);
    }
    EXPECT_EQ(file_get_info(U(d / ".hidden").c_str(), nullptr), 0); // existence only
    EXPECT_TRUE(file_exists(U(d / ".hidden").c_str()));
    EXPECT_FALSE(file_exists(U(d / "none").c_str()));
    EXPECT_FALSE(file_exists(u"/bad\tname"));
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_TRUE(dir_exists(U(d.path()).c_str()));
    EXPECT_FALSE(dir_exists(U(d / ".hidden").c_str()));
}

TEST(FileInfo, SetTimeIsSeenByStat)
{
    TempDir d;
    fs::path f = d / "t.txt";
    write_file_text(f, "abc");
    // 2024-01-15T13:05:09.1234567Z
    SysTime t = SysTime::from_filetime(uint64_t(1705323909) * 10000000 + 1234567 + 116444736000000000ULL);
    ASSERT_EQ(file_set_time(U(f).c_str(), &t), 0);
    std::string out;
    ASSERT_EQ(run_command("stat -c '%.9Y' '" + f.string() + "'", &out), 0);
    // The 1234567 ticks are .1234567 s; stat prints 123456700 ns, and dividing by 100 gives back
    // 1234567, so the time is kept to the tick.
    EXPECT_EQ(filetime_of(out), t.to_filetime());
    EXPECT_EQ(file_set_time(U(d / "none").c_str(), &t), 1);
    EXPECT_EQ(get_error_code(), err::NO_DATA);
}

TEST(DiskSpace, MatchesDf)
{
    TempDir d;
    uint64_t total = 0, avail = 0;
    ASSERT_EQ(disk_space_mb(U(d.path()).c_str(), &total, &avail), 0);
    std::string out;
    ASSERT_EQ(run_command("df -B1 --output=size,avail '" + d.str() + "' | tail -1", &out), 0);
    std::istringstream in(out);
    uint64_t df_size = 0, df_avail = 0;
    in >> df_size >> df_avail;
    // df reports bytes, so its values are divided by 1048576 to compare them in MiB.
    EXPECT_EQ(total, df_size / 1048576);
    // Free space moves while the tests run; it must agree to within a little.
    EXPECT_LE(avail > df_avail / 1048576 ? avail - df_avail / 1048576 : df_avail / 1048576 - avail, 64u);
    // A folder not created yet reports the space of its nearest existing parent.
    uint64_t total2 = 0;
    // avail may be null when only the total is wanted.
    ASSERT_EQ(disk_space_mb(U(d / "not" / "yet").c_str(), &total2, nullptr), 0);
    EXPECT_EQ(total2, total);
    EXPECT_EQ(disk_space_mb(nullptr, &total, &avail), 1);
    EXPECT_EQ(get_error_code(), err::ERROR);
}

// ---- Files and handles ----------------------------------------------------------------------

TEST(FileHandleIo, ReadWriteSeekAndShortReads)
{
    TempDir d;
    std::u16string p = U(d / "sub" / "io.bin"); // the missing parent is created
    FileHandle h;
    ASSERT_EQ(file_create(&h, p.c_str()), 0);
    // The handle is close-on-exec, so programs started later do not inherit it.
    EXPECT_NE(fcntl(h.fd(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(file_write_str(h, "hello world"), 0);
    EXPECT_EQ(file_write(h, nullptr, 0), 0);
    uint64_t pos = 0, size = 0;
    ASSERT_EQ(file_tell(h, &pos), 0);
    EXPECT_EQ(pos, 11u);
    // Whence 2 counts from the end: 11 - 5 = 6.
    ASSERT_EQ(file_seek(h, -5, 2), 0);
    char buf[16] = {};
    set_error_code(0);
    EXPECT_EQ(file_read(h, buf, 6), 1); // only 5 remain: nothing is read
    EXPECT_EQ(get_error_code(), err::READ);
    ASSERT_EQ(file_tell(h, &pos), 0);
    // The failed read left the position at 6.
    EXPECT_EQ(pos, 6u);
    ASSERT_EQ(file_read(h, buf, 5), 0);
    EXPECT_STREQ(buf, "world");
    ASSERT_EQ(file_handle_size(h, &size), 0);
    EXPECT_EQ(size, 11u);
    SysTime t;
    EXPECT_EQ(file_handle_time(h, &t), 0);
    EXPECT_TRUE(t.is_set());
    // Whence 7 is none of 0, 1 and 2, so the seek fails with SEEK.
    EXPECT_EQ(file_seek(h, 0, 7), 1);
    EXPECT_EQ(get_error_code(), err::SEEK);
    EXPECT_EQ(file_tell(h, nullptr), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    file_close(&h);
    EXPECT_FALSE(h.is_open());
    file_close(&h); // a closed handle is ignored
    file_close(nullptr);
    // A closed handle reports failure and leaves t unset.
    EXPECT_EQ(file_handle_time(h, &t), 1);
    EXPECT_FALSE(t.is_set());

    ASSERT_EQ(file_open(&h, p.c_str(), FILE_OPEN_READ), 0);
    EXPECT_EQ(file_write_str(h, "x"), 1); // opened for reading only
    EXPECT_EQ(get_error_code(), err::WRITE);
    file_close(&h);
}

TEST(FileHandleIo, OpenRefusesMissingFilesAndFolders)
{
    TempDir d;
    FileHandle h;
    EXPECT_EQ(file_open(&h, U(d / "none").c_str(), FILE_OPEN_READ), 1);
    EXPECT_EQ(get_error_code(), err::OPEN);
    EXPECT_EQ(file_open(&h, U(d.path()).c_str(), FILE_OPEN_READ), 1);
    EXPECT_EQ(get_error_code(), err::OPEN);
    EXPECT_FALSE(h.is_open());
    ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0600), 0); // refused at once instead of waiting for a writer
    EXPECT_EQ(file_open(&h, U(d / "pipe").c_str(), FILE_OPEN_READ), 1);
    EXPECT_EQ(get_error_code(), err::OPEN);
    std::u16string long_path = u"/" + std::u16string(2000, u'a');
    // 2000 units exceed the path limit, so both open and create fail.
    EXPECT_EQ(file_open(&h, long_path.c_str(), 0), 1);
    EXPECT_EQ(file_create(&h, long_path.c_str()), 1);
}

TEST(FileHandleIo, OffsetsAndSizesBeyondFourGiB)
{
    TempDir d;
    std::u16string p = U(d / "sparse.bin");
    FileHandle h;
    ASSERT_EQ(file_create(&h, p.c_str()), 0);
    // Five GiB plus 3 is far beyond 32-bit offsets; writing "end" there makes a file of far + 3
    // bytes, and the test is skipped where this cannot be done.
    const int64_t far = (int64_t(5) << 30) + 3;
    if (file_seek(h, far, 0) != 0 || file_write_str(h, "end") != 0) {
        file_close(&h);
        GTEST_SKIP() << "file system without large sparse files";
    }
    uint64_t size = 0, pos = 0;
    ASSERT_EQ(file_handle_size(h, &size), 0);
    EXPECT_EQ(size, uint64_t(far) + 3);
    ASSERT_EQ(file_seek(h, -3, 2), 0);
    ASSERT_EQ(file_tell(h, &pos), 0);
    EXPECT_EQ(pos, uint64_t(far));
    char buf[4] = {};
    ASSERT_EQ(file_read(h, buf, 3), 0);
    EXPECT_STREQ(buf, "end");
    file_close(&h);
    ASSERT_EQ(file_get_size(p.c_str(), &size), 0);
    EXPECT_EQ(size, uint64_t(far) + 3);

    // A format with a 32-bit size field refuses the file instead of cutting its size.
    uint32_t small = 7;
    set_error_code(0);
    EXPECT_EQ(size_to_u32(size, &small), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    // On refusal the output keeps its old value of 7.
    EXPECT_EQ(small, 7u);
    // 0xFFFFFFFF is the largest size that fits and is accepted.
    ASSERT_EQ(size_to_u32(0xFFFFFFFFull, &small), 0);
    EXPECT_EQ(small, 0xFFFFFFFFu);
}

TEST(FileCreate, ReplacesALinkInsteadOfWritingThroughIt)
{
    TempDir d;
    write_file_text(d / "target", "precious");
    fs::create_symlink(d / "target", d / "link");
    // Writing to a path that is a symbolic link replaces the link with a regular file, and the
    // link's target keeps its content.
    ASSERT_EQ(file_write_all_text(U(d / "link").c_str(), "new"), 0);
    EXPECT_EQ(read_file_text(d / "target"), "precious");
    EXPECT_FALSE(fs::is_symlink(d / "link"));
    EXPECT_EQ(read_file_text(d / "link"), "new");
}

TEST(FileDeleteMove, Table)
{
    TempDir d;
    write_file_text(d / "ro", "r");
    fs::permissions(d / "ro", fs::perms::owner_read);
    // A read-only file is deleted, a missing file counts as deleted, and a folder is refused with
    // DELETE.
    EXPECT_EQ(file_delete(U(d / "ro").c_str()), 0);
    EXPECT_FALSE(fs::exists(d / "ro"));
    EXPECT_EQ(file_delete(U(d / "missing").c_str()), 0);
    fs::create_directory(d / "dir");
    EXPECT_EQ(file_delete(U(d / "dir").c_str()), 1);
    EXPECT_EQ(get_error_code(), err::DELETE);

    write_file_text(d / "a", "A");
    write_file_text(d / "b", "B");
    EXPECT_EQ(file_move(U(d / "a").c_str(), U(d / "b").c_str()), 1); // the target is kept
    EXPECT_EQ(get_error_code(), err::RENAME);
    EXPECT_EQ(read_file_text(d / "b"), "B");
    ASSERT_EQ(file_move(U(d / "a").c_str(), U(d / "c").c_str()), 0);
    EXPECT_EQ(read_file_text(d / "c"), "A");
    EXPECT_FALSE(fs::exists(d / "a"));
    // a is gone after the first move, so moving it again fails with RENAME.
    EXPECT_EQ(file_move(U(d / "a").c_str(), U(d / "e").c_str()), 1);
    EXPECT_EQ(get_error_code(), err::RENAME);
    EXPECT_EQ(file_move(u"/x\ty", U(d / "e").c_str()), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}

TEST(FileCopy, CopiesBytesAndModificationTime)
{
    TempDir d;
    std::string data;
    // A repeating 26-letter pattern, so a block copied to the wrong place would show as a
    // mismatch.
    for (int i = 0; i < 300000; ++i)
        data += char('a' + i % 26);
    write_file_text(d / "src", data);
    // The modification time must be copied exactly, to the 100 ns tick.
    SysTime t = SysTime::from_filetime(133500000000000000ULL);
    ASSERT_EQ(file_set_time(U(d / "src").c_str(), &t), 0);
    write_file_text(d / "dst", "old content that is longer than nothing");
    ASSERT_EQ(file_copy(U(d / "src").c_str(), U(d / "dst").c_str()), 0);
    EXPECT_EQ(read_file_text(d / "dst"), data);
    SysTime copied;
    ASSERT_EQ(file_get_time(U(d / "dst").c_str(), &copied), 0);
    EXPECT_EQ(copied.to_filetime(), t.to_filetime());
    EXPECT_TRUE(file_compare(U(d / "src").c_str(), U(d / "dst").c_str()));

    write_file_text(d / "empty", "");
    // An empty source still produces an empty target.
    ASSERT_EQ(file_copy(U(d / "empty").c_str(), U(d / "empty2").c_str()), 0);
    EXPECT_EQ(read_file_text(d / "empty2"), "");
}

TEST(FileCopy, NeverDestroysTheSourceWhenTargetIsTheSameFile)
{
    TempDir d;
    fs::create_directory(d / "real");
    write_file_text(d / "real" / "f.txt", "keep me");
    fs::create_hard_link(d / "real" / "f.txt", d / "hard.txt");
    fs::create_directory_symlink(d / "real", d / "via");
    std::u16string src = U(d / "real" / "f.txt");
    // Four spellings of one file: the same path, a hard link, a path through a folder link and a
    // path with a '.' part. Each is refused with BAD_PARAMETER, and the source keeps its text.
    const std::u16string same_file[] = {src, U(d / "hard.txt"), U(d / "via" / "f.txt"),
                                        U(d / "real" / "." / "f.txt")};
    for (const std::u16string& target : same_file) {
        set_error_code(0);
        EXPECT_EQ(file_copy(src.c_str(), target.c_str()), 1) << N(target.c_str());
        EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
        EXPECT_EQ(read_file_text(d / "real" / "f.txt"), "keep me");
    }
}

TEST(FileCopy, FailureLeavesNoTarget)
{
    TempDir d;
    fs::create_directory(d / "folder");
    // A missing source or a folder as source fails to open and leaves no target behind.
    EXPECT_EQ(file_copy(U(d / "missing").c_str(), U(d / "t1").c_str()), 1);
    EXPECT_EQ(get_error_code(), err::OPEN);
    EXPECT_EQ(file_copy(U(d / "folder").c_str(), U(d / "t2").c_str()), 1);
    EXPECT_EQ(get_error_code(), err::OPEN);
    EXPECT_FALSE(fs::exists(d / "t1"));
    EXPECT_FALSE(fs::exists(d / "t2"));
    // The source is missing, yet the code is BAD_PARAMETER, so the bad target name is rejected
    // before the source is opened.
    EXPECT_EQ(file_copy(U(d / "x").c_str(), u"/bad\t"), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}

TEST(FileCompare, Table)
{
    TempDir d;
    std::string big(20000, 'q');
    std::string big2 = big;
    big2[15000] = 'r'; // differs in the second block only
    write_file_text(d / "a", big);
    write_file_text(d / "b", big);
    write_file_text(d / "c", big2);
    write_file_text(d / "short", "q");
    EXPECT_TRUE(file_compare(U(d / "a").c_str(), U(d / "b").c_str()));
    EXPECT_FALSE(file_compare(U(d / "a").c_str(), U(d / "c").c_str()));
    // A file of a different size, or a missing file, compares unequal.
    EXPECT_FALSE(file_compare(U(d / "a").c_str(), U(d / "short").c_str()));
    EXPECT_FALSE(file_compare(U(d / "a").c_str(), U(d / "none").c_str()));
}
