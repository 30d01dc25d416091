// A machine root with the initial server data of a small installation, and the real server
// program started on it as a child process. Used by the server's integration tests and by the
// ping benchmark; needs no test framework.
//
// The installation: vault "Osmundel" (id "Osmundel") and vault "Closed" (id "Closed", suspended);
// users admin/PASSWORD, alice/secret (both vaults), bob/bobpw (suspended), carol/carolpw (no
// vault). The store holds the vault catalog of "Osmundel" (with KEY_STAMP) and admin's key file
// (KEY_FILE_BYTES).
#pragma once

#include "StoreModule/StoreHandler.h"
#include "server/PasswordHash.h"
#include "Sys/SysError.h"
#include "Win/WinSettings.h"
#include "serverinit/InitData.h"
#include "serverinit/ServerConfig.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <spawn.h>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace harness {

namespace fs = std::filesystem;

constexpr const char* KEY_STAMP = "c3RhbXBzdGFtcHN0YW1wc3RhbXA=";
constexpr const char* KEY_FILE_BYTES = "stand-in key file bytes\x01\x02\x03";
constexpr const char* HOLDER = "Morvane Test Holder";

inline fs::path container(const fs::path& root) { return root / "data/c0/OsmundelContainer"; }
inline fs::path home(const fs::path& root) { return root / "var/lib/osmundel/OsmundelServer"; }

// A port on 127.0.0.1 that nothing listens on now, for a server a test starts later. It is drawn
// below the kernel's ephemeral range (where the client connections of tests running at the same
// time take their local ports, which a port handed out by the kernel could meet), at random so
// that tests running side by side rarely draw the same one; a port that cannot be bound is
// skipped.
// Claims port for this test process until it ends: tests run side by side, and a port that is free
// now may be taken by another test's server between this check and the bind, or while a test
// restarts its server. A lock file per port (flock, released when the process ends) keeps two test
// processes from choosing the same one.
inline bool reserve_port(int port)
{
    const char* dir = "/tmp/osmundel-test-ports";
    ::mkdir(dir, 01777);
    std::string path = std::string(dir) + "/" + std::to_string(port);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return true; // no shared place to claim it: the bind check alone
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true; // the descriptor stays open, and the claim with it, until the process ends
}

// True when the peer closed the connection on fd within timeout_ms (bytes it sent meanwhile are
// skipped and counted into *skipped when given).
inline bool closed_within(int fd, int timeout_ms, uint64_t* skipped = nullptr)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
        if (skipped)
            *skipped += uint64_t(n);
    }
}

inline int free_port()
{
    static std::mt19937 gen(std::random_device{}() ^ unsigned(::getpid()));
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port = pick(gen);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return 0;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(uint16_t(port));
        bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (ok && reserve_port(port))
            return port;
    }
    return 0;
}

// The argument vector of a program to spawn (pointing into args, null-terminated).
inline std::vector<char*> argv_of(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

struct User {
    const char* id;
    const char* login;
    const char* password;
    std::vector<const char*> vaults;
    bool suspended = false;
};

// The number of hash rounds of the password codes a test's data starts with. The server replaces
// the wizard's codes by hashes of the full cost at its first start, and verifies a stored hash
// with the rounds the hash names: a test root whose codes are hashed already, at a small cost,
// spares every test four full-cost hashes (seconds under the sanitizers, whose allocator the TLS
// library's hashing calls on every round). Users made through the server get the full cost.
constexpr int TEST_HASH_ITERATIONS = 1000;

// Replaces the password codes of the stored authentication data by hashes of TEST_HASH_ITERATIONS
// rounds, as the server's first start would with the full cost. Inside StoreHandler::init().
inline int hash_codes_cheaply(const fs::path& root)
{
    const char* name = "authent-database-00.adb";
    fs::path db;
    for (auto& e : fs::recursive_directory_iterator(container(root)))
        if (e.path().filename() == name)
            db = e.path();
    xml doc;
    if (db.empty() || doc.load_from_encrypted_file_h0(utf8_to_u16(db.string()).c_str(), "authent_database", nullptr) != 0)
        return 1;
    int n = 0;
    doc.count_h0("authent_database/users/user", &n);
    for (int i = 0; i < n; ++i) {
        const char* code_path = "authent_database/users/user/authentication/password_code";
        if (doc.go_to_h0("authent_database/users/user", uint32_t(i)) != 0 || !doc.exists_h0(code_path))
            return 1;
        char text[256] = {};
        std::string hash;
        if (doc.get_text_h0(code_path, text, sizeof text) != 0 ||
            server::hash_password_code(text, &hash, TEST_HASH_ITERATIONS) != 0 ||
            doc.set_text_h0("authent_database/users/user/authentication/password_hash", hash.c_str()) != 0 ||
            doc.remove_h0(code_path) != 0)
            return 1;
    }
    fs::path tmp = root / "authent.tmp";
    int rc = doc.save_h0(utf8_to_u16(tmp.string()).c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr) ||
             StoreHandler::put_store_file(utf8_to_u16(tmp.string()).c_str(), name);
    fs::remove(tmp);
    return rc;
}

// Writes the initial data as the initialisation wizard does, into the root named by
// $OSMUNDEL_ROOT (which the caller has set). settings: whether to write "Port" and
// "PrimaryContainer"; store_size_mb: the size of store "00". 0, or 1 with a message.
inline int prepare_root(const fs::path& root, int port, bool settings, std::string* error,
                        const char* store_size_mb = "100", bool plain_codes = false)
{
    xml doc;
    doc.create_h0("init");
    doc.set_text_h0("init/holder/holder_name", HOLDER);
    doc.set_text_h0("init/program_name", "Osmundel");
    doc.set_text_h0("init/program/home_dir", home(root).c_str());
    doc.set_text_h0("init/program/port", std::to_string(port).c_str());
    for (const char* v : {"Osmundel", "Closed"}) {
        doc.append_h0("init/authent_database/ledrins/ledrin");
        doc.set_text_h0("init/authent_database/ledrins/ledrin/ledrin_id", v);
        doc.set_text_h0("init/authent_database/ledrins/ledrin/ledrin_login_name", v);
        doc.set_text_h0("init/authent_database/ledrins/ledrin/client/name", HOLDER);
        if (std::strcmp(v, "Closed") == 0)
            doc.set_text_h0("init/authent_database/ledrins/ledrin/suspended", "yes");
    }
    std::vector<User> users = {{"admin", "admin", "PASSWORD", {"Osmundel"}},
                               {"alice01", "alice", "secret", {"Osmundel", "Closed"}},
                               {"bob01", "bob", "bobpw", {"Osmundel"}, true},
                               {"carol01", "carol", "carolpw", {}}};
    for (const User& u : users) {
        doc.append_h0("init/authent_database/users/user");
        doc.set_text_h0("init/authent_database/users/user/user_id", u.id);
        doc.set_text_h0("init/authent_database/users/user/user_login_name", u.login);
        doc.set_text_h0("init/authent_database/users/user/name", (std::string("Name of ") + u.login).c_str());
        doc.set_text_h0("init/authent_database/users/user/authentication/password", u.password);
        if (u.suspended)
            doc.set_text_h0("init/authent_database/users/user/suspended", "yes");
        for (const char* v : u.vaults) {
            doc.append_h0("init/authent_database/users/user/ledrin");
            doc.set_text_h0("init/authent_database/users/user/ledrin/ledrin_id", v);
        }
    }
    doc.set_text_h0("init/store_catalog/store/store_id", "00");
    doc.set_text_h0("init/store_catalog/store/container/path", container(root).c_str());
    doc.set_text_h0("init/store_catalog/store/store_size", store_size_mb);
    doc.set_text_h0("init/ledrin_catalog/ledrin_id", "Osmundel");
    doc.set_text_h0("init/ledrin_catalog/ledrin_key_stamp", KEY_STAMP);
    if (init_from_document(&doc) != 0)
        return *error = "init_from_document failed: " + std::to_string(get_error_code()), 1;
    std::u16string primary = utf8_to_u16(container(root).string());
    std::u16string port_text = utf8_to_u16(std::to_string(port));
    if (settings && (reg_save_string(u"Port", port_text.c_str(), SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false) ||
                     reg_save_string(u"PrimaryContainer", primary.c_str(), SETTINGS_MACHINE, SERVER_SETTINGS_KEY,
                                     false) ||
                     reg_save_string(u"HolderName", utf8_to_u16(HOLDER).c_str(), SETTINGS_MACHINE,
                                     SERVER_SETTINGS_KEY, false)))
        return *error = "settings not written", 1;
    // The wizard's last steps: the key file and the vault catalog into the store.
    int rc = 1;
    if (Config::build_server_config(nullptr, "Osmundel", "OsmundelServer", u"", primary.c_str(),
                                    port_text.c_str()) == 0 &&
        StoreHandler::init() == 0) {
        fs::path key = root / "key.tmp", cat = root / "catalog.tmp";
        std::ofstream(key, std::ios::binary) << KEY_FILE_BYTES;
        xml catalog;
        catalog.create_h0("ledrin_catalog");
        catalog.set_text_h0("ledrin_catalog/ledrin_id", "Osmundel");
        catalog.set_text_h0("ledrin_catalog/ledrin_key_stamp", KEY_STAMP);
        rc = catalog.save_h0(utf8_to_u16(cat.string()).c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr) ||
             StoreHandler::put_store_file(utf8_to_u16(key.string()).c_str(), "admin-00.ldk") ||
             StoreHandler::put_store_file(utf8_to_u16(cat.string()).c_str(), "Osmundel-00.ldv") ||
             (!plain_codes && hash_codes_cheaply(root));
        fs::remove(key);
        fs::remove(cat);
    }
    if (rc)
        *error = "store not prepared: " + std::to_string(get_error_code());
    StoreHandler::exit();
    {
        std::lock_guard<std::recursive_mutex> guard(g_config.lock());
        g_config.document().clear();
    }
    // Run as root, the server drops to "nobody", which must own its data.
    if (rc == 0 && ::geteuid() == 0) {
        std::string cmd = "chown -R nobody '" + root.string() + "'";
        if (std::system(cmd.c_str()) != 0)
            return *error = "chown failed", 1;
    }
    return rc;
}

// Writes a machine setting of the server (plain text) and, when run as root, hands the
// settings to "nobody" as prepare_root does.
inline int write_setting(const fs::path& root, const char16_t* name, const std::string& value)
{
    if (reg_save_string(name, utf8_to_u16(value).c_str(), SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false) != 0)
        return 1;
    if (::geteuid() == 0) {
        std::string cmd = "chown -R nobody '" + (root / "etc").string() + "'";
        return std::system(cmd.c_str()) != 0;
    }
    return 0;
}

// The server program as a child process.
class ServerProcess {
public:
    ~ServerProcess() { stop(nullptr); }

    // Starts the program on address (127.0.0.1 unless changed) and waits (at most timeout_ms) until it listens. 0, or 1
    // with what it printed in output.
    // Run as root, the program is told to drop to "nobody" unless drop_user is false.
    int start(const std::string& program, int timeout_ms = 60000, bool drop_user = true)
    {
        // A restart waits for this run's "listening on", not the last run's.
        output.clear();
        int out[2];
        if (::pipe(out) != 0)
            return 1;
        std::vector<std::string> args = {program};
        if (!address.empty()) {
            args.push_back("--address");
            args.push_back(address);
        }
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        if (::geteuid() == 0 && drop_user) {
            args.push_back("--user");
            args.push_back("nobody");
        }
        std::vector<char*> argv = argv_of(args);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        fd_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            return 1;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (output.find("listening on ") == std::string::npos || output.find('\n', output.find("listening on ")) == std::string::npos) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            if (left <= 0 || !read_some(left))
                return 1;
        }
        std::size_t at = output.find("listening on ");
        port = std::atoi(output.c_str() + output.find(':', at) + 1);
        std::size_t f = output.find("fingerprint: ");
        if (f != std::string::npos)
            fingerprint = output.substr(f + 13, output.find('\n', f) - f - 13);
        return 0;
    }

    // Reads what the program prints until it exits (at most timeout_ms); its exit status or -1.
    int wait_exit(int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (pid_ > 0) {
            int status = 0;
            rusage usage{};
            pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
            if (r == pid_) {
                pid_ = -1;
                exit_peak_kb = usage.ru_maxrss;
                while (read_some(50)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            if (!read_some(20))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

    // SIGTERM, then the exit status (SIGKILL after 20 s: -1).
    int stop(int* status)
    {
        if (pid_ <= 0) {
            close_pipe();
            return 0;
        }
        ::kill(pid_, SIGTERM);
        int rc = wait_exit(20000);
        if (rc < 0 && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (status)
            *status = rc;
        close_pipe();
        return 0;
    }

    pid_t pid() const { return pid_; }
    // Further command-line arguments of the next start (deadlines and limits).
    std::vector<std::string> extra_args;
    // The --address of the next start; empty: none, so the machine setting "Address" decides.
    std::string address = "127.0.0.1";
    int port = 0;
    // The exited program's peak resident memory in KiB (0 until it has exited).
    long exit_peak_kb = 0;
    std::string fingerprint;
    std::string output;

private:
    bool read_some(int timeout_ms)
    {
        if (fd_ < 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0)
            return false;
        output.append(buf, std::size_t(n));
        return true;
    }
    void close_pipe()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    pid_t pid_ = -1;
    int fd_ = -1;
};

} // namespace harness
