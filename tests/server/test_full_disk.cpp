// The server on a disk with no free byte left (a small tmpfs mounted for the test, so only when
// run as root): logins and reads go on, a stop and a start work, and what cannot be written is
// refused with "disk full" naming the folder.
#include "PackTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace packtest;

class FullDiskTest : public RawPackServerTest {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a small disk needs root";
        fs::create_directories(dir_.path() / "root");
        if (::mount("tmpfs", (dir_.path() / "root").c_str(), "tmpfs", 0, "size=128m,mode=0755") != 0)
            GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
        mounted_ = true;
        RawPackServerTest::SetUp();
    }

    void TearDown() override
    {
        if (!mounted_)
            return;
        RawPackServerTest::TearDown();
        ::umount2(root().c_str(), MNT_DETACH);
    }

    fs::path home() const { return harness::home(root()); }
    fs::path filler() const { return root() / "filler"; }

    // A file that grows until the disk has no free byte left.
    void fill_disk()
    {
        int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        std::string block(1 << 20, 'f');
        for (std::size_t n = block.size(); n > 0; n /= 2)
            while (::write(fd, block.data(), n) == ssize_t(n)) {
            }
        ::close(fd);
    }

    fs::path pack_file(unsigned seed, std::size_t size = 3000)
    {
        fs::path plain = files() / ("plain-" + std::to_string(seed)), pack = files() / ("pack-" + std::to_string(seed));
        write_all(plain, random_bytes(size, seed));
        EXPECT_EQ(make_raw_pack(plain, pack, "t" + std::to_string(seed)), 0);
        fs::remove(plain);
        return pack;
    }

    void kill_server()
    {
        ASSERT_EQ(::kill(server_.pid(), SIGKILL), 0);
        EXPECT_EQ(server_.wait_exit(10000), 128 + SIGKILL);
        server_.stop(nullptr);
    }

    bool mounted_ = false;
};

TEST_F(FullDiskTest, WithNoFreeByteLoginsReadsAndTheStartGoOnAndWritesSayDiskFull)
{
    RawClient c;
    ASSERT_EQ(c.login("admin", "PASSWORD"), 0);
    xml response;
    fs::path pack = pack_file(1);
    const std::string bytes = read_all(pack);
    ASSERT_EQ(c.command("new_pack", {{"path", "/"}}, {{"pack", pack}}, response), 0);
    std::string id = text_at(response, "Envelope/Body/return/pack_id");
    RawClient::drop_files(response);

    ASSERT_NO_FATAL_FAILURE(fill_disk());
    // Logins (each one records the user's state) and reads go on.
    for (const char* user : {"admin", "admin", "alice"}) {
        RawClient d;
        EXPECT_EQ(d.login(user, std::string(user) == "admin" ? "PASSWORD" : "secret"), 0) << user;
    }
    ASSERT_EQ(c.login("admin", "PASSWORD"), 0);
    ASSERT_EQ(c.command("get_pack", {{"pack_id", id}}, {}, response), 0);
    EXPECT_TRUE(read_all(RawClient::attachment(response, "pack")) == bytes);
    RawClient::drop_files(response);
    // A write is refused as "Disk full".
    EXPECT_EQ(c.command("new_pack", {{"path", "/"}}, {{"pack", pack_file(2, 200000)}}, response), err::DISK_FULL);
    RawClient::drop_files(response);

    // A stop and a start on the full disk.
    int status = -1;
    server_.stop(&status);
    EXPECT_EQ(status, 0) << server_.output;
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    ASSERT_EQ(c.login("admin", "PASSWORD"), 0);
    ASSERT_EQ(c.command("get_pack", {{"pack_id", id}}, {}, response), 0);
    EXPECT_TRUE(read_all(RawClient::attachment(response, "pack")) == bytes);
    RawClient::drop_files(response);
    // The start says why the server is short of room, and where.
    EXPECT_NE(server_.output.find("disk full: " + home().string()), std::string::npos) << server_.output;

    pid_t pid = server_.pid();
    server_.stop(&status);
    EXPECT_EQ(status, 0) << server_.output;
    EXPECT_FALSE(fs::exists("/dev/shm/osmundel-server-" + std::to_string(pid)))
        << "the start's temporary files in memory are gone";
}

// A pack large enough to travel in blocks, sent while the server's disk has no room for them:
// the server answers "Disk full" in place of the first block's acknowledgement and the client
// shows that (not "Communication failed."); the vault is unchanged.
TEST_F(FullDiskTest, ADetachedUploadWithoutRoomIsAnsweredDiskFull)
{
    UiHooks* quiet = install_ui_hooks(previous_); // the recording hooks
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    std::size_t before = cached().size();
    fs::path pack = build_pack({{"big.bin", random_bytes(3 * 1048576, 5)}}, "Big");
    ASSERT_NO_FATAL_FAILURE(fill_disk());
    hooks_.clear();
    EXPECT_EQ(DataMan::new_pack(utf8_to_u16(pack.string()).c_str(), "", nullptr), 1);
    EXPECT_EQ(get_error_code(), err::DISK_FULL);
    EXPECT_EQ(box_texts(), std::vector<std::u16string>{rc_text(err::DISK_FULL)});
    fs::remove(filler());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    EXPECT_EQ(cached().size(), before);
    install_ui_hooks(quiet);
}

// The server killed with changes in its journal, the journal damaged, and no room on the home's
// disk for the copy of it that the quarantine folder keeps: the journal stays where it is (a start
// would write the catalog and delete the journal with the records that could not be read), the
// start is refused naming it, and once there is room the copy is kept and the server starts.
TEST_F(FullDiskTest, ADamagedJournalWithoutRoomForItsCopyStaysAndTheStartIsRefusedNamingIt)
{
    RawClient c;
    ASSERT_EQ(c.login("admin", "PASSWORD"), 0);
    std::vector<std::string> ids;
    for (unsigned seed : {1u, 2u}) {
        xml response;
        ASSERT_EQ(c.command("new_pack", {{"path", "/"}}, {{"pack", pack_file(seed)}}, response), 0);
        ids.push_back(text_at(response, "Envelope/Body/return/pack_id"));
        RawClient::drop_files(response);
    }
    ASSERT_NO_FATAL_FAILURE(kill_server());
    const fs::path journal = home() / "Journal" / "Osmundel.jnl";
    std::string bytes = read_all(journal);
    ASSERT_GT(bytes.size(), 40u);
    bytes[32] = char(bytes[32] ^ 0x01); // inside the first record; the second stays sound
    write_all(journal, bytes);
    // (What the killed server left in Temp would give the start room when it empties Temp.)
    for (const auto& e : fs::directory_iterator(home() / "Temp"))
        fs::remove_all(e.path());
    ASSERT_NO_FATAL_FAILURE(fill_disk());

    bool started = server_.start(OSM_SERVER_PROGRAM, 30000) == 0;
    EXPECT_FALSE(started) << "the start is refused";
    int status = -1;
    if (started) {
        server_.stop(&status); // (a clean stop writes the catalog and deletes the journal)
    } else {
        EXPECT_EQ(server_.wait_exit(10000), 2) << server_.output;
    }
    EXPECT_NE(server_.output.find("the damaged journal " + journal.string() + " cannot be copied into " +
                                  (home() / "Quarantine").string() + " (disk full); it is left where it is"),
              std::string::npos)
        << server_.output;
    EXPECT_EQ(read_all(journal), bytes) << "the journal stays as it was";

    fs::remove(filler());
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
    EXPECT_EQ(read_all(home() / "Quarantine" / "Osmundel.jnl.damaged"), bytes) << "a copy of the damaged journal";
    ASSERT_EQ(c.login("admin", "PASSWORD"), 0);
    xml response;
    EXPECT_EQ(c.command("get_pack", {{"pack_id", ids[1]}}, {}, response), 0) << "the sound record is kept";
    RawClient::drop_files(response);
    server_.stop(&status);
    EXPECT_EQ(status, 0) << server_.output;
}

// Pack files that no catalog names, moved out of the store at the start: renamed (the same file)
// when the quarantine folder lies on the store's disk; copied when it is a disk of its own; and
// left in the store, whole, when that disk has no room for the copy.
TEST_F(FullDiskTest, APackFileNoCatalogNamesMovesToTheQuarantineOrStaysInTheStore)
{
    const struct Case {
        const char* name;
        const char* mount; // options of a file system of its own for the quarantine folder; null: none
        bool fill;         // that file system full
    } cases[] = {
        {"the quarantine on the store's disk", nullptr, false},
        {"the quarantine on a disk of its own", "size=4m,mode=0700", false},
        {"the quarantine's own disk full", "size=64k,mode=0700", true},
    };
    const fs::path quarantine = home() / "Quarantine";
    const std::string pack = random_bytes(300000, 9);
    int status = -1;
    server_.stop(&status);
    ASSERT_EQ(status, 0) << server_.output;
    unsigned n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string orphan = "orphan" + std::to_string(++n) + "-00.pck";
        fs::path in_store = harness::container(root()) / "o" / "or" / "orp" / orphan;
        fs::path filler = quarantine / "filler";
        fs::create_directories(quarantine);
        bool mounted = false;
        if (k.mount) {
            ASSERT_EQ(::mount("tmpfs", quarantine.c_str(), "tmpfs", 0, k.mount), 0) << std::strerror(errno);
            mounted = true;
            if (k.fill) {
                int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
                std::string block(4096, 'f');
                while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
                }
                ::close(fd);
            }
        }
        write_all(files() / "orphan", pack);
        ASSERT_NO_FATAL_FAILURE(edit_store([&] {
            ASSERT_EQ(StoreHandler::put_store_file(utf8_to_u16((files() / "orphan").string()).c_str(), orphan.c_str()), 0);
        }));
        struct stat before {};
        ASSERT_EQ(::stat(in_store.c_str(), &before), 0);

        ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
        server_.stop(&status);
        EXPECT_EQ(status, 0) << server_.output;
        struct stat after {};
        bool moved = ::stat((quarantine / orphan).c_str(), &after) == 0;
        if (k.fill) {
            EXPECT_FALSE(moved) << "no part of a copy is left";
            EXPECT_EQ(read_all(in_store), pack) << "the pack file stays in the store";
            EXPECT_NE(read_all(home() / "Log/server.log").find("pack file " + orphan), std::string::npos);
        } else {
            EXPECT_TRUE(moved);
            EXPECT_FALSE(fs::exists(in_store)) << "gone from the store";
            EXPECT_EQ(read_all(quarantine / orphan), pack);
            EXPECT_EQ(after.st_mode & 07777, 0600u);
            EXPECT_TRUE(k.mount || after.st_ino == before.st_ino) << "renamed: the same file";
        }
        if (mounted) {
            ASSERT_EQ(::umount2(quarantine.c_str(), MNT_DETACH), 0);
        }
        if (k.fill) { // the next case starts without it
            ASSERT_NO_FATAL_FAILURE(edit_store([&] { ASSERT_EQ(StoreHandler::delete_store_file(orphan.c_str()), 0); }));
        }
    }
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
}

} // namespace
