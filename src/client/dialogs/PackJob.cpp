// Pack building shared by the dialogs: see PackJob.h.
#include "client/dialogs/PackJob.h"

#include "client/ClientApp.h"
#include "client/Progress.h"
#include "client/WorkRecord.h"

#include "Crypt/AES.h"
#include "Crypt/Pack.h"
#include "Sys/OwnFile.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace {

// The pack key, wiped when the holder goes.
struct KeyBuffer {
    char key[64] = {};
    ~KeyBuffer() { secure_wipe(key, sizeof key); }
};

// The pack key into key; a missing key is told.
bool fetch_pack_key(KeyBuffer& key)
{
    if (DataMan::get_pack_key(key.key, sizeof key.key) == 0)
        return true;
    int code = get_error_code();
    ui_hooks().message_box(rc_text(code == err::NO_LEDRIN_KEY ? 10322 : 10101), {}, mb::OK | mb::ICONERROR);
    set_error_code(code);
    return false;
}

// While it is installed, counts the message boxes shown and passes everything on to the hooks
// it replaced, so that a failure nobody has told the user about can be told once.
class MessageCounter : public UiHooks {
public:
    MessageCounter() : inner_(install_ui_hooks(this)) {}
    ~MessageCounter() override { install_ui_hooks(inner_); }
    MessageCounter(const MessageCounter&) = delete;
    MessageCounter& operator=(const MessageCounter&) = delete;

    int shown() const { return shown_; }

    int message_box(std::u16string_view text, std::u16string_view caption, unsigned type, int timeout_ms,
                    const int* keep_open) override
    {
        ++shown_;
        return hooks().message_box(text, caption, type, timeout_ms, keep_open);
    }
    void set_status_text(std::u16string_view text) override { hooks().set_status_text(text); }
    void set_status_progress(int position) override { hooks().set_status_progress(position); }
    void begin_wait_cursor() override { hooks().begin_wait_cursor(); }
    void end_wait_cursor() override { hooks().end_wait_cursor(); }
    void pump_messages() override { hooks().pump_messages(); }
    void close_main_window(int exit_code) override { hooks().close_main_window(exit_code); }
    void set_main_window_enabled(bool enabled) override { hooks().set_main_window_enabled(enabled); }
    bool open_file_dialog(std::u16string_view initial_dir, bool multi, std::vector<std::u16string>& chosen) override
    {
        return hooks().open_file_dialog(initial_dir, multi, chosen);
    }
    bool confirm_server_certificate(std::u16string_view host, int port, std::u16string_view fingerprint) override
    {
        return hooks().confirm_server_certificate(host, port, fingerprint);
    }
    bool show_server_form(std::u16string_view text) override { return hooks().show_server_form(text); }
    bool relogin(std::u16string_view login_name, std::u16string_view name) override
    {
        return hooks().relogin(login_name, name);
    }
    void refresh_tree() override { hooks().refresh_tree(); }

private:
    // The replaced hooks; null stood for the built-in ones, reached through a default instance.
    UiHooks& hooks() { return inner_ ? *inner_ : fallback_; }

    UiHooks* inner_;
    UiHooks fallback_;
    int shown_ = 0;
};

} // namespace

unsigned pack_workers_setting()
{
    std::string text;
    {
        std::lock_guard<std::recursive_mutex> guard(g_config.lock());
        if (g_config.document().is_valid_h0())
            text = g_config.get_string("program/pack_workers");
    }
    // Missing, 0 or not a number: one per core.
    char* end = nullptr;
    unsigned long n = std::strtoul(text.c_str(), &end, 10);
    return text.empty() || *end || n > PACK_WORKERS_MAX ? 0u : unsigned(n);
}

bool pack_key_held_or_told()
{
    KeyBuffer key;
    return fetch_pack_key(key);
}

std::u16string client_work_folder()
{
    std::string temp;
    {
        std::lock_guard<std::recursive_mutex> guard(g_config.lock());
        if (g_config.document().is_valid_h0())
            temp = g_config.get_string("program/temp_dir");
    }
    if (!temp.empty())
        return utf8_to_u16(temp);
    char16_t work[PATH_BUF_UNITS] = {};
    if (get_work_dir(work, PATH_BUF_UNITS) == 0 && work[0])
        return work;
    get_temp_dir(work, PATH_BUF_UNITS);
    return work;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A name the program gives the folders it makes in a temporary folder: one of the clipboard's
// (clip-XXXXXX) or of an unpacking not yet ended (<id>.unpack-XXXXXX).
bool made_name(const std::string& name)
{
    auto made_as = [&](const std::string& stem, std::size_t at) {
        return name.size() == at + stem.size() + 6 && name.compare(at, stem.size(), stem) == 0;
    };
    return made_as("clip-", 0) || (name.size() > 14 && made_as(".unpack-", name.size() - 14));
}

// The name the folder with status below has in the folder open as dir ("" when none has it).
std::string name_in(int dir, const struct stat& below)
{
    std::string found;
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            ::close(fd);
        return found;
    }
    while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
            ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, below)) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Whether the folder open as fd lies in a folder of the program's, judged on the handle and
// the handles of its parents (".." from it up to the root), as the file system knows folders
// (device and inode): a second mount, a link or another spelling of a folder of the program's
// is found, and the folder judged is the one the handle holds, whatever its path names later.
// missing: the name of the folder the unpacking still makes in it ("" when fd is the target).
bool in_programs_folder(int fd, const std::string& missing)
{
    auto status = [](const std::u16string& path, struct stat* st) {
        return !path.empty() && ::stat(u16_to_utf8(path).c_str(), st) == 0;
    };
    char16_t work[PATH_BUF_UNITS] = {};
    struct stat own {};
    const bool has_own = get_work_dir(work, PATH_BUF_UNITS) == 0 && status(work, &own);
    // The temporary folder the settings name now, and every one this run or an earlier one
    // made work folders in (a copy there may still be open in a program).
    std::vector<struct stat> temps;
    std::vector<std::u16string> bases = CClientApp::NotedWorkBases();
    bases.push_back(client_work_folder());
    for (const std::u16string& base : bases) {
        struct stat st {};
        if (status(base, &st))
            temps.push_back(st);
    }
    auto is_temp = [&](const struct stat& s) {
        return std::any_of(temps.begin(), temps.end(), [&](const struct stat& t) { return same_file(s, t); });
    };
    // The own temporary folder is the program's throughout; in one the settings name or named
    // (which may be any folder, /data or the home folder) only the folder itself and its work
    // folders are (a work folder holds its record, as every start recognises it, or has a name
    // the program gives), and what other folders it holds are the user's like any other.
    int h = ::dup(fd);
    int below = -1; // the handle of the folder below h on the way up
    struct stat below_st {};
    bool refused = false;
    for (int depth = 0; h >= 0 && !refused && depth < 4096; ++depth) {
        struct stat s {};
        if (::fstat(h, &s) != 0)
            break;
        if (has_own && same_file(s, own))
            refused = true;
        else if (is_temp(s)) {
            if (below >= 0) {
                struct stat rec {};
                refused = ::fstatat(below, work_record::FILE_NAME, &rec, AT_SYMLINK_NOFOLLOW) == 0 ||
                          made_name(name_in(h, below_st));
            } else
                refused = missing.empty() || made_name(missing);
        }
        // A handle for the path alone: a folder the user may pass through but not list is no end.
        const int up = ::openat(h, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat up_st {};
        if (up < 0 || ::fstat(up, &up_st) != 0 || same_file(up_st, s)) {
            if (up >= 0)
                ::close(up);
            break;
        }
        if (below >= 0)
            ::close(below);
        below = h;
        below_st = s;
        h = up;
    }
    if (below >= 0)
        ::close(below);
    if (h >= 0)
        ::close(h);
    return refused;
}

void tell_export_refused(const std::u16string& folder)
{
    ui_hooks().message_box(rc_format_args(EXPORT_INTO_TEMP_MESSAGE, {folder}), u"", mb::OK | mb::ICONERROR);
}

} // namespace

bool export_folder_allowed(const std::u16string& folder)
{
    namespace fs = std::filesystem;
    // Judged on its deepest folder that exists, as the unpacking opens it; the first of the
    // folders it would make there counts by its name.
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::path(u16_to_utf8(folder)), ec);
    std::string missing;
    int fd = -1;
    while (!ec && !p.empty()) {
        fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            break;
        const fs::path up = p.parent_path();
        if (up == p)
            break;
        missing = p.filename().string();
        p = up;
    }
    const bool refused = fd >= 0 && in_programs_folder(fd, missing);
    if (fd >= 0)
        ::close(fd);
    if (!refused)
        return true;
    tell_export_refused(folder);
    return false;
}

std::function<bool(int)> export_target_check(const std::u16string& folder)
{
    // The first folder judged is the chosen one, named as the user chose it; a folder of the
    // pack's below it is named where the file system has it.
    auto first = std::make_shared<bool>(true); // shared by every copy of the judge
    return [folder, first](int fd) {
        const bool chosen = std::exchange(*first, false);
        if (!in_programs_folder(fd, {}))
            return true;
        std::error_code ec;
        const std::filesystem::path at = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        tell_export_refused(chosen || ec || at.empty() ? folder : utf8_to_u16(at.string()));
        return false;
    };
}

PackJobResult build_and_send_pack(QWidget* owner, xml& filelist,
                                  const std::function<int(const char16_t*, MadeFile*, const ProgressFn&)>& send)
{
    char16_t pack_path[PATH_BUF_UNITS] = {};
    if (make_temp_file_name(pack_path, PATH_BUF_UNITS))
        return PackJobResult::BUILD_FAILED;
    ProgressJob job(owner, 1);
    const ProgressFn progress = ProgressFunction();
    bool built = false;
    MadeFile made; // the pack as written: another program's file under its name is kept
    {
        char16_t owner_id[17] = {};
        DataMan::get_cur_ledrin_id(owner_id, 17);
        filelist.set_wide_text_h0("filelist/owner", owner_id);
        KeyBuffer key;
        MessageCounter messages;
        if (fetch_pack_key(key)) {
            Pack pack;
            pack.set_workers(pack_workers_setting());
            built = pack.create_from_file_list(&filelist, pack_path, key.key, progress) == 0;
            made = pack.take_pack_file();
        }
        // The pack tells only some of its failures (a missing file, a compress error); any other
        // (a file name it refuses, a pack file it cannot create) is told here, a cancel is not.
        int code = get_error_code();
        if (!built && messages.shown() == 0 && code != err::CANCELLED) {
            ui_hooks().message_box(rc_text(err::OPERATION_FAILED), {}, mb::OK | mb::ICONERROR);
            set_error_code(code);
        }
    }
    PackJobResult result = PackJobResult::BUILD_FAILED;
    if (built) {
        result = send(pack_path, &made, progress) == 0 ? PackJobResult::SENT : PackJobResult::SEND_FAILED;
    }
    int code = get_error_code();
    made.remove();
    set_error_code(code);
    return result;
}

bool unpack_cur_pack(QWidget* owner, const std::u16string& folder, bool users_folder)
{
    KeyBuffer key;
    if (!fetch_pack_key(key))
        return false;
    ProgressJob job(owner, 2);
    const ProgressFn progress = ProgressFunction();
    char16_t pack_path[PATH_BUF_UNITS] = {};
    if (DataMan::get_pack(pack_path, PATH_BUF_UNITS, progress) != 0)
        return false;
    Pack pack;
    pack.set_workers(pack_workers_setting());
    if (users_folder)
        pack.set_target_check(export_target_check(folder));
    bool ok = pack.extract_pack(pack_path, folder.c_str(), key.key, progress) == 0;
    int code = get_error_code();
    file_delete(pack_path);
    set_error_code(code);
    return ok;
}
