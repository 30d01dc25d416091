/*
 * Tests the folder helpers: creating and removing folders, deleting a tree inside a private
 * temporary folder, listing one folder with dir_open, dir_next, dir_rewind and dir_close, and
 * listing every file below a folder with dir_list_files. dir_list_files hands back a linked list
 * of FileEntry records from first to last and is given a MemBuf arena. Each call returns 0 on
 * success and 1 on failure, and the reason is read back through get_error_code. Results are
 * compared with std::filesystem. For the recursive listing they are also compared with the output
 * of Python scripts started through run_command.
 */
#include "Sys/SysFile.h"

#include "Sys/SysError.h"
#include "test_sysfile_support.h"
#include "xml/MemBuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// ---- Creating and removing folders ------------------------------------------------------------

TEST(DirCreate, CreatesParentsAndRefusesExisting)
{
    TempDir d;
    std::u16string deep = U(d / "a" / "b" / "c");
    ASSERT_EQ(dir_create(deep.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(d / "a" / "b" / "c"));
    // The error code is cleared first, so the CREATE seen after the second call comes from that
    // call and not from a leftover.
    set_error_code(0);
    EXPECT_EQ(dir_create(deep.c_str()), 1);
    EXPECT_EQ(get_error_code(), err::CREATE);
    write_file_text(d / "file", "x");
    // A regular file in the middle of the path makes creation fail with the same CREATE code.
    EXPECT_EQ(dir_create(U(d / "file" / "sub").c_str()), 1);
    EXPECT_EQ(get_error_code(), err::CREATE);

    EXPECT_EQ(dir_remove(U(d / "a").c_str()), 1); // not empty
    EXPECT_EQ(get_error_code(), err::DELETE);
    EXPECT_EQ(dir_remove(deep.c_str()), 0);
    EXPECT_FALSE(fs::exists(d / "a" / "b" / "c"));
    EXPECT_EQ(dir_remove(deep.c_str()), 0); // a missing folder counts as removed
}

// A folder made to last (its parent synced): private, in an existing folder only, and one that is
// there already is kept as it is.
TEST(DirCreate, ASyncedFolderIsPrivateAndNeedsItsParent)
{
    TempDir d;
    write_file_text(d / "file", "x");
    fs::create_directory(d / "there");
    // "there" gets owner_all plus group_read, so the table can show that an existing folder keeps
    // its mode instead of being reset to owner-only.
    fs::permissions(d / "there", fs::perms::owner_all | fs::perms::group_read);
    write_file_text(d / "there" / "kept", "y");
    struct Case {
        const char* name;
        fs::path path;
        int rc;
        fs::perms mode; // of the folder afterwards
    };
    // Failing cases expect CREATE and skip the mode check, so their mode is never read; new
    // folders, even with a trailing slash, come out with the owner bits only.
    const Case cases[] = {
        {"a new folder", d / "new", 0, fs::perms::owner_all},
        {"a new folder, the path ending in a slash", d / "slash/", 0, fs::perms::owner_all},
        {"a folder that is there", d / "there", 0, fs::perms::owner_all | fs::perms::group_read},
        {"a file of that name", d / "file", 1, fs::perms::none},
        {"a missing parent", d / "missing" / "sub", 1, fs::perms::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_error_code(0);
        EXPECT_EQ(dir_create_synced(U(c.path).c_str()), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(get_error_code(), err::CREATE);
            continue;
        }
        ASSERT_TRUE(fs::is_directory(c.path));
        // Masking with perms::all keeps only the read, write and execute bits before the
        // comparison.
        EXPECT_EQ(fs::status(c.path).permissions() & fs::perms::all, c.mode);
    }
    // The failing cases changed nothing: the file is still a file, the existing folder's content
    // survives, and no missing parent was created on the way.
    EXPECT_TRUE(fs::is_regular_file(d / "file"));
    EXPECT_TRUE(fs::is_regular_file(d / "there" / "kept"));
    EXPECT_FALSE(fs::exists(d / "missing"));
}

// ---- Deleting a tree ------------------------------------------------------------------------

using DeleteTree = PrivateTempTest;

TEST_F(DeleteTree, DeletesEverythingInsideTheTemporaryFolder)
{
    // temp_ is the fixture's temporary folder; dir_delete_tree deletes only paths that resolve
    // strictly below it.
    fs::create_directories(temp_ / "work" / "x" / "y");
    write_file_text(temp_ / "work" / "f", "1");
    write_file_text(temp_ / "work" / "x" / "y" / "g", "2");
    write_file_text(temp_ / "work" / "x" / ".hidden", "3");
    // The owner-read-only file is still deleted, because removing an entry depends on the
    // permissions of its folder, not of the file.
    fs::permissions(temp_ / "work" / "f", fs::perms::owner_read);
    ASSERT_EQ(dir_delete_tree(U(temp_ / "work").c_str()), 0);
    EXPECT_FALSE(fs::exists(temp_ / "work"));
    // Only the named subtree goes, and temp_ itself stays.
    EXPECT_TRUE(fs::is_directory(temp_));
    EXPECT_EQ(dir_delete_tree(U(temp_ / "work").c_str()), 0); // nothing left to delete
}

TEST_F(DeleteTree, RefusesEverythingOutsideIt)
{
    TempDir outside;
    fs::create_directories(outside / "victim" / "sub");
    write_file_text(outside / "victim" / "sub" / "data", "precious");
    fs::create_directories(temp_ / "inner");
    // escape is a link inside temp_ that points outside it, to show that links are resolved before
    // the path is checked against temp_.
    fs::create_directory_symlink(outside.path(), temp_ / "escape");

    // Each path must be refused with BAD_PARAMETER: those that leave temp_ outright, through "..",
    // or through the link, and those that resolve to temp_ itself.
    const std::u16string refused[] = {
        U(outside / "victim"),                               // plainly outside
        U(temp_ / ".." / ".." / outside.path().filename() / "victim"), // ".." leads out
        U(temp_ / "inner" / ".." / ".." / "x"),
        U(temp_ / "escape" / "victim"),                      // a linked folder leads out
        U(temp_),                                            // the temporary folder itself
        U(temp_ / "inner" / ".."),
        U(temp_ / "escape"),                                 // the link itself is no folder
    };
    for (const std::u16string& p : refused) {
        set_error_code(0);
        EXPECT_EQ(dir_delete_tree(p.c_str()), 1) << N(p.c_str());
        EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    }
    // The refused calls touched nothing either outside or inside.
    EXPECT_EQ(read_file_text(outside / "victim" / "sub" / "data"), "precious");
    EXPECT_TRUE(fs::is_directory(temp_ / "inner"));
}

TEST_F(DeleteTree, RemovesLinksInsideWithoutFollowingThem)
{
    TempDir outside;
    fs::create_directories(outside / "keep");
    write_file_text(outside / "keep" / "data", "precious");
    write_file_text(outside / "file", "also precious");
    fs::create_directories(temp_ / "work" / "deep");
    // A folder link, a file link deeper down and a dangling link must each be removed as entries,
    // without descending into their targets or deleting them.
    fs::create_directory_symlink(outside / "keep", temp_ / "work" / "dirlink");
    fs::create_symlink(outside / "file", temp_ / "work" / "deep" / "filelink");
    fs::create_symlink(temp_ / "nowhere", temp_ / "work" / "dangling");
    ASSERT_EQ(dir_delete_tree(U(temp_ / "work").c_str()), 0);
    // symlink_status looks at the path itself, so even a dangling link left at that spot would
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_ / "work")));
    EXPECT_EQ(read_file_text(outside / "keep" / "data"), "precious");
    EXPECT_EQ(read_file_text(outside / "file"), "also precious");
}

TEST_F(DeleteTree, AResolvedPathInsideIsAccepted)
{
    fs::create_directories(temp_ / "a" / "b");
    write_file_text(temp_ / "a" / "b" / "f", "x");
    // Reached through ".." and through a link that stays inside.
    fs::create_directory_symlink(temp_ / "a", temp_ / "alias");
    ASSERT_EQ(dir_delete_tree(U(temp_ / "alias" / "b").c_str()), 0);
    EXPECT_FALSE(fs::exists(temp_ / "a" / "b"));
    fs::create_directories(temp_ / "c");
    // temp_/a/../c resolves to temp_/c, which is inside, so it is deleted.
    ASSERT_EQ(dir_delete_tree(U(temp_ / "a" / ".." / "c").c_str()), 0);
    EXPECT_FALSE(fs::exists(temp_ / "c"));
}

// ---- Listing one folder ---------------------------------------------------------------------

TEST(DirEnum, PatternFilterRewindAndEnd)
{
    TempDir d;
    write_file_text(d / "a.txt", "1");
    write_file_text(d / "b.txt", "22");
    write_file_text(d / "c.dat", "333");
    fs::create_directory(d / "sub.txt");

    // The names are collected in a set, so listing order is not checked. A null pattern lists
    // everything, and "*.txt" also matches the folder sub.txt. FILE_ATTR_ARCHIVE then keeps only
    // a.txt and b.txt, and an empty pattern with FILE_ATTR_DIRECTORY keeps only the folder.
    struct Case {
        const char16_t* pattern;
        unsigned filter;
        std::set<std::string> names;
    } cases[] = {
        {nullptr, 0, {"a.txt", "b.txt", "c.dat", "sub.txt"}},
        {u"*.txt", 0, {"a.txt", "b.txt", "sub.txt"}},
        {u"*.txt", FILE_ATTR_ARCHIVE, {"a.txt", "b.txt"}},
        {u"", FILE_ATTR_DIRECTORY, {"sub.txt"}},
        {u"none*", 0, {}},
    };
    for (const Case& c : cases) {
        DirEnum* e = nullptr;
        ASSERT_EQ(dir_open(&e, U(d.path()).c_str(), c.pattern, c.filter), 0);
        // The second round runs after dir_rewind and must yield the same names, so rewinding
        // restarts from the first entry.
        for (int round = 0; round < 2; ++round) {
            std::set<std::string> got;
            char16_t full[PATH_BUF_UNITS];
            FileInfo info;
            // Each successful dir_next fills full with the folder path joined to the entry name;
            // once the entries run out it returns 1 with NO_DATA.
            while (dir_next(e, full, &info) == 0) {
                got.insert(N(info.name));
                EXPECT_EQ(N(full), (d / N(info.name)).string());
                // Folders report size 0, and files report their byte count.
                EXPECT_EQ(info.size, fs::is_directory(d / N(info.name)) ? 0 : fs::file_size(d / N(info.name)));
            }
            EXPECT_EQ(get_error_code(), err::NO_DATA);
            EXPECT_EQ(got, c.names);
            ASSERT_EQ(dir_rewind(e), 0);
        }
        dir_close(e);
    }
}

TEST(DirEnum, ErrorsAndLimits)
{
    TempDir d;
    DirEnum* e = nullptr;
    // A failed open leaves e null, and dir_close accepts null, as tested below.
    EXPECT_EQ(dir_open(&e, u"/bad\t", nullptr, 0), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(dir_next(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    dir_close(nullptr);

    // Opening a missing folder succeeds and only yields an empty listing, whose first dir_next
    // already reports NO_DATA.
    ASSERT_EQ(dir_open(&e, U(d / "missing").c_str(), nullptr, 0), 0);
    EXPECT_EQ(dir_next(e, nullptr, nullptr), 1);
    EXPECT_EQ(get_error_code(), err::NO_DATA);
    dir_close(e);

    // A folder whose entries' full paths pass the limit: the entry is refused, nothing overflows.
    fs::path deep = d.path();
    // Adds parts of up to 200 'd's until the path reaches 1000 characters; for example, at length
    // 981 the part is 20 long, so the path ends at 1002 with its slash.
    while (deep.string().size() < 1000)
        deep /= std::string(std::min<std::size_t>(200, 1000 - deep.string().size() + 1), 'd');
    fs::create_directories(deep);
    write_file_text(deep / std::string(60, 'f'), "x");
    // The folder path itself stays under PATH_MAX_UNITS, so opening works and only the entry's
    // full path is refused.
    ASSERT_LT(U(deep).size(), PATH_MAX_UNITS);
    ASSERT_EQ(dir_open(&e, U(deep).c_str(), nullptr, 0), 0);
    // Eight guard units past the buffer are set to '#', and any write beyond PATH_BUF_UNITS would
    // change them.
    char16_t full[PATH_BUF_UNITS + 8];
    for (int i = 0; i < 8; ++i)
        full[PATH_BUF_UNITS + i] = u'#';
    EXPECT_EQ(dir_next(e, full, nullptr), 1);
    EXPECT_EQ(get_error_code(), err::BUFFER_LENGTH);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(full[PATH_BUF_UNITS + i], u'#');
    dir_close(e);
}

// ---- Listing every file below a folder --------------------------------------------------------

namespace {

// Lists dir with a fresh arena and returns each entry's folder and name joined with "/", in list
// order. It also checks that no entry is a folder and that the last pointer equals the node
// reached by following next.
std::vector<std::string> listed(const fs::path& dir)
{
    MemBuf arena(8192);
    FileEntry* first = nullptr;
    FileEntry* last = nullptr;
    EXPECT_EQ(dir_list_files(U(dir).c_str(), &arena, &first, &last), 0);
    // The entries are copied into std::string while the local arena is still in scope.
    std::vector<std::string> paths;
    const FileEntry* prev = nullptr;
    for (const FileEntry* e = first; e; e = e->next) {
        paths.push_back(N(e->dir) + "/" + N(e->name));
        EXPECT_FALSE(e->attributes & FILE_ATTR_DIRECTORY);
        prev = e;
    }
    EXPECT_EQ(prev, last);
    return paths;
}

} // namespace

TEST(DirListFiles, MatchesAPythonWalkSortedPerFolder)
{
    // The expected order comes from Python, so without python3 the test cannot run.
    if (!command_exists("python3"))
        GTEST_SKIP() << "python3 not installed";
    TempDir d;
    // The set covers reverse creation order, an uppercase name, a name of non-ASCII bytes, a
    // hidden file, a.txt beside the folder a.txt.d, and deep nesting.
    const char* files[] = {"b.txt", "a.txt", "Z", "sub/x", "sub/deeper/y", "sub/deeper/z", "sub/a",
                           "sub2/one", "a.txt.d/inner", "\xc3\xa9t\xc3\xa9", ".hidden", "m/n/o/p"};
    for (const char* f : files) {
        fs::create_directories((d / f).parent_path());
        // Each file's content is its own relative path.
        write_file_text(d / f, f);
    }
    // Folders without files add nothing to the listing.
    fs::create_directories(d / "empty" / "nested");
    std::string out;
    // Each folder's entries (files and folders together) in name order, a folder's files at its
    // place; Python compares code points, the same order as UTF-16 units for these names.
    std::string script =
        "import os,sys\n"
        "def walk(p):\n"
        "    for n in sorted(os.listdir(p)):\n"
        "        q=os.path.join(p,n)\n"
        "        if os.path.isdir(q) and not os.path.islink(q): walk(q)\n"
        "        else: print(q)\n"
        "walk(sys.argv[1])\n";
    // The script is written beside the temporary folder, not inside it, so it never appears in the
    // listing.
    write_file_text(d.path().parent_path() / (d.path().filename().string() + ".py"), script);
    ASSERT_EQ(run_command("python3 '" + d.str() + ".py' '" + d.str() + "'", &out), 0);
    fs::remove(d.str() + ".py");
    std::vector<std::string> expected;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        expected.push_back(line);
    // And the same through os.walk, which must find the same set of files.
    std::string walk_out;
    // os.walk piped through sort gives a second, order-free check of which files exist.
    ASSERT_EQ(run_command("python3 -c 'import os,sys\nfor r,ds,fs in os.walk(sys.argv[1]):\n"
                          " [print(os.path.join(r,f)) for f in fs]' '" + d.str() + "' | sort",
                          &walk_out),
              0);
    std::vector<std::string> got = listed(d.path());
    // The order must match exactly. For example, ".hidden" comes first, "Z" comes before lowercase
    // names, and "a.txt" comes before everything under "a.txt.d".
    EXPECT_EQ(got, expected);
    std::vector<std::string> sorted_got = got;
    // Both lists are sorted the same way and joined, so this comparison ignores order.
    std::sort(sorted_got.begin(), sorted_got.end());
    std::string joined;
    for (const std::string& s : sorted_got)
        joined += s + "\n";
    std::string sorted_walk;
    {
        std::vector<std::string> lines;
        std::istringstream w(walk_out);
        for (std::string line; std::getline(w, line);)
            lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        for (const std::string& s : lines)
            sorted_walk += s + "\n";
    }
    EXPECT_EQ(joined, sorted_walk);
    // All 12 files are found, no more.
    EXPECT_EQ(got.size(), std::size(files));
}

TEST(DirListFiles, EmptyFoldersLinksAndErrors)
{
    TempDir d;
    fs::create_directories(d / "e1" / "e2");
    fs::create_directories(d / "e3");
    // With only empty folders the listing is empty, and listed also checks that last is null.
    EXPECT_TRUE(listed(d.path()).empty());

    TempDir other;
    write_file_text(other / "outside", "o");
    // The folder link is not entered, so "outside" is missing from the listing; the file link
    // appears under its own name and sorts before "real".
    fs::create_directory_symlink(other.path(), d / "link");  // not entered
    write_file_text(d / "real", "r");
    fs::create_symlink(d / "real", d / "filelink");          // listed as the file it names
    EXPECT_EQ(listed(d.path()), (std::vector<std::string>{(d / "filelink").string(), (d / "real").string()}));

    MemBuf arena(8192);
    // first starts as a non-null sentinel so the check below shows a failing call resetting it to
    // nullptr; last is left out in these calls.
    FileEntry* first = reinterpret_cast<FileEntry*>(1);
    EXPECT_EQ(dir_list_files(U(d / "missing").c_str(), &arena, &first), 1);
    EXPECT_EQ(get_error_code(), err::NOT_EXIST);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(dir_list_files(u"/bad\t", &arena, &first), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);

    if (geteuid() != 0) { // root lists every folder
        fs::create_directories(d / "locked");
        // With every permission removed the folder cannot be opened, and the whole listing fails
        // with OPEN; the permissions are restored afterwards so the folder can be removed.
        fs::permissions(d / "locked", fs::perms::none);
        EXPECT_EQ(dir_list_files(U(d.path()).c_str(), &arena, &first), 1);
        EXPECT_EQ(get_error_code(), err::OPEN);
        fs::permissions(d / "locked", fs::perms::owner_all);
    }
}

TEST(DirListFiles, FilesAppearingDuringTheListingAreSafe)
{
    TempDir d;
    for (int i = 0; i < 200; ++i)
        write_file_text(d / ("f" + std::to_string(i)), "x");
    // The writer keeps adding files while the listings run; each listing must still hold at least
    // the 200 fixed files and come out sorted.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i)
            write_file_text(d / ("n" + std::to_string(i)), "y");
    });
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> got = listed(d.path());
        EXPECT_GE(got.size(), 200u);
        // Sorting the full paths works here because every file sits in the same folder under the
        // same prefix.
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    }
    stop = true;
    // The join must happen before writer leaves scope, because destroying a joinable std::thread
    // terminates the program.
    writer.join();
}
