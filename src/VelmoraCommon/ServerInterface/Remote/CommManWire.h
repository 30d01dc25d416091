// The bytes of one exchange inside the connection: HTTP-like text headers that frame the request
// envelope, its attachments and the reply, and detached files (attachments over 1 MiB, sent in
// separately acknowledged blocks).
//
// Header: ASCII lines ending in CR LF, closed by an empty line, at most 240 bytes. Fields are
// found by searching for "<name>: " anywhere in the header (case-sensitive). Headers the client
// sends:
//   message:          "POST * HTTP/1.1\r\nEnvelope-Length: E\r\nContent-Length: C\r\n\r\n"
//   detached block:   "POST * HTTP/1.1\r\nMess-Type: File N B\r\nContent-Length: L\r\n\r\n"
//   acknowledgement:  "POST * HTTP/1.1\r\nMess-Status: 0\r\nContent-Length: 0\r\n\r\n"
// Request: each attachment over 1 MiB in blocks of at most 1 MiB (file numbers from 1 in
// attachment order, block numbers from 1 per file; one header read back for each block, at the
// latest once BLOCK_WINDOW further blocks have gone out, and all of a file's before the next
// file or the message starts), then
// the message header, the envelope text (standard form, carrying the "detached_file_id"s) and the
// bytes of every attachment of 1 MiB or less in attachment order.
// Reply: zero or more detached blocks (each acknowledged as it has been read), then the message: a header whose
// "Content-Length" bytes are the envelope text ("Envelope-Length" bytes, not 0) followed by the
// inline attachments' bytes in the order of their attachment elements, with their "size"s.
//
// Everything the peer states is checked in 64-bit arithmetic against the limits below before it
// is used; a reply that breaks them fails with 10317 (10318 for a block number out of order) and
// leaves no temporary file. The reply reader works on any WireStream, so it can be driven from
// memory.
#pragma once

#include "Sys/Progress.h"
#include "Sys/SysFile.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

class xml;

namespace CommMan {

constexpr std::size_t HEADER_MAX = 240;          // bytes of a header, its empty line included
constexpr std::size_t HEADER_BUFFER = HEADER_MAX + 1;
constexpr std::size_t HEADER_FIRST_READ = 20;    // bytes read at once before the byte-wise search
constexpr uint64_t BLOCK_MAX = 1048576;          // bytes of a detached block; larger files detach
// Detached blocks a sender puts on the wire before it reads the acknowledgement of the oldest:
// the blocks stream on while the other end stores the ones before, and the peer still reads one
// block and answers it with one header at a time, as before.
constexpr int BLOCK_WINDOW = 8;
constexpr std::size_t PIECE_MAX = 131072;        // bytes moved per read or write call
constexpr int DETACHED_SLOTS = 10;               // reply file numbers 1 to 10
constexpr uint64_t MESSAGE_MAX = 64ull << 20;    // Content-Length of a reply message
constexpr uint64_t DETACHED_TOTAL_MAX = 0xFFFFFFFFull; // detached reply bytes of one exchange
constexpr uint32_t BLOCK_NUMBER_MAX = 0xFFFF;    // block numbers are 16-bit
constexpr int REPLY_ATTACHMENTS_MAX = 1024;      // attachment elements of one reply

// A byte stream of one exchange (the TLS connection, or memory for tests and fuzzing).
class WireStream {
public:
    virtual ~WireStream() = default;
    // Move at least one and at most n bytes (n > 0); *done receives the count. 1 on failure with
    // the error code: 10108 when the callback stopped a wait, else 10308 (read; the end of the
    // stream included) or 10310 (write).
    virtual int read_some(void* data, std::size_t n, std::size_t* done, const ProgressFn& progress) = 0;
    virtual int write_some(const void* data, std::size_t n, std::size_t* done, const ProgressFn& progress) = 0;
};

// Reads from a byte range (which must outlive the stream); collects what is written.
class MemoryWireStream : public WireStream {
public:
    explicit MemoryWireStream(std::string_view input) : input_(input) {}
    int read_some(void* data, std::size_t n, std::size_t* done, const ProgressFn& progress) override;
    int write_some(const void* data, std::size_t n, std::size_t* done, const ProgressFn& progress) override;
    const std::string& written() const { return written_; }
    std::size_t unread() const { return input_.size() - pos_; }

private:
    std::string_view input_;
    std::size_t pos_ = 0;
    std::string written_;
};

// Serves small reads (the byte-wise reads of a header) from bytes that one read of the stream
// below brought in: a header then costs one read of the TLS connection, not one per byte. Reads
// of at least SMALL_READ bytes go straight below once the buffer is empty. A stream keeps one for
// its whole life: bytes read ahead belong to that stream's next reads.
class ReadAhead {
public:
    static constexpr std::size_t SMALL_READ = 256;

    // below(data, n, done): one read of the stream below, as WireStream::read_some.
    template <typename Below>
    int read(void* data, std::size_t n, std::size_t* done, Below&& below)
    {
        if (begin_ == end_) {
            if (n >= SMALL_READ)
                return below(data, n, done);
            begin_ = end_ = 0;
            std::size_t got = 0;
            if (below(buffer_.data(), buffer_.size(), &got) != 0)
                return 1;
            end_ = got;
        }
        std::size_t take = n < end_ - begin_ ? n : end_ - begin_;
        std::memcpy(data, buffer_.data() + begin_, take);
        begin_ += take;
        *done = take;
        return 0;
    }

private:
    std::array<char, 4096> buffer_;
    std::size_t begin_ = 0, end_ = 0;
};

// One reply file number: the temporary file its blocks are appended to.
struct DetachedFileSlot {
    FileHandle file;
    char16_t path[PATH_BUF_UNITS] = {}; // empty: unused (or handed to the reply document)
    uint16_t last_block = 0;
    uint64_t bytes = 0;
};
using DetachedFileSlots = std::array<DetachedFileSlot, DETACHED_SLOTS>;

// Exactly length bytes, in calls of at most PIECE_MAX bytes; with a callback PROGRESS_POLL after
// every call. Failure 10308 (read) / 10310 (write), 10108 when cancelled.
int _read(WireStream& s, void* data, std::size_t length, const ProgressFn& progress);
int _write(WireStream& s, const void* data, std::size_t length, const ProgressFn& progress);
// One header into buffer (HEADER_BUFFER bytes, NUL-terminated): 20 bytes, then byte by byte up
// to the empty line. More than 240 bytes, or a failed read, give 10308; a cancelled wait 10108.
int _recv_header(WireStream& s, char* buffer, std::size_t size, const ProgressFn& progress);
// The decimal number after "<name>: " (0 when the field is absent or has no digits; numbers that
// do not fit 64 bits give UINT64_MAX).
uint64_t _get_header_int(const char* header, const char* name);
// The text after "<name>: " up to CR, LF or the end, at most size - 1 characters; empty when
// absent.
void _get_header_text(const char* header, const char* name, char* buffer, std::size_t size);

// The request side: detached files (numbering them into "detached_file_id"; *sent gets their
// bytes), then the message. The item position of the upload is the bytes sent of both: the
// message's count on from before, the detached bytes sent ahead of it.
int _send_detached_files(WireStream& s, xml* request, const ProgressFn& progress, uint64_t* sent);
int _send_message(WireStream& s, xml* request, const ProgressFn& progress, uint64_t before = 0);

// The reply side, the first header already in header: detached blocks into the slots (header then
// holds the message header; *received gets their bytes), the message, the reply attachments to
// files. The item position of the download counts as the upload's does.
int _recv_detached_files(WireStream& s, char* header, DetachedFileSlots& slots, const ProgressFn& progress,
                         uint64_t* received);
int _recv_message(WireStream& s, const char* header, std::string* text, uint64_t* envelope_length,
                  const ProgressFn& progress, uint64_t before = 0);
// Closes every open slot file and deletes every slot file still named; keeps the error code.
void _close_detached_files(DetachedFileSlots& slots);

// Steps of the exchange after the connection stands: the upload bracket and the request, and the
// reply (first header to attachment files). receive_reply leaves, on failure, no temporary file
// and an empty response document.
// Moves the status bar's progress control to one of the coarse exchange steps (0..100).
void _set_progress(int step);

int send_request(WireStream& s, xml* request, const ProgressFn& progress);
int receive_reply(WireStream& s, xml* response, const ProgressFn& progress);

} // namespace CommMan
