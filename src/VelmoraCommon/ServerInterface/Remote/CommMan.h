// CommMan: the client's way to the vault server. Each request is one complete exchange on a fresh
// connection: resolve the server, connect over TCP, run the TLS handshake and check the server's
// certificate, send the request envelope with its attachments, receive the reply envelope with
// its attachments, close. The bytes inside the TLS connection are framed as CommManWire.h says.
//
// Trust. TLS 1.2 or later. Without a CA file the server is pinned: at the first contact with a
// host and port the user is asked (UiHooks::confirm_server_certificate) with the SHA-256
// fingerprint of the server's certificate; an accepted fingerprint is stored in the user settings
// value "ServerCertificates" (a document with root "ServerCertificates" and one element
// "server" {"host", "port", "sha256"} per host and port; the host in lower case, the fingerprint
// as "AB:CD:..." upper-case hex) and every later connection to that host and port must present
// the same certificate. A declined first contact fails with 10316, a changed certificate with
// err::SERVER_CERTIFICATE (its text tells the user; nothing is sent in either case). When the user
// settings value "CAFile" names a file of PEM certificates, the server's chain is verified against
// it instead, with SNI and a check of the host name (or IP address) against the certificate.
//
// Waiting. Connect attempts end after 21 seconds each and the handshake after 30 seconds; every
// wait polls the socket in slices of 50 ms and between slices either pumps the UI's messages (no
// callback) or asks the callback with PROGRESS_POLL (false ends the exchange with 10108), also
// during the pauses between connect attempts. Once the connection stands, a server that moves no
// byte for the idle timeout (IDLE_TIMEOUT_MS unless set_idle_timeout changed it) ends the exchange
// with err::SERVER_SILENT. SIGPIPE is ignored from CommMan::init on and the socket is written with
// MSG_NOSIGNAL. Every failed connect attempt leaves a trace line.
//
// Module state (server, port, TLS context) is locked; the exchange itself keeps everything in
// locals, so exchanges on different threads do not meet here (the request envelope layer still
// runs only one at a time).
#pragma once

#include "Sys/Progress.h"

#include <string>

class xml;

namespace err {
// "The server's certificate has changed. The connection was refused."
// SERVER_SILENT: "The server did not answer in time. The connection was closed."
enum : int { SERVER_CERTIFICATE = 10321, SERVER_SILENT = 10323 };
} // namespace err

namespace CommMan {

constexpr int DEFAULT_PORT = 22200;
constexpr const char* DEFAULT_SERVER = "192.168.1.10";
constexpr std::size_t SERVER_NAME_MAX = 120;     // characters of the server address kept
constexpr int CONNECT_BUDGET = 12;               // a refused attempt costs 1, a timed-out one 6
constexpr int CONNECT_TIMEOUT_COST = 6;
constexpr int CONNECT_TIMEOUT_MS = 21000;
constexpr int CONNECT_RETRY_PAUSE_MS = 400;
constexpr int HANDSHAKE_TIMEOUT_MS = 30000;
constexpr int WAIT_SLICE_MS = 50;
constexpr int IDLE_TIMEOUT_MS = 120000;

// Names of the user settings values (under the application's settings key).
constexpr const char16_t* SETTING_PINS = u"ServerCertificates";
constexpr const char16_t* SETTING_CA_FILE = u"CAFile";

// Keeps the host (at most 120 characters of its UTF-8 form; a host name or dotted IPv4 address)
// and the port for the next exchanges. A null host keeps the current one.
void set_server(const char16_t* host, int port);
// The server and port in use.
void get_server(std::string* host, int* port);
// The longest pause of the server once connected (ms > 0; tests shorten it).
void set_idle_timeout(int ms);

// Ignores SIGPIPE and creates the process's TLS client context (TLS 1.2 minimum). Failure:
// trace line and 10304. Further calls do nothing.
int init();
// Frees the TLS context.
void cleanup();

// One exchange: the request document (its attachments' "size" values set, their "file_name"s
// naming the files to send) goes to the server; the reply envelope is parsed into response and
// every reply attachment gets a new temporary file named by its "file_name" (names the server put
// there are removed first). 0 on success; 1 with the error code (10108, 10201, 10304, 10308,
// 10310, 10316, 10317, 10318, err::SERVER_CERTIFICATE, err::SERVER_SILENT), the connection closed, no temporary file
// of the reply left and the response document empty.
int message(xml* request, xml* response, const ProgressFn& progress);

// SHA-256 fingerprint text ("AB:CD:...") stored for a host and port; false when none is stored.
bool pinned_certificate(const std::string& host, int port, std::string* fingerprint);
// Stores (or replaces) the fingerprint for a host and port; 0/1.
int pin_certificate(const std::string& host, int port, const std::string& fingerprint);

} // namespace CommMan
