// Registration of the vault server as a system service: create it (started automatically with
// the machine), start it, and delete it again.
//
// Two backends:
//   systemd  a unit file "OsmundelServer.service" in the unit folder (/etc/systemd/system) that
//            runs the server's argument vector as a dedicated unprivileged user; enabled, started and disabled with systemctl, which
//            is always run from an argument vector.
//   table    the local service table <root>/var/lib/osmundel/services: an entry file
//            "OsmundelServer.service" (the account and the argument vector, one "arg=" line
//            each) and, while it runs, a pid file "OsmundelServer.pid". Start spawns the program
//            detached in a session of its own (never through a shell), as the entry's account
//            when the caller is root; delete stops the process (SIGTERM, then SIGKILL) and
//            removes the entry.
// Created by root, either backend makes the account as a system user without login shell when it
// is missing, and delete removes it again when this manager made it (a failed first run leaves no
// account behind).
// The systemd backend is chosen when systemd runs the machine, its unit folder is writable and
// OSMUNDEL_ROOT names no other root; otherwise the table (tests always use the table).
//
// A registration left from an earlier run is never taken over: create reports it (message and
// error 6073) and changes nothing. A service never runs as root: an account that resolves to
// uid 0 is refused.
//
// The three functions return 0 on success and 1 on failure with the error code set to 6072
// (the service store cannot be opened, or the service cannot be found, started or deleted),
// 6073 (a registration exists already) or 6074 (the registration could not be written). Only
// create shows messages (exclamation icon, OK), with the system's error text in "%s".
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

constexpr const char* SERVER_SERVICE_NAME = "OsmundelServer";

class ServiceManager {
public:
    enum class Backend { AUTO, SYSTEMD, TABLE };
    // Runs a program from an argument vector and returns its exit code (-1 when it could not
    // run); what it printed goes to output.
    using CommandRunner = std::function<int(const std::vector<std::string>& argv, std::string* output)>;

    // The server's argument vector; argv[0] must be an absolute path.
    void set_program(std::vector<std::string> argv) { program_ = std::move(argv); }
    const std::vector<std::string>& program() const { return program_; }
    // The account the service runs as (default "osmundel").
    void set_user(std::string user) { user_ = std::move(user); }
    const std::string& user() const { return user_; }
    void set_backend(Backend backend) { backend_ = backend; }
    Backend backend() const;
    // For tests of the systemd backend: the unit folder and the command runner.
    void set_unit_dir(std::string dir) { unit_dir_ = std::move(dir); }
    void set_command_runner(CommandRunner runner) { runner_ = std::move(runner); }

    // The account made by create stays from now on (the registration succeeded for good).
    void keep_account() { account_created_ = false; }

    int create_service();
    int delete_service();
    int start_service();
    // Table backend: the pid of the running service (0 when none runs).
    pid_t running_pid() const;

    // <root>/var/lib/osmundel/services.
    static std::string table_dir();
    // The unit file text for the argument vector and account (arguments quoted for systemd;
    // empty when an argument holds a line break or the program path is not absolute).
    static std::string unit_text(const std::vector<std::string>& argv, const std::string& user);
    // The default command runner (fork and exec, output captured).
    static int run_command(const std::vector<std::string>& argv, std::string* output);

private:
    int table_create();
    int table_delete();
    int table_start();
    int systemd_create();
    int systemd_delete();
    int systemd_start();
    int run(const std::vector<std::string>& argv, std::string* output) const;
    // The account exists (made now when missing) and is not root; why names the account.
    int ensure_account(std::string* why);
    void remove_created_account();
    std::string unit_path() const;

    std::vector<std::string> program_;
    std::string user_ = "osmundel";
    Backend backend_ = Backend::AUTO;
    std::string unit_dir_ = "/etc/systemd/system";
    CommandRunner runner_;
    bool account_created_ = false;
};

// The process-wide manager that the three functions below use.
ServiceManager& service_manager();

int create_server_service();
int delete_server_service();
int start_server_service();
