// The request envelope layer between the server-command functions and CommMan: it builds the
// "Envelope" request document, stamps every request with the session values, the request number,
// the time and the attachment sizes, runs the exchange, keeps the session values that a login
// reply hands out, turns the server's result code into the error code, refuses a second exchange
// while one runs, and deletes the attachment files of a finished exchange.
//
// A command function calls, in this order:
//   RequestEnvelope::create(&request, &response, "command");
//   ... its own fields under "Envelope/Body", and its attachments as "Envelope/Body/attachment"
//       elements with "type" and "file_name" (UTF-8 path of the file to send) ...
//   RequestEnvelope::send(&request, &response, progress);   // 0, or 1 with the error code
//   ... reply processing: "Envelope/Body/..." of the response; each reply attachment carries
//       "type", "size" and "file_name", a temporary file made for this reply ...
//   RequestEnvelope::delete_attachments(&request, &response); // also after a failed send
//
// Request header written here: "Envelope/Header/request/{command, ledrin_id, user_id, session_id,
// request_id, datetime}" (no session values for "login"). Reply fields read: after a login
// "Envelope/Header/response/ledrin_id", "Envelope/Header/response/user_id" and
// "Envelope/Body/return/session_id"; after every request "Envelope/Body/return/code" (0 or absent:
// success; otherwise it becomes the error code).
//
// The session state is process-wide and locked; only one exchange runs at a time in the whole
// process (a second one, from a message handled during the wait or from another thread, fails at
// once with 10403 and sends nothing).
#pragma once

#include "Sys/Progress.h"

#include <string>

class xml;

namespace RequestEnvelope {

constexpr std::size_t LEDRIN_ID_MAX = 16;
constexpr std::size_t USER_ID_MAX = 16;
constexpr std::size_t SESSION_ID_MAX = 28;
constexpr std::size_t COMMAND_MAX = 64;

struct SessionState {
    std::string ledrin_id;
    std::string user_id;
    std::string session_id;
    int request_counter = 0;
    bool busy = false;
};

// CommMan::init; 1 when it failed.
int init();
// CommMan::cleanup.
void exit();
// Makes request a new document with the root "Envelope" and the command. Always 0 for a valid
// request and command (10102 otherwise).
int create(xml* request, xml* response, const char* command);
// Stamps and sends the request and receives the reply into response.
int send(xml* request, xml* response, const ProgressFn& progress);
// Deletes the files named by the attachments of the request and of the response, and clears both
// documents. Only files inside the temporary folder (get_temp_dir) or the working folder
// (get_work_dir) are deleted; a name elsewhere is left alone with a trace line. Either document
// may be null. Always 0.
int delete_attachments(xml* request, xml* response);

// A copy of the session state (for the client's status displays and tests).
SessionState session();
// Forgets the session values and sets the request counter to 0 (program start state).
void reset_session();

} // namespace RequestEnvelope
