// DataMan: module state, areas, selection cursors, accessors, rights and the documents built for
// the user interface.
#include "VelmoraCommon/ServerInterface/DataManState.h"

#include "Crypt/AES.h"
#include "Crypt/Compress.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "Sys/SysTime.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "xml/StrUtil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace DataMan {

namespace detail {

// Wipes both key buffers when a thread's State is destroyed.
State::~State()
{
    secure_wipe(masked_key, sizeof masked_key);
    secure_wipe(key_buffer, sizeof key_buffer);
}

State& st()
{
    // Thread-local: each thread has its own document, cursors and flags, so a session or cursor
    // opened on one thread is not seen by another.
    thread_local State s;
    return s;
}

// Does nothing for NONE; it always leaves h at NONE, so calling it twice is harmless.
void close_cursor(handle_t& h)
{
    if (h != NONE)
        st().doc.close_handle(h);
    h = NONE;
}

void reset_cursors()
{
    State& s = st();
    // Closes all twelve handles that reach into the document.
    for (handle_t* h : {&s.cur_ledrin, &s.cur_user, &s.catalog, &s.rights, &s.iter_pack, &s.iter_pack_file,
                        &s.cur_dir, &s.cur_pack, &s.cur_pack_file, &s.admin_ledrin, &s.admin_user, &s.admin_rights})
        close_cursor(*h);
    // The open flags are cleared with the handles, so no area stays flagged open without its
    // cursor.
    s.cur_ledrin_open = s.cur_user_open = s.catalog_open = s.admin_open = false;
    s.cur_dir_open = s.cur_pack_open = s.cur_pack_file_open = s.iter_pack_open = s.iter_pack_file_open = false;
    s.cur_dir_id.clear();
    s.cur_pack_id.clear();
    s.iter_pack_id.clear();
}

void begin_session(const char* ledrin_login_name)
{
    State& s = st();
    // Cursors are closed while their handles still belong to the document, before it is cleared.
    reset_cursors();
    s.doc.clear();
    s.doc.create_h0("DataMan");
    // Only the vault login name is put in; the other areas of the new document are not filled
    // here.
    s.doc.set_text_h0("DataMan/cur_ledrin/ledrin/ledrin_login_name", ledrin_login_name ? ledrin_login_name : "");
    // cur_ledrin is the only cursor opened here; all the others stay NONE after reset_cursors.
    open_cursor(s.cur_ledrin, "DataMan/cur_ledrin/ledrin");
    s.logged_in = true;
    s.relogin_pending = false;
    s.server_unreachable = false;
}

// Same teardown as begin_session, but it leaves the document empty and the state logged out.
void end_session()
{
    State& s = st();
    reset_cursors();
    s.doc.clear();
    s.logged_in = false;
    s.relogin_pending = false;
    s.server_unreachable = false;
}

int open_cursor(handle_t& h, const char* path)
{
    // The old handle is closed first, so h is NONE after any failure below.
    close_cursor(h);
    State& s = st();
    // A document without a root, or a path that does not exist, fails with BAD_DATA before any
    // handle is opened.
    if (!s.doc.is_valid_h0() || !s.doc.exists_h0(path)) {
        set_error_code(err::BAD_DATA);
        return 1;
    }
    handle_t out = NONE;
    if (s.doc.open_handle_h0(&out, path) != 0)
        return 1;
    h = out;
    return 0;
}

bool read_text(xml& doc, handle_t h, const char* path, std::string* out)
{
    // out is emptied before the checks, so a failed read never leaves an earlier value in it.
    out->clear();
    if (h == NONE || !doc.is_valid(h)) {
        set_error_code(err::BAD_DATA);
        return false;
    }
    char* copy = nullptr;
    if (doc.get_text_copy(h, path, &copy) != 0)
        return false;
    // A null copy leaves out empty and still counts as success.
    if (copy) {
        *out = copy;
        mem_free(copy);
    }
    return true;
}

// Ignores every read failure and gives "" for a missing element, under a KeepErrorCode guard.
std::string text_or_empty(xml& doc, handle_t h, const char* path)
{
    KeepErrorCode keep;
    std::string s;
    read_text(doc, h, path, &s);
    return s;
}

void show_text(const char16_t* text, unsigned type)
{
    ui_hooks().message_box(text ? std::u16string_view(text) : std::u16string_view(), {}, type);
}

void show_text_id(uint32_t id, unsigned type)
{
    show_text(rc_text(id), type);
}

void show_connection_open_error(unsigned type)
{
    std::u16string text = rc_text(err::CONNECTION_OPEN);
    // Which server was tried, and what to check.
    const std::u16string where = server_unreachable_text();
    // Any text about where the server was tried is added on its own line below the connection
    // error.
    if (!where.empty()) {
        text += u"\n";
        text += where;
    }
    show_text(text.c_str(), type);
}

void note_server_reach(int rc, int code)
{
    // A BUSY or CANCELLED failure says nothing about reachability and leaves the flag as it was.
    if (rc != 0 && (code == err::BUSY || code == err::CANCELLED))
        return;
    // Set only by a CONNECTION_OPEN failure; a success or any other failure clears it.
    st().server_unreachable = rc != 0 && code == err::CONNECTION_OPEN;
}

uint64_t parse_u64(const std::string& text)
{
    const char* p = text.c_str();
    while (char_is_space(*p))
        ++p;
    // A text whose first non-blank is not a digit, such as "-5" or "+5", gives 0.
    if (!char_is_digit(*p))
        return 0;
    errno = 0;
    unsigned long long v = std::strtoull(p, nullptr, 10);
    // An overflow saturates at UINT64_MAX; anything after the digits is ignored, so " 12kb" gives
    // 12.
    return errno == ERANGE ? UINT64_MAX : v;
}

// Shows the error first, then sets the code, and always returns 1.
int refuse(int code, const ErrorDisplay& display)
{
    show_command_error(code, display);
    set_error_code(code);
    return 1;
}

std::string long_path_of(const std::string& path, const std::string& id)
{
    // An empty or "/" parent gives "/abc" for id "abc"; parent "/f1" with id "f2" gives "/f1/f2".
    if (path.empty() || path == "/")
        return "/" + id;
    return path + "/" + id;
}

bool entry_path(const std::string& id, std::string* out)
{
    State& s = st();
    if (s.catalog == NONE || !s.doc.is_valid(s.catalog))
        return set_error_code(err::BAD_DATA), false;
    if (id.empty())
        return set_error_code(err::BAD_PARAMETER), false;
    // On success the catalog cursor is left on the entry, and the path is then read through it; on
    // failure out is left unchanged.
    if (s.doc.find(s.catalog, "ledrin_catalog/pack", "pack_id", id.c_str()) != 0)
        return false;
    *out = text_or_empty(s.doc, s.catalog, "ledrin_catalog/pack/path");
    return true;
}

std::string cur_dir_long_path()
{
    State& s = st();
    // An empty cur_dir_id stands for the vault's root.
    if (s.cur_dir_id.empty())
        return "/";
    return long_path_of(text_or_empty(s.doc, s.cur_dir, "pack/path"), s.cur_dir_id);
}

} // namespace detail

using namespace detail;

namespace {

bool need(bool open)
{
    // A closed area sets err::OPEN; the flag is returned as is.
    if (!open)
        set_error_code(err::OPEN);
    return open;
}

// Copies UTF-8 text into a UTF-16 buffer, cut to the buffer.
int put_wide(std::string_view text, char16_t* out, std::size_t size)
{
    // A null or zero-size buffer is refused with BAD_PARAMETER before anything is written.
    if (!out || size == 0)
        return fail(err::BAD_PARAMETER);
    std::u16string w = utf8_to_u16(text);
    // Keeps size-1 units for the NUL; for example, 5 units into a 5-unit buffer keeps 4.
    std::size_t n = std::min(w.size(), size - 1);
    // When the cut would leave a high surrogate without its low half, that high surrogate is
    // dropped as well.
    if (n < w.size() && n > 0 && w[n] >= 0xDC00 && w[n] < 0xE000 && w[n - 1] >= 0xD800 && w[n - 1] < 0xDC00)
        --n; // a surrogate pair is never split
    std::memcpy(out, w.data(), n * sizeof(char16_t));
    out[n] = 0;
    return 0;
}

void clear_out(char16_t* out, std::size_t size)
{
    if (out && size)
        out[0] = 0;
}

// Reads path through h into out.
int read_wide(handle_t h, const char* path, char16_t* out, std::size_t size)
{
    // The buffer is emptied first, so the caller sees "" after any failure.
    clear_out(out, size);
    if (!out || size == 0)
        return fail(err::BAD_PARAMETER);
    std::string text;
    if (!read_text(st().doc, h, path, &text))
        return 1;
    return put_wide(text, out, size);
}

std::string doc_text(const char* path)
{
    // Reads with handle 0, which the callers below pair with full "DataMan/..." paths.
    return text_or_empty(st().doc, 0, path);
}

std::string cur_ledrin_id_text() { return doc_text("DataMan/cur_ledrin/ledrin/ledrin_id"); }
std::string cur_ledrin_name_text() { return doc_text("DataMan/cur_ledrin/ledrin/ledrin_login_name"); }
std::string cur_user_id_text() { return doc_text("DataMan/cur_user/user/user_id"); }
std::string cur_user_login_text() { return doc_text("DataMan/cur_user/user/user_login_name"); }

// Positions the catalog cursor on the entry with the id; 0/1.
int find_entry(const std::string& id)
{
    State& s = st();
    if (s.catalog == NONE || !s.doc.is_valid(s.catalog))
        return fail(err::BAD_DATA);
    if (id.empty())
        return fail(err::BAD_PARAMETER);
    // Moves the catalog cursor onto the matching pack; reads through the catalog handle that
    // follow rely on that position.
    return s.doc.find(s.catalog, "ledrin_catalog/pack", "pack_id", id.c_str());
}

// Opens h on the catalog entry with the id.
int open_entry(handle_t& h, const std::string& id)
{
    // The old handle is closed even when the entry is not found, so h is NONE after a failure.
    close_cursor(h);
    if (find_entry(id) != 0)
        return 1;
    handle_t out = NONE;
    if (st().doc.open_handle(&out, st().catalog, "ledrin_catalog/pack") != 0)
        return 1;
    h = out;
    return 0;
}

// An unknown id gives an empty title under a KeepErrorCode guard.
std::string entry_title(const std::string& id)
{
    KeepErrorCode keep;
    if (find_entry(id) != 0)
        return std::string();
    // A path names each entry in at most TITLE_IN_PATH_BYTES bytes: a longer title is cut at a
    // character's end and ends in an ellipsis.
    return u16_to_utf8(utf8_cut_with_ellipsis(
        utf8_to_u16(text_or_empty(st().doc, st().catalog, "ledrin_catalog/pack/pack_info/title")), TITLE_IN_PATH_BYTES));
}

} // namespace

// Joins the levels with "/"; a path longer than max_units gives its middle levels, from the
// first below the vault name on, one "\u2026" in their place, and keeps the last level (the
// pack's own title) whole; the vault name is cut only when that alone does not fit.
std::u16string fit_display_path(const std::vector<std::u16string>& levels, std::size_t max_units)
{
    // Levels 1 to dropped are left out, and the first of them is written as "/…"; joined(0) joins
    // every level.
    auto joined = [&](std::size_t dropped) {
        std::u16string out;
        for (std::size_t i = 0; i < levels.size(); ++i) {
            if (i > 0 && i <= dropped) {
                if (i == 1)
                    out += u"/\u2026";
                continue;
            }
            if (i > 0)
                out += u'/';
            out += levels[i];
        }
        return out;
    };
    // Trace with levels {"vault","A","B","Title"} and max 12: joined(0) and joined(1) take 15
    // units, and joined(2) "vault/…/Title" takes 13, so the vault name is cut below.
    std::u16string out = joined(0);
    // Drops one more middle level each pass but never the last level; with 4 levels, at most 2 are
    // dropped.
    for (std::size_t dropped = 1; out.size() > max_units && dropped + 1 < levels.size(); ++dropped)
        out = joined(dropped);
    if (out.size() <= max_units)
        return out;
    // Only the vault name, the ellipsis and the title are left: the title stays, the rest gives way.
    const std::u16string tail = levels.size() > 1 ? (levels.size() > 2 ? u"/\u2026/" : u"/") + levels.back() : u"";
    // When the tail alone fills the limit, its last max_units units are kept; for example
    // "/…/Title" with max 4 gives "itle".
    if (tail.size() >= max_units) {
        std::size_t n = max_units;
        // When the first unit kept would be a low surrogate, one unit fewer is kept.
        if (n > 0 && n < tail.size() && tail[tail.size() - n] >= 0xDC00 && tail[tail.size() - n] < 0xE000)
            --n; // a surrogate pair is never split
        return tail.substr(tail.size() - n);
    }
    // One unit is kept for the ellipsis; in the trace, 12 - 8 - 1 = 3 gives "vau…/…/Title",
    // exactly 12 units.
    std::size_t head = max_units - tail.size() - 1;
    // A cut just after a high surrogate backs up one unit so the pair is never split.
    if (head > 0 && levels[0][head - 1] >= 0xD800 && levels[0][head - 1] < 0xDC00)
        --head;
    return levels[0].substr(0, head) + u'\u2026' + tail;
}

namespace {

// The display path of a long path as its levels: the vault login name, then the title of each id.
std::vector<std::u16string> display_levels_of(const std::string& long_path)
{
    // The vault login name is always the first level, even for an empty path.
    std::vector<std::u16string> levels{utf8_to_u16(cur_ledrin_name_text())};
    std::size_t pos = 0;
    while (pos < long_path.size()) {
        std::size_t slash = long_path.find('/', pos);
        if (slash == std::string::npos)
            slash = long_path.size();
        std::string id = long_path.substr(pos, slash - pos);
        // Empty components, such as the one before a leading '/', are skipped, so "/f1/p9" gives
        // three levels; an unknown id gives an empty title.
        if (!id.empty())
            levels.push_back(utf8_to_u16(entry_title(id)));
        pos = slash + 1;
    }
    return levels;
}

// A display path into a buffer of size units: shortened in its middle levels, never cut.
int put_display_path(const std::string& long_path, char16_t* out, std::size_t size)
{
    // A null or zero-size buffer is refused with BAD_PARAMETER.
    if (!out || size == 0)
        return fail(err::BAD_PARAMETER);
    // fit_display_path never returns more than size-1 units, so the copy and its NUL stay inside
    // out.
    const std::u16string w = fit_display_path(display_levels_of(long_path), size - 1);
    std::memcpy(out, w.data(), w.size() * sizeof(char16_t));
    out[w.size()] = 0;
    return 0;
}

// ITER_PACK selects the iterating cursor; any other Entry selects the current pack.
handle_t entry_handle(Entry e, bool* open)
{
    State& s = st();
    *open = e == Entry::ITER_PACK ? s.iter_pack_open : s.cur_pack_open;
    return e == Entry::ITER_PACK ? s.iter_pack : s.cur_pack;
}

// ITER_PACK_FILE selects the iterating file cursor; any other value selects the current pack's
// file.
handle_t file_handle(EntryFile f, bool* open)
{
    State& s = st();
    *open = f == EntryFile::ITER_PACK_FILE ? s.iter_pack_file_open : s.cur_pack_file_open;
    return f == EntryFile::ITER_PACK_FILE ? s.iter_pack_file : s.cur_pack_file;
}

// The buffer is cleared before the open check, so a closed area also leaves "".
int entry_text(Entry e, const char* path, char16_t* out, std::size_t size)
{
    clear_out(out, size);
    bool open;
    handle_t h = entry_handle(e, &open);
    if (!need(open))
        return 1;
    return read_wide(h, path, out, size);
}

int entry_string(Entry e, const char* path, std::string* out)
{
    bool open;
    handle_t h = entry_handle(e, &open);
    if (!need(open))
        return 1;
    return read_text(st().doc, h, path, out) ? 0 : 1;
}

int file_string(EntryFile f, std::string* out)
{
    out->clear();
    bool open;
    handle_t h = file_handle(f, &open);
    if (!need(open))
        return 1;
    // A pack file is named by its "file/name" element.
    return read_text(st().doc, h, "file/name", out) ? 0 : 1;
}

// Both '/' and '\' count as separators, so names from either kind of path split the same way.
std::size_t last_separator(const std::string& name)
{
    return name.find_last_of("/\\");
}

// Only these three ids are system vaults; is_system_ledrin and reaches_as_system build on this.
bool is_system_name(const std::string& id)
{
    return id == "operator" || id == "support" || id == "manager";
}

// Positions the rights cursor on the current vault's user_rights element.
bool find_cur_rights()
{
    // A rights cursor that is NONE or no longer valid is refused with BAD_DATA.
    State& s = st();
    if (s.rights == NONE || !s.doc.is_valid(s.rights)) {
        set_error_code(err::BAD_DATA);
        return false;
    }
    std::string lid = cur_ledrin_id_text();
    if (lid.empty()) {
        set_error_code(err::BAD_DATA);
        return false;
    }
    // Matches by vault id only, unlike find_own_rights, which also matches the user id.
    return s.doc.find(s.rights, "rights/user_rights", "ledrin_id", lid.c_str()) == 0;
}

// 'w', 'r' or '-' of a right text; anything else counts as 'w'.
char right_of(const std::string& text)
{
    // An empty text or an unknown letter counts as 'w'; for example "x" gives 'w' and "r" gives
    // 'r'.
    if (!text.empty() && (text[0] == 'r' || text[0] == '-'))
        return text[0];
    return 'w';
}

// The pack_right of id in the user_rights element under the rights cursor ("" when none).
std::string pack_right_of(const std::string& id)
{
    // The first pack_right whose pack_id equals id wins; no match gives "", which leaves the
    // inherited right unchanged.
    KeepErrorCode keep;
    State& s = st();
    const char* list = "rights/user_rights/pack_right";
    for (int w = s.doc.first(s.rights, list); w == 0; w = s.doc.next(s.rights, list))
        if (text_or_empty(s.doc, s.rights, "rights/user_rights/pack_right/pack_id") == id)
            return text_or_empty(s.doc, s.rights, "rights/user_rights/pack_right/right");
    return std::string();
}

// Copies every child named name of the element at src_path (source handle) below target's
// target_path as new elements.
void copy_all(xml& target, const char* target_path, xml& source, handle_t sh, const char* src_list)
{
    // Each source child gets a fresh target element by append_h0, and then its subtree is copied.
    for (int w = source.first(sh, src_list); w == 0; w = source.next(sh, src_list)) {
        // A failed append stops the copy, so the elements already copied stay.
        if (target.append_h0(target_path) != 0)
            return;
        target.copy_subtree_dst_h0(target_path, &source, sh, src_list);
    }
}

void user_list_from(xml& src, handle_t sh, xml* target)
{
    KeepErrorCode keep;
    // The target is created again with root "user_list", then given the vault's header texts and
    // then its users.
    target->create_h0("user_list");
    target->set_text_h0("user_list/ledrin_id", text_or_empty(src, sh, "ledrin/ledrin_id").c_str());
    target->set_text_h0("user_list/ledrin_login_name", text_or_empty(src, sh, "ledrin/ledrin_login_name").c_str());
    target->set_text_h0("user_list/client_name", text_or_empty(src, sh, "ledrin/client/name").c_str());
    copy_all(*target, "user_list/user", src, sh, "ledrin/user");
}

// with_user adds the user's id, login name and name ahead of the copied vaults.
void ledrin_list_from(xml& src, handle_t sh, xml* target, bool with_user)
{
    KeepErrorCode keep;
    target->create_h0("ledrin_list");
    if (with_user) {
        target->set_text_h0("ledrin_list/user_id", text_or_empty(src, sh, "user/user_id").c_str());
        target->set_text_h0("ledrin_list/user_login_name", text_or_empty(src, sh, "user/user_login_name").c_str());
        target->set_text_h0("ledrin_list/user_name", text_or_empty(src, sh, "user/name").c_str());
    }
    copy_all(*target, "ledrin_list/ledrin", src, sh, "user/ledrin");
}

} // namespace

// ---- Lifecycle ----------------------------------------------------------------------------------

int init()
{
    State& s = st();
    // comm_ready records whether RequestEnvelope::init returned 0, so exit() tears it down only
    // then.
    s.comm_ready = RequestEnvelope::init() == 0;
    return s.comm_ready ? 0 : 1;
}

void exit()
{
    State& s = st();
    if (s.comm_ready)
        RequestEnvelope::exit();
    s.comm_ready = false;
}

bool is_logged_in() { return st().logged_in; }
int server_time_offset() { return st().server_time_offset; }
bool server_unreachable() { return st().server_unreachable; }

std::u16string server_unreachable_text()
{
    // An empty table text means no hint, and the server is not asked for its address.
    if (!rc_text(CONNECTION_OPEN_WHERE)[0])
        return {};
    std::string host;
    int port = 0;
    CommMan::get_server(&host, &port);
    // Host and port are passed as strings, the port as decimal text.
    return rc_format_args(CONNECTION_OPEN_WHERE, {utf8_to_u16(host), utf8_to_u16(std::to_string(port))});
}
xml& document() { return st().doc; }

// ---- Areas --------------------------------------------------------------------------------------

namespace {
// Needs a logged-in session; only the flag is set, and no cursor is opened here.
int open_flag(bool& flag)
{
    if (!st().logged_in)
        return fail(err::OPEN);
    flag = true;
    return 0;
}
// Returns whether the area was open before this call.
bool close_flag(bool& flag)
{
    bool was = flag;
    flag = false;
    return was;
}
} // namespace

int open_cur_ledrin() { return open_flag(st().cur_ledrin_open); }
bool close_cur_ledrin() { return close_flag(st().cur_ledrin_open); }
int open_cur_user() { return open_flag(st().cur_user_open); }
bool close_cur_user() { return close_flag(st().cur_user_open); }
int open_catalog() { return open_flag(st().catalog_open); }
bool close_catalog()
{
    // The iterating pack, and with it its file cursor, is closed before the catalog flag is
    // cleared.
    close_iter_pack();
    return close_flag(st().catalog_open);
}
int open_admin() { return open_flag(st().admin_open); }
bool close_admin() { return close_flag(st().admin_open); }

// Needs the catalog open; it only selects the folder, and open_cur_dir must follow before the
// folder's data can be read.
int select_dir(const char* pack_id)
{
    State& s = st();
    if (!need(s.catalog_open))
        return 1;
    close_cur_dir();
    // The id is cut to PACK_ID_MAX bytes; a null id selects the root.
    s.cur_dir_id = pack_id ? std::string(pack_id).substr(0, PACK_ID_MAX) : std::string();
    return 0;
}

// Unlike select_dir, it does not need the catalog open; a null id leaves no pack selected.
int select_pack(const char* pack_id)
{
    State& s = st();
    close_cur_pack();
    s.cur_pack_id = pack_id ? std::string(pack_id).substr(0, PACK_ID_MAX) : std::string();
    return 0;
}

int select_pack_at(int index)
{
    State& s = st();
    close_cur_pack();
    // The selection is cleared before the checks, so a failure leaves no pack selected.
    s.cur_pack_id.clear();
    if (index < 0)
        return fail(err::BAD_PARAMETER);
    std::string id;
    if (!read_text(s.doc, s.catalog, xml::format_path("ledrin_catalog/pack[%d]/pack_id", index), &id))
        return 1;
    s.cur_pack_id = id.substr(0, PACK_ID_MAX);
    return 0;
}

const char* cur_dir_id() { return st().cur_dir_id.c_str(); }
const char* cur_pack_id() { return st().cur_pack_id.c_str(); }
const char* iter_pack_id() { return st().iter_pack_id.c_str(); }

int open_cur_dir()
{
    State& s = st();
    if (!need(s.logged_in))
        return 1;
    close_cur_dir();
    // The root (empty id) is open without a cursor, and cur_dir stays NONE; accessors below handle
    // the root themselves.
    if (!s.cur_dir_id.empty() && open_entry(s.cur_dir, s.cur_dir_id) != 0)
        return 1;
    s.cur_dir_open = true;
    return 0;
}

bool close_cur_dir()
{
    State& s = st();
    close_cursor(s.cur_dir);
    return close_flag(s.cur_dir_open);
}

int open_cur_pack()
{
    State& s = st();
    if (!need(s.logged_in))
        return 1;
    close_cur_pack();
    // An empty cur_pack_id fails in find_entry with BAD_PARAMETER.
    if (open_entry(s.cur_pack, s.cur_pack_id) != 0)
        return 1;
    s.cur_pack_open = true;
    return 0;
}

bool close_cur_pack()
{
    State& s = st();
    // The file cursor goes first, since it belongs to this pack.
    close_cur_pack_file();
    close_cursor(s.cur_pack);
    return close_flag(s.cur_pack_open);
}

bool is_cur_pack_open() { return st().cur_pack_open; }

int open_iter_pack(int index)
{
    State& s = st();
    if (!need(s.catalog_open))
        return 1;
    // The earlier iterating pack and its file cursor are closed before the index is checked.
    close_iter_pack();
    if (index < 0)
        return fail(err::BAD_PARAMETER);
    if (s.catalog == NONE || !s.doc.is_valid(s.catalog))
        return fail(err::BAD_DATA);
    handle_t h = NONE;
    if (s.doc.open_handle(&h, s.catalog, xml::format_path("ledrin_catalog/pack[%d]", index)) != 0)
        return 1;
    s.iter_pack = h;
    // The id is read from the pack itself and cut to PACK_ID_MAX bytes; a pack without one gives
    // "".
    s.iter_pack_id = text_or_empty(s.doc, h, "pack/pack_id").substr(0, PACK_ID_MAX);
    s.iter_pack_open = true;
    return 0;
}

bool close_iter_pack()
{
    State& s = st();
    close_iter_pack_file();
    close_cursor(s.iter_pack);
    s.iter_pack_id.clear();
    return close_flag(s.iter_pack_open);
}

namespace {
int open_file_cursor(handle_t entry, bool entry_open, handle_t& file, bool& file_open, int index, bool check_count)
{
    State& s = st();
    if (!need(entry_open))
        return 1;
    // The old file cursor is closed and flagged closed before any check, so a failure leaves none
    // open.
    close_cursor(file);
    file_open = false;
    if (index < 0)
        return fail(err::BAD_PARAMETER);
    // Only the iterating cursor checks the count; for the current pack, an index past the end is
    // left to open_handle to refuse.
    if (check_count) {
        int n = 0;
        {
            KeepErrorCode keep;
            // A failed count leaves n at 0, so every index is refused.
            s.doc.count(entry, "pack/pack_info/file", &n);
        }
        if (index >= n)
            return fail(err::BAD_PARAMETER);
    }
    handle_t h = NONE;
    if (s.doc.open_handle(&h, entry, xml::format_path("pack/pack_info/file[%d]", index)) != 0)
        return 1;
    file = h;
    file_open = true;
    return 0;
}
} // namespace

int open_iter_pack_file(int index)
{
    State& s = st();
    return open_file_cursor(s.iter_pack, s.iter_pack_open, s.iter_pack_file, s.iter_pack_file_open, index, true);
}

bool close_iter_pack_file()
{
    State& s = st();
    close_cursor(s.iter_pack_file);
    return close_flag(s.iter_pack_file_open);
}

int open_cur_pack_file(int index)
{
    State& s = st();
    return open_file_cursor(s.cur_pack, s.cur_pack_open, s.cur_pack_file, s.cur_pack_file_open, index, false);
}

bool close_cur_pack_file()
{
    State& s = st();
    close_cursor(s.cur_pack_file);
    return close_flag(s.cur_pack_file_open);
}

// ---- Accessors ----------------------------------------------------------------------------------

namespace {
// A text of an area as wide text; the area must be open (else 10304).
int read_open_area(bool open, xml::handle_t area, const char* path, char16_t* out, std::size_t size)
{
    // The buffer is cleared first, so a closed area also leaves "".
    clear_out(out, size);
    return need(open) ? read_wide(area, path, out, size) : 1;
}
} // namespace

int get_cur_ledrin_id(char16_t* out, std::size_t size)
{
    return read_open_area(st().cur_ledrin_open, st().cur_ledrin, "ledrin/ledrin_id", out, size);
}
int get_cur_ledrin_login_name(char16_t* out, std::size_t size)
{
    return read_open_area(st().cur_ledrin_open, st().cur_ledrin, "ledrin/ledrin_login_name", out, size);
}
int get_cur_ledrin_client_name(char16_t* out, std::size_t size)
{
    return read_open_area(st().cur_ledrin_open, st().cur_ledrin, "ledrin/client/name", out, size);
}
// Reads the vault id straight from the document, without needing the area open.
bool is_cur_ledrin_system() { return is_system_ledrin(cur_ledrin_id_text().c_str()); }
bool is_cur_ledrin_manager() { return is_manager_ledrin(cur_ledrin_id_text().c_str()); }
bool is_cur_ledrin_support() { return is_support_ledrin(cur_ledrin_id_text().c_str()); }
bool is_cur_ledrin_operator() { return is_operator_ledrin(cur_ledrin_id_text().c_str()); }

int get_cur_user_id(char16_t* out, std::size_t size)
{
    return read_open_area(st().cur_user_open, st().cur_user, "user/user_id", out, size);
}
int get_cur_user_login_name(char16_t* out, std::size_t size)
{
    return read_open_area(st().cur_user_open, st().cur_user, "user/user_login_name", out, size);
}
int get_cur_user_name(char16_t* out, std::size_t size)
{
    return read_open_area(st().cur_user_open, st().cur_user, "user/name", out, size);
}

// Reads from the document root through handle 0, with no area check.
int get_holder_name(char16_t* out, std::size_t size)
{
    return read_wide(0, "DataMan/holder/holder_name", out, size);
}

// The count is 0 after any failure below.
int get_pack_count(int* out)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    *out = 0;
    State& s = st();
    if (!need(s.catalog_open))
        return 1;
    if (s.catalog == NONE || !s.doc.is_valid(s.catalog))
        return fail(err::BAD_DATA);
    return s.doc.count(s.catalog, "ledrin_catalog/pack", out);
}

namespace {
int entry_field_by_id(const char* pack_id, const char* path, char16_t* out, std::size_t size)
{
    clear_out(out, size);
    if (!need(st().catalog_open))
        return 1;
    // A null pack_id gives BAD_PARAMETER; an unknown one returns 1 with whatever code find_entry
    // left.
    if (!pack_id || find_entry(pack_id) != 0)
        return pack_id ? 1 : fail(err::BAD_PARAMETER);
    return read_wide(st().catalog, path, out, size);
}
} // namespace

int get_pack_subtype(const char* pack_id, char16_t* out, std::size_t size)
{
    return entry_field_by_id(pack_id, "ledrin_catalog/pack/pack_subtype", out, size);
}

int get_pack_title(const char* pack_id, char16_t* out, std::size_t size)
{
    return entry_field_by_id(pack_id, "ledrin_catalog/pack/pack_info/title", out, size);
}

namespace {

// Gives "/path/id" for the pack, found through the catalog.
int pack_long_path(const char* pack_id, std::string* long_path)
{
    if (!need(st().catalog_open))
        return 1;
    if (!pack_id)
        return fail(err::BAD_PARAMETER);
    if (find_entry(pack_id) != 0)
        return 1;
    std::string path = text_or_empty(st().doc, st().catalog, "ledrin_catalog/pack/path");
    *long_path = long_path_of(path, pack_id);
    return 0;
}

} // namespace

// Fits the display path to the buffer, cutting middle levels with an ellipsis.
int get_display_path(const char* pack_id, char16_t* out, std::size_t size)
{
    clear_out(out, size);
    std::string long_path;
    if (pack_long_path(pack_id, &long_path) != 0)
        return 1;
    return put_display_path(long_path, out, size);
}

// No limit: the path comes back with every level whole.
int get_display_path(const char* pack_id, std::u16string* out)
{
    out->clear();
    std::string long_path;
    if (pack_long_path(pack_id, &long_path) != 0)
        return 1;
    *out = fit_display_path(display_levels_of(long_path), std::u16string::npos);
    return 0;
}

int copy_catalog(xml* target)
{
    State& s = st();
    if (!target)
        return fail(err::BAD_PARAMETER);
    if (!need(s.catalog_open))
        return 1;
    if (target->create_h0("ledrin_catalog") != 0)
        return 1;
    // Copies the catalog by its full path, not through the catalog cursor.
    return target->copy_subtree_h0("ledrin_catalog", &s.doc, "DataMan/cur_ledrin/ledrin_catalog");
}

int get_catalog_statistics(int* count, double* megabytes, int* percent)
{
    if (!count || !megabytes || !percent)
        return fail(err::BAD_PARAMETER);
    *count = 0;
    *megabytes = 0;
    *percent = -1;
    State& s = st();
    if (!need(s.catalog_open))
        return 1;
    if (s.catalog == NONE || !s.doc.is_valid(s.catalog))
        return fail(err::BAD_DATA);
    {
        KeepErrorCode keep;
        const char* list = "ledrin_catalog/pack";
        for (int w = s.doc.first(s.catalog, list); w == 0; w = s.doc.next(s.catalog, list)) {
            // Only entries of type "pack" count; folders and any other type are skipped.
            if (text_or_empty(s.doc, s.catalog, "ledrin_catalog/pack/pack_type") != "pack")
                continue;
            ++*count;
            *megabytes += double(parse_u64(text_or_empty(s.doc, s.catalog, "ledrin_catalog/pack/size"))) / 1048576.0;
        }
    }
    // The quota is in megabytes, like the sum above.
    uint64_t quota = parse_u64(doc_text("DataMan/cur_ledrin/ledrin/ledrin_quota"));
    // With no quota, percent stays -1; for example, 5 MB against a quota of 20 gives 25.
    if (quota != 0)
        *percent = int(*megabytes * 100.0 / double(quota));
    // The raise to 0.1 comes after the percentage, so a tiny total still shows as 0.1 while its
    // percentage comes from the real value; an exact zero stays 0.
    if (*megabytes > 0.00001 && *megabytes < 0.1)
        *megabytes = 0.1;
    return 0;
}

int build_tree_view_map(xml* target)
{
    State& s = st();
    if (!target)
        return fail(err::BAD_PARAMETER);
    if (!need(s.catalog_open))
        return 1;
    // A lost catalog cursor is opened again on the catalog before the walk.
    if ((s.catalog == NONE || !s.doc.is_valid(s.catalog)) &&
        open_cursor(s.catalog, "DataMan/cur_ledrin/ledrin_catalog") != 0)
        return 1;
    if (target->create_h0("TreeViewMap") != 0)
        return 1;
    KeepErrorCode keep;
    const char* list = "ledrin_catalog/pack";
    for (int w = s.doc.first(s.catalog, list); w == 0; w = s.doc.next(s.catalog, list)) {
        // Only folders become nodes; packs are left out of the tree.
        if (text_or_empty(s.doc, s.catalog, "ledrin_catalog/pack/pack_type") != "folder")
            continue;
        std::string id = text_or_empty(s.doc, s.catalog, "ledrin_catalog/pack/pack_id");
        std::string path = text_or_empty(s.doc, s.catalog, "ledrin_catalog/pack/path");
        std::string name = text_or_empty(s.doc, s.catalog, "ledrin_catalog/pack/pack_info/title");
        target->append_h0("TreeViewMap/Node");
        target->set_text_h0("TreeViewMap/Node/pack_id", id.c_str());
        target->set_text_h0("TreeViewMap/Node/path", path.c_str());
        // For example, path "/f1" and id "f2" give the long id "/f1/f2".
        target->set_text_h0("TreeViewMap/Node/pack_long_id", long_path_of(path, id).c_str());
        target->set_text_h0("TreeViewMap/Node/name", name.c_str());
    }
    return 0;
}

int get_entry_type(Entry e, char16_t* out, std::size_t size) { return entry_text(e, "pack/pack_type", out, size); }
int get_entry_subtype(Entry e, char16_t* out, std::size_t size) { return entry_text(e, "pack/pack_subtype", out, size); }
int get_entry_created_by(Entry e, char16_t* out, std::size_t size) { return entry_text(e, "pack/created_by", out, size); }
int get_entry_title(Entry e, char16_t* out, std::size_t size) { return entry_text(e, "pack/pack_info/title", out, size); }
int get_entry_id(Entry e, char16_t* out, std::size_t size) { return entry_text(e, "pack/pack_id", out, size); }
int get_entry_path(Entry e, char16_t* out, std::size_t size) { return entry_text(e, "pack/path", out, size); }

// Reads the size text and parses it; an unreadable number gives 0.
int get_entry_size(Entry e, uint64_t* out)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    *out = 0;
    std::string t;
    if (entry_string(e, "pack/size", &t) != 0)
        return 1;
    *out = parse_u64(t);
    return 0;
}

int get_entry_files_size(Entry e, uint64_t* out)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    *out = 0;
    bool open;
    handle_t h = entry_handle(e, &open);
    if (!need(open))
        return 1;
    State& s = st();
    const char* list = "pack/pack_info/file";
    uint64_t sum = 0;
    bool impossible = false;
    {
        KeepErrorCode keep;
        // The walk stops at the first impossible size.
        for (int w = s.doc.first(h, list); w == 0 && !impossible; w = s.doc.next(h, list)) {
            // A file of a pack is below 4 GiB (the record's size field); anything else, or a
            // sum past 64 bits, is a file list that cannot be true.
            uint64_t size = parse_u64(text_or_empty(s.doc, h, "pack/pack_info/file/size"));
            impossible = size > COMPRESS_SIZE_MAX || sum > UINT64_MAX - size;
            sum += impossible ? 0 : size;
        }
    }
    // After an impossible list, out stays 0 and BAD_DATA is set.
    if (impossible)
        return fail(err::BAD_DATA);
    *out = sum;
    return 0;
}

int get_entry_created_on(Entry e, SysTime* out)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    out->clear();
    bool open;
    handle_t h = entry_handle(e, &open);
    if (!need(open))
        return 1;
    return st().doc.get_date(h, "pack/created_on", out);
}

// A failed count is ignored, so out stays 0 and the call still returns 0.
int get_entry_file_count(Entry e, int* out)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    *out = 0;
    bool open;
    handle_t h = entry_handle(e, &open);
    if (!need(open))
        return 1;
    KeepErrorCode keep;
    st().doc.count(h, "pack/pack_info/file", out);
    return 0;
}

namespace {

int entry_long_path(Entry e, std::string* long_path)
{
    std::string path, id;
    if (entry_string(e, "pack/pack_id", &id) != 0)
        return 1;
    {
        // A pack without a path still gets a long path, "/" plus its id.
        KeepErrorCode keep;
        entry_string(e, "pack/path", &path);
    }
    *long_path = long_path_of(path, id);
    return 0;
}

} // namespace

// The long path is cut to the buffer like any text, with no ellipsis.
int get_entry_long_path(Entry e, char16_t* out, std::size_t size)
{
    clear_out(out, size);
    std::string long_path;
    if (entry_long_path(e, &long_path) != 0)
        return 1;
    return put_wide(long_path, out, size);
}

int get_entry_display_path(Entry e, char16_t* out, std::size_t size)
{
    clear_out(out, size);
    std::string long_path;
    if (entry_long_path(e, &long_path) != 0)
        return 1;
    return put_display_path(long_path, out, size);
}

int get_entry_display_path(Entry e, std::u16string* out)
{
    out->clear();
    std::string long_path;
    if (entry_long_path(e, &long_path) != 0)
        return 1;
    *out = fit_display_path(display_levels_of(long_path), std::u16string::npos);
    return 0;
}

// The default is 1: a missing element or a value that cannot be read both leave 1.
int get_cur_pack_compress(int* out)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    *out = 1;
    State& s = st();
    if (!need(s.cur_pack_open))
        return 1;
    KeepErrorCode keep;
    if (s.doc.exists(s.cur_pack, "pack/pack_info/compress") && s.doc.get_int(s.cur_pack, "pack/pack_info/compress", out) != 0)
        *out = 1;
    return 0;
}

namespace {
bool cur_dir_is_root() { return st().cur_dir_id.empty(); }
} // namespace

int get_cur_dir_created_by(char16_t* out, std::size_t size)
{
    clear_out(out, size);
    if (!need(st().cur_dir_open))
        return 1;
    // The root has no creator, so the result is "" and the call succeeds.
    if (cur_dir_is_root())
        return 0;
    return read_wide(st().cur_dir, "pack/created_by", out, size);
}

int get_cur_dir_created_on(SysTime* out)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    out->clear();
    if (!need(st().cur_dir_open))
        return 1;
    // The root has no creation date, so it gives NO_DATA.
    if (cur_dir_is_root())
        return fail(err::NO_DATA);
    return st().doc.get_date(st().cur_dir, "pack/created_on", out);
}

int get_cur_dir_title(char16_t* out, std::size_t size)
{
    clear_out(out, size);
    if (!need(st().cur_dir_open))
        return 1;
    // The root's title is the vault login name.
    if (cur_dir_is_root())
        return put_wide(cur_ledrin_name_text(), out, size);
    return read_wide(st().cur_dir, "pack/pack_info/title", out, size);
}

int get_cur_dir_id(char16_t* out, std::size_t size)
{
    clear_out(out, size);
    if (!need(st().cur_dir_open))
        return 1;
    return put_wide(st().cur_dir_id, out, size);
}

int get_cur_dir_path(char16_t* out, std::size_t size)
{
    clear_out(out, size);
    if (!need(st().cur_dir_open))
        return 1;
    // The root's path is "".
    if (cur_dir_is_root())
        return put_wide("", out, size);
    return read_wide(st().cur_dir, "pack/path", out, size);
}

// Built from cur_dir_long_path, so the root shows just the vault login name.
int get_cur_dir_display_path(char16_t* out, std::size_t size)
{
    clear_out(out, size);
    if (!need(st().cur_dir_open))
        return 1;
    return put_display_path(cur_dir_long_path(), out, size);
}

int get_cur_dir_long_path(char16_t* out, std::size_t size)
{
    clear_out(out, size);
    if (!need(st().cur_dir_open))
        return 1;
    return put_wide(cur_dir_long_path(), out, size);
}

// Parses the file's "file/size" text; out stays 0 on failure.
int get_file_size(EntryFile f, uint64_t* out)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    *out = 0;
    bool open;
    handle_t h = file_handle(f, &open);
    if (!need(open))
        return 1;
    std::string t;
    if (!read_text(st().doc, h, "file/size", &t))
        return 1;
    *out = parse_u64(t);
    return 0;
}

int get_file_datetime(EntryFile f, SysTime* out)
{
    if (!out)
        return fail(err::BAD_PARAMETER);
    out->clear();
    bool open;
    handle_t h = file_handle(f, &open);
    if (!need(open))
        return 1;
    return st().doc.get_date(h, "file/datetime", out);
}

int get_file_name(EntryFile f, char16_t* out, std::size_t size)
{
    clear_out(out, size);
    std::string name;
    if (file_string(f, &name) != 0)
        return 1;
    return put_wide(name, out, size);
}

int get_file_short_name(EntryFile f, char16_t* out, std::size_t size)
{
    clear_out(out, size);
    std::string name;
    if (file_string(f, &name) != 0)
        return 1;
    std::size_t sep = last_separator(name);
    // "docs/a/b.txt" gives "b.txt"; a name without a separator is given whole.
    return put_wide(sep == std::string::npos ? name : name.substr(sep + 1), out, size);
}

// "docs/a/b.txt" gives "docs/a"; a name without a separator gives "".
int get_file_folder(EntryFile f, char16_t* out, std::size_t size)
{
    clear_out(out, size);
    std::string name;
    if (file_string(f, &name) != 0)
        return 1;
    std::size_t sep = last_separator(name);
    return put_wide(sep == std::string::npos ? std::string() : name.substr(0, sep), out, size);
}

int get_file_folder_name(EntryFile f, char16_t* out, std::size_t size)
{
    clear_out(out, size);
    std::string name;
    if (file_string(f, &name) != 0)
        return 1;
    std::size_t sep = last_separator(name);
    if (sep == std::string::npos)
        return put_wide("", out, size);
    std::string folder = name.substr(0, sep);
    std::size_t up = last_separator(folder);
    // "docs/a/b.txt" gives "a", and "a/b.txt" gives "a".
    return put_wide(up == std::string::npos ? folder : folder.substr(up + 1), out, size);
}

// ---- Rights -------------------------------------------------------------------------------------

namespace {
// The current user's rights element for the current vault, with the handle's cursor on it.
bool find_own_rights(State& s)
{
    // Needs the current user area open; then finds the rights element matching both the current
    // user and the current vault.
    if (!need(s.cur_user_open))
        return false;
    if (s.rights == NONE || !s.doc.is_valid(s.rights)) {
        set_error_code(err::BAD_DATA);
        return false;
    }
    std::string uid = cur_user_id_text(), lid = cur_ledrin_id_text();
    if (uid.empty() || lid.empty()) {
        set_error_code(err::BAD_DATA);
        return false;
    }
    return s.doc.find_pair(s.rights, "rights/user_rights", "user_id", uid.c_str(), "ledrin_id", lid.c_str()) == 0;
}
} // namespace

// Without a matching rights element, the answer is false.
bool has_admin_right()
{
    State& s = st();
    return find_own_rights(s) && s.doc.get_bool(s.rights, "rights/user_rights/admin_right");
}

// Both the server's flag text "yes" at SERVER_ADMIN_PATH and the administrator right in the
// current vault are needed.
bool is_server_admin()
{
    KeepErrorCode keep;
    State& s = st();
    // The server's rule needs the administrator right in the session's vault: when the rights
    // the client holds lose it, the server-wide commands go too.
    return s.logged_in && s.doc.is_valid_h0() && text_or_empty(s.doc, 0, SERVER_ADMIN_PATH) == "yes" &&
           has_admin_right();
}

// Taken from the rights of the current vault, like the administrator right: a key-manager
// right in one vault says nothing about another.
bool has_key_manager_right()
{
    State& s = st();
    return find_own_rights(s) && s.doc.get_bool(s.rights, "rights/user_rights/key_manager_right");
}

// Starts from the vault-wide right, then walks each folder id of path down to pack_id, and a
// pack_right found on the way overrides the right so far. For example, path "/f1" and pack "p2"
// give the walk "f1/p2": with a vault right of 'w', f1 with 'r' ends the walk as read-only, and p2
// with '-' ends it with no access.
bool has_write_right(const char* pack_id, const char* path)
{
    if (!pack_id)
        return set_error_code(err::BAD_PARAMETER), false;
    if (!need(st().cur_user_open) || !find_cur_rights())
        return false;
    State& s = st();
    char right = right_of(text_or_empty(s.doc, s.rights, "rights/user_rights/ledrin_right"));
    // A null or empty path counts as the root.
    std::string walk = path && *path ? path : "/";
    if (walk.back() != '/')
        walk += '/';
    walk += pack_id;
    // The leading '/' is removed so the first component is an id, not "".
    if (!walk.empty() && walk[0] == '/')
        walk.erase(0, 1);
    std::size_t pos = 0;
    // The walk stops as soon as the right is no longer 'w', so a deeper 'w' cannot lift a higher
    // 'r' or '-'.
    while (right == 'w' && pos <= walk.size()) {
        std::size_t slash = walk.find('/', pos);
        if (slash == std::string::npos)
            slash = walk.size();
        std::string component = walk.substr(pos, slash - pos);
        std::string r = pack_right_of(component);
        if (!r.empty())
            right = right_of(r);
        pos = slash + 1;
    }
    return right == 'w';
}

// Needs both the user and the folder area open; without a 'w' on the vault, no folder is writable.
bool can_write_dir(const char* dir)
{
    State& s = st();
    if (!s.cur_user_open || !s.cur_dir_open)
        return set_error_code(err::OPEN), false;
    if (!find_cur_rights() || right_of(text_or_empty(s.doc, s.rights, "rights/user_rights/ledrin_right")) != 'w')
        return false;
    // A null dir means the current folder: the root is writable once the vault is, and any other
    // folder is checked along its path.
    if (!dir) {
        if (s.cur_dir_id.empty())
            return true;
        return has_write_right(s.cur_dir_id.c_str(), text_or_empty(s.doc, s.cur_dir, "pack/path").c_str());
    }
    // An empty dir names the root.
    if (!*dir)
        return true;
    if (find_entry(dir) != 0)
        return false;
    std::string path;
    if (!read_text(s.doc, s.catalog, "ledrin_catalog/pack/path", &path))
        return false;
    return has_write_right(dir, path.c_str());
}

bool can_write_cur_pack()
{
    State& s = st();
    if (!s.cur_user_open || !s.cur_pack_open)
        return set_error_code(err::OPEN), false;
    // With no pack selected, the answer is false without an error code being set.
    if (s.cur_pack_id.empty())
        return false;
    return has_write_right(s.cur_pack_id.c_str(), text_or_empty(s.doc, s.cur_pack, "pack/path").c_str());
}

namespace {
// The support and manager vaults reach every vault that is not a system vault.
bool reaches_as_system(const char* ledrin_login_name)
{
    // The current vault must be named support or manager, and the target must be given and not a
    // system vault.
    std::string cur = cur_ledrin_name_text();
    return (cur == "support" || cur == "manager") && ledrin_login_name && !is_system_name(ledrin_login_name);
}
} // namespace

// Edit is allowed in this order: system reach, then the user's own account in its own vault, then
// the administrator right.
bool can_edit_user(const char* user_login_name, const char* ledrin_login_name)
{
    if (!need(st().cur_user_open))
        return false;
    if (reaches_as_system(ledrin_login_name))
        return true;
    if (user_login_name && ledrin_login_name && cur_user_login_text() == user_login_name &&
        cur_ledrin_name_text() == ledrin_login_name)
        return true;
    return has_admin_right();
}

bool can_access_ledrin(const char* ledrin_login_name, char access)
{
    if (!need(st().cur_user_open))
        return false;
    if (reaches_as_system(ledrin_login_name))
        return true;
    if (!ledrin_login_name || cur_ledrin_name_text() != ledrin_login_name)
        return false;
    // Read access comes with being in the vault; write access needs the administrator right; any
    // other access letter is refused.
    if (access == 'r')
        return true;
    if (access == 'w')
        return has_admin_right();
    return false;
}

bool is_system_ledrin(const char* id) { return id && is_system_name(id); }
bool is_manager_ledrin(const char* id) { return id && std::strcmp(id, "manager") == 0; }
bool is_support_ledrin(const char* id) { return id && std::strcmp(id, "support") == 0; }
// Of the three system ids, only "operator" is left here.
bool is_operator_ledrin(const char* id)
{
    return is_system_ledrin(id) && !is_manager_ledrin(id) && !is_support_ledrin(id);
}

// ---- Documents for the user interface -----------------------------------------------------------

int build_cur_user_list(xml* target)
{
    // Copies from the current vault's cursor into a "user_list" document.
    State& s = st();
    if (!target)
        return fail(err::BAD_PARAMETER);
    if (!need(s.cur_ledrin_open))
        return 1;
    if (s.cur_ledrin == NONE)
        return fail(err::BAD_DATA);
    user_list_from(s.doc, s.cur_ledrin, target);
    return 0;
}

int build_cur_ledrin_list(xml* target)
{
    State& s = st();
    if (!target)
        return fail(err::BAD_PARAMETER);
    if (!need(s.cur_user_open))
        return 1;
    if (s.cur_user == NONE)
        return fail(err::BAD_DATA);
    ledrin_list_from(s.doc, s.cur_user, target, true);
    return 0;
}

// Copies the current user's login_list whole by its full path.
int copy_login_list(xml* target)
{
    State& s = st();
    if (!target)
        return fail(err::BAD_PARAMETER);
    if (!need(s.cur_user_open))
        return 1;
    if (target->create_h0("login_list") != 0)
        return 1;
    return target->copy_subtree_h0("login_list", &s.doc, "DataMan/cur_user/login_list");
}

int build_user_list(xml* ledrin_document, xml* target)
{
    if (!ledrin_document || !target)
        return fail(err::BAD_PARAMETER);
    if (!need(st().admin_open))
        return 1;
    // Reads from the given document's root through handle 0, not from the session document.
    user_list_from(*ledrin_document, 0, target);
    return 0;
}

int build_ledrin_list(xml* user_document, xml* target)
{
    if (!user_document || !target)
        return fail(err::BAD_PARAMETER);
    if (!need(st().admin_open))
        return 1;
    ledrin_list_from(*user_document, 0, target, false);
    return 0;
}

int fill_admin_document(xml* target)
{
    State& s = st();
    if (!target)
        return fail(err::BAD_PARAMETER);
    if (!need(s.admin_open))
        return 1;
    // A root name that does not fit or cannot be read returns 0 with the target left as it was.
    char root[32] = "";
    {
        KeepErrorCode keep;
        if (!target->is_valid_h0() || target->get_root_name_h0(root, sizeof root) != 0)
            return 0;
    }
    KeepErrorCode keep;
    std::string r = root;
    // Ids come from the target's own texts, cut to max bytes, and are read before the target is
    // created again.
    auto id_of = [&](const char* path, std::size_t max) { return text_or_empty(*target, 0, path).substr(0, max); };
    // The record of the current area when its id matches, else the admin one when it matches.
    auto pick = [&](handle_t cur, handle_t admin, const char* id_path, const std::string& id) -> handle_t {
        // Prefers the current area's record over the admin one when both carry the id; an empty id
        // matches neither.
        if (id.empty())
            return NONE;
        if (cur != NONE && s.doc.is_valid(cur) && text_or_empty(s.doc, cur, id_path) == id)
            return cur;
        if (admin != NONE && s.doc.is_valid(admin) && text_or_empty(s.doc, admin, id_path) == id)
            return admin;
        return NONE;
    };
    // For an unknown root name, no branch runs and the target is left as it was.
    if (r == "ledrin" || r == "user_list") {
        std::string id = id_of(r == "ledrin" ? "ledrin/ledrin_id" : "user_list/ledrin_id", 16);
        handle_t h = pick(s.cur_ledrin, s.admin_ledrin, "ledrin/ledrin_id", id);
        if (h == NONE)
            return 0;
        if (r == "user_list") {
            user_list_from(s.doc, h, target);
        } else {
            target->create_h0("ledrin");
            target->copy_subtree_dst_h0("ledrin", &s.doc, h, "ledrin");
        }
    } else if (r == "user" || r == "ledrin_list") {
        std::string id = id_of(r == "user" ? "user/user_id" : "ledrin_list/user_id", 16);
        handle_t h = pick(s.cur_user, s.admin_user, "user/user_id", id);
        if (h == NONE)
            return 0;
        if (r == "ledrin_list") {
            ledrin_list_from(s.doc, h, target, true);
        } else {
            target->create_h0("user");
            target->copy_subtree_dst_h0("user", &s.doc, h, "user");
        }
    } else if (r == "user_rights") {
        // The rights list is searched by user id first; the admin rights record is used only when
        // the list has no match.
        std::string id = id_of("user_rights/user_id", 16);
        if (id.empty())
            return 0;
        if (s.rights != NONE && s.doc.is_valid(s.rights) &&
            s.doc.find(s.rights, "rights/user_rights", "user_id", id.c_str()) == 0) {
            target->create_h0("user_rights");
            target->copy_subtree_dst_h0("user_rights", &s.doc, s.rights, "rights/user_rights");
        } else if (s.admin_rights != NONE && s.doc.is_valid(s.admin_rights) &&
                   text_or_empty(s.doc, s.admin_rights, "user_rights/user_id") == id) {
            target->create_h0("user_rights");
            target->copy_subtree_dst_h0("user_rights", &s.doc, s.admin_rights, "user_rights");
        }
    } else if (r == "ledrins" || r == "store_catalog") {
        // Copies the admin list of the same name whole; a missing list leaves the target
        // unchanged.
        std::string path = "DataMan/admin/" + r;
        if (!s.doc.exists_h0(path.c_str()))
            return 0;
        target->create_h0(r.c_str());
        target->copy_subtree_h0(r.c_str(), &s.doc, path.c_str());
    } else if (r == "store") {
        // The target is created again even when the id is empty or not found, so the result is
        // then an empty "store".
        std::string id = id_of("store/store_id", 2);
        target->create_h0("store");
        if (!id.empty() && s.doc.find_h0("DataMan/admin/store_catalog/store", "store_id", id.c_str()) == 0)
            target->copy_subtree_h0("store", &s.doc, "DataMan/admin/store_catalog/store");
    }
    return 0;
}

// ---- Other --------------------------------------------------------------------------------------

int get_server_time_text(char16_t* out, std::size_t size)
{
    if (!out || size == 0)
        return fail(err::BAD_PARAMETER);
    out[0] = 0;
    // Without a session, the result is an empty text and 0.
    if (!st().logged_in)
        return 0;
    SysTime now;
    time_now(&now);
    // The server's time is local time moved by the stored offset in seconds.
    time_add_seconds(&now, st().server_time_offset);
    char text[64] = "";
    time_format(&now, text, "date shorttime");
    return put_wide(text, out, size);
}

const char16_t* new_local_id()
{
    // 64 digits, so each digit carries 6 bits.
    static constexpr char16_t digits[] = u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz@$";
    State& s = st();
    // The time part is computed once per thread, at the first call.
    if (!s.local_id_ready) {
        SysTime now;
        time_now(&now);
        SysTimeParts p;
        time_to_parts(&now, &p);
        // A mixed radix count of minutes from year 2000 (12 months, 32 days, 24 hours, 60
        // minutes).
        long long minutes = ((((long long)(p.year - 2000) * 12 + p.month) * 32 + p.day) * 24 + p.hour) * 60 + p.minute;
        // Writes five base-64 digits, most significant first; only digits 1 to 4 go into the id.
        for (int i = 4; i >= 0; --i) {
            s.local_id_digits[i] = digits[minutes & 63];
            minutes >>= 6;
        }
        s.local_id_ready = true;
    }
    // The counter rises with each call on this thread.
    unsigned counter = ++s.local_id_counter;
    std::size_t n = 0;
    // The id starts with '?', followed by the four time digits.
    s.local_id[n++] = u'?';
    for (int i = 1; i < 5; ++i)
        s.local_id[n++] = s.local_id_digits[i];
    // The counter follows, least significant digit first, with at least one digit and at most
    // five, so only its low 30 bits are carried: 1 gives "1" and 64 gives "01".
    for (int i = 0; i < 5 && (i == 0 || counter != 0); ++i) {
        s.local_id[n++] = digits[counter & 63];
        counter >>= 6;
    }
    s.local_id[n] = 0;
    // Points into this thread's State, and the next call on the same thread overwrites it.
    return s.local_id;
}

} // namespace DataMan
