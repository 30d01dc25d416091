// The demo's server start (scripts/demo-server.sh) as ./run.sh uses it: the shell sources the
// script and starts the real server in the background, then it is replaced by a program that
// never reaps a child, as the client does. The server must not be that program's child: when it stops it would
// stay a zombie under the client.
#include "ClientServerFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parent of a process (from /proc/<pid>/stat), or -1 when it is gone.
pid_t parent_of(pid_t pid)
{
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    char state = 0;
    int ppid = -1;
    if (std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &ppid) != 2)
        return -1;
    return ppid;
}

// Waits (at most timeout_ms) for the child to end; its exit status, or -1.
int reap(pid_t pid, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class DemoServerScriptTest : public client_server_test::ClientServerFixture<> {
protected:
    void SetUp() override
    {
        ClientServerFixture::SetUp();
        // Orphans of this test come to it rather than to the machine's init, so that it can see
        // where the server went and reap it.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override
    {
        for (pid_t pid : {server_pid_, client_pid_})
            if (pid > 0 && ::kill(pid, SIGKILL) == 0)
                reap(pid, 20000);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        ClientServerFixture::TearDown();
    }

    pid_t server_pid_ = -1;
    pid_t client_pid_ = -1;
};

TEST_F(DemoServerScriptTest, TheServerIsNoChildOfTheProgramThatReplacesTheScript)
{
    ASSERT_NO_FATAL_FAILURE(install());
    ASSERT_EQ(harness::write_setting(root(), u"Address", "127.0.0.1"), 0);
    const std::string script = std::string(OSM_SOURCE_DIR) + "/scripts/demo-server.sh";
    const fs::path output = dir_.path() / "script.out";
    std::vector<std::string> args = {"/bin/bash", "-c", "source \"$1\" && osm_start_demo_server \"$2\" >\"$3\" 2>&1 && exec sleep 120", "run",
                                     script, OSM_SERVER_PROGRAM, output.string()};
    std::vector<char*> argv = harness::argv_of(args);
    ASSERT_EQ(posix_spawn(&client_pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);

    // The shell has become the "client" once the script has returned.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_text("/proc/" + std::to_string(client_pid_) + "/comm") != "sleep\n") {
        int status = 0;
        if (::waitpid(client_pid_, &status, WNOHANG) == client_pid_) {
            client_pid_ = -1;
            FAIL() << "the script failed:\n" << read_text(output);
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_text(output);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string out = read_text(output);
    EXPECT_NE(out.find("listening on 127.0.0.1:" + std::to_string(port_)), std::string::npos) << out;
    server_pid_ = std::atoi(read_text(root() / "var/lib/osmundel/services/OsmundelServer.pid").c_str());
    ASSERT_GT(server_pid_, 0) << out;
    EXPECT_NE(read_text("/proc/" + std::to_string(server_pid_) + "/cmdline").find("osmundel-server"),
              std::string::npos);

    EXPECT_NE(parent_of(server_pid_), client_pid_) << "the server is the client's child";
    EXPECT_EQ(parent_of(server_pid_), ::getpid()) << "the server was left to the reaper of orphans";
    EXPECT_EQ(::getsid(server_pid_), server_pid_) << "the server leads a session of its own";

    // Stopped as the script says, it ends cleanly and is reaped by the orphans' reaper.
    ASSERT_EQ(::kill(server_pid_, SIGTERM), 0);
    EXPECT_EQ(reap(server_pid_, 30000), 0);
    server_pid_ = -1;
}

}
