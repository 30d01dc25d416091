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

namespace fs = std::filesystem;

namespace {

FileId id_of(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return file_id_of(st);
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
