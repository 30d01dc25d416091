// Taking away a file the program made through its folder's handle: only the file made goes, and
// whatever another program put under its name stays, under that name or, when the name was taken
// again while it was compared, under the name it was moved aside to, which the caller is told.
#include "Sys/OwnFile.h"

#include "test_sysfile_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

std::size_t entries(const fs::path& dir)
{
    return std::size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Makes a file (or folder) at p and opens it, as the program does with what it makes.
UniqueFd make_at(const fs::path& p, bool folder)
{
    if (folder) {
        EXPECT_EQ(::mkdir(p.c_str(), 0777), 0) << p;
        return UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return UniqueFd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
}

// The id of a file or folder as the file system would give it without handles.
void drop_handle(FileId* id)
{
    id->handle_type = 0;
    id->handle_bytes = 0;
    std::memset(id->handle, 0, sizeof id->handle);
}

// Sets the bound on pins while it lives, then restores the usual one.
struct PinLimit {
    explicit PinLimit(long limit) { set_file_pin_limit(limit); }
    ~PinLimit() { set_file_pin_limit(-1); }
};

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
             remake_under_freed_number(d / "x", true);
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

// Where the file system gives no handles (an overlay mount with its default options, a
// container's usual root), a freed inode number goes to the next file made at once: an id of a
// file the program made proves it only while that file is held open. Whatever another program
// makes under the name, on the freed number or not, stays.
TEST(RemoveIfSame, OnAFileSystemWithoutHandlesAnEntryMadeOnTheFreedNumberStays)
{
    OverlayMount m;
    if (!m.mounted())
        GTEST_SKIP() << m.why();
    struct Case {
        const char* label;
        bool made_folder, their_folder;
        long pin_limit;       // -1: the usual bound; 0: the bound reached, no pin for one of many
        bool made_file_class; // noted and removed through MadeFile (the one file of a task: pinned
                              // whatever the bound), else taken as one of many
    } cases[] = {
        {"a file made, then another's file", false, false, -1, false},
        {"a file made and noted, then another's file", false, false, -1, true},
        {"a file made beyond the bound, then another's file", false, false, 0, false},
        {"a file made and noted beyond the bound, then another's file", false, false, 0, true},
        {"a folder made, then another's folder", true, true, -1, false},
        {"a folder made beyond the bound, then another's folder", true, true, 0, false},
        {"a file made, then another's folder", false, true, -1, false},
        {"a file made beyond the bound, then another's folder", false, true, 0, false},
        {"a folder made, then another's file", true, false, -1, false},
        {"a folder made beyond the bound, then another's file", true, false, 0, false},
    };
    int on_freed_number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PinLimit limit(c.pin_limit);
        const fs::path x = m.path() / "x";
        fs::remove_all(x);
        FileId made;
        MadeFile noted;
        {
            UniqueFd fd = make_at(x, c.made_folder);
            ASSERT_TRUE(fd.is_open());
            if (c.made_file_class) {
                ASSERT_EQ(noted.note(U(x).c_str(), fd.fd()), 0);
                made = noted.id();
            } else {
                made = file_id_to_keep(fd.fd(), nullptr, PinKind::ONE_OF_MANY);
            }
        }
        ASSERT_TRUE(made.known());
        if (made.handle_bytes != 0)
            GTEST_SKIP() << "this overlay mount gives file handles";
        EXPECT_EQ(made.pin != nullptr, c.pin_limit != 0 || c.made_file_class);
        // Another program removes it and makes its own under the name.
        const bool same_number = remake_under_freed_number(x, c.their_folder);
        on_freed_number += same_number;
        if (!same_number && !made.pin) {
            std::printf("[ row skipped ] %s: the inode number went to no file\n", c.label);
            continue;
        }
        UniqueFd dir(::open(m.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir.is_open());
        EXPECT_FALSE(same_file(made, file_id_at(dir.fd(), "x")));
        EXPECT_EQ(c.made_file_class ? noted.remove() : remove_if_same(dir.fd(), "x", made, c.made_folder ? AT_REMOVEDIR : 0),
                  OwnRemoval::KEPT);
        ASSERT_TRUE(fs::exists(fs::symlink_status(x))) << "the other program's entry is gone";
        EXPECT_EQ(fs::is_directory(fs::symlink_status(x)), c.their_folder);
        if (!c.their_folder) {
            EXPECT_EQ(read_file_text(x), "theirs");
        }
        EXPECT_EQ(entries(m.path()), 1u) << "nothing kept aside";
    }
    RecordProperty("on_freed_number", on_freed_number);
}

// An id without a handle (as a file system without handles gives it) proves its file only while
// the file is held open by its pin: without one it is the same as no file, and nothing is
// removed under it; with one, the file made goes and a file made under the name after it stays.
TEST(RemoveIfSame, AnIdWithoutHandleProvesItsFileOnlyWhileItIsPinned)
{
    struct Case {
        const char* label;
        bool folder, pinned, replaced;
        OwnRemoval expected;
    } cases[] = {
        {"a file, no pin", false, false, false, OwnRemoval::KEPT},
        {"a folder, no pin", true, false, false, OwnRemoval::KEPT},
        {"a file, pinned", false, true, false, OwnRemoval::REMOVED},
        {"a folder, pinned", true, true, false, OwnRemoval::REMOVED},
        {"a file, pinned, removed and another's written under its name", false, true, true, OwnRemoval::KEPT},
        {"a file, no pin, removed and another's written under its name", false, false, true, OwnRemoval::KEPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir d;
        const fs::path x = d / "x";
        FileId made;
        {
            UniqueFd fd = make_at(x, c.folder);
            ASSERT_TRUE(fd.is_open());
            made = file_id_of_fd(fd.fd());
            drop_handle(&made);
            if (c.pinned) {
                ASSERT_TRUE(pin_file_id(fd.fd(), &made));
            }
        }
        UniqueFd dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir.is_open());
        if (c.replaced)
            rewrite_under_freed_number(x, "theirs");
        EXPECT_EQ(same_file(made, file_id_at(dir.fd(), "x")), c.pinned && !c.replaced);
        EXPECT_EQ(remove_if_same(dir.fd(), "x", made, c.folder ? AT_REMOVEDIR : 0), c.expected);
        EXPECT_EQ(fs::exists(fs::symlink_status(x)), c.expected != OwnRemoval::REMOVED);
        if (c.replaced) {
            EXPECT_EQ(read_file_text(x), "theirs");
        }
        EXPECT_EQ(entries(d.path()), c.expected == OwnRemoval::REMOVED ? 0u : 1u) << "nothing kept aside";
    }
}

// Pins hold descriptors, so they are bounded: beyond the bound an id gets none (its file is then
// kept where it would be removed), and a pin is let go with the last copy of its id. Where the
// file system gives handles, an id kept takes no pin at all.
TEST(FilePins, BeyondTheBoundAnIdHasNoPinAndAPinGoesWithItsLastId)
{
    TempDir d;
    const long base = file_pins_held();
    PinLimit limit(base + 2);
    std::vector<UniqueFd> files;
    for (const char* name : {"a", "b", "c"})
        files.push_back(make_at(d / name, false));
    std::vector<FileId> ids;
    for (const UniqueFd& f : files) {
        ASSERT_TRUE(f.is_open());
        ids.push_back(file_id_of_fd(f.fd()));
        drop_handle(&ids.back());
    }
    EXPECT_TRUE(pin_file_id(files[0].fd(), &ids[0]));
    EXPECT_TRUE(pin_file_id(files[1].fd(), &ids[1]));
    EXPECT_FALSE(pin_file_id(files[2].fd(), &ids[2])) << "beyond the bound";
    EXPECT_EQ(file_pins_held(), base + 2);
    {
        const FileId copy = ids[0];
        EXPECT_EQ(copy.pin, ids[0].pin);
        ids[0] = FileId();
        EXPECT_EQ(file_pins_held(), base + 2) << "a copy of the id still holds it";
    }
    EXPECT_EQ(file_pins_held(), base + 1);
    EXPECT_TRUE(pin_file_id(files[2].fd(), &ids[2])) << "within the bound again";

    // A file system that gives handles (the test's folder, unless it lies on one that gives
    // none): nothing held.
    const FileId kept = file_id_to_keep(files[0].fd());
    if (kept.handle_bytes != 0) {
        EXPECT_EQ(kept.pin, nullptr);
        MadeFile noted;
        ASSERT_EQ(noted.note(U(d / "a").c_str(), files[0].fd()), 0);
        EXPECT_EQ(noted.id().pin, nullptr);
        EXPECT_EQ(file_pins_held(), base + 2);
    }
    ids.clear();
    EXPECT_EQ(file_pins_held(), base + (kept.pin ? 1 : 0));
}

// The program's start makes room for the pins under a low soft limit of open files, as far as the
// hard limit lets it, and never lowers a limit. Each row in a child process of its own.
TEST(FilePins, TheStartRaisesALowSoftLimitOfOpenFilesAsFarAsTheHardOneLets)
{
    const rlim_t wanted = rlim_t(FILE_PINS_MAX) * 4 + 1024;
    struct rlimit now {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    const rlim_t hard = now.rlim_max; // a child may keep or lower it
    struct Case {
        const char* what;
        rlim_t soft, hard, expected;
    } cases[] = {
        {"a low soft limit", 1024, hard, hard == RLIM_INFINITY ? wanted : std::min(hard, wanted)},
        {"a low soft limit, a hard one below what the pins want", 1024, 4096, 4096},
        {"a soft limit above what the pins want", wanted + 10, hard, wanted + 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.soft > c.hard || c.expected > c.hard) {
            std::printf("skipped (%s): the hard limit here (%llu) is below the row's\n", c.what,
                        (unsigned long long)hard);
            continue;
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            struct rlimit r {c.soft, c.hard};
            if (::setrlimit(RLIMIT_NOFILE, &r) != 0)
                ::_exit(2);
            make_room_for_file_pins();
            ::_exit(::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur == c.expected && r.rlim_max == c.hard ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the limits after differ from the row's; 2: the row's could not be set";
    }
}
