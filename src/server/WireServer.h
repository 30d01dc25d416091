// The server's side of the wire: reading one request (its detached blocks, each acknowledged, and
// the message) and writing one reply (detached blocks for large attachments, a few ahead of the
// client's acknowledgements, then the message).
//
// Headers are read as the client writes them and parsed strictly: the first line is
// "POST * HTTP/1.1", every further line is "<Name>: <value>" with a known name at most once, the
// header ends with the empty line, at most 240 bytes in all. Number values are 1 to 18 decimal
// digits and nothing else. A detached block carries "Mess-Type: File N B" and "Content-Length"
// (1 to 1 MiB); files are numbered 1 to 10 in the order they start, blocks from 1 per file, and a
// file ends when the next one starts. The message carries "Envelope-Length" (not 0, at most
// "Content-Length" and the envelope cap) and "Content-Length" (at most the message cap). The
// envelope must parse within the caps of its elements, attributes and nesting, with the root
// "Envelope"; the "size" values of its inline attachments
// ("detached_file_id" 0 or absent) must add up to exactly the bytes after the envelope, and every
// detached file must be named by exactly one attachment whose "size" is the file's length.
//
// The reader works on any CommMan::WireStream (the TLS connection, or memory for tests and the
// fuzz target); detached files go to temporary files in a given folder, or stay in memory when no
// folder is given. Before the bytes of any detached block are stored, the caller's BlockGate must
// admit them (the listener checks the peer's session and the server-wide temporary budget there).
#pragma once

#include "VelmoraCommon/ServerInterface/Remote/CommManWire.h"
#include "Crypt/AesFile.h"
#include "xml/xml.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace server {

// Result codes of the server (the reply's "Envelope/Body/return/code").
enum : int {
    CODE_INVALID_REQUEST = 11001,   // framing, envelope or header fields; unknown command
    CODE_INCOMPLETE = 11002,        // a required field is missing
    CODE_ATTACHMENT = 11004,        // detached files and attachment sizes do not agree
    CODE_NO_RIGHT = 11101,
    CODE_UNKNOWN_USER = 11111,
    CODE_UNKNOWN_LEDRIN = 11112,
    CODE_USER_SUSPENDED = 11113,
    CODE_LEDRIN_SUSPENDED = 11114,
    CODE_BAD_PASSWORD = 11120,
    CODE_BAD_KEY = 11121,
    CODE_NOT_MEMBER = 11122,
    CODE_INTERNAL = 11201,
    CODE_BAD_SEQUENCE = 11202,
    CODE_BAD_SESSION = 11203,
    CODE_NO_DIRECTORY = 11441,      // no such directory, or no write right there
    CODE_NO_PACK = 11442,
    CODE_BAD_DESTINATION = 11445,   // a directory moved where it is or into itself
    CODE_CONTAINER_FOLDER = 11463,  // the server cannot create or write a container's folder
};

constexpr std::size_t HEADER_MIN = 20;
constexpr std::size_t HEADER_MAX = CommMan::HEADER_MAX;
constexpr uint64_t BLOCK_MAX = CommMan::BLOCK_MAX;
constexpr int DETACHED_FILES_MAX = 10;
constexpr std::size_t CHECK_HEAD_MAX = 2 << 20;

// What one request may make the server hold. The envelope is parsed before its session is known,
// so its caps are what any stranger may send: a request envelope holds a few dozen elements
// (attachments are at most attachments_max, each a handful), well within them.
struct ReaderLimits {
    uint64_t message_max = 32ull << 20;          // Content-Length of the message
    uint64_t envelope_max = 1ull << 20;          // Envelope-Length
    uint32_t envelope_nodes_max = 4096;          // elements and attributes of the envelope
    int envelope_depth_max = 16;                 // element nesting of the envelope
    uint64_t detached_file_max = 2ull << 30;     // bytes of one detached file
    uint64_t detached_total_max = 4ull << 30;    // detached bytes of one request
    uint64_t temp_total_max = 8ull << 30;        // detached bytes of all requests being read
    int attachments_max = 64;                    // attachment elements of the envelope
    std::u16string temp_dir;                     // empty: detached files stay in memory
    // The temporary files start their way to the disk as their blocks arrive: set when the
    // temporary folder shares the disk of the store, which then keeps such a file as it is.
    bool write_early = false;
};

// One parsed header.
struct WireHeader {
    bool is_block = false;                       // "Mess-Type: File N B"
    uint32_t file = 0, block = 0;
    bool has_envelope_length = false, has_content_length = false;
    uint64_t envelope_length = 0, content_length = 0;
};

// Parses a header (text up to and including its empty line). 0, or 1 for anything that is not a
// well-formed request header (error code 11001).
int parse_request_header(std::string_view text, WireHeader* out);
// Parses an envelope's text within the reader's caps of its elements and nesting, with the root
// "Envelope" and no NUL byte. 0, or 1 with error code 11001.
int parse_request_envelope(std::string_view text, const ReaderLimits& limits, xml* out);

class BlockChecker;

struct DetachedFile {
    std::u16string path;   // temporary file (empty when kept in memory)
    std::string data;      // the bytes, when kept in memory
    uint64_t size = 0;
    uint32_t last_block = 0;
    int fd = -1;           // the temporary file while its blocks arrive
    // Every byte goes through the checks of an encrypted file as it arrives (holding at most
    // CHECK_HEAD_MAX header bytes); once the file has ended, crypt_checked tells whether there is
    // a verdict and crypt_valid whether the whole file passed.
    std::shared_ptr<AesStreamCheck> check;
    // The thread that runs the check beside the reading of the next block (a temporary file's
    // blocks after the first, while the process has one to spare); no_checker: none was free.
    std::shared_ptr<BlockChecker> checker;
    bool no_checker = false;
    bool crypt_checked = false;
    bool crypt_valid = false;
};

// One request as received. Temporary files of detached blocks are deleted with the object, or
// by drop_files once the command is done with them.
struct Request {
    Request() = default;
    ~Request();
    // Closes and deletes the temporary files of the detached blocks (files then names none).
    void drop_files();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    xml envelope;                  // parsed "Envelope"
    std::string inline_data;       // the bytes after the envelope text
    std::vector<DetachedFile> files;
    uint64_t wire_bytes = 0;       // bytes read, headers included
};

// Bytes of detached request blocks held by all connections at once: a reservation succeeds while
// the sum stays within the limit.
class TempBudget {
public:
    bool reserve(uint64_t bytes, uint64_t limit);
    void release(uint64_t bytes) { used_.fetch_sub(bytes); }
    uint64_t used() const { return used_.load(); }

private:
    std::atomic<uint64_t> used_{0};
};

// What the connection lets one request hold: asked with the length of each detached block after
// its header and before its bytes are read, with the announced length of the message, and once
// the request has been read.
class BlockGate {
public:
    virtual ~BlockGate() = default;
    // 0 admits the bytes. 1 with a server code refuses them: they and all further blocks are
    // read and dropped, and the request is answered with that code.
    virtual int admit_block(uint64_t bytes) = 0;
    // A refusal decided before the reader saw the request (its blocks were dropped elsewhere):
    // the request is read on and answered with that code.
    virtual int refusal() { return 0; }
    // The most bytes the message may have before its envelope is known: far below the reader's
    // cap, since any stranger may send that much. A longer message is read on only when its
    // envelope lies within this length and admits_message takes it (else the request is
    // answered 11203 with the rest unread: log in first).
    virtual uint64_t message_limit() { return UINT64_MAX; }
    // For a message beyond message_limit(): whether its envelope is worth reading at all (the
    // listener: some live session was opened from the peer's address); false refuses it at once.
    virtual bool long_message_possible() { return true; }
    // For a message beyond message_limit(): whether its envelope, read and parsed first, lets the
    // rest come (the listener: it names a live session opened from the peer's address).
    virtual bool admits_message(xml& envelope) { return (void)envelope, true; }
    // Once the request has been read, before its command runs: 0 lets it run; a server code
    // answers the request with that code instead.
    virtual int admit_command(const Request&) { return 0; }
};

// Whether a message may be read on, from its header and the bytes of it that have arrived: the
// one rule every path that reads a message asks (the reader, and the listener's loop before it
// holds the bytes). Its lengths must be within the caps of limits; beyond the gate's
// message_limit() it needs an envelope within that limit which, once arrived (read from arrived
// and parsed into envelope), the gate admits. Without a gate any length within the caps is read.
enum class MessageRead {
    REFUSED,      // lengths beyond the caps, or the envelope of a long message does not parse:
                  // 11001
    LOG_IN_FIRST, // a long message no session of the peer can admit: 11203, the rest unread
    ENVELOPE,     // a long message whose envelope has not all arrived: ask again once it has
    READ,         // read it whole (a long message's envelope is in envelope)
};
MessageRead may_read_message(const WireHeader& h, const ReaderLimits& limits, BlockGate* gate,
                             std::string_view arrived, xml* envelope);

// Reads one request. 0 on success. 1 with the error code: 10308 when the stream failed or ended
// (nothing can be answered), 10108 when cancelled, else a server code (11001, 11004, or the
// gate's code) that the reply should carry. Without a gate every block is admitted.
int read_request(CommMan::WireStream& s, Request* out, const ReaderLimits& limits, BlockGate* gate = nullptr);

// An attachment of a reply: the bytes of a file, or bytes in memory.
struct ReplyAttachment {
    std::string type;
    std::u16string path;       // a file to send (deleted after the reply when owned)
    bool owned = false;
    int fd = -1;               // an open file to send instead (closed with the reply)
    std::string data;          // used when path is empty
    std::shared_ptr<const std::string> shared; // used instead of data when set (bytes several replies send)
    uint64_t size = 0;
};

// One reply: the envelope document (root "Envelope") and its attachments. Owned files are
// deleted with the object.
struct Reply {
    Reply();
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    xml envelope;
    std::vector<ReplyAttachment> attachments;

    void set_code(int code);
    int code() const { return code_; }
    // Adds an attachment that sends the file at path (taken over when owned); 1 when the file
    // cannot be read.
    int attach_file(const char* type, const std::u16string& path, bool owned);
    // Adds an attachment that sends the whole open file fd (taken over); 1 when it is not a
    // regular file.
    int attach_fd(const char* type, int fd);
    void attach_bytes(const char* type, std::string data);
    // Bytes shared with other replies; they stay unchanged while the reply holds them.
    void attach_shared(const char* type, std::shared_ptr<const std::string> data);

private:
    int code_ = 0;
};

// Writes the reply: every attachment over 1 MiB in blocks of at most 1 MiB (file numbers from 1,
// block numbers from 1 per file, one acknowledgement header read for each block: at the latest
// once CommMan::BLOCK_WINDOW further blocks are out, all of a file's at its end), then the
// message header ("Envelope-Length", "Content-Length", and "TotalAttach-Length" on the first
// header of the reply), the envelope text in the standard form with each attachment's "type",
// "size" and "detached_file_id", and the inline attachments' bytes. More than 10 detached
// attachments give 10102 before anything is written; stream failures keep their codes.
int write_reply(CommMan::WireStream& s, Reply& reply);

// The acknowledgement header sent after each detached request block.
extern const char* const ACK_HEADER;

} // namespace server
