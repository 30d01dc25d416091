// The server on a disk with no free byte left (a small tmpfs mounted for the test, so only when
// run as root): logins and reads go on, a stop and a start work, and what cannot be written is
// refused with "disk full" naming the folder.
#include "PackTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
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

} // namespace
