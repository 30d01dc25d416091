// DataMan: the vault and user administration commands. Records go to the server as documents
// saved compressed and encrypted with the built-in key; records that come back are filed by the
// reply processing, and the commands that read a record load it from the reply's attachment.
// Passwords travel only as password codes; a new password always brings a key file of the held
// vault key under that password, so that the key survives the change.
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/DataManState.h"

#include "Crypt/AES.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"
#include "VelmoraCommon/ServerInterface/VaultKey.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace DataMan {

using namespace detail;

namespace {

// Every command sending a record lists the damaged-transfer codes as "Communication failed.".
const std::vector<int> RECORD_CODES{11003, 11004};

// The second list is RECORD_CODES exactly for the displays of commands that attach a record
// through attach_record; commands that send only names, or only a key file, leave it empty.
const ErrorDisplay GET_LEDRIN_DATA{{11112}, {}};
// err::NO_LEDRIN_KEY is listed because modify_user_password can fail with it twice: at its own
// check before any request, and from attach_key_file while the request is built.
const ErrorDisplay MODIFY_USER_PASSWORD{{11120, err::NO_LEDRIN_KEY}, {}};
const ErrorDisplay NEW_LEDRIN{{11002, 11115}, RECORD_CODES};
const ErrorDisplay MODIFY_LEDRIN_DATA{{11002, 11112, 11201}, RECORD_CODES};
// DELETE_LEDRIN has the same lists as GET_LEDRIN_DATA; the two stay separate objects, so either
// can change alone.
const ErrorDisplay DELETE_LEDRIN{{11112}, {}};
const ErrorDisplay NEW_USER{{11002, 11116}, RECORD_CODES};
const ErrorDisplay ADD_USER{{11002, 11111, 11116}, {}};
// USER_CODES is shared by get_user_data and the four commands built by user_command, so a change
// here reaches all five.
const ErrorDisplay USER_CODES{{11111}, {}};
// USER_RECORD is shared by modify_user_data and modify_user_rights, the two user commands that
// attach a record.
const ErrorDisplay USER_RECORD{{11111}, RECORD_CODES};
// As with MODIFY_USER_PASSWORD, err::NO_LEDRIN_KEY can come from init_user_password's own check or
// from attach_key_file.
const ErrorDisplay INIT_USER_PASSWORD{{11111, err::NO_LEDRIN_KEY}, {}};
// GET_ALL_LEDRINS lists no codes of its own, so every failure goes through the general handling of
// run_command and refuse.
const ErrorDisplay GET_ALL_LEDRINS{{}, {}};

// Appends an attachment of the type naming the file to the request.
int add_attachment(xml& request, const char* type, const std::string& file)
{
    // The three calls short-circuit, so the first failing call ends the attempt. The temporary
    // file is then deleted, because nothing else refers to it. Once attached, the file belongs to
    // the request.
    if (request.append_h0("Envelope/Body/attachment") != 0 ||
        request.set_text_h0("Envelope/Body/attachment/type", type) != 0 ||
        request.set_text_h0("Envelope/Body/attachment/file_name", file.c_str()) != 0) {
        KeepErrorCode keep;
        std::remove(file.c_str());
        return 1;
    }
    return 0;
}

// Saves the document compressed and encrypted with the built-in key into a new temporary file
// and attaches it.
int attach_record(xml& request, const char* type, xml* doc)
{
    // The temporary name is built as UTF-16 for save_h0 and converted to UTF-8 for std::remove and
    // the attachment text. If no name can be made, no file exists yet, so nothing is removed.
    char16_t path[PATH_BUF_UNITS];
    if (make_temp_file_name(path, PATH_BUF_UNITS) != 0)
        return 1;
    std::string name = u16_to_utf8(path);
    // A null key with SAVE_ENCRYPT is how the record gets the built-in key. A failed save can
    // leave a partial file, so it is removed. On success, add_attachment takes over the cleanup.
    if (doc->save_h0(path, xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr) != 0) {
        KeepErrorCode keep;
        std::remove(name.c_str());
        return 1;
    }
    return add_attachment(request, type, name);
}

// A key file of the held vault key for the vault login name under the password, attached as
// "ledrin_key". Without a key held: err::NO_LEDRIN_KEY.
int attach_key_file(xml& request, const std::string& ledrin_login_name, const char16_t* password)
{
    // The key is checked before a temporary name is made, so a missing key leaves no file behind.
    if (!has_ledrin_key())
        return fail(err::NO_LEDRIN_KEY);
    char16_t path[PATH_BUF_UNITS];
    if (make_temp_file_name(path, PATH_BUF_UNITS) != 0)
        return 1;
    // The vault key and the UTF-8 password exist in plain form only for the write_key_file call.
    // Both are wiped right after it, whether the write succeeded or not.
    char key[LEDRIN_KEY_SIZE];
    get_ledrin_key(key);
    std::string secret = utf8(password);
    int rc = write_key_file(utf8_to_u16(ledrin_login_name).c_str(), path, key, secret.c_str());
    secure_wipe(key, sizeof key);
    if (!secret.empty())
        secure_wipe(secret.data(), secret.size());
    // The name is converted before rc is tested, so a failed write can still remove whatever file
    // it left.
    std::string name = u16_to_utf8(path);
    if (rc != 0) {
        KeepErrorCode keep;
        std::remove(name.c_str());
        return 1;
    }
    return add_attachment(request, "ledrin_key", name);
}

// Stores at path the password code derived from the login and the password, never the password
// itself. The UTF-8 copy and the code are wiped on every path. It returns make_password_code's
// result if that failed, otherwise set_text_h0's.
int put_code(xml& request, const char* path, const std::string& login, const char16_t* password)
{
    char code[PASSWORD_CODE_SIZE];
    std::string secret = utf8(password);
    int rc = make_password_code(login.c_str(), secret.c_str(), code, sizeof code);
    if (!secret.empty())
        secure_wipe(secret.data(), secret.size());
    if (rc == 0)
        rc = request.set_text_h0(path, code);
    secure_wipe(code, sizeof code);
    return rc;
}

// Writes at most size-1 UTF-16 units and always ends them with a zero. For example, "12345" into
// size 4 gives "123". A null buffer or zero size writes nothing.
void copy_out(const std::string& text, char16_t* out, std::size_t size)
{
    if (!out || !size)
        return;
    std::u16string w = utf8_to_u16(text);
    std::size_t n = std::min(w.size(), size - 1);
    std::memcpy(out, w.data(), n * sizeof(char16_t));
    out[n] = 0;
}

// Loads the reply's attachment of the type into target (any root): 0, or the failure's code.
int load_attachment(xml& response, const char* type, xml* target)
{
    // With type "user", the path becomes "Envelope/Body/attachment[type=user]/file_name". If the
    // reply has no such attachment, or its file name is empty, the result is err::BAD_DATA.
    std::string path = std::string("Envelope/Body/attachment[type=") + type + "]/file_name";
    std::string file = text_or_empty(response, 0, path.c_str());
    if (file.empty())
        return err::BAD_DATA;
    KeepErrorCode keep;
    // A failed load never returns 0: it returns the recorded error code, or err::BAD_DATA when no
    // code was recorded.
    if (target->load_from_encrypted_file_h0(utf8_to_u16(file).c_str(), nullptr, nullptr) != 0)
        return get_error_code() ? get_error_code() : err::BAD_DATA;
    return 0;
}

// run_command for the commands whose own reading of the reply can fail after a successful
// exchange (read returns 0 or a code): that failure is shown like any other.
int run_reading(const char* command, const std::function<int(xml& request)>& build,
                const std::function<int(xml& response)>& read, const ErrorDisplay& display)
{
    // read runs only on a successful exchange, so read_code stays 0 otherwise. A failed exchange
    // returns 1 from run_command. A failed read is refused afterwards with its own code and the
    // same display.
    int read_code = 0;
    auto on_reply = [&](xml& response, int rc) {
        if (rc == 0)
            read_code = read(response);
    };
    if (run_command(command, build, on_reply, display) != 0)
        return 1;
    if (read_code != 0)
        return refuse(read_code, display);
    return 0;
}

// A command naming a user and a vault by their login names.
int user_command(const char* command, const char16_t* user_login_name, const char16_t* ledrin_login_name,
                 const ErrorDisplay& display)
{
    // Both names must be non-null and non-empty; either check failing refuses before any request
    // is made.
    if (!st().admin_open)
        return refuse(err::OPEN, display);
    if (!user_login_name || !*user_login_name || !ledrin_login_name || !*ledrin_login_name)
        return refuse(err::BAD_PARAMETER, display);
    std::string user = utf8(user_login_name), vault = utf8(ledrin_login_name);
    // For command "suspend_user", the names go to "Envelope/Body/suspend_user/ledrin_login_name"
    // and ".../user_login_name". The || yields 1 as soon as either set fails.
    std::string body = std::string("Envelope/Body/") + command;
    auto build = [&](xml& request) {
        return request.set_text_h0((body + "/ledrin_login_name").c_str(), vault.c_str()) ||
               request.set_text_h0((body + "/user_login_name").c_str(), user.c_str());
    };
    return run_command(command, build, nullptr, display);
}

// Reads the current vault's login name from the state document. It is empty when that node is
// absent.
std::string cur_ledrin_login_name()
{
    return text_or_empty(st().doc, 0, "DataMan/cur_ledrin/ledrin/ledrin_login_name");
}

} // namespace

// Unlike the administration commands here, this needs only an open current vault, not admin_open.
// The vault name is read when build runs.
int get_ledrin_data(xml* target)
{
    if (!st().cur_ledrin_open)
        return refuse(err::OPEN, GET_LEDRIN_DATA);
    if (!target)
        return refuse(err::BAD_PARAMETER, GET_LEDRIN_DATA);
    auto build = [&](xml& request) {
        return request.set_text_h0("Envelope/Body/get_ledrin_data/ledrin_login_name", cur_ledrin_login_name().c_str());
    };
    auto read = [&](xml& response) { return load_attachment(response, "ledrin", target); };
    return run_reading("get_ledrin_data", build, read, GET_LEDRIN_DATA);
}

// Only null passwords are refused; empty ones go on to make_password_code. The key check comes
// before any request is made.
int modify_user_password(const char16_t* old_password, const char16_t* new_password)
{
    State& s = st();
    if (!s.cur_user_open)
        return refuse(err::OPEN, MODIFY_USER_PASSWORD);
    if (!old_password || !new_password)
        return refuse(err::BAD_PARAMETER, MODIFY_USER_PASSWORD);
    // Without the key the server would keep a key file the new password cannot open.
    if (!has_ledrin_key())
        return refuse(err::NO_LEDRIN_KEY, MODIFY_USER_PASSWORD);
    // built starts true, so a failure of run_command that happens before or outside build is not
    // mistaken for a build failure. After a build failure, the error code left by the failing step
    // (such as err::NO_LEDRIN_KEY or a key-file write) is refused through the display. Otherwise 1
    // is returned as run_command gave it.
    bool built = true;
    auto build = [&](xml& request) {
        std::string vault = cur_ledrin_login_name();
        std::string user = text_or_empty(st().doc, 0, "DataMan/cur_user/user/user_login_name");
        built = request.set_text_h0("Envelope/Body/modify_user_password/ledrin_login_name", vault.c_str()) == 0 &&
                request.set_text_h0("Envelope/Body/modify_user_password/user_login_name", user.c_str()) == 0 &&
                put_code(request, "Envelope/Body/modify_user_password/old_password_code", user, old_password) == 0 &&
                put_code(request, "Envelope/Body/modify_user_password/new_password_code", user, new_password) == 0 &&
                attach_key_file(request, vault, new_password) == 0;
        return built ? 0 : 1;
    };
    if (run_command("modify_user_password", build, nullptr, MODIFY_USER_PASSWORD) == 0)
        return 0;
    if (!built)
        return refuse(get_error_code(), MODIFY_USER_PASSWORD);
    return 1;
}

// The id buffer is cleared first, so every failure path leaves an empty string for a caller with a
// usable buffer.
int new_ledrin(xml* ledrin, char16_t* out_ledrin_id, std::size_t size)
{
    if (out_ledrin_id && size)
        out_ledrin_id[0] = 0;
    if (!st().admin_open)
        return refuse(err::OPEN, NEW_LEDRIN);
    if (!ledrin || !ledrin->is_valid_h0())
        return refuse(err::BAD_PARAMETER, NEW_LEDRIN);
    // The login name is taken from the record itself and cut to at most 64 bytes before it is sent
    // beside the attached record.
    std::string name = text_or_empty(*ledrin, 0, "ledrin/ledrin_login_name").substr(0, 16 * 4);
    auto build = [&](xml& request) {
        if (request.set_text_h0("Envelope/Body/new_ledrin/ledrin_login_name", name.c_str()) != 0)
            return 1;
        return attach_record(request, "ledrin", ledrin);
    };
    // The new id is copied only on success; with a null buffer, copy_out does nothing.
    auto on_reply = [&](xml& response, int rc) {
        if (rc == 0)
            copy_out(text_or_empty(response, 0, "Envelope/Body/return/new_ledrin_id"), out_ledrin_id, size);
    };
    return run_command("new_ledrin", build, on_reply, NEW_LEDRIN);
}

int modify_ledrin_data(xml* ledrin)
{
    if (!st().admin_open)
        return refuse(err::OPEN, MODIFY_LEDRIN_DATA);
    if (!ledrin || !ledrin->is_valid_h0())
        return refuse(err::BAD_PARAMETER, MODIFY_LEDRIN_DATA);
    // As in new_ledrin, the name is read from the record and cut to 64 bytes. It is read once,
    // before build runs.
    std::string name = text_or_empty(*ledrin, 0, "ledrin/ledrin_login_name").substr(0, 16 * 4);
    auto build = [&](xml& request) {
        if (request.set_text_h0("Envelope/Body/modify_ledrin_data/ledrin_login_name", name.c_str()) != 0)
            return 1;
        return attach_record(request, "ledrin", ledrin);
    };
    return run_command("modify_ledrin_data", build, nullptr, MODIFY_LEDRIN_DATA);
}

int delete_ledrin(const char16_t* ledrin_login_name)
{
    if (!st().admin_open)
        return refuse(err::OPEN, DELETE_LEDRIN);
    // An empty name is refused like a null one.
    if (!ledrin_login_name || !*ledrin_login_name)
        return refuse(err::BAD_PARAMETER, DELETE_LEDRIN);
    std::string name = utf8(ledrin_login_name);
    auto build = [&](xml& request) {
        return request.set_text_h0("Envelope/Body/delete_ledrin/ledrin_login_name", name.c_str());
    };
    return run_command("delete_ledrin", build, nullptr, DELETE_LEDRIN);
}

// Both records must be valid documents. The user record is attached before the rights record, and
// if the first attachment fails the second is not tried.
int new_user(const char16_t* ledrin_login_name, xml* user, xml* rights, char16_t* out_user_id, std::size_t size)
{
    if (out_user_id && size)
        out_user_id[0] = 0;
    if (!st().admin_open)
        return refuse(err::OPEN, NEW_USER);
    if (!ledrin_login_name || !user || !rights || !user->is_valid_h0() || !rights->is_valid_h0())
        return refuse(err::BAD_PARAMETER, NEW_USER);
    std::string vault = utf8(ledrin_login_name);
    std::string login = text_or_empty(*user, 0, "user/user_login_name").substr(0, 16 * 4);
    auto build = [&](xml& request) {
        if (request.set_text_h0("Envelope/Body/new_user/user_login_name", login.c_str()) != 0 ||
            request.set_text_h0("Envelope/Body/new_user/ledrin_login_name", vault.c_str()) != 0)
            return 1;
        if (attach_record(request, "user", user) != 0)
            return 1;
        return attach_record(request, "user_rights", rights);
    };
    // The id is looked for first under Envelope/Body/return and then under
    // Envelope/Body/response/return. If neither has it, the caller gets an empty string.
    auto on_reply = [&](xml& response, int rc) {
        if (rc != 0 || !out_user_id)
            return;
        std::string id = text_or_empty(response, 0, "Envelope/Body/return/new_user_id");
        if (id.empty())
            id = text_or_empty(response, 0, "Envelope/Body/response/return/new_user_id");
        copy_out(id, out_user_id, size);
    };
    return run_command("new_user", build, on_reply, NEW_USER);
}

// The three names are only checked for null, then sent unchanged as UTF-8; the || stops at the
// first failing set.
int add_user(const char16_t* ledrin_login_name, const char16_t* add_ledrin_login_name,
             const char16_t* add_user_login_name)
{
    if (!st().admin_open)
        return refuse(err::OPEN, ADD_USER);
    if (!ledrin_login_name || !add_ledrin_login_name || !add_user_login_name)
        return refuse(err::BAD_PARAMETER, ADD_USER);
    std::string vault = utf8(ledrin_login_name), from = utf8(add_ledrin_login_name),
                user = utf8(add_user_login_name);
    auto build = [&](xml& request) {
        return request.set_text_h0("Envelope/Body/add_user/ledrin_login_name", vault.c_str()) ||
               request.set_text_h0("Envelope/Body/add_user/add_ledrin_login_name", from.c_str()) ||
               request.set_text_h0("Envelope/Body/add_user/add_user_login_name", user.c_str());
    };
    return run_command("add_user", build, nullptr, ADD_USER);
}

// The user attachment is loaded first. If it fails, its code is returned and rights_target is not
// touched.
int get_user_data(const char16_t* user_login_name, const char16_t* ledrin_login_name, xml* user_target,
                  xml* rights_target)
{
    if (!st().admin_open)
        return refuse(err::OPEN, USER_CODES);
    if (!user_login_name || !ledrin_login_name || !user_target || !rights_target)
        return refuse(err::BAD_PARAMETER, USER_CODES);
    std::string user = utf8(user_login_name), vault = utf8(ledrin_login_name);
    auto build = [&](xml& request) {
        return request.set_text_h0("Envelope/Body/get_user_data/ledrin_login_name", vault.c_str()) ||
               request.set_text_h0("Envelope/Body/get_user_data/user_login_name", user.c_str());
    };
    auto read = [&](xml& response) {
        if (int code = load_attachment(response, "user", user_target))
            return code;
        return load_attachment(response, "user_rights", rights_target);
    };
    return run_reading("get_user_data", build, read, USER_CODES);
}

int modify_user_data(xml* user)
{
    if (!st().admin_open)
        return refuse(err::OPEN, USER_RECORD);
    if (!user || !user->is_valid_h0())
        return refuse(err::BAD_PARAMETER, USER_RECORD);
    // The record is named by its user/user_id, cut to 64 bytes, not by a login name.
    std::string id = text_or_empty(*user, 0, "user/user_id").substr(0, 16 * 4);
    auto build = [&](xml& request) {
        if (request.set_text_h0("Envelope/Body/modify_user_data/user_id", id.c_str()) != 0)
            return 1;
        return attach_record(request, "user", user);
    };
    return run_command("modify_user_data", build, nullptr, USER_RECORD);
}

int modify_user_rights(const char16_t* user_id, xml* rights)
{
    if (!st().admin_open)
        return refuse(err::OPEN, USER_RECORD);
    if (!user_id || !rights || !rights->is_valid_h0())
        return refuse(err::BAD_PARAMETER, USER_RECORD);
    // Here the id comes from the argument; the rights record itself is not read for it.
    std::string id = utf8(user_id);
    auto build = [&](xml& request) {
        if (request.set_text_h0("Envelope/Body/modify_user_rights/user_id", id.c_str()) != 0)
            return 1;
        return attach_record(request, "user_rights", rights);
    };
    return run_command("modify_user_rights", build, nullptr, USER_RECORD);
}

// delete_user, suspend_user, permit_user and reset_user_password differ only in the command name
// placed in the body path.
int delete_user(const char16_t* user_login_name, const char16_t* ledrin_login_name)
{
    return user_command("delete_user", user_login_name, ledrin_login_name, USER_CODES);
}

int suspend_user(const char16_t* user_login_name, const char16_t* ledrin_login_name)
{
    return user_command("suspend_user", user_login_name, ledrin_login_name, USER_CODES);
}

int permit_user(const char16_t* user_login_name, const char16_t* ledrin_login_name)
{
    return user_command("permit_user", user_login_name, ledrin_login_name, USER_CODES);
}

int reset_user_password(const char16_t* user_login_name, const char16_t* ledrin_login_name)
{
    return user_command("reset_user_password", user_login_name, ledrin_login_name, USER_CODES);
}

// Unlike modify_user_password, no old password code is sent, and an empty new password is
// accepted.
int init_user_password(const char16_t* user_login_name, const char16_t* ledrin_login_name,
                       const char16_t* new_password)
{
    if (!st().admin_open)
        return refuse(err::OPEN, INIT_USER_PASSWORD);
    if (!user_login_name || !*user_login_name || !ledrin_login_name || !*ledrin_login_name || !new_password)
        return refuse(err::BAD_PARAMETER, INIT_USER_PASSWORD);
    std::string user = utf8(user_login_name), vault = utf8(ledrin_login_name);
    // The key held is the current vault's: a key file for any other vault would hold the wrong key.
    if (!has_ledrin_key() || vault != cur_ledrin_login_name())
        return refuse(err::NO_LEDRIN_KEY, INIT_USER_PASSWORD);
    // The build and the refusal after a failed build follow modify_user_password, with one
    // password code instead of two.
    bool built = true;
    auto build = [&](xml& request) {
        built = request.set_text_h0("Envelope/Body/init_user_password/ledrin_login_name", vault.c_str()) == 0 &&
                request.set_text_h0("Envelope/Body/init_user_password/user_login_name", user.c_str()) == 0 &&
                put_code(request, "Envelope/Body/init_user_password/new_password_code", user, new_password) == 0 &&
                attach_key_file(request, vault, new_password) == 0;
        return built ? 0 : 1;
    };
    if (run_command("init_user_password", build, nullptr, INIT_USER_PASSWORD) == 0)
        return 0;
    if (!built)
        return refuse(get_error_code(), INIT_USER_PASSWORD);
    return 1;
}

// get_all_ledrins sends no body of its own, because build is null.
int get_all_ledrins(xml* target)
{
    if (!st().admin_open)
        return refuse(err::OPEN, GET_ALL_LEDRINS);
    if (!target)
        return refuse(err::BAD_PARAMETER, GET_ALL_LEDRINS);
    auto read = [&](xml& response) {
        xml list;
        if (int code = load_attachment(response, "ledrins", &list))
            return code;
        // The root name must fit in 16 chars and equal "ledrins"; otherwise the reply counts as
        // err::BAD_DATA.
        char root[16] = "";
        {
            KeepErrorCode keep;
            if (list.get_root_name_h0(root, sizeof root) != 0 || std::strcmp(root, "ledrins") != 0)
                return int(err::BAD_DATA);
        }
        // Kept for fill_admin_document, then handed to the caller.
        State& s = st();
        // The old list is removed first, so the copy replaces it instead of sitting beside it.
        // target gets a new "ledrins" root before the list is copied in. A failure in any of the
        // three steps returns the recorded code, or err::BAD_DATA when none was recorded.
        s.doc.remove_h0("DataMan/admin/ledrins");
        if (s.doc.copy_subtree_src_h0(0, "DataMan/admin/ledrins", &list, "ledrins") != 0 ||
            target->create_h0("ledrins") != 0 || target->copy_subtree_h0("ledrins", &list, "ledrins") != 0)
            return get_error_code() ? get_error_code() : int(err::BAD_DATA);
        return 0;
    };
    return run_reading("get_all_ledrins", nullptr, read, GET_ALL_LEDRINS);
}

} // namespace DataMan
