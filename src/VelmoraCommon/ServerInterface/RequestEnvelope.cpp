/*
 * Builds the request envelope, stamps it, runs the exchange through CommMan::message and turns the
 * reply into the caller's result. Two pieces of process-wide state are shared. Session holds the
 * values a login reply hands out and the request counter, all guarded by its mutex. g_busy is
 * claimed by send() for the whole exchange. delete_files_of removes attachment files, but only
 * after is_temporary_file resolves each name to a place under the temporary or working folder.
 */
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"

#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysTime.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/ServerInterface/KeepErrorCode.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace RequestEnvelope {

namespace {

// These paths are read only inside for_each_attachment's callback, once per attachment element the
// walk visits.
constexpr const char* ATTACHMENTS = "Envelope/Body/attachment";
constexpr const char* ATTACHMENT_FILE = "Envelope/Body/attachment/file_name";
constexpr const char* ATTACHMENT_SIZE = "Envelope/Body/attachment/size";

struct Session {
    std::mutex lock;
    std::string ledrin_id;
    std::string user_id;
    std::string session_id;
    int request_counter = 0;
};

// A function-local static, so the single Session is built on first use; C++ makes that first
// construction thread-safe.
Session& session_state()
{
    static Session s;
    return s;
}

// Set only inside send(): one exchange at a time in the process.
std::atomic<bool> g_busy{false};

// Returns an empty string when the document is invalid, the path is absent, the read fails or the
// text is null. KeepErrorCode stops such a miss from replacing the caller's error code. A
// 20-character ledrin_id read with max 16 keeps its first 16 characters.
std::string optional_text(xml* doc, const char* path, std::size_t max = std::string::npos)
{
    KeepErrorCode keep;
    const char* text = nullptr;
    if (!doc->is_valid_h0() || !doc->exists_h0(path) || doc->get_text_ptr_h0(path, &text) != 0 || !text)
        return std::string();
    std::string s = text;
    if (s.size() > max)
        s.resize(max);
    return s;
}

template <typename F>
void for_each_attachment(xml* doc, F f)
{
    KeepErrorCode keep;
    int n = 0;
    // Counting first means a document without attachments never starts a walk; the loop runs while
    // first_h0/next_h0 return 0.
    if (!doc->is_valid_h0() || doc->count_h0(ATTACHMENTS, &n) != 0 || n == 0)
        return;
    for (int walk = doc->first_h0(ATTACHMENTS); walk == 0; walk = doc->next_h0(ATTACHMENTS))
        f();
}

// The real path of a folder given as UTF-16, with a trailing '/'; empty when it cannot be
// resolved.
std::string real_folder(int (*get)(char16_t*, std::size_t))
{
    KeepErrorCode keep;
    char16_t dir[PATH_BUF_UNITS];
    if (get(dir, PATH_BUF_UNITS) != 0)
        return std::string();
    char real[PATH_MAX];
    if (!realpath(u16_to_utf8(dir).c_str(), real))
        return std::string();
    std::string s = real;
    // The trailing '/' makes the prefix test in is_temporary_file match whole folder names, so a
    // base "/tmp/" does not match "/tmpx/".
    if (s.empty() || s.back() != '/')
        s += '/';
    return s;
}

// True when the file named lies inside the temporary or the working folder once its folder is
// resolved (links, "." and ".."); the last part must be a plain name.
bool is_temporary_file(const std::string& name)
{
    std::string path = name;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return false;
    std::string last = path.substr(slash + 1);
    // A name like "/x" has its only slash at 0, so its folder is the root.
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    // A last part of ".." would name the parent folder itself, so only plain names pass.
    if (last.empty() || last == "." || last == "..")
        return false;
    char real[PATH_MAX];
    // Only the folder is resolved; a temporary folder resolving to "/tmp/" matches
    // "/tmp/../tmp/x.dat", whose folder also resolves to "/tmp/".
    if (!realpath(parent.c_str(), real))
        return false;
    std::string folder = real;
    if (folder.back() != '/')
        folder += '/';
    for (const std::string& base : {real_folder(get_temp_dir), real_folder(get_work_dir)})
        if (!base.empty() && folder.compare(0, base.size(), base) == 0)
            return true;
    return false;
}

void delete_files_of(xml* doc)
{
    for_each_attachment(doc, [&] {
        std::string name = optional_text(doc, ATTACHMENT_FILE);
        if (name.empty())
            return;
        if (!is_temporary_file(name)) {
            trace_error("RequestEnvelope::delete_attachments", "%s lies outside the temporary folder; not deleted",
                        name.c_str());
            return;
        }
        file_delete(utf8_to_u16(name).c_str());
    });
}

} // namespace

int init()
{
    return CommMan::init() != 0 ? 1 : 0;
}

void exit()
{
    CommMan::cleanup();
}

int create(xml* request, xml* /*response*/, const char* command)
{
    if (!request || !command) {
        set_error_code(err::BAD_PARAMETER);
        return 1;
    }
    request->clear();
    if (request->create_h0("Envelope") != 0)
        return 1;
    return request->set_text_h0("Envelope/Header/request/command", command);
}

int send(xml* request, xml* response, const ProgressFn& progress)
{
    UiHooks& ui = ui_hooks();
    ui.begin_wait_cursor();
    bool expected = false;
    // The wait cursor is already shown, so this refusal ends it itself; past this point Release
    // does that and clears g_busy on every return.
    if (!g_busy.compare_exchange_strong(expected, true)) {
        ui.end_wait_cursor();
        set_error_code(err::BUSY);
        return 1;
    }
    struct Release {
        UiHooks& ui;
        ~Release()
        {
            g_busy.store(false);
            ui.end_wait_cursor();
        }
    } release{ui};

    if (!request || !response || !request->is_valid_h0()) {
        set_error_code(err::BAD_PARAMETER);
        return 1;
    }

    std::string command = optional_text(request, "Envelope/Header/request/command", COMMAND_MAX);
    bool login = command == "login";
    Session& st = session_state();
    int request_id;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        // A login sends no session values and resets the counter, so the login gets request_id 1
        // and the next request 2.
        if (login) {
            st.request_counter = 1;
        } else if (request->set_text_h0("Envelope/Header/request/ledrin_id", st.ledrin_id.c_str()) != 0 ||
                   request->set_text_h0("Envelope/Header/request/user_id", st.user_id.c_str()) != 0 ||
                   request->set_text_h0("Envelope/Header/request/session_id", st.session_id.c_str()) != 0) {
            // The lock_guard releases the mutex on this early return.
            return 1;
        }
        request_id = st.request_counter++;
    }
    SysTime now;
    time_now(&now);
    if (request->set_int_h0("Envelope/Header/request/request_id", request_id) != 0 ||
        request->set_date_h0("Envelope/Header/request/datetime", &now) != 0)
        return 1;

    int stamp_failed = 0;
    for_each_attachment(request, [&] {
        uint64_t size = 0;
        {
            KeepErrorCode keep;
            std::string name = optional_text(request, ATTACHMENT_FILE);
            // A missing or unreadable file is stamped with size 0 and its error code is not kept;
            // only a failed write of the size aborts the send.
            if (name.empty() || file_get_size(utf8_to_u16(name).c_str(), &size) != 0)
                size = 0;
        }
        if (request->set_text_h0(ATTACHMENT_SIZE, std::to_string(size).c_str()) != 0)
            stamp_failed = 1;
    });
    if (stamp_failed)
        return 1;

    if (CommMan::message(request, response, progress) != 0)
        return 1;

    // These values are stored before the return code is checked, so a login reply with a non-zero
    // code still replaces them; absent fields store empty strings.
    if (login) {
        std::string ledrin_id = optional_text(response, "Envelope/Header/response/ledrin_id", LEDRIN_ID_MAX);
        std::string user_id = optional_text(response, "Envelope/Header/response/user_id", USER_ID_MAX);
        std::string session_id = optional_text(response, "Envelope/Body/return/session_id", SESSION_ID_MAX);
        std::lock_guard<std::mutex> guard(st.lock);
        st.ledrin_id = ledrin_id;
        st.user_id = user_id;
        st.session_id = session_id;
    }

    int code = 0;
    {
        KeepErrorCode keep;
        // An absent or unreadable code counts as 0, that is, success.
        if (response->exists_h0("Envelope/Body/return/code") &&
            response->get_int_h0("Envelope/Body/return/code", &code) != 0)
            code = 0;
    }
    if (code != 0) {
        set_error_code(code);
        return 1;
    }
    return 0;
}

int delete_attachments(xml* request, xml* response)
{
    // KeepErrorCode keeps the error of a failed send intact through this cleanup, which callers
    // run afterwards.
    KeepErrorCode keep;
    if (request) {
        delete_files_of(request);
        request->clear();
    }
    if (response) {
        delete_files_of(response);
        response->clear();
    }
    return 0;
}

SessionState session()
{
    Session& st = session_state();
    std::lock_guard<std::mutex> guard(st.lock);
    SessionState s;
    s.ledrin_id = st.ledrin_id;
    s.user_id = st.user_id;
    s.session_id = st.session_id;
    s.request_counter = st.request_counter;
    // g_busy is atomic and lives outside Session, so its value may change independently of the
    // fields copied under the lock.
    s.busy = g_busy.load();
    return s;
}

// g_busy is left untouched, so a running exchange stays marked.
void reset_session()
{
    Session& st = session_state();
    std::lock_guard<std::mutex> guard(st.lock);
    st.ledrin_id.clear();
    st.user_id.clear();
    st.session_id.clear();
    st.request_counter = 0;
}

} // namespace RequestEnvelope
