// DataMan: login, re-login, the re-login procedure, logout and ping.
#include "VelmoraCommon/ServerInterface/DataManState.h"

#include "Crypt/AES.h"
#include "Sys/SysError.h"
#include "Sys/SysTime.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/PasswordCode.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "VelmoraCommon/ServerInterface/VaultKey.h"
#include "xml/StrUtil.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace DataMan {

using namespace detail;

namespace {

// The password as UTF-8 in a buffer that is wiped when it goes out of scope.
class SecretUtf8 {
public:
    explicit SecretUtf8(const char16_t* text)
    {
        if (text)
            s_ = u16_to_utf8(text);
    }
    ~SecretUtf8()
    {
        if (!s_.empty())
            secure_wipe(s_.data(), s_.size());
    }
    const char* c_str() const { return s_.c_str(); }

private:
    std::string s_;
};

// Fills the "login" body: names, password code, optional key stamp, local time.
int build_login(xml& request, const std::string& user, const SecretUtf8& password, const std::string& ledrin,
                bool with_key_stamp)
{
    char code[PASSWORD_CODE_SIZE];
    if (make_password_code(user.c_str(), password.c_str(), code, sizeof code) != 0)
        return 1;
    SysTime local;
    time_now(&local);
    time_to_local(&local);
    int rc = request.set_text_h0("Envelope/Body/login/user_login_name", user.c_str()) != 0 ||
             request.set_text_h0("Envelope/Body/login/password_code", code) != 0 ||
             request.set_text_h0("Envelope/Body/login/ledrin_login_name", ledrin.c_str()) != 0;
    secure_wipe(code, sizeof code);
    if (rc == 0 && with_key_stamp && has_ledrin_key()) {
        char key[LEDRIN_KEY_SIZE];
        char stamp[VAULT_KEY_STAMP_SIZE] = "";
        get_ledrin_key(key);
        if (vault_key_stamp(key, ledrin.c_str(), stamp, sizeof stamp) == 0)
            rc = request.set_text_h0("Envelope/Body/login/ledrin_key_stamp", stamp);
        secure_wipe(key, sizeof key);
    }
    if (rc == 0)
        rc = request.set_date_h0("Envelope/Body/login/local_time", &local);
    return rc;
}

// Server time minus the local UTC clock, in whole seconds.
void measure_server_time(xml& reply)
{
    KeepErrorCode keep;
    SysTime server, now;
    if (reply.get_date_h0("Envelope/Body/return/datetime", &server) != 0)
        return;
    time_now(&now);
    int64_t d = time_diff_seconds(&server, &now);
    st().server_time_offset = int(std::clamp<int64_t>(d, INT32_MIN, INT32_MAX));
}

// The holder's name and whether the session administers the server, from a login reply.
void copy_session_fields(xml& reply)
{
    KeepErrorCode keep;
    xml& doc = st().doc;
    doc.set_text_h0("DataMan/holder/holder_name", text_or_empty(reply, 0, "Envelope/Body/return/holder_name").c_str());
    bool server_admin = text_or_empty(reply, 0, "Envelope/Body/return/server_admin") == "yes";
    doc.set_text_h0(SERVER_ADMIN_PATH, server_admin ? "yes" : "no");
}

constexpr uint32_t LOGINS_DISABLED_TEXT = 10331;

void show_login_error(int code)
{
    static const int own[] = {10316, 10317, 10318, err::SERVER_SILENT, err::SERVER_CERTIFICATE, 11111, 11112,
                              11113, 11114, 11120, 11121, 11122, 11443};
    if (code == err::CANCELLED)
        return; // the user stopped the wait
    if (code == 11101) {
        // The server refuses every login but the administrator's while logins are disabled.
        show_text_id(LOGINS_DISABLED_TEXT, mb::OK | mb::ICONEXCLAMATION);
        return;
    }
    if (code == 11202) {
        show_text_id(err::COMMUNICATION_SEQUENCE, mb::OK | mb::ICONERROR);
        return;
    }
    if (code == err::CONNECTION_OPEN) {
        show_connection_open_error(mb::OK | mb::ICONERROR);
        return;
    }
    if (std::find(std::begin(own), std::end(own), code) != std::end(own)) {
        show_text_id(uint32_t(code), mb::OK | mb::ICONERROR);
        return;
    }
    show_text_id(26232, mb::OK | mb::ICONEXCLAMATION);
}

// Closes the areas, ends the session and tells the server; what the user's login brought into
// memory besides is left to the caller.
void end_user_session();

} // namespace

int login(const char16_t* user_login_name, const char16_t* password, const char16_t* ledrin_login_name,
          const ProgressFn& progress)
{
    if (!user_login_name || !password || !ledrin_login_name) {
        set_error_code(err::BAD_PARAMETER);
        return 1;
    }
    if (st().logged_in)
        end_user_session();
    // Whoever logged in before, the key comes afresh: only this login's reply gives one.
    put_ledrin_key(nullptr);

    std::string user = u16_to_utf8(user_login_name), ledrin = u16_to_utf8(ledrin_login_name);
    SecretUtf8 secret(password);
    xml request, response;
    if (RequestEnvelope::create(&request, &response, "login") != 0 ||
        build_login(request, user, secret, ledrin, false) != 0) {
        int code = get_error_code();
        RequestEnvelope::delete_attachments(&request, &response);
        set_error_code(code);
        return 1;
    }
    if (RequestEnvelope::send(&request, &response, progress) != 0) {
        int code = get_error_code();
        show_login_error(code);
        RequestEnvelope::delete_attachments(&request, &response);
        set_error_code(code);
        return 1;
    }

    measure_server_time(response);
    // The session begins before the reply is filed (the reply processing files into it); the
    // login counts as done only when that is over.
    begin_session(ledrin.c_str());
    st().logged_in = false;
    copy_session_fields(response);
    process_reply(&response, false);
    st().logged_in = true;
    RequestEnvelope::delete_attachments(&request, &response);
    return 0;
}

int relogin(const char16_t* password, const ProgressFn& progress)
{
    State& s = st();
    if (!s.logged_in) {
        set_error_code(err::OPEN);
        return 1;
    }
    if (!password) {
        set_error_code(err::BAD_PARAMETER);
        return 1;
    }
    std::string ledrin = text_or_empty(s.doc, s.cur_ledrin, "ledrin/ledrin_login_name").substr(0, 16);
    std::string user = text_or_empty(s.doc, s.cur_user, "user/user_login_name").substr(0, 16);
    SecretUtf8 secret(password);
    xml request, response;
    if (RequestEnvelope::create(&request, &response, "login") != 0 ||
        build_login(request, user, secret, ledrin, true) != 0) {
        int code = get_error_code();
        RequestEnvelope::delete_attachments(&request, &response);
        set_error_code(code);
        return 1;
    }
    if (RequestEnvelope::send(&request, &response, progress) == 0) {
        process_reply(&response, true);
        measure_server_time(response);
        copy_session_fields(response);
        RequestEnvelope::delete_attachments(&request, &response);
        return 0;
    }
    int code = get_error_code();
    process_reply(&response, true);
    set_error_code(code);
    // An invalid password shows its own text and leaves the dialog open for another try.
    show_login_error(code);
    RequestEnvelope::delete_attachments(&request, &response);
    set_error_code(code);
    return 1;
}

UnaskedRequests::UnaskedRequests()
{
    ++st().unasked_depth;
}

UnaskedRequests::~UnaskedRequests()
{
    --st().unasked_depth;
}

bool relogin_pending()
{
    return st().relogin_pending;
}

int ask_relogin()
{
    State& s = st();
    if (s.unasked_depth > 0) {
        s.relogin_pending = true;
        return 1;
    }
    std::u16string user = utf8_to_u16(text_or_empty(s.doc, s.cur_user, "user/user_login_name"));
    std::u16string name = utf8_to_u16(text_or_empty(s.doc, s.cur_user, "user/name"));
    const bool renewed = ui_hooks().relogin(user, name);
    // The user has answered: a renewal serves what the program's own requests left pending
    // (meanwhile too), and a refusal ends the program.
    st().relogin_pending = false;
    if (renewed)
        return 0;
    ::close_main_window(0);
    set_error_code(err::ERROR);
    return 1;
}

void logout()
{
    end_user_session();
    // Nothing of the user stays in memory: the vault key and the password the key file opens
    // with are wiped, so the next login, of whoever, gets its own from its reply; the session's
    // names and ids go with them.
    put_ledrin_key(nullptr);
    g_config.set_session("", "", "", "");
    RequestEnvelope::reset_session();
}

namespace {

void end_user_session()
{
    State& s = st();
    if (!s.logged_in)
        return;
    close_cur_pack();
    close_cur_dir();
    close_catalog();
    close_cur_user();
    close_cur_ledrin();
    end_session();
    xml request, response;
    if (RequestEnvelope::create(&request, &response, "logout") == 0)
        RequestEnvelope::send(&request, &response, {});
    RequestEnvelope::delete_attachments(&request, &response);
}

} // namespace

void ping(const ProgressFn& progress)
{
    for (;;) {
        if (!st().logged_in)
            return;
        xml request, response;
        if (RequestEnvelope::create(&request, &response, "ping") != 0)
            return;
        int rc = RequestEnvelope::send(&request, &response, progress);
        int code = get_error_code();
        note_server_reach(rc, code);
        process_reply(&response, true);
        RequestEnvelope::delete_attachments(&request, &response);
        set_error_code(code);
        if (rc == 0 || code != 11203)
            return;
        if (ask_relogin() != 0) {
            set_error_code(code);
            return;
        }
    }
}

} // namespace DataMan
