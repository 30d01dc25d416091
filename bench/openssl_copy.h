// The plain TLS copy that the transfer benchmarks measure against: the openssl command's
// s_client sends a file into s_server on loopback (one connection; process start and handshake
// included) and the seconds until s_server has written out every byte are the result; with
// durable set, until those bytes have also reached the disk (an fsync of the sink, as the vault
// server makes a stored pack durable before it answers). Fixed command lines of the benchmarks'
// own only; the paths are folders and files they made.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace openssl_copy {

namespace fs = std::filesystem;

inline int run_shell(const std::string& command)
{
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}

// A self-signed certificate and key for the copy's server, in dir; false when openssl failed.
inline bool make_certificate(const fs::path& cert, const fs::path& key)
{
    return run_shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                     " -subj /CN=localhost -keyout '" + key.string() + "' -out '" + cert.string() +
                     "' >/dev/null 2>&1") == 0;
}

// Before a measurement: the file system's pending writes (and the freeing of deleted files) are
// done; a scratch file of fill bytes is written and deleted, so that the memory the measurement
// fills with new file pages has just been used (on a virtual machine, memory untouched for a while
// can cost a fault in the host at its first use, which fell on one side or the other at random);
// and the file is read once, so that its pages stand in the cache, as for the other side of a
// comparison.
inline void warm(const fs::path& path, uint64_t fill = 0)
{
    ::sync();
    if (fill > 0) {
        std::string scratch = path.string() + ".fill";
        int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<char> bytes(1 << 20, 1);
        for (uint64_t done = 0; fd >= 0 && done < fill; done += bytes.size())
            if (::write(fd, bytes.data(), bytes.size()) <= 0)
                break;
        if (fd >= 0)
            ::close(fd);
        ::unlink(scratch.c_str());
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<char> buf(1 << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
}

// Copies source (size bytes) over TLS on port; the seconds, or -1 when the copy failed.
inline double copy(const fs::path& dir, const fs::path& cert, const fs::path& key, const fs::path& source,
                   uint64_t size, int port, bool durable = false)
{
    using Clock = std::chrono::steady_clock;
    fs::path sink = dir / "sink.bin";
    int in[2];
    if (::pipe(in) != 0)
        return -1;
    // s_server's input stays open (and empty) until it has ended: at its end of input it
    // would close the connection.
    std::string port_text = std::to_string(port);
    std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-naccept", "1", "-accept", port_text,
                                     "-cert", cert.string(), "-key", key.string()};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (spawned != 0) {
        ::close(in[1]);
        std::fprintf(stderr, "openssl s_server not started\n");
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t0 = Clock::now();
    int copied = run_shell("openssl s_client -quiet -no_ign_eof -nocommands -connect 127.0.0.1:" + port_text +
                           " < '" + source.string() + "' > /dev/null 2>&1");
    // s_server ends once the connection is closed and the last bytes are written out.
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 10000 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (durable && done != 0) {
        int fd = ::open(sink.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0)
            copied = 1;
        if (fd >= 0)
            ::close(fd);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (done == 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
    }
    ::close(in[1]);
    std::error_code ec;
    uint64_t sunk = fs::file_size(sink, ec);
    fs::remove(sink, ec);
    if (copied != 0 || sunk != size) {
        std::fprintf(stderr, "plain TLS copy failed (status %d, %llu of %llu bytes)\n", copied,
                     (unsigned long long)sunk, (unsigned long long)size);
        return -1;
    }
    return seconds;
}

} // namespace openssl_copy
