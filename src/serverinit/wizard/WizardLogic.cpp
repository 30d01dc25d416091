/*
 * Holds the rules behind the wizard's pages and the initialisation itself. Each page check returns
 * a Refusal carrying a resource text id, an icon and the formatted message, and that Refusal is
 * empty when the value is accepted. ServerInitializer::run validates the folders, completes the
 * values and registers the service; run_server_init then checks and probes the folders, writes the
 * init document, settings, key file and store, and hands the data to the service account; finally
 * start_and_wait starts the server and waits until its port answers. Everything made is recorded
 * so that rollback can undo it in reverse order, and success clears the records.
 */
#include "serverinit/wizard/WizardLogic.h"

#include "Crypt/AES.h"
#include "StoreModule/StoreHandler.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/VaultKey.h"
#include "Win/WinSettings.h"
#include "serverinit/InitData.h"
#include "serverinit/ServerConfig.h"
#include "serverinit/ServiceManager.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace wizard {

namespace fs = std::filesystem;

namespace {

constexpr const char* LEDRIN_ID = "Osmundel";
constexpr const char16_t* LEDRIN_ID16 = u"Osmundel";

// Builds a refusal whose text is the resource text id formatted with args, for example the minimum
// length put into the password message.
Refusal refuse(uint32_t id, unsigned icon, std::initializer_list<RcArg> args = {})
{
    Refusal r;
    r.id = id;
    r.icon = icon;
    r.text = rc_format_args(id, args);
    return r;
}

std::string u8(const std::u16string& s) { return u16_to_utf8(s); }

fs::path native(const std::u16string& s) { return fs::path(u8(s)); }

bool exists_any(const std::u16string& path)
{
    // lstat counts a dangling symbolic link as existing.
    struct stat st {};
    return !path.empty() && lstat(u8(path).c_str(), &st) == 0;
}

std::u16string parent_of(const std::u16string& p)
{
    // Returns the text before the last slash: '/a/b' gives '/a', '/a' gives '/', and a name
    // without a slash gives an empty string.
    std::size_t slash = p.find_last_of(u'/');
    if (slash == std::u16string::npos)
        return std::u16string();
    return slash == 0 ? std::u16string(u"/") : p.substr(0, slash);
}

std::u16string strip_trailing_slashes(std::u16string p)
{
    // A lone '/' is kept: '/a//' becomes '/a', and '/' stays '/'.
    while (p.size() > 1 && p.back() == u'/')
        p.pop_back();
    return p;
}

// The highest folder on the way to path that does not exist yet, with its (existing) parent;
// empty when path exists.
struct Missing {
    std::u16string folder, parent;
};
Missing topmost_missing(const std::u16string& path)
{
    Missing m;
    std::u16string p = strip_trailing_slashes(path);
    // For '/x/y/z' where only '/x' exists, the loop climbs from z to y and ends with folder '/x/y'
    // and parent '/x'.
    while (!p.empty() && p != u"/" && !exists_any(p)) {
        m.folder = p;
        p = parent_of(p);
    }
    // When path exists no folder was recorded, and parent stays empty as well.
    if (!m.folder.empty())
        m.parent = p;
    return m;
}

// ASCII letters folded; other characters compared as they are.
std::u16string fold(std::u16string s)
{
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return s;
}

// The nearest existing folder on the way to path is a folder this process may write into.
bool writable_or_creatable(std::string path)
{
    // Climbs until some part of the path exists: a missing '/srv/a' is judged by '/srv'. A
    // relative path with no existing part gives false once no slash is left.
    while (!path.empty()) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0)
            return S_ISDIR(st.st_mode) && access(path.c_str(), W_OK | X_OK) == 0;
        // Any error other than a missing part, such as a denied permission, counts as not
        // writable.
        if (errno != ENOENT)
            return false;
        std::size_t slash = path.find_last_of('/');
        if (slash == std::string::npos)
            return false;
        path = slash == 0 ? (path == "/" ? std::string() : std::string("/")) : path.substr(0, slash);
    }
    return false;
}

bool port_listening(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful connect to the loopback address on the port means something accepts connections
    // there; the socket is closed right away.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// Why the server could not listen on the port where it will, on every interface (empty when it
// can): the system's own reason for the refused bind, such as the address being in use.
std::string port_refusal(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::strerror(errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, u8(LISTEN_ALL_INTERFACES).c_str(), &sa.sin_addr);
    int one = 1;
    std::string why;
    // SO_REUSEADDR lets a port held only by connections in TIME_WAIT count as free.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        why = std::strerror(errno);
    close(fd);
    return why;
}

int port_value(const std::u16string& port)
{
    // Reads the leading digits only: '80x' gives 80 and '' gives 0. The cap stops long input
    // before it overflows, so '99999999' stops at 9999999, which is still out of range.
    long value = 0;
    for (char16_t c : port) {
        if (c < u'0' || c > u'9')
            break;
        value = value * 10 + (c - u'0');
        if (value > 1000000)
            break;
    }
    return int(value);
}

bool read_all(const std::string& path, std::string* out)
{
    // Reads the whole file as bytes; it returns false only when the file cannot be opened, which
    // is how a setting's earlier existence is detected.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// Gives a folder and everything below it (never following a link) to uid/gid.
int chown_tree(const std::string& path, uid_t uid, gid_t gid)
{
    std::error_code ec;
    // The top folder comes first, and lchown changes a link itself, never its target.
    if (lchown(path.c_str(), uid, gid) != 0)
        return 1;
    // The error-code overloads keep the iteration from throwing, and directory_options::none does
    // not descend into linked folders; the first error stops the loop and is returned as a
    // failure.
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (lchown(it->path().c_str(), uid, gid) != 0)
            return 1;
    return ec ? 1 : 0;
}

} // namespace

bool Refusal::show() const
{
    // An accepted refusal shows nothing and lets the page go on.
    if (accepted())
        return true;
    ui_hooks().message_box(text, CAPTION, mb::OK | icon);
    return false;
}

// ---- Page checks -------------------------------------------------------------------------------

bool IntroCheck::earlier_settings_exist()
{
    char16_t port[17] = {};
    char16_t primary[PATH_BUF_UNITS] = {};
    bool has_port = reg_load_string(u"Port", port, 17, SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false) == 0 && port[0];
    bool has_primary = reg_load_string(u"PrimaryContainer", primary, PATH_BUF_UNITS, SETTINGS_MACHINE,
                                       SERVER_SETTINGS_KEY, false) == 0 &&
                       primary[0];
    // A stored Port or PrimaryContainer marks an earlier installation; a value that reads but is
    // empty does not count.
    return has_port || has_primary;
}

Refusal IntroCheck::check(const std::u16string& organisation_name)
{
    // An earlier installation refuses the page before the name is even looked at.
    if (earlier_settings_exist()) {
        // The message names the folder the values were read from (under OSMUNDEL_ROOT when set).
        std::u16string folder;
        settings_folder(SETTINGS_MACHINE, SERVER_SETTINGS_KEY, &folder);
        return refuse(6071, mb::ICONEXCLAMATION, {folder});
    }
    if (organisation_name.empty())
        return refuse(6060, mb::ICONEXCLAMATION);
    return {};
}

Refusal AdminCheck::check(const std::u16string& password, const std::u16string& confirmation)
{
    // Checks in order: empty, shorter than PASSWORD_MIN_CHARS, longer than PASSWORD_MAX_CHARS,
    // then mismatch. Lengths count UTF-16 units, so a character outside the basic plane counts
    // twice.
    if (password.empty())
        return refuse(6061, mb::ICONEXCLAMATION);
    if (password.size() < PASSWORD_MIN_CHARS)
        return refuse(6063, mb::ICONEXCLAMATION, {int(PASSWORD_MIN_CHARS)});
    if (password.size() > PASSWORD_MAX_CHARS)
        return refuse(6064, mb::ICONEXCLAMATION, {int(PASSWORD_MAX_CHARS)});
    if (password != confirmation)
        return refuse(6078, mb::ICONEXCLAMATION);
    return {};
}

Refusal PortCheck::check(const std::u16string& port)
{
    if (port.empty())
        return refuse(6027, mb::ICONEXCLAMATION);
    // '0443' reads as 443 and is refused for being below 1024.
    int value = port_value(port);
    if (value < 1024 || value > 65535)
        return refuse(6028, mb::ICONEXCLAMATION);
    return {};
}

void PortCheck::host_name_and_address(std::u16string* name, std::u16string* address)
{
    name->clear();
    address->clear();
    char host[256] = {};
    // One byte is kept back so the buffer stays terminated even when the name is cut.
    if (gethostname(host, sizeof host - 1) != 0)
        return;
    *name = utf8_to_u16(host);
    // The address other machines reach: the first interface that is up and not the loopback.
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (ifaddrs* i = interfaces; i && address->empty(); i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
                (i->ifa_flags & IFF_LOOPBACK))
                continue;
            char dotted[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, dotted, sizeof dotted))
                *address = utf8_to_u16(dotted);
        }
        freeifaddrs(interfaces);
        if (!address->empty())
            return;
    }
    // Fallback when no interface qualified: the first IPv4 address the host name resolves to,
    // which may be the loopback.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return;
    char dotted[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, dotted, sizeof dotted))
        *address = utf8_to_u16(dotted);
    freeaddrinfo(found);
}

Refusal LedrinCheck::check(const std::u16string folders[3])
{
    // The primary folder is required, while the second and third may stay empty and are then
    // skipped.
    if (folders[0].empty())
        return refuse(6065, mb::ICONEXCLAMATION);
    for (int i = 0; i < 3; ++i) {
        const std::u16string& f = folders[i];
        if (f.empty())
            continue;
        // Container folders are absolute: a relative one would depend on the working folder.
        if (f[0] != u'/')
            return refuse(6077, mb::ICONEXCLAMATION, {f});
        // An embedded NUL would cut the path short when it is passed to the system.
        if (f.size() > FOLDER_MAX_CHARS || f.find(u'\0') != std::u16string::npos)
            return refuse(6066, mb::ICONEXCLAMATION, {f});
    }
    return {};
}

bool has_administrator_rights()
{
    std::u16string settings_root;
    // Rights are judged by what this process can write: first the machine settings root, then the
    // service backend's folder.
    if (settings_folder(SETTINGS_MACHINE, u"", &settings_root) != 0)
        return false;
    if (!writable_or_creatable(u8(settings_root)))
        return false;
    // The systemd backend is only chosen when its unit folder can be written.
    if (service_manager().backend() == ServiceManager::Backend::SYSTEMD)
        return true;
    return writable_or_creatable(ServiceManager::table_dir());
}

std::u16string program_beside(const std::u16string& own_path, const char16_t* name)
{
    std::u16string dir = parent_of(own_path);
    if (dir.empty())
        return std::u16string();
    // Only one slash is kept when the wizard sits in '/': '/w' gives '/name'.
    return dir == u"/" ? dir + name : dir + u"/" + name;
}

std::u16string own_program_path()
{
    char buf[PATH_MAX + 1] = {};
    // readlink does not terminate the text; n bounds the copy, and a failure gives an empty path.
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    return n > 0 ? utf8_to_u16(std::string(buf, std::size_t(n))) : std::u16string();
}

void complete_values(InitValues* v)
{
    // The name and the password hold at most their number of UTF-16 units, never half a pair.
    auto cut = [](std::u16string& s, std::size_t max) {
        if (s.size() <= max)
            return;
        s.resize(max);
        // When the last unit kept is a high surrogate, its low half was cut off, so it is dropped
        // as well.
        if (!s.empty() && s.back() >= 0xD800 && s.back() <= 0xDBFF)
            s.pop_back();
    };
    cut(v->organisation_name, NAME_MAX_CHARS);
    for (int i = 0; i < 3; ++i) {
        std::u16string& f = v->folders[i];
        v->containers[i].clear();
        if (f.empty())
            continue;
        // The spelling on disk of a folder that exists; a missing one stays as typed.
        std::error_code ec;
        // canonical resolves links and '..' parts; for a folder that does not exist it fails, and
        // the path stays as typed.
        fs::path real = fs::canonical(native(f), ec);
        if (!ec)
            f = utf8_to_u16(real.string());
        std::u16string base = strip_trailing_slashes(f);
        // '/data/' becomes '/data/' followed by CONTAINER_FOLDER_NAME, and '/' gives '/' followed
        // by the name; the containers are derived anew on every call.
        v->containers[i] = (base == u"/" ? base : base + u"/") + CONTAINER_FOLDER_NAME;
    }
}

// ---- The initialisation ----------------------------------------------------------------------------

ServerInitializer::~ServerInitializer()
{
    // The password in the copied values is overwritten when the initializer goes away.
    secure_wipe(v_.password.data(), v_.password.size() * sizeof(char16_t));
}

int ServerInitializer::run()
{
    // The folders are checked before anything is made, so a refusal here leaves nothing behind;
    // complete_values then derives the container paths that every later step uses.
    if (!LedrinCheck::check(v_.folders).show())
        return 1;
    complete_values(&v_);
    service_manager().set_program({u8(v_.server_program)});
    // The folders above the service table and the server's home that this run makes go again on
    // failure.
    Missing base = topmost_missing(utf8_to_u16(ServiceManager::table_dir()));
    base_folder_ = {base.folder, base.parent};
    // A failed registration removes only the folders made above the service table, since nothing
    // else exists yet.
    if (create_server_service() != 0) {
        remove_base_folder();
        return 1; // reported by the service registration
    }
    service_created_ = true;
    if (run_server_init() != 0) {
        rollback();
        return 1;
    }
    // start_and_wait rolls back by itself, through fail_after_data.
    if (start_and_wait() != 0)
        return 1;
    // Everything succeeded: the data, settings and service stay.
    created_.clear();
    settings_.clear();
    settings_folder_ = {};
    base_folder_ = {};
    home_created_ = false;
    service_created_ = false;
    service_manager().keep_account();

    tray_started_ = false;
    if (!v_.tray_program.empty() && access(u8(v_.tray_program).c_str(), X_OK) == 0) {
        std::string program = u8(v_.tray_program);
        char* argv[] = {program.data(), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // A new session detaches the tray program from the wizard's session.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        pid_t pid = 0;
        // A tray program that fails to start is only traced; the initialisation still counts as a
        // success.
        tray_started_ = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ) == 0;
        posix_spawnattr_destroy(&attr);
        if (!tray_started_)
            trace_error("ServerInit", "The tray program %s could not be started", program.c_str());
    } else {
        trace("ServerInit", "No tray program beside the wizard (%s)", u8(v_.tray_program).c_str());
    }
    return 0;
}

int ServerInitializer::run_server_init()
{
    // Fills the containers when run_server_init is called without run.
    if (v_.containers[0].empty())
        complete_values(&v_);
    home_ = utf8_to_u16(server_base_dir()) + u"/" + HOME_FOLDER_NAME;
    if (check_folders() != 0 || probe_folders() != 0)
        return 1;
    // From here on everything made is recorded so that a failure can undo it.
    for (const auto& c : v_.containers) {
        if (c.empty())
            continue;
        // Each container's topmost missing folder is recorded with its existing parent, which is
        // how rollback passes them to remove_directory_tree.
        Missing m = topmost_missing(c);
        if (!m.folder.empty())
            created_.push_back({m.folder, m.parent});
    }
    home_created_ = true; // check_folders made sure it did not exist
    std::u16string settings_dir;
    if (settings_folder(SETTINGS_MACHINE, SERVER_SETTINGS_KEY, &settings_dir) == 0) {
        Missing m = topmost_missing(settings_dir);
        // Records the settings folders this run will make so that rollback removes them; nothing
        // is recorded when the settings folder already exists.
        settings_folder_ = {m.folder, m.parent};
    }
    if (write_data() != 0)
        return 1;
    std::string why;
    if (hand_over_to_service_account(&why) != 0)
        return fail_after_data(6067, "the data could not be handed to the service account \"" +
                                         service_manager().user() + "\"" + why);
    return 0;
}

int ServerInitializer::check_folders()
{
    // The wizard's own folder (its path without extension) never holds a container.
    std::u16string stem = v_.wizard_path;
    std::size_t dot = stem.find_last_of(u'.');
    std::size_t slash = stem.find_last_of(u'/');
    // Only a dot after the last slash starts an extension: '/opt/a.b/wizard' keeps its name, while
    // '/opt/wizard.bin' becomes '/opt/wizard'.
    if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash))
        stem.resize(dot);
    for (const auto& f : v_.folders)
        if (!f.empty() && !stem.empty() && fold(f).find(fold(stem)) != std::u16string::npos)
            return refuse(6066, mb::ICONEXCLAMATION, {f}).show(), set_error_code(err::BAD_PARAMETER), 1;
    // An existing container is never taken over.
    for (int i = 0; i < 3; ++i)
        if (!v_.containers[i].empty() && exists_any(v_.containers[i]))
            return refuse(i == 0 ? 6066 : 6069, mb::ICONEXCLAMATION, {v_.folders[i]}).show(),
                   set_error_code(err::ALREADY_EXIST), 1;
    // Nor is the home of an earlier server: its data would be lost.
    if (exists_any(home_))
        return refuse(10510, mb::ICONEXCLAMATION, {home_}).show(), set_error_code(err::ALREADY_EXIST), 1;
    return 0;
}

int ServerInitializer::probe_folders()
{
    // Proves each container can be made and written into by creating it and a probe file in it;
    // undo removes the probes and the folders made, whether the probing succeeds or fails.
    std::vector<Missing> made;
    std::vector<std::string> probes;
    auto undo = [&]() {
        for (const auto& p : probes)
            unlink(p.c_str());
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            remove_directory_tree(it->folder.c_str(), it->parent.c_str());
    };
    for (int i = 0; i < 3; ++i) {
        const std::u16string& c = v_.containers[i];
        if (c.empty())
            continue;
        Missing m = topmost_missing(c);
        std::error_code ec;
        fs::create_directories(native(c), ec);
        // A folder is recorded only when creation reached the topmost missing folder, so undo
        // never removes a folder that existed before.
        if (!m.folder.empty() && exists_any(m.folder))
            made.push_back(m);
        std::string probe = u8(c) + "/container.check";
        // O_EXCL and O_NOFOLLOW refuse an existing file or link in the probe's place, and a
        // create_directories error skips the open entirely.
        int fd = ec ? -1 : open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            undo();
            refuse(6066, mb::ICONEXCLAMATION, {v_.folders[i]}).show();
            return set_error_code(errno == EEXIST ? err::ALREADY_EXIST : err::CREATE), 1;
        }
        close(fd);
        probes.push_back(probe);
    }
    // The probing also leaves nothing behind when it succeeds.
    undo();
    return 0;
}

// Saves a setting's file path and earlier content before the first write, so rollback can restore
// or delete it; a second record of the same path keeps the first content.
void ServerInitializer::record_setting(const char16_t* name)
{
    SavedSetting s;
    if (settings_value_path(SETTINGS_MACHINE, SERVER_SETTINGS_KEY, name, &s.path) != 0)
        return;
    for (const auto& old : settings_)
        if (old.path == s.path)
            return;
    s.existed = read_all(u8(s.path), &s.content);
    settings_.push_back(std::move(s));
}

int ServerInitializer::write_data()
{
    const std::string name = u8(v_.organisation_name);
    std::string password = u8(v_.password);
    const std::string port = u8(v_.port);
    {
        xml doc;
        doc.create_h0("init");
        doc.set_text_h0("init/holder/holder_name", name.c_str());
        doc.set_text_h0("init/program_name", LEDRIN_ID);
        doc.set_wide_text_h0("init/program/home_dir", home_.c_str());
        doc.set_text_h0("init/program/port", port.c_str());
        doc.set_text_h0("init/authent_database/ledrins/ledrin/ledrin_id", LEDRIN_ID);
        doc.set_text_h0("init/authent_database/ledrins/ledrin/ledrin_login_name", LEDRIN_ID);
        doc.set_text_h0("init/authent_database/ledrins/ledrin/client/name", name.c_str());
        doc.set_attr_h0("init/authent_database/ledrins/ledrin/client/client_type", "organization");
        doc.set_text_h0("init/authent_database/users/user/name", "Osmundel Administrator");
        doc.set_text_h0("init/authent_database/users/user/ledrin/ledrin_id", LEDRIN_ID);
        doc.set_text_h0("init/authent_database/users/user/user_id", "admin");
        doc.set_text_h0("init/authent_database/users/user/user_login_name", "admin");
        doc.set_text_h0("init/authent_database/users/user/authentication/password", password.c_str());
        doc.set_text_h0("init/store_catalog/store/store_id", "00");
        doc.set_wide_text_h0("init/store_catalog/store/container/path", v_.containers[0].c_str());
        doc.set_text_h0("init/store_catalog/store/container/primary", "yes");
        for (int i = 1; i < 3; ++i) {
            if (v_.containers[i].empty())
                continue;
            // append_h0 adds another container element before the path below is set.
            doc.append_h0("init/store_catalog/store/container");
            doc.set_wide_text_h0("init/store_catalog/store/container/path", v_.containers[i].c_str());
        }
        int rc = init_from_document(&doc);
        // The password is wiped from the document whatever the writer returned.
        wipe_document_text(doc, "init/authent_database/users/user/authentication/password");
        if (rc != 0) {
            int code = get_error_code();
            // The local copy is wiped by hand here, because the wiping guard below does not exist
            // yet on this return.
            secure_wipe(password.data(), password.size());
            rollback(); // the writer has shown its message and removed what it made
            return set_error_code(code), 1;
        }
    }
    // From here on every return, failures included, wipes the local UTF-8 password.
    struct PasswordWipe {
        std::string& p;
        ~PasswordWipe() { secure_wipe(p.data(), p.size()); }
    } wipe_password{password};

    // The settings the server starts from.
    const struct {
        const char16_t* name;
        std::u16string value;
    } settings[] = {{u"Port", v_.port},
                    {u"Address", LISTEN_ALL_INTERFACES},
                    {u"PrimaryContainer", v_.containers[0]},
                    {u"HolderName", v_.organisation_name}};
    for (const auto& s : settings) {
        // A setting's former state is saved before it is written, so rollback restores the earlier
        // value or removes the new file.
        record_setting(s.name);
        if (reg_save_string(s.name, s.value.c_str(), SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false) != 0)
            return fail_after_data(6067, "setting " + u8(s.name));
    }

    // The vault key and the administrator's key file.
    char key[VAULT_KEY_SIZE] = {};
    char stamp[VAULT_KEY_STAMP_SIZE] = {};
    char16_t key_file[PATH_BUF_UNITS] = {};
    int rc = vault_key_generate(key, sizeof key);
    if (rc == 0)
        rc = vault_key_stamp(key, LEDRIN_ID, stamp, sizeof stamp);
    if (rc == 0 && (rc = make_temp_file_name(key_file, PATH_BUF_UNITS)) == 0) {
        // The file is recorded before it is written, so rollback deletes it even when writing
        // fails part way.
        temp_files_.push_back(key_file);
        rc = key_file_write(LEDRIN_ID16, key_file, key, password.c_str());
    }
    // The raw key is wiped once the key file is written; only its stamp goes on into the catalog.
    secure_wipe(key, sizeof key);
    if (rc != 0)
        return fail_after_data(6067, "key file");

    // The store: the key file and the vault catalog.
    std::u16string primary = v_.containers[0];
    if (Config::build_server_config(nullptr, LEDRIN_ID, u8(std::u16string(HOME_FOLDER_NAME)).c_str(),
                                    v_.organisation_name.c_str(), primary.c_str(), v_.port.c_str()) != 0)
        return fail_after_data(6067, "server configuration");
    record_setting(u"PackId");
    // Set before init, so even a failing init gets StoreHandler::exit and an emptied configuration
    // in rollback.
    store_open_ = true;
    if (StoreHandler::init() != 0)
        return fail_after_data(6067, "store");
    if (StoreHandler::put_store_file(key_file, "admin-00.ldk") != 0)
        return fail_after_data(6067, "store file admin-00.ldk");
    char16_t catalog_file[PATH_BUF_UNITS] = {};
    if (make_temp_file_name(catalog_file, PATH_BUF_UNITS) != 0)
        return fail_after_data(6067, "temporary file");
    temp_files_.push_back(catalog_file);
    xml catalog;
    catalog.create_h0("ledrin_catalog");
    catalog.set_text_h0("ledrin_catalog/ledrin_id", LEDRIN_ID);
    catalog.set_text_h0("ledrin_catalog/ledrin_key_stamp", stamp);
    if (catalog.save_h0(catalog_file, xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr) != 0 ||
        StoreHandler::put_store_file(catalog_file, "Osmundel-00.ldv") != 0)
        return fail_after_data(6067, "store file Osmundel-00.ldv");
    // Closes the store and empties the shared configuration document under its lock, as rollback
    // does.
    StoreHandler::exit();
    store_open_ = false;
    {
        std::lock_guard<std::recursive_mutex> guard(g_config.lock());
        g_config.document().clear();
    }
    // Neither temporary copy stays behind, the key file least of all.
    for (const auto& t : temp_files_)
        if (file_delete(t.c_str()) != 0)
            return fail_after_data(6067, "temporary file " + u8(t));
    temp_files_.clear();
    return 0;
}

int ServerInitializer::hand_over_to_service_account(std::string* why)
{
    // A process that is not root cannot change ownership, so the step is skipped and counts as
    // done.
    if (geteuid() != 0)
        return 0;
    // Run as root, the server runs as its own account, which must own its data.
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    const std::string& user = service_manager().user();
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return *why = " (no such account)", set_error_code(0), 1;
    // An account that maps to uid 0 is refused.
    if (found->pw_uid == 0)
        return *why = " (the account is root)", set_error_code(0), 1;
    // The home, every container and the folder above the server settings are given to the account.
    std::vector<std::string> trees = {u8(home_)};
    for (const auto& c : v_.containers)
        if (!c.empty())
            trees.push_back(u8(c));
    std::u16string settings_dir;
    if (settings_folder(SETTINGS_MACHINE, SERVER_SETTINGS_KEY, &settings_dir) == 0)
        trees.push_back(u8(parent_of(settings_dir))); // <root>/etc/osmundel/OsmundelServer
    for (const auto& t : trees)
        if (chown_tree(t, found->pw_uid, found->pw_gid) != 0)
            return set_error_code(err::MODIFY), 1;
    // The account passes through the machine settings root (made private when it was created) to
    // its own settings, and through the folders above it that this run made (private as well);
    // nothing in them becomes readable.
    std::u16string settings_root;
    if (settings_folder(SETTINGS_MACHINE, u"", &settings_root) != 0)
        return 0;
    const std::u16string& made_top = settings_folder_.folder;
    // Climbs from the settings root: the root always gets search permission for others, and a
    // parent gets it only while it lies within the topmost folder this run made. With '/etc/x'
    // made and root '/etc/x/y', both '/etc/x/y' and '/etc/x' change, and '/etc' stops the loop.
    for (std::u16string folder = settings_root; !folder.empty() && folder != u"/"; folder = parent_of(folder)) {
        const bool made_here = !made_top.empty() && settings_root.rfind(made_top, 0) == 0 &&
                               folder.size() >= made_top.size();
        if (folder != settings_root && !made_here)
            break;
        struct stat st {};
        if (lstat(u8(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return set_error_code(err::MODIFY), 1;
        // Only the others' execute bit is added and every other bit is kept, so listing the folder
        // stays refused.
        if ((st.st_mode & S_IXOTH) == 0 && chmod(u8(folder).c_str(), (st.st_mode & 07777) | S_IXOTH) != 0)
            return set_error_code(err::MODIFY), 1;
    }
    return 0;
}

int ServerInitializer::start_and_wait()
{
    int port = port_value(v_.port);
    // A failure of this step names its own reason, never a code an earlier step left behind.
    set_error_code(0);
    // A test bind happens before the start, and the system's reason, such as an address in use,
    // goes into the message.
    if (std::string why = port_refusal(port); !why.empty())
        return fail_after_data(6068, "port " + std::to_string(port) + ": " + why);
    if (start_server_service() != 0)
        return fail_after_data(6068, "the server program could not be started");
    // With the table backend the server's process id can be watched, so a server that ended is
    // reported at once instead of after the timeout.
    const bool table = service_manager().backend() == ServiceManager::Backend::TABLE;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(start_timeout_s_);
    while (std::chrono::steady_clock::now() < deadline) {
        if (table && service_manager().running_pid() <= 0)
            return fail_after_data(6068, "the server program has ended");
        if (port_listening(port))
            return 0;
        // Polls every 50 ms and pumps UI events so the disabled wizard keeps repainting; the
        // 60-second default allows about 1200 tries.
        ui_hooks().pump_messages();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail_after_data(6068, "the server does not listen on port " + std::to_string(port));
}

int ServerInitializer::fail_after_data(uint32_t id, const std::string& step)
{
    // The code is read before rollback, and its text is appended to the step's description as
    // 'step: text' in the message. A code of 0 becomes OPERATION_FAILED, so callers always find a
    // failure code.
    int code = get_error_code();
    std::u16string detail = utf8_to_u16(step);
    if (code != 0)
        detail += u": " + std::u16string(rc_text(uint32_t(code)));
    trace_error("ServerInit", "Initialisation failed (%s), error %d; rolling back", step.c_str(), code);
    rollback();
    ui_hooks().message_box(rc_format_args(id, {detail}), CAPTION, mb::OK | mb::ICONEXCLAMATION);
    return set_error_code(code != 0 ? code : int(err::OPERATION_FAILED)), 1;
}

void ServerInitializer::rollback()
{
    // The error code is saved and restored so that cleanup calls never replace the reason of the
    // failure.
    int code = get_error_code();
    if (store_open_) {
        StoreHandler::exit();
        std::lock_guard<std::recursive_mutex> guard(g_config.lock());
        g_config.document().clear();
        store_open_ = false;
    }
    // The service first: a started server is stopped before its data go.
    if (service_created_) {
        delete_server_service();
        service_created_ = false;
    }
    for (const auto& t : temp_files_)
        file_delete(t.c_str());
    temp_files_.clear();
    // Settings are undone in the reverse order of recording: each file is unlinked, and if it
    // existed before it is created anew with O_EXCL and O_NOFOLLOW and filled with its saved
    // content.
    for (auto it = settings_.rbegin(); it != settings_.rend(); ++it) {
        std::string path = u8(it->path);
        unlink(path.c_str());
        if (it->existed) {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                if (write(fd, it->content.data(), it->content.size()) != ssize_t(it->content.size()))
                    trace_error("ServerInit", "Setting %s not restored", path.c_str());
                close(fd);
            }
        }
    }
    settings_.clear();
    if (!settings_folder_.folder.empty())
        remove_directory_tree(settings_folder_.folder.c_str(), settings_folder_.parent.c_str());
    settings_folder_ = {};
    // check_folders ensured that the home did not exist, so removing it takes only what this run
    // made.
    if (home_created_)
        remove_directory_tree(home_.c_str());
    home_created_ = false;
    // Containers are removed in the reverse order of recording, and the folders above the service
    // table go last.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it)
        remove_directory_tree(it->folder.c_str(), it->parent.c_str());
    created_.clear();
    remove_base_folder();
    set_error_code(code);
}

void ServerInitializer::remove_base_folder()
{
    // Both the folder and its parent are needed; an empty record removes nothing.
    if (!base_folder_.folder.empty() && !base_folder_.parent.empty())
        remove_directory_tree(base_folder_.folder.c_str(), base_folder_.parent.c_str());
    base_folder_ = {};
}

} // namespace wizard
