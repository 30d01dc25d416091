// Taking away a file the program made through its folder's handle: only the file made goes, and
// whatever another program put under its name stays, under that name or, when the name was taken
// again while it was compared, under the name it was moved aside to, which the caller is told.
#include "Sys/OwnFile.h"

#include "test_sysfile_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The id of the entry at p, as the program takes it of a file it made.
FileId id_of(const fs::path& p)
{
    UniqueFd dir(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const FileId id = file_id_at(dir.fd(), p.filename().string());
    EXPECT_TRUE(id.known()) << p;
    return id;
}

// Another program removes the empty folder at place and makes its own under the name: it makes
// folders beside it until one gets the inode number the removed one had (at most 4096), puts
// that one under the name and removes the rest. True when its folder has the number.
bool remake_folder_under_freed_number(const fs::path& place)
{
    struct stat was {};
    if (::lstat(place.c_str(), &was) != 0 || ::rmdir(place.c_str()) != 0)
        return false;
    std::vector<fs::path> made;
    bool same = false;
    for (int k = 0; k < 4096 && !same; ++k) {
        made.push_back(place.parent_path() / ("other-" + std::to_string(k)));
        fs::create_directory(made.back());
        struct stat now {};
        same = ::lstat(made.back().c_str(), &now) == 0 && now.st_dev == was.st_dev && now.st_ino == was.st_ino;
    }
    fs::rename(made.back(), place);
    made.pop_back();
    for (const fs::path& other : made)
        fs::remove(other);
    return same;
}

std::size_t entries(const fs::path& dir)
{
    return std::size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

} // namespace

TEST(RemoveIfSame, RemovesOnlyTheEntryMade)
{
    struct Case {
        const char* label;
        // Makes the entry "x" in the folder and gives the one the program made.
        std::function<FileId(const fs::path& dir)> setup;
        int flags;
        OwnRemoval expected;
        bool x_stays;
    } cases[] = {
        {"the file made, still under its name",
         [](const fs::path& d) { write_file_text(d / "x", "mine"); return id_of(d / "x"); }, 0, OwnRemoval::REMOVED,
         false},
        {"another file put under its name, the one made moved away",
         [](const fs::path& d) {
             write_file_text(d / "x", "mine");
             FileId mine = id_of(d / "x");
             fs::rename(d / "x", d / "moved");
             write_file_text(d / "x", "theirs");
             return mine;
         },
         0, OwnRemoval::KEPT, true},
        {"nothing under its name",
         [](const fs::path& d) { write_file_text(d / "y", "mine"); return id_of(d / "y"); }, 0,
         OwnRemoval::NOT_THERE, false},
        {"a folder made, empty", [](const fs::path& d) { fs::create_directory(d / "x"); return id_of(d / "x"); },
         AT_REMOVEDIR, OwnRemoval::REMOVED, false},
        {"the file made, removed, and another written under its name with the inode number it had",
         [](const fs::path& d) {
             write_file_text(d / "x", "mine");
             FileId mine = id_of(d / "x");
             rewrite_under_freed_number(d / "x", "theirs");
             return mine;
         },
         0, OwnRemoval::KEPT, true},
        {"the folder made, removed, and another made under its name with the inode number it had",
         [](const fs::path& d) {
             fs::create_directory(d / "x");
             FileId mine = id_of(d / "x");
             remake_folder_under_freed_number(d / "x");
             return mine;
         },
         AT_REMOVEDIR, OwnRemoval::KEPT, true},
        {"a folder made that another program put a file in",
         [](const fs::path& d) {
             fs::create_directory(d / "x");
             write_file_text(d / "x" / "theirs", "theirs");
             return id_of(d / "x");
         },
         AT_REMOVEDIR, OwnRemoval::KEPT, true},
        {"the file made, every name of the old aside form taken",
         [](const fs::path& d) {
             for (int k = 0; k < 256; ++k)
                 write_file_text(d / (".~undo." + std::to_string(::getpid()) + "." + std::to_string(k)), "g");
             write_file_text(d / "x", "mine");
             return id_of(d / "x");
         },
         0, OwnRemoval::REMOVED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir d;
        const FileId made = c.setup(d.path());
        const fs::path x = d / "x";
        const bool was = fs::exists(fs::symlink_status(x));
        const std::size_t before = entries(d.path());
        UniqueFd dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir.is_open());
        std::string aside = "unset";
        EXPECT_EQ(remove_if_same(dir.fd(), "x", made, c.flags, &aside), c.expected);
        EXPECT_TRUE(aside.empty()) << "nothing was kept aside";
        EXPECT_EQ(fs::exists(fs::symlink_status(x)), c.x_stays);
        EXPECT_EQ(entries(d.path()), before - (was && !c.x_stays ? 1 : 0)) << "no other entry comes or goes";
    }
}

// A name another program takes again and again: whatever moment the compare meets, the other
// program's file is never removed, and when it could not be put back under its name, the caller
// is given the name it stays under.
TEST(RemoveIfSame, ANameRetakenWhileItIsComparedKeepsTheOtherFileAndSaysWhere)
{
    TempDir d;
    write_file_text(d / "theirs", "theirs");
    write_file_text(d / "mine", "mine");
    const FileId theirs = id_of(d / "theirs"), mine = id_of(d / "mine");
    UniqueFd dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.is_open());
    std::atomic<bool> stop{false};
    // The other program puts its file under "x" whenever the name is free.
    std::thread other([&] {
        while (!stop.load())
            ::linkat(dir.fd(), "theirs", dir.fd(), "x", 0);
    });
    int aside_seen = 0, removed = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string aside;
        const OwnRemoval r = remove_if_same(dir.fd(), "x", mine, 0, &aside);
        removed += r == OwnRemoval::REMOVED;
        if (r == OwnRemoval::KEPT_ASIDE) {
            ++aside_seen;
            EXPECT_FALSE(aside.empty());
            EXPECT_EQ(id_of(d / aside), theirs) << "the name given holds the other program's file";
            ::unlinkat(dir.fd(), aside.c_str(), 0); // the other program takes it back
        } else {
            EXPECT_TRUE(aside.empty());
        }
    }
    stop.store(true);
    other.join();
    EXPECT_EQ(removed, 0) << "the name never held the file made";
    EXPECT_EQ(id_of(d / "mine"), mine);
    EXPECT_EQ(read_file_text(d / "theirs"), "theirs");
    struct stat st {};
    ASSERT_EQ(::lstat((d / "theirs").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, fs::exists(d / "x") ? 2u : 1u) << "no link of the other program's file is lost";
    RecordProperty("kept_aside", aside_seen);
}
