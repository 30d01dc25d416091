#include "server/ServerApp.h"

#include "StoreModule/StoreHandler.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Win/WinSettings.h"
#include "server/EventLog.h"
#include "server/Listener.h"
#include "server/LoginLane.h"
#include "server/Statistics.h"
#include "server/VaultCatalog.h"
#include "serverinit/SemaphoreTable.h"
#include "serverinit/ServerConfig.h"
#include "xml/StrUtil.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <malloc.h>
#include <iostream>
#include <pthread.h>
#include <pwd.h>
#include <string>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace server {

namespace {

constexpr const char* PROGRAM = "osmundel-server";

int refuse(const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", PROGRAM, why.c_str());
    trace_error("server", "%s", why.c_str());
    return 2;
}

// A machine setting of the server's key, plain text. False when missing or unreadable.
bool read_setting(const char16_t* name, std::string* out)
{
    char16_t buf[2048] = {};
    if (reg_load_string(name, buf, 2048, SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false) != 0)
        return false;
    *out = u16_to_utf8(buf);
    return true;
}

std::string setting_path(const char16_t* name)
{
    std::u16string p;
    settings_value_path(SETTINGS_MACHINE, SERVER_SETTINGS_KEY, name, &p);
    return u16_to_utf8(p);
}

int drop_privileges(const std::string& user)
{
    if (::geteuid() != 0)
        return 0;
    if (user.empty())
        return refuse("refusing to run as root; start it as an unprivileged user or name one with --user");
    passwd* pw = ::getpwnam(user.c_str());
    if (!pw || pw->pw_uid == 0)
        return refuse("cannot drop to the user \"" + user + "\"");
    if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0 || ::setuid(0) == 0)
        return refuse("cannot drop to the user \"" + user + "\"");
    return 0;
}

// 1 to 9 decimal digits, above 0.
bool positive_number(const char* text, int* out)
{
    std::size_t n = std::strlen(text);
    if (n == 0 || n > 9 || std::strspn(text, "0123456789") != n || std::atoi(text) <= 0)
        return false;
    *out = std::atoi(text);
    return true;
}

bool make_private_dir(const std::filesystem::path& p)
{
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    ::chmod(p.c_str(), 0700);
    return std::filesystem::is_directory(p, ec);
}

// Whether nothing listens on the address and port (a running server would).
bool port_free(const std::string& address, int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    int one = 1;
    bool ok = fd >= 0 && ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1 &&
              ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Removes everything inside the folder.
void empty_dir(const std::filesystem::path& p)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(p, ec)) {
        std::error_code ec2;
        std::filesystem::remove_all(e.path(), ec2);
    }
}

// Below this much room on the disk of the server's home, the start decodes its data (the store
// catalog, the vault catalogs, the authentication data) through temporary files in memory.
constexpr uint64_t START_ROOM_MIN = uint64_t(64) << 20;

// The bytes free for the service account on the file system of p (UINT64_MAX when unknown).
uint64_t free_bytes(const std::filesystem::path& p)
{
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) != 0)
        return UINT64_MAX;
    return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

// A new private folder in memory (a tmpfs at /dev/shm) for the start's temporary files; empty
// when there is none.
std::filesystem::path memory_temp_dir()
{
    struct statfs st {};
    if (::statfs("/dev/shm", &st) != 0 || st.f_type != TMPFS_MAGIC)
        return {};
    std::filesystem::path p = "/dev/shm/osmundel-server-" + std::to_string(::getpid());
    if (::mkdir(p.c_str(), 0700) != 0)
        return {};
    return p;
}

// What the command line asks for.
struct RunOptions {
    ListenerOptions listener;
    std::string user;
    bool address_given = false;
    int temp_limit_mb = 0;     // detached request bytes held at once, in MiB (0: the default)
    int catalog_limit_mb = 0;  // text one vault's catalog may carry, in MiB (0: the default)
    int log_limit_mb = 16;     // server.log is moved aside at this size
    std::string lift_ban_user; // --lift-ban: lift this user's ban and end
};

// The command line into out; false (after the usage line on standard error) for anything else.
bool parse_options(int argc, char** argv, RunOptions* out)
{
    ListenerOptions& options = out->listener;
    // The connection defences can be tightened (or eased) from the command line, in milliseconds
    // and connections.
    const std::pair<const char*, int*> numbers[] = {{"--handshake-timeout", &options.idle_timeout_ms},
                                                    {"--request-timeout", &options.request_timeout_ms},
                                                    {"--block-timeout", &options.block_timeout_ms},
                                                    {"--reply-timeout", &options.read_timeout_ms},
                                                    {"--peer-limit", &options.max_per_peer},
                                                    {"--temp-limit-mb", &out->temp_limit_mb},
                                                    {"--catalog-limit-mb", &out->catalog_limit_mb},
                                                    {"--log-limit-mb", &out->log_limit_mb},
                                                    {"--connection-limit", &options.max_connections},
                                                    {"--upload-timeout", &options.upload_timeout_ms},
                                                    {"--reply-pace-kb", &options.reply_pace_kb},
                                                    {"--session-replies", &options.replies_per_session},
                                                    {"--peer-replies", &options.replies_per_peer},
                                                    {"--pre-session-message-kb", &options.message_before_session_kb},
                                                    {"--peer-temp-limit-mb", &options.peer_temp_limit_mb},
                                                    {"--temp-reserve-mb", &options.temp_reserve_mb}};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        int* number = nullptr;
        for (const auto& [name, target] : numbers)
            if (a == name)
                number = target;
        if ((a == "--address" || a == "--user" || a == "--lift-ban") && i + 1 < argc) {
            out->address_given = out->address_given || a == "--address";
            (a == "--address" ? options.address : a == "--user" ? out->user : out->lift_ban_user) = argv[++i];
        } else if (number && i + 1 < argc && positive_number(argv[i + 1], number)) {
            ++i;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--address A] [--user NAME] [--handshake-timeout MS] [--request-timeout MS]"
                         " [--block-timeout MS] [--upload-timeout MS] [--reply-timeout MS] [--reply-pace-kb KB]"
                         " [--connection-limit N] [--peer-limit N] [--session-replies N] [--peer-replies N]"
                         " [--pre-session-message-kb KB] [--temp-limit-mb MB] [--peer-temp-limit-mb MB]"
                         " [--temp-reserve-mb MB] [--catalog-limit-mb MB] [--log-limit-mb MB] [--lift-ban LOGIN_NAME]\n",
                         PROGRAM);
            return false;
        }
    }
    return true;
}

// The machine settings the server needs.
struct MachineSettings {
    std::string port_text, primary, holder;
};

// Reads the settings; the port and (unless --address was given) the address go into the
// listener's options. 0, or the refusal's exit code.
int read_machine_settings(RunOptions& run, MachineSettings* out)
{
    if (!read_setting(u"Port", &out->port_text))
        return refuse("the machine setting \"Port\" is missing or unreadable (" + setting_path(u"Port") + ")");
    const std::string& port_text = out->port_text;
    bool port_ok = !port_text.empty() && port_text.size() <= 5;
    for (char c : port_text)
        port_ok = port_ok && c >= '0' && c <= '9';
    if (!port_ok || std::stoi(port_text) < 1 || std::stoi(port_text) > 65535)
        return refuse("the machine setting \"Port\" is not a port number: \"" + port_text + "\"");
    run.listener.port = std::stoi(port_text);
    // Where it listens: the machine setting "Address" (all interfaces, 0.0.0.0, when it is
    // missing or empty); --address overrides it for one run.
    std::string address;
    if (!run.address_given && read_setting(u"Address", &address) && !address.empty())
        run.listener.address = address;
    if (!read_setting(u"PrimaryContainer", &out->primary) || out->primary.empty())
        return refuse("the machine setting \"PrimaryContainer\" is missing or unreadable (" +
                      setting_path(u"PrimaryContainer") + ")");
    read_setting(u"HolderName", &out->holder);
    return 0;
}

// The start's temporary files. A full disk must not stop the start: what it decodes goes
// through memory then, and the server serves logins and reads; writes that find no room answer
// "Disk full".
class StartTemp {
public:
    explicit StartTemp(std::filesystem::path home) : home_(std::move(home)) {}
    ~StartTemp() { end(); }

    void begin()
    {
        if (uint64_t room = free_bytes(home_ / "Temp"); room < START_ROOM_MIN) {
            folder_ = memory_temp_dir();
            std::string why = "disk full: " + home_.string() + " has " + std::to_string(room) +
                              " bytes free; the server starts and serves logins and reads, writes answer \"Disk "
                              "full\"; make room on that disk";
            std::fprintf(stderr, "%s: %s\n", PROGRAM, why.c_str());
            trace_error("server", "%s", why.c_str());
            if (!folder_.empty())
                set_work_dir(utf8_to_u16(folder_.string()).c_str());
        }
    }

    // Back to the home's Temp; the folder in memory goes (a checkpoint that took a name in it
    // just before may still be writing there: then it goes at the end of the run).
    void end()
    {
        if (folder_.empty())
            return;
        set_work_dir(utf8_to_u16((home_ / "Temp").string()).c_str());
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        if (!std::filesystem::exists(folder_, ec))
            folder_.clear();
    }

private:
    std::filesystem::path home_;
    std::filesystem::path folder_;
};

// Lifts a user's ban in the authentication database in the store (the store started, the server
// not running) and ends the store; the exit code.
int lift_ban(const std::string& user)
{
    std::string message;
    int lifted = 1;
    {
        Accounts accounts("AuthentDataBase", "UserStateTable");
        if (accounts.load() != 0)
            message = "cannot read the authentication database (error " + std::to_string(get_error_code()) + ")";
        else
            lifted = accounts.lift_ban(user, &message);
    }
    StoreHandler::exit();
    SemaphoreTable::destroy();
    if (lifted != 0)
        return refuse(message);
    std::printf("the ban of \"%s\" is lifted: the next login with the right password succeeds\n", user.c_str());
    trace_open(nullptr);
    return 0;
}

// Serves until SIGTERM or SIGINT (taken by one thread; every thread blocks stop_signals): the
// store and the vault catalogs are open. The exit code.
int serve(const std::filesystem::path& home, const RunOptions& run, const MachineSettings& settings,
          StartTemp& start_temp, const sigset_t& stop_signals)
{
    const ListenerOptions& options = run.listener;
    Sessions sessions("ActiveUsers");
    Accounts accounts("AuthentDataBase", "UserStateTable");
    ServerContext ctx;
    ctx.sessions = &sessions;
    ctx.accounts = &accounts;
    ctx.holder_name = settings.holder;
    ctx.limits.temp_dir = utf8_to_u16((home / "Temp").string());
    struct stat temp_st {}, primary_st {};
    ctx.limits.write_early = ::stat((home / "Temp").c_str(), &temp_st) == 0 &&
                             ::stat(settings.primary.c_str(), &primary_st) == 0 && temp_st.st_dev == primary_st.st_dev;
    if (run.temp_limit_mb > 0)
        ctx.limits.temp_total_max = uint64_t(run.temp_limit_mb) << 20;
    if (run.catalog_limit_mb > 0)
        ctx.catalog_max = uint64_t(run.catalog_limit_mb) << 20;
    EventLog events;
    Statistics stats;
    LoginLane logins;
    ctx.logins = &logins;
    ctx.events = &events;
    ctx.stats = &stats;
    ctx.temp_dir = (home / "Temp").string();
    // "stop" ends the server as SIGTERM does: the signal thread below stops the listener.
    ctx.stop_server = [] { ::kill(::getpid(), SIGTERM); };
    restore_logins_enabled(accounts);
    std::string fingerprint, error;
    if (events.open((home / "Log" / "events").string()) != 0)
        return refuse("cannot open the event log in " + (home / "Log" / "events").string());
    if (sessions.init(3600, 10000) != 0)
        return refuse("cannot create the session table");
    if (accounts.load() != 0)
        return refuse("cannot read the authentication database or the user-state table (error " +
                      std::to_string(get_error_code()) + ")");
    start_temp.end();
    if (ensure_certificate(home.string(), &fingerprint, &error) != 0)
        return refuse(error);
    accounts.start_saver();
    logins.start(LoginLane::SERVER_THREADS, LoginLane::SERVER_MOST_WAITING); // waiting logins hold connection threads: a bounded number of them
    Listener listener(ctx, options);
    if (listener.open((home / "server.key").string(), (home / "server.crt").string(), &error) != 0)
        return refuse(error);
    std::printf("certificate SHA-256 fingerprint: %s\n", fingerprint.c_str());
    std::printf("listening on %s:%d\n", options.address.c_str(), listener.port());
    std::fflush(stdout);
    trace("server", "listening on %s:%d, certificate %s", options.address.c_str(), listener.port(),
          fingerprint.c_str());
    stats.start(10000, [&] { return sessions.count(); });
    std::thread signals([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        if (sig != 0) {
            logins.close();
            listener.stop();
        }
    });
    listener.run();
    // run() returns only after stop(): the signal thread has finished.
    signals.join();
    log_refusal_counts(ctx, true);
    stats.stop();
    trace("server", "stopped after %llu exchanges", (unsigned long long)ctx.exchanges.load());
    return 0;
}

} // namespace

int run_server(int argc, char** argv)
{
    // Until the server's own log is open, trace entries go nowhere (refusals are printed to
    // standard error): the fallback "trace.log" would land in whatever folder it was started from.
    trace_open("/dev/null", "a");
    RunOptions run;
    if (!parse_options(argc, argv, &run))
        return 2;
    if (int rc = drop_privileges(run.user))
        return rc;
    // Large buffers (catalog texts, transfer blocks) are mapped on their own and given back to the
    // system when freed: the worker threads' heaps would otherwise each keep the largest they saw.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::umask(077);
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT are taken by one thread (serve()); every other thread blocks them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    settings_load_builtin_key(); // a missing value keeps the default key

    MachineSettings settings;
    if (int rc = read_machine_settings(run, &settings))
        return rc;
    // Lifting a ban changes the authentication database in the store, which a running server
    // holds and would write over: the server must be stopped (its port free).
    if (!run.lift_ban_user.empty() && !port_free(run.listener.address, run.listener.port))
        return refuse("the server seems to be running (port " + settings.port_text +
                      " is in use); stop it, then lift the ban");

    std::filesystem::path home = std::filesystem::path(server_base_dir()) / "OsmundelServer";
    for (const char* sub : {"Log", "Control", "State", "Temp", "Journal"})
        if (!make_private_dir(home / sub))
            return refuse("cannot create the folder " + (home / sub).string());
    // The server's home and its settings (the machine-wide values beside them are shared with
    // the other programs) are the service account's alone (also what was written
    // before they were kept private).
    tree_make_private(home.c_str());
    {
        std::u16string folder;
        if (settings_folder(SETTINGS_MACHINE, SERVER_SETTINGS_KEY, &folder) == 0)
            tree_make_private(std::filesystem::path(u16_to_utf8(folder)).parent_path().c_str());
    }
    // Whatever an earlier run left in Temp (a killed server cleans nothing up) is of no use now.
    empty_dir(home / "Temp");
    set_work_dir(utf8_to_u16((home / "Temp").string()).c_str());
    trace_open((home / "Log" / "server.log").c_str(), "a");
    trace_rotate(std::size_t(run.log_limit_mb) << 20, 4); // server.log.1 ... server.log.4 kept
    trace("server", "starting (pid %d)", int(::getpid()));
    StartTemp start_temp(home);
    start_temp.begin();

    Config::build_server_config(nullptr, "Osmundel", "OsmundelServer", utf8_to_u16(settings.holder).c_str(),
                                utf8_to_u16(settings.primary).c_str(), utf8_to_u16(settings.port_text).c_str());
    SemaphoreTable::create();
    if (StoreHandler::init() != 0) {
        int code = get_error_code();
        StoreHandler::exit();
        start_temp.end();
        return refuse("cannot read the initial data in " + settings.primary +
                      (code == err::DISK_FULL ? ": disk full" : "") + " (error " + std::to_string(code) + ")");
    }
    if (!run.lift_ban_user.empty())
        return lift_ban(run.lift_ban_user);
    // The vault catalogs: changes a crash left in their journals are written into the store
    // first, and pack files no catalog names are moved into the quarantine folder.
    if (catalog_book().open((home / "Journal").string()) != 0) {
        int code = get_error_code();
        StoreHandler::exit();
        start_temp.end();
        std::string why = catalog_book().problem();
        return refuse("cannot recover the vault catalogs in " + (home / "Journal").string() + " (error " +
                      std::to_string(code) + ")" + (why.empty() ? "" : ": " + why));
    }
    int rc = serve(home, run, settings, start_temp, stop_signals);
    if (catalog_book().close() != 0)
        trace_error("server", "a vault catalog was not written at stop; its journal is kept");
    start_temp.end();
    StoreHandler::exit();
    SemaphoreTable::destroy();
    trace_open(nullptr);
    return rc;
}

} // namespace server
