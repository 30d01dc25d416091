#include "Win/WinLock.h"

#include "Sys/SysError.h"
#include "test_sysfile_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string lock_file_of(const fs::path& p)
{
    return p.string() + ".(lock)";
}

// flock(1) in non-blocking mode on the lock file: 0 when it could take the lock.
int flock_tool_try(const fs::path& p)
{
    return run_command("flock -n '" + lock_file_of(p) + "' true");
}

// flock(1) holding the lock file in the background until a stop file appears.
class FlockHolder {
public:
    explicit FlockHolder(const fs::path& p) : stop_(p.string() + ".stop")
    {
        std::string cmd = "flock -n '" + lock_file_of(p) + "' sh -c 'echo locked; while [ ! -e \"" +
                          stop_ + "\" ]; do sleep 0.02; done'";
        pipe_ = popen(cmd.c_str(), "r");
        char line[32] = {};
        held_ = pipe_ && std::fgets(line, sizeof line, pipe_) && std::string(line) == "locked\n";
    }
    ~FlockHolder()
    {
        write_file_text(stop_, "");
        if (pipe_)
            pclose(pipe_);
        fs::remove(stop_);
    }
    bool held() const { return held_; }

private:
    std::string stop_;
    FILE* pipe_ = nullptr;
    bool held_ = false;
};

bool fd_names_file(const std::string& file)
{
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return false;
    bool found = false;
    while (struct dirent* de = readdir(d)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + de->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, std::size_t(n)).find(file) != std::string::npos)
            found = true;
    }
    closedir(d);
    return found;
}

} // namespace

TEST(FileLock, NestsAndDeletesTheFileAtTheLastUnlock)
{
    TempDir d;
    std::u16string p = U(d / "app");
    ASSERT_EQ(file_lock(p.c_str()), 0);
    ASSERT_EQ(file_lock(p.c_str()), 0);
    EXPECT_TRUE(fs::exists(lock_file_of(d / "app")));
    ASSERT_EQ(file_unlock(p.c_str()), 0);
    EXPECT_TRUE(fs::exists(lock_file_of(d / "app")));
    ASSERT_EQ(file_unlock(p.c_str()), 0);
    EXPECT_FALSE(fs::exists(lock_file_of(d / "app")));
    set_error_code(0);
    EXPECT_EQ(file_unlock(p.c_str()), 1);
    EXPECT_EQ(get_error_code(), err::UNLOCK);
    EXPECT_EQ(file_unlock(U(d / "never").c_str()), 1);
    EXPECT_EQ(get_error_code(), err::UNLOCK);
    EXPECT_EQ(file_lock(nullptr), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    std::u16string too_long = u"/" + std::u16string(1020, u'x');
    EXPECT_EQ(file_lock(too_long.c_str()), 1); // with the suffix it passes the limit
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}

TEST(FileLock, UseCountNeverWraps)
{
    TempDir d;
    std::u16string p = U(d / "deep");
    for (unsigned i = 0; i < LOCK_MAX_USES; ++i)
        ASSERT_EQ(file_lock(p.c_str()), 0) << i;
    set_error_code(0);
    EXPECT_EQ(file_lock(p.c_str()), 1);
    EXPECT_EQ(get_error_code(), err::LOCK);
    for (unsigned i = 0; i < LOCK_MAX_USES - 1; ++i)
        ASSERT_EQ(file_unlock(p.c_str()), 0);
    EXPECT_NE(flock_tool_try(d / "deep"), 0); // still held after 254 releases
    ASSERT_EQ(file_unlock(p.c_str()), 0);
    EXPECT_FALSE(fs::exists(lock_file_of(d / "deep")));
    EXPECT_EQ(file_unlock(p.c_str()), 1);
}

TEST(FileLock, ExcludesOtherProcessesBothWays)
{
    if (!command_exists("flock"))
        GTEST_SKIP() << "flock(1) not installed";
    TempDir d;
    std::u16string p = U(d / "app");
    ASSERT_EQ(file_lock(p.c_str()), 0);
    EXPECT_NE(flock_tool_try(d / "app"), 0);
    ASSERT_EQ(file_unlock(p.c_str()), 0);
    EXPECT_EQ(flock_tool_try(d / "app"), 0);

    {
        FlockHolder holder(d / "app");
        ASSERT_TRUE(holder.held());
        set_error_code(0);
        EXPECT_EQ(file_lock(p.c_str()), 1); // after its 12 attempts
        EXPECT_EQ(get_error_code(), err::LOCK);
    }
    // The holder is gone; the file it leaves behind is simply taken over.
    EXPECT_TRUE(fs::exists(lock_file_of(d / "app")));
    ASSERT_EQ(file_lock(p.c_str()), 0);
    EXPECT_NE(flock_tool_try(d / "app"), 0);
    ASSERT_EQ(file_unlock(p.c_str()), 0);
}

TEST(FileLock, LetterCaseNamesDifferentFiles)
{
    TempDir d;
    std::u16string upper = U(d / "App"), lower = U(d / "app");
    ASSERT_EQ(file_lock(upper.c_str()), 0);
    ASSERT_EQ(file_lock(lower.c_str()), 0);
    EXPECT_TRUE(fs::exists(lock_file_of(d / "App")));
    EXPECT_TRUE(fs::exists(lock_file_of(d / "app")));
    EXPECT_EQ(file_unlock(upper.c_str()), 0);
    EXPECT_EQ(file_unlock(lower.c_str()), 0);
}

namespace {

// Replays a holder that releases its lock by deleting the file just after this process opened
// the old file: the lock then lands on a file no name leads to.
void delete_once(const char* lock_file)
{
    static bool done = false;
    if (!done) {
        done = true;
        unlink(lock_file);
    }
}

} // namespace

TEST(FileLock, ALockOnADeletedFileDoesNotCount)
{
    if (!command_exists("flock"))
        GTEST_SKIP() << "flock(1) not installed";
    TempDir d;
    std::u16string p = U(d / "race");
    write_file_text(lock_file_of(d / "race"), ""); // left behind by an earlier holder
    winlock_detail::set_after_open_hook(delete_once);
    int rc = file_lock(p.c_str());
    winlock_detail::set_after_open_hook(nullptr);
    ASSERT_EQ(rc, 0);
    // The lock is on the file that carries the name, so nobody else can take it.
    EXPECT_TRUE(fs::exists(lock_file_of(d / "race")));
    EXPECT_NE(flock_tool_try(d / "race"), 0);
    ASSERT_EQ(file_unlock(p.c_str()), 0);
}

TEST(FileLock, ChildProcessesNeverHoldTheLock)
{
    TempDir d;
    std::u16string p = U(d / "app");
    std::string lock_file = lock_file_of(d / "app");
    ASSERT_EQ(file_lock(p.c_str()), 0);
    ASSERT_TRUE(fd_names_file(lock_file));

    // A forked child: no record of the lock and no descriptor of the lock file.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool ok = file_unlock(p.c_str()) == 1 && get_error_code() == err::UNLOCK && !fd_names_file(lock_file);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A started program: the descriptor is closed on exec.
    std::string out;
    ASSERT_EQ(run_command("ls -l /proc/self/fd/", &out), 0);
    EXPECT_EQ(out.find(".(lock)"), std::string::npos) << out;

    // A forked child that outlives the release must not keep the lock alive: once released,
    // the file (reached through a descriptor of our own) can be locked again.
    int old_file = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(old_file, 0);
    int gate[2], ready[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(gate[1]);
        close(ready[0]);
        (void)!write(ready[1], "r", 1); // the child is running: its fork handlers are done
        char c;
        (void)!read(gate[0], &c, 1);    // waits until the parent closes its end
        _exit(0);
    }
    close(gate[0]);
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_NE(flock(old_file, LOCK_EX | LOCK_NB), 0); // still ours
    ASSERT_EQ(file_unlock(p.c_str()), 0);
    EXPECT_EQ(flock(old_file, LOCK_EX | LOCK_NB), 0);
    close(old_file);
    close(gate[1]);
    waitpid(pid, &status, 0);
}
