// DataMan: the pack commands (new, get, replace, rename, move, copy, delete), the rights documents
// of packs and directories, and the explicit catalog request. The cached catalog is never edited
// here: the server answers each change with its catalog, which the reply processing merges.
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/DataManState.h"

#include "Crypt/AES.h"
#include "Crypt/AesFile.h"
#include "Crypt/Pack.h"
#include "Sys/OwnFile.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace DataMan {

using namespace detail;

namespace {

// Bound on the display path put into a rights document: read_rights cuts the path to this many
// UTF-16 units, and the callers' display buffers hold one unit more for the terminator.
constexpr std::size_t PATH_WITH_NAMES_MAX = 512;

// The long path of a destination directory id (empty: the root); false when it is missing.
bool destination_path(const std::string& id, std::string* out)
{
    // An empty id names the root, so no catalog lookup is made and the result is "/".
    if (id.empty()) {
        *out = "/";
        return true;
    }
    std::string path;
    // On a failed lookup the callers return 1 without setting a code of their own, so the caller
    // sees whatever code the lookup left.
    if (!entry_path(id, &path))
        return false;
    *out = long_path_of(path, id);
    return true;
}

std::string cur_pack_path()
{
    // Reads the path of the catalog entry under the cur_pack cursor, so the result follows that
    // cursor after each catalog merge.
    return text_or_empty(st().doc, st().cur_pack, "pack/path");
}

// The caller's pack file as the "pack" attachment. The request layer deletes every attachment
// file after each exchange; the pack must survive a repeat after a re-login, so the element is
// taken out of the request again (keep_out) before that clean-up, and the file is deleted once
// the command has ended (CallerPack).
int attach_pack(xml& request, const std::string& file)
{
    // Each call returns nonzero on failure; the chain stops at the first one and yields 1,
    // otherwise 0, the convention run_command expects from a build.
    return request.append_h0("Envelope/Body/attachment") ||
           request.set_text_h0("Envelope/Body/attachment/type", "pack") ||
           request.set_text_h0("Envelope/Body/attachment/file_name", file.c_str());
}

void keep_out(xml* request)
{
    // The guard keeps the exchange's error code through the lookup and removal, so the outcome the
    // caller reads is the command's own.
    KeepErrorCode keep;
    // Null when no request was built; the element is missing when attaching never got that far.
    if (request && request->exists_h0("Envelope/Body/attachment[type=pack]"))
        request->remove_h0("Envelope/Body/attachment[type=pack]");
}

// Deletes the caller's pack file when the command ends, as the request layer would (only files
// in the temporary or working folder); a file the caller noted as made goes only through its
// note, while its name still holds it.
class CallerPack {
public:
    // A null file gives an empty name; the destructor then does nothing and the commands refuse
    // with err::BAD_PARAMETER.
    CallerPack(const char16_t* file, MadeFile* made)
        : name_(file ? u16_to_utf8(file) : std::string()), made_(made)
    {
    }
    // The object is made before any check, so this runs on every return of new_pack and
    // replace_pack, early refusals included.
    ~CallerPack()
    {
        if (name_.empty())
            return;
        KeepErrorCode keep;
        // With a MadeFile the request layer is not asked at all.
        if (made_) {
            made_->remove();
            return;
        }
        // A throwaway envelope holding only the file name lets delete_attachments apply its own
        // folder rules to the caller's file; if building it fails, the file stays.
        xml request;
        if (request.create_h0("Envelope") == 0 &&
            request.set_text_h0("Envelope/Body/attachment/file_name", name_.c_str()) == 0)
            RequestEnvelope::delete_attachments(&request, nullptr);
    }
    CallerPack(const CallerPack&) = delete;
    CallerPack& operator=(const CallerPack&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
    MadeFile* made_;
};

// Whether the file starts as an encrypted file's header does ("<crypt>").
bool starts_as_header(const std::string& file)
{
    // Seven bytes is the length of "<crypt>" without its terminator, and memcmp compares just
    // those; a file shorter than seven bytes fails the read and counts as no header.
    char start[7] = {};
    std::ifstream f(file, std::ios::binary);
    return f.read(start, sizeof start) && std::memcmp(start, "<crypt>", sizeof start) == 0;
}

// err::PACK_INFO_TOO_LARGE, traced.
int too_large(const std::string& file, std::size_t bytes)
{
    // "over " goes before the number when bytes is not above the limit, as when the header case
    // passes CRYPT_MAX_HEADER: the real size is then only known to be larger.
    trace_error("header_pack_info", "the pack information of %s takes %s%zu bytes, more than the %zu the server takes",
                file.c_str(), bytes > PACK_INFO_TEXT_MAX ? "" : "over ", bytes, PACK_INFO_TEXT_MAX);
    return fail(err::PACK_INFO_TOO_LARGE);
}

// The "crypt/pack_info" text of an encrypted file's header (the file is read only as far as the
// header goes). err::PACK_INFO_TOO_LARGE when the server would refuse it as too long: longer than
// it takes, or in a header that does not end within the bound every reader keeps.
int header_pack_info(const std::string& file, std::string* out)
{
    std::string text;
    // A failed read counts as too large only for err::BAD_DATA on a file bigger than
    // CRYPT_MAX_HEADER that does begin with "<crypt>"; any other failure returns 1 with the read's
    // own code.
    if (aes_read_header(utf8_to_u16(file).c_str(), &text) != 0) {
        std::error_code ec;
        // The !ec test is needed because file_size with an error_code returns the largest
        // uintmax_t on failure, which would pass the size test.
        if (get_error_code() == err::BAD_DATA && std::filesystem::file_size(file, ec) > CRYPT_MAX_HEADER && !ec &&
            starts_as_header(file))
            return too_large(file, CRYPT_MAX_HEADER);
        return 1;
    }
    xml header;
    const char* end = nullptr;
    const char* info = nullptr;
    if (header.parse(nullptr, text.data(), text.size(), &end) != 0)
        return fail(err::BAD_DATA);
    // A missing, unreadable or empty pack_info element is err::BAD_DATA.
    if (!header.exists_h0("crypt/pack_info") || header.get_text_ptr_h0("crypt/pack_info", &info) != 0 || !info ||
        !*info)
        return fail(err::BAD_DATA);
    // The bound is on UTF-8 bytes, not characters; a text of exactly PACK_INFO_TEXT_MAX bytes
    // passes.
    if (std::strlen(info) > PACK_INFO_TEXT_MAX)
        return too_large(file, std::strlen(info));
    *out = info;
    return 0;
}

// Per-command error displays read by show_command_error; where both lists are empty, as for
// GET_RIGHT, the choice rests only on the codes that function tests by itself.
const ErrorDisplay GET_CATALOG{{11201}, {}};
const ErrorDisplay NEW_PACK{{10108, 11201, 11441, 11444, err::PACK_INFO_TOO_LARGE}, {11004}};
const ErrorDisplay DELETE_PACK{{11201, 11442}, {}};
const ErrorDisplay MOVE_PACK{{11201, 11441, 11442, 11445}, {}};
const ErrorDisplay GET_RIGHT{{}, {}};
const ErrorDisplay MODIFY_RIGHT{{}, {11003, 11004}};
const ErrorDisplay GET_PACK{{10108, 11201, 11442}, {}};
const ErrorDisplay REPLACE_PACK{{10108, 11201, 11442, 11444, err::PACK_INFO_TOO_LARGE}, {11004}};
const ErrorDisplay RENAME_PACK{{11201, 11442}, {}};

// move_pack and copy_pack: checks that the pack is not in the destination already, then sends.
int send_move(const char* command, const std::string& id, const std::string& target)
{
    std::string path;
    if (!entry_path(id, &path))
        return 1;
    // The entry path of a pack at the root is empty, so it is compared as "/"; moving or copying
    // such a pack to the root fails with 11445 before any request is sent.
    if ((path.empty() ? std::string("/") : path) == target)
        return fail(11445);
    // The command name is also the element name, so "move_pack" fills
    // Envelope/Body/move_pack/pack_id and Envelope/Body/move_pack/path.
    auto build = [&](xml& request) {
        std::string base = std::string("Envelope/Body/") + command;
        return request.set_text_h0((base + "/pack_id").c_str(), id.c_str()) ||
               request.set_text_h0((base + "/path").c_str(), target.c_str());
    };
    // No reply handler: the catalog in the reply carries the change and process_reply merges it.
    return run_command(command, build, nullptr, MOVE_PACK);
}

int move_into_cur_dir(const char* command, const char* pack_id)
{
    State& s = st();
    // The directory must be open before the id is checked, so a null id with no open directory
    // refuses with err::OPEN.
    if (!s.cur_dir_open)
        return refuse(err::OPEN, MOVE_PACK);
    if (!pack_id || !*pack_id)
        return refuse(err::NO_DATA, MOVE_PACK);
    return send_move(command, pack_id, cur_dir_long_path());
}

int move_cur_into(const char* command, const char* destination)
{
    State& s = st();
    if (!s.cur_pack_open)
        return refuse(err::OPEN, MOVE_PACK);
    // A null destination is refused, but an empty one means the root through destination_path.
    if (!destination || s.cur_pack_id.empty())
        return refuse(err::NO_DATA, MOVE_PACK);
    // The id is copied because the reply merge can clear or change cur_pack_id, while the build
    // lambda holds the id by reference and may run again after a re-login.
    std::string id = s.cur_pack_id, target;
    if (!destination_path(destination, &target))
        return 1;
    return send_move(command, id, target);
}

// Loads the reply's "pack_right" document into target and adds what the dialog shows.
int read_rights(xml& response, xml* target, const char* type, const std::u16string& title,
                const std::u16string& display)
{
    const char* file = nullptr;
    if (!response.exists_h0("Envelope/Body/attachment[type=pack_right]/file_name") ||
        response.get_text_ptr_h0("Envelope/Body/attachment[type=pack_right]/file_name", &file) != 0 || !file)
        return fail(err::BAD_DATA);
    // Cleared first so nothing of an earlier document stays in target.
    target->clear();
    if (target->load_from_encrypted_file_h0(utf8_to_u16(file).c_str(), nullptr, nullptr) != 0)
        return 1;
    // Cut to PATH_WITH_NAMES_MAX units; with the callers' buffers the path is already within that.
    std::u16string path = display.substr(0, PATH_WITH_NAMES_MAX);
    return target->set_text_h0("pack_right/type", type) ||
           target->set_wide_text_h0("pack_right/title", title.c_str()) ||
           target->set_wide_text_h0("pack_right/path_with_names", path.c_str());
}

// get_directory_right and get_pack_right: fields, the exchange, the document.
int get_rights(const char* command, const std::string& id, const std::string& path, xml* target, const char* type,
               const std::u16string& title, const std::u16string& display)
{
    // on_reply runs inside run_command before the reply's attachment files are deleted, so the
    // document must be loaded there; its outcome is carried out because run_command returns 0 for
    // any exchange the server accepted.
    int read_rc = 0, read_code = 0;
    auto build = [&](xml& request) {
        std::string base = std::string("Envelope/Body/") + command;
        return request.set_text_h0((base + "/pack_id").c_str(), id.c_str()) ||
               request.set_text_h0((base + "/path").c_str(), path.c_str());
    };
    auto on_reply = [&](xml& response, int rc) {
        // After a failed exchange there is no document to read; run_command has already reported
        // the failure.
        if (rc != 0)
            return;
        KeepErrorCode keep;
        read_rc = read_rights(response, target, type, title, display);
        // Read while the guard is still in scope, so this is the reading's code; the guard then
        // restores the exchange's code for run_command.
        read_code = get_error_code();
    };
    if (run_command(command, build, on_reply, GET_RIGHT) != 0)
        return 1;
    // A successful exchange whose document could not be read becomes a refusal with the reading's
    // code.
    if (read_rc != 0)
        return refuse(read_code, GET_RIGHT);
    return 0;
}

// modify_directory_right and modify_pack_right.
int modify_rights(const char* command, const std::string& id, const std::string& path, xml* pack_right)
{
    auto build = [&](xml& request) {
        std::string base = std::string("Envelope/Body/") + command;
        // Read inside the build so a repeat after a re-login sends the login names current at that
        // time.
        std::string ledrin = text_or_empty(st().doc, 0, "DataMan/cur_ledrin/ledrin/ledrin_login_name");
        std::string user = text_or_empty(st().doc, 0, "DataMan/cur_user/user/user_login_name");
        if (request.set_text_h0((base + "/pack_id").c_str(), id.c_str()) != 0 ||
            request.set_text_h0((base + "/path").c_str(), path.c_str()) != 0 ||
            request.set_text_h0((base + "/ledrin_login_name").c_str(), ledrin.c_str()) != 0 ||
            request.set_text_h0((base + "/user_login_name").c_str(), user.c_str()) != 0)
            return 1;
        // The rights document goes as a compressed, encrypted temporary file; once it is attached,
        // run_command deletes it after the exchange or after a failed build.
        char16_t file[PATH_BUF_UNITS];
        if (make_temp_file_name(file, PATH_BUF_UNITS) != 0)
            return 1;
        if (pack_right->save_h0(file, xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr) != 0) {
            // Not yet attached, so run_command would not find it: it is removed here.
            std::remove(u16_to_utf8(file).c_str());
            return 1;
        }
        std::string name = u16_to_utf8(file);
        if (request.append_h0("Envelope/Body/attachment") != 0 ||
            request.set_text_h0("Envelope/Body/attachment/type", "pack_right") != 0 ||
            request.set_text_h0("Envelope/Body/attachment/file_name", name.c_str()) != 0) {
            std::remove(name.c_str());
            return 1;
        }
        return 0;
    };
    return run_command(command, build, nullptr, MODIFY_RIGHT);
}

} // namespace

int get_ledrin_catalog()
{
    // No fields are sent; the ledrin_catalog attachment of the reply is merged by process_reply
    // like any other.
    if (!st().catalog_open)
        return refuse(err::OPEN, GET_CATALOG);
    return run_command("get_ledrin_catalog", nullptr, nullptr, GET_CATALOG);
}

int new_pack(const char16_t* pack_file, const char* parent, const char16_t* subtype, const ProgressFn& progress,
             MadeFile* made)
{
    // Made before any check, so the caller's file is deleted on every return, refusals included.
    CallerPack pack(pack_file, made);
    State& s = st();
    if (!s.catalog_open)
        return refuse(err::OPEN, NEW_PACK);
    if (pack.name().empty())
        return refuse(err::BAD_PARAMETER, NEW_PACK);
    std::string target;
    // A null parent means the current directory, which must be open; an empty parent string means
    // the root.
    if (!parent) {
        if (!s.cur_dir_open)
            return refuse(err::OPEN, NEW_PACK);
        target = cur_dir_long_path();
    } else if (!destination_path(parent, &target)) {
        return 1;
    }
    // A pack whose information the server would refuse is not sent (other faults it answers).
    std::string info;
    // Only an over-long pack information stops the command here; other header faults are left for
    // the server to answer, and info is not used further.
    if (header_pack_info(pack.name(), &info) != 0 && get_error_code() == err::PACK_INFO_TOO_LARGE)
        return refuse(err::PACK_INFO_TOO_LARGE, NEW_PACK);
    std::string kind = subtype ? u16_to_utf8(subtype) : std::string();
    // Remembers the request so on_reply can take the pack attachment out before run_command
    // deletes attachment files; CallerPack deletes the file later.
    xml* sent = nullptr;
    auto build = [&](xml& request) {
        sent = &request;
        if ((subtype && request.set_text_h0("Envelope/Body/new_pack/pack_subtype", kind.c_str()) != 0) ||
            request.set_text_h0("Envelope/Body/new_pack/path", target.c_str()) != 0)
            return 1;
        return attach_pack(request, pack.name());
    };
    // Runs on success and failure alike; on a repeat after a re-login, build runs again on a new
    // request and attaches the file again.
    auto on_reply = [&](xml&, int) { keep_out(sent); };
    return run_command("new_pack", build, on_reply, NEW_PACK, progress);
}

int delete_pack(const char* pack_id)
{
    if (!st().catalog_open)
        return refuse(err::OPEN, DELETE_PACK);
    if (!pack_id || !*pack_id)
        return refuse(err::NO_DATA, DELETE_PACK);
    // Copied so the build lambda, which may run again after a re-login, does not depend on the
    // caller's pointer.
    std::string id = pack_id;
    auto build = [&](xml& request) { return request.set_text_h0("Envelope/Body/delete_pack/pack_id", id.c_str()); };
    return run_command("delete_pack", build, nullptr, DELETE_PACK);
}

int delete_cur_pack()
{
    State& s = st();
    if (!s.cur_pack_open)
        return refuse(err::OPEN, DELETE_PACK);
    if (s.cur_pack_id.empty())
        return refuse(err::NO_DATA, DELETE_PACK);
    // Copied so the id passed down does not change when the reply merge clears or replaces
    // cur_pack_id.
    std::string id = s.cur_pack_id;
    return delete_pack(id.c_str());
}

int move_pack(const char* pack_id)
{
    return move_into_cur_dir("move_pack", pack_id);
}

int move_cur_pack(const char* destination)
{
    return move_cur_into("move_pack", destination);
}

int copy_pack(const char* pack_id)
{
    return move_into_cur_dir("copy_pack", pack_id);
}

int copy_cur_pack(const char* destination)
{
    return move_cur_into("copy_pack", destination);
}

int get_pack(char16_t* out, std::size_t size, const ProgressFn& progress)
{
    // The output is emptied first, so every refusal leaves a terminated empty string.
    if (out && size)
        out[0] = 0;
    State& s = st();
    if (!s.cur_pack_open)
        return refuse(err::OPEN, GET_PACK);
    if (!out || size == 0)
        return refuse(err::BAD_PARAMETER, GET_PACK);
    if (s.cur_pack_id.empty())
        return refuse(err::NO_DATA, GET_PACK);
    std::string id = s.cur_pack_id;
    bool received = false;
    // With no pack attachment in a successful reply the refusal is err::BAD_DATA.
    int copy_code = err::BAD_DATA;
    auto build = [&](xml& request) { return request.set_text_h0("Envelope/Body/get_pack/pack_id", id.c_str()); };
    auto on_reply = [&](xml& response, int rc) {
        const char* file = nullptr;
        KeepErrorCode keep;
        if (!response.exists_h0("Envelope/Body/attachment[type=pack]/file_name") ||
            response.get_text_ptr_h0("Envelope/Body/attachment[type=pack]/file_name", &file) != 0 || !file)
            return;
        std::u16string path = utf8_to_u16(file);
        // The path needs one unit more than its length: a path of 40 units fits a buffer of 41 or
        // more; a longer one sets err::BUFFER_LENGTH, and the file is deleted with the other
        // attachments.
        if (rc == 0 && path.size() < size) {
            std::copy(path.begin(), path.end(), out);
            out[path.size()] = 0;
            // The file stays for the caller.
            response.remove_h0("Envelope/Body/attachment[type=pack]");
            received = true;
        } else if (rc == 0) {
            copy_code = err::BUFFER_LENGTH;
        }
    };
    if (run_command("get_pack", build, on_reply, GET_PACK, progress) != 0)
        return 1;
    // A successful exchange that did not deliver the path is still a failure for the caller.
    if (!received)
        return refuse(copy_code, GET_PACK);
    return 0;
}

int replace_pack(const char16_t* pack_file, const ProgressFn& progress, MadeFile* made)
{
    CallerPack pack(pack_file, made);
    State& s = st();
    if (!s.catalog_open)
        return refuse(err::OPEN, REPLACE_PACK);
    if (pack.name().empty())
        return refuse(err::BAD_PARAMETER, REPLACE_PACK);
    // Here a closed pack is refused with err::NO_DATA, the same code as a missing id.
    if (s.cur_pack_id.empty() || !s.cur_pack_open)
        return refuse(err::NO_DATA, REPLACE_PACK);
    std::string info;
    // Unlike new_pack, any header failure refuses here, with the code the header read left.
    if (header_pack_info(pack.name(), &info) != 0)
        return refuse(get_error_code(), REPLACE_PACK);
    xml* sent = nullptr;
    auto build = [&](xml& request) {
        sent = &request;
        // Read again when the request is repeated after a re-login.
        State& now = st();
        std::string id = now.cur_pack_id;
        // An empty subtype sends no pack_subtype element.
        std::string kind = text_or_empty(now.doc, now.cur_pack, "pack/pack_subtype");
        // The path is the current directory when one is open, otherwise the pack's own path, so
        // the pack keeps its place when no directory is open.
        std::string dir = now.cur_dir_open ? cur_dir_long_path() : cur_pack_path();
        if (request.set_text_h0("Envelope/Body/replace_pack/pack_id", id.c_str()) != 0 ||
            (!kind.empty() && request.set_text_h0("Envelope/Body/replace_pack/pack_subtype", kind.c_str()) != 0) ||
            request.set_text_h0("Envelope/Body/replace_pack/path", dir.c_str()) != 0)
            return 1;
        // "pack" first, then "pack_info"; the pack element goes again when the second fails.
        if (attach_pack(request, pack.name()) != 0)
            return 1;
        if (attach_temp(request, "pack_info", info) != 0) {
            // Without this the pack element would stay, and run_command's clean-up after the
            // failed build would delete the caller's file.
            keep_out(&request);
            return 1;
        }
        return 0;
    };
    // As in new_pack, the pack element leaves the request before run_command's clean-up.
    auto on_reply = [&](xml&, int) { keep_out(sent); };
    return run_command("replace_pack", build, on_reply, REPLACE_PACK, progress);
}

int rename_pack(const char16_t* title)
{
    State& s = st();
    if (!s.cur_pack_open)
        return refuse(err::OPEN, RENAME_PACK);
    if (s.cur_pack_id.empty())
        return refuse(err::NO_DATA, RENAME_PACK);
    auto build = [&](xml& request) {
        // Everything is read from the state inside the build, so a repeat after a re-login uses
        // the entry as the merge left it.
        State& now = st();
        std::string id = now.cur_pack_id;
        // The pack's own information with the new title; the rest goes back unchanged.
        std::string text;
        xml info;
        // The entry's pack_info subtree is serialized, parsed into its own document and given the
        // new title; a null title becomes empty.
        if (now.doc.to_std_string(now.cur_pack, "pack/pack_info", &text, xml::MODE_COMPACT) != 0 ||
            info.parse(nullptr, text.data(), text.size(), nullptr) != 0 ||
            info.set_wide_text_h0("pack_info/title", title ? title : u"") != 0)
            return 1;
        // Reused for the new serialized text.
        text.clear();
        if (info.to_std_string(0, nullptr, &text, xml::MODE_COMPACT) != 0 ||
            request.set_text_h0("Envelope/Body/rename_pack/pack_id", id.c_str()) != 0 ||
            request.set_text_h0("Envelope/Body/rename_pack/path", cur_pack_path().c_str()) != 0)
            return 1;
        // The changed information goes as the pack_info attachment; the pack file itself is not
        // sent.
        return attach_pack_info_text(request, text);
    };
    return run_command("rename_pack", build, nullptr, RENAME_PACK);
}

int get_directory_right(xml* target)
{
    State& s = st();
    if (!s.cur_dir_open)
        return refuse(err::OPEN, GET_RIGHT);
    if (s.cur_dir_id.empty() || !target)
        return refuse(err::NO_DATA, GET_RIGHT);
    char16_t title[256], display[PATH_WITH_NAMES_MAX + 1];
    {
        // Title and display path are best effort: their failures do not change the error code the
        // command reports.
        KeepErrorCode keep;
        get_cur_dir_title(title, 256);
        get_cur_dir_display_path(display, PATH_WITH_NAMES_MAX + 1);
    }
    std::string id = s.cur_dir_id;
    // The directory's own path comes from its catalog entry, and the document is marked "folder".
    return get_rights("get_directory_right", id, text_or_empty(s.doc, s.cur_dir, "pack/path"), target, "folder",
                      title, display);
}

int get_pack_right(xml* target)
{
    State& s = st();
    if (!s.cur_pack_open)
        return refuse(err::OPEN, GET_RIGHT);
    if (s.cur_pack_id.empty() || !target)
        return refuse(err::NO_DATA, GET_RIGHT);
    char16_t title[256], display[PATH_WITH_NAMES_MAX + 1];
    {
        KeepErrorCode keep;
        // The current pack's title and display path, under the same guard as for directories.
        get_entry_title(Entry::CUR_PACK, title, 256);
        get_entry_display_path(Entry::CUR_PACK, display, PATH_WITH_NAMES_MAX + 1);
    }
    std::string id = s.cur_pack_id;
    // The pack's path is read from its catalog entry, and the document is marked "pack".
    return get_rights("get_pack_right", id, cur_pack_path(), target, "pack", title, display);
}

int modify_directory_right(xml* pack_right)
{
    State& s = st();
    if (!s.cur_dir_open)
        return refuse(err::OPEN, MODIFY_RIGHT);
    if (s.cur_dir_id.empty() || !pack_right)
        return refuse(err::NO_DATA, MODIFY_RIGHT);
    std::string id = s.cur_dir_id;
    // As for reading, the path comes from the directory's catalog entry.
    return modify_rights("modify_directory_right", id, text_or_empty(s.doc, s.cur_dir, "pack/path"), pack_right);
}

int modify_pack_right(xml* pack_right)
{
    State& s = st();
    if (!s.cur_pack_open)
        return refuse(err::OPEN, MODIFY_RIGHT);
    if (s.cur_pack_id.empty() || !pack_right)
        return refuse(err::NO_DATA, MODIFY_RIGHT);
    std::string id = s.cur_pack_id;
    return modify_rights("modify_pack_right", id, cur_pack_path(), pack_right);
}

} // namespace DataMan
