// DataMan: the directory commands (new, rename, move, delete). The cached catalog is never edited
// here: the server answers each change with its full catalog, which the reply processing merges.
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/DataManState.h"

#include "Crypt/AES.h"
#include "Crypt/AesFile.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <cstring>
#include <fstream>
#include <string>

namespace DataMan {

namespace detail {

// Writes bytes into a new temporary file and appends it to the request as an attachment.
int attach_temp(xml& request, const char* type, const std::string& bytes)
{
    // If no temporary name can be made, nothing has been written yet, so 1 is returned with no
    // cleanup.
    char16_t path[PATH_BUF_UNITS];
    if (make_temp_file_name(path, PATH_BUF_UNITS) != 0)
        return 1;
    std::string name = u16_to_utf8(path);
    {
        // The stream lives in its own block so the file is closed before its name goes into the
        // request. trunc empties any existing file of that name.
        std::ofstream f(name, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), std::streamsize(bytes.size()));
        // flush also reports a failed write, which sets the stream's error state; the partial file
        // is then removed and WRITE is reported.
        if (!f.flush()) {
            f.close();
            std::remove(name.c_str());
            return fail(err::WRITE);
        }
    }
    // If any of the three attachment fields can't be set, the file is deleted so no orphan is
    // left. On success the file stays on disk, named in the request.
    if (request.append_h0("Envelope/Body/attachment") != 0 ||
        request.set_text_h0("Envelope/Body/attachment/type", type) != 0 ||
        request.set_text_h0("Envelope/Body/attachment/file_name", name.c_str()) != 0) {
        std::remove(name.c_str());
        return 1;
    }
    return 0;
}

// The pack information (compact text) encrypted with the vault key as the "pack_info"
// attachment. Never encrypted with anything but the vault key.
int attach_pack_info_text(xml& request, const std::string& text)
{
    char key[LEDRIN_KEY_SIZE];
    if (get_pack_key(key, sizeof key) != 0)
        return 1;
    char* encrypted = nullptr;
    int rc = aes_encrypt_string(text.c_str(), &encrypted, key);
    // The plain key is wiped right after encryption, whether or not encryption succeeded.
    secure_wipe(key, sizeof key);
    // A null result with rc 0 is reported as BAD_DATA; mem_free is given whatever pointer came
    // back.
    if (rc != 0 || !encrypted) {
        mem_free(encrypted);
        return rc != 0 ? 1 : fail(err::BAD_DATA);
    }
    // The ciphertext is copied into a string before its buffer is freed.
    std::string body = encrypted;
    mem_free(encrypted);
    return attach_temp(request, "pack_info", body);
}

} // namespace detail

using namespace detail;

namespace {

// The pack information {title}, encrypted with the vault key, as the "pack_info" attachment.
int attach_pack_info(xml& request, const char16_t* title)
{
    xml info;
    std::string text;
    // Any nonzero result from the three steps ends the call with 1; a null title is stored as an
    // empty title.
    if (info.create_h0("pack_info") || info.set_wide_text_h0("pack_info/title", title ? title : u"") ||
        info.to_std_string(0, "pack_info", &text, xml::MODE_COMPACT))
        return 1;
    return attach_pack_info_text(request, text);
}

const ErrorDisplay NEW_DIRECTORY{{11201, 11441}, {}, 10316};
const ErrorDisplay MOVE_DIRECTORY{{11201, 11441, 11445}, {}};
const ErrorDisplay DELETE_DIRECTORY{{11201, 11441, 11442}, {}};
const ErrorDisplay RENAME_DIRECTORY{{11201, 11442}, {}};

} // namespace

// The output buffer is emptied first, so the caller sees an empty id on every failure path,
// including the refusals below.
int new_directory(const char16_t* title, char* out_pack_id, std::size_t size)
{
    if (out_pack_id && size)
        out_pack_id[0] = 0;
    State& s = st();
    // Both a catalog and a current directory must be open, because the new directory is created
    // under the current directory's long path.
    if (!s.catalog_open)
        return refuse(err::OPEN, NEW_DIRECTORY);
    if (!s.cur_dir_open)
        return refuse(err::OPEN, NEW_DIRECTORY);
    auto build = [&](xml& request) {
        std::string path = cur_dir_long_path();
        if (request.set_text_h0("Envelope/Body/new_directory/path", path.c_str()) != 0)
            return 1;
        return attach_pack_info(request, title);
    };
    auto on_reply = [&](xml& response, int rc) {
        // The reply is read only when the command succeeded and the caller gave a buffer of at
        // least one unit.
        if (rc != 0 || !out_pack_id || !size)
            return;
        KeepErrorCode keep;
        std::string id = text_or_empty(response, 0, "Envelope/Body/return/pack_id");
        // The id is cut to fit and always terminated: with size 8 and a 12-character id, 7
        // characters are copied and out_pack_id[7] is 0.
        std::size_t n = std::min(id.size(), size - 1);
        std::memcpy(out_pack_id, id.data(), n);
        out_pack_id[n] = 0;
    };
    return run_command("new_directory", build, on_reply, NEW_DIRECTORY);
}

int move_directory(const char* pack_id, const char* destination)
{
    if (!st().catalog_open)
        return refuse(err::OPEN, MOVE_DIRECTORY);
    // An empty destination is allowed and means the root "/"; only a null destination is refused.
    if (!pack_id || !*pack_id || !destination)
        return refuse(err::NO_DATA, MOVE_DIRECTORY);
    // Local checks: nothing is sent (and nothing shown) when they refuse.
    std::string id = pack_id, path, target = "/";
    if (!entry_path(id, &path))
        return 1;
    // A non-empty destination is itself an entry id and is resolved to its long path, and a failed
    // lookup ends the call with 1.
    if (*destination) {
        std::string dest_path;
        if (!entry_path(destination, &dest_path))
            return 1;
        target = long_path_of(dest_path, destination);
    }
    // The move is refused if the target equals the entry's stored path (empty read as "/"), the
    // directory itself, or anything below it. With own "/a/b", the target "/a/b/c" matches the
    // prefix "/a/b/" and is refused, while "/a/bc" differs at the fifth character and is allowed.
    std::string own = long_path_of(path, id);
    if ((path.empty() ? std::string("/") : path) == target || target == own ||
        target.compare(0, own.size() + 1, own + "/") == 0)
        return fail(11445);
    auto build = [&](xml& request) {
        // The two results are joined with ||, so build returns 1 if either field fails and 0 when
        // both are set.
        return request.set_text_h0("Envelope/Body/move_directory/pack_id", id.c_str()) ||
               request.set_text_h0("Envelope/Body/move_directory/path", target.c_str());
    };
    return run_command("move_directory", build, nullptr, MOVE_DIRECTORY);
}

int move_cur_directory(const char* destination)
{
    State& s = st();
    if (!s.cur_dir_open)
        return refuse(err::OPEN, MOVE_DIRECTORY);
    if (!destination || s.cur_dir_id.empty())
        return refuse(err::NO_DATA, MOVE_DIRECTORY);
    // The id is copied out of the state before it is passed on, so move_directory works on a local
    // string rather than on the state member.
    std::string id = s.cur_dir_id;
    return move_directory(id.c_str(), destination);
}

int delete_directory()
{
    State& s = st();
    if (!s.cur_dir_open)
        return refuse(err::OPEN, DELETE_DIRECTORY);
    if (s.cur_dir_id.empty())
        return refuse(err::NO_DATA, DELETE_DIRECTORY);
    std::string id = s.cur_dir_id;
    auto build = [&](xml& request) {
        return request.set_text_h0("Envelope/Body/delete_directory/pack_id", id.c_str());
    };
    return run_command("delete_directory", build, nullptr, DELETE_DIRECTORY);
}

int rename_directory(const char16_t* title)
{
    State& s = st();
    if (!s.cur_dir_open)
        return refuse(err::OPEN, RENAME_DIRECTORY);
    auto build = [&](xml& request) {
        // The selection is read again when the request is repeated after a re-login.
        std::string id = st().cur_dir_id;
        // With no directory selected the path is sent empty; otherwise it is read from the current
        // directory's pack/path node.
        std::string path = st().cur_dir_id.empty() ? std::string()
                                                    : text_or_empty(st().doc, st().cur_dir, "pack/path");
        if (request.set_text_h0("Envelope/Body/rename_directory/pack_id", id.c_str()) != 0 ||
            request.set_text_h0("Envelope/Body/rename_directory/path", path.c_str()) != 0)
            return 1;
        return attach_pack_info(request, title);
    };
    return run_command("rename_directory", build, nullptr, RENAME_DIRECTORY);
}

} // namespace DataMan
