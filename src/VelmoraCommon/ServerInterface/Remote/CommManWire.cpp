/*
 * Carries one request and its reply over a WireStream in the framing the server expects.
 * send_request first sends each attachment larger than BLOCK_MAX as numbered blocks, each answered
 * by the server, then sends one message holding the envelope followed by the data of the smaller
 * attachments. receive_reply reads the first header, collects any "File" blocks into temporary
 * files held in DetachedFileSlots, reads the message, parses its envelope and gives every reply
 * attachment a file. The attachment walks move the xml document's handle 0 cursor, and the
 * per-attachment paths are read at that cursor. On a cancelled or silent wait the error code
 * already set is kept; every other failure sets its own code.
 */
#include "VelmoraCommon/ServerInterface/Remote/CommManWire.h"

#include "Sys/SysError.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/ServerInterface/KeepErrorCode.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace CommMan {

namespace {

// The three attachment paths below are read and written while for_each_attachment holds the handle
// 0 cursor on one attachment, so they refer to that attachment.
constexpr const char* ATTACHMENTS = "Envelope/Body/attachment";
constexpr const char* ATTACHMENT_SIZE = "Envelope/Body/attachment/size";
constexpr const char* ATTACHMENT_FILE = "Envelope/Body/attachment/file_name";
constexpr const char* ATTACHMENT_DETACHED = "Envelope/Body/attachment/detached_file_id";
// Sent by the client after each detached block it receives: status 0 and no body.
constexpr const char* ACK_HEADER = "POST * HTTP/1.1\r\nMess-Status: 0\r\nContent-Length: 0\r\n\r\n";
// Text id handed to rc_text for the status line shown while the request waits for its reply.
constexpr unsigned STATUS_PROCESSING = 27945;

// The wait was ended by the callback or by the server's silence: the code stays as it is.
bool cancelled()
{
    // Checked after a failed read or write: when the wait already set one of these two codes,
    // callers leave it alone instead of overwriting it with a generic communication error.
    int code = get_error_code();
    return code == err::CANCELLED || code == err::SERVER_SILENT;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A decimal number with optional blanks around it. Empty text is 0. False for anything else
// and for numbers beyond 64 bits.
bool parse_u64(std::string_view text, uint64_t* out)
{
    // Blanks are trimmed at both ends first, so " 42\r\n" gives 42 and all-blank text gives 0 with
    // true.
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        unsigned d = unsigned(c - '0');
        // Rejects a step whose v * 10 + d would pass UINT64_MAX: with v = 1844674407370955161 the
        // digit 5 still fits (result 18446744073709551615) but 6 fails, since (UINT64_MAX - 6) /
        // 10 is 1844674407370955160.
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// The text of an optional element at path (empty when absent).
std::string optional_text(xml* doc, const char* path)
{
    // Absence is not an error here, so a failed lookup must not change the error code the caller
    // sees.
    KeepErrorCode keep;
    const char* text = nullptr;
    // A null text pointer counts as absence.
    if (!doc->exists_h0(path) || doc->get_text_ptr_h0(path, &text) != 0 || !text)
        return std::string();
    return text;
}

// A number element of an attachment: absent or empty is 0; false for anything not a number.
bool attachment_number(xml* doc, const char* path, uint64_t* out)
{
    // Text such as "12a" or "-1" gives false, while an absent element gives 0 and true.
    return parse_u64(optional_text(doc, path), out);
}

// Number of attachment elements of a document, 0 when it has none.
int attachment_count(xml* doc)
{
    KeepErrorCode keep;
    int n = 0;
    // An invalid document or a failed count both come out as 0, so callers treat them as having no
    // attachments.
    if (!doc->is_valid_h0() || doc->count_h0(ATTACHMENTS, &n) != 0)
        return 0;
    return n;
}

// Walks the attachment elements with handle 0's cursor: f() for each; stops at the first 1.
template <typename F>
int for_each_attachment(xml* doc, F f)
{
    // first_h0 is only called when at least one attachment exists.
    if (attachment_count(doc) == 0)
        return 0;
    int walk;
    {
        KeepErrorCode keep;
        // A nonzero result from first_h0 skips the loop and the walk returns 0; the guard keeps
        // that result from changing the error code.
        walk = doc->first_h0(ATTACHMENTS);
    }
    while (walk == 0) {
        // A nonzero return from f ends the walk with the cursor still on that attachment; f has
        // set the error code itself.
        if (f())
            return 1;
        KeepErrorCode keep;
        // next_h0 fails after the last attachment, which ends the walk with 0.
        walk = doc->next_h0(ATTACHMENTS);
    }
    return 0;
}

bool report(const ProgressFn& progress, unsigned code, int64_t value)
{
    return progress_report(progress, code, nullptr, value);
}

uint64_t saturating_add(uint64_t a, uint64_t b)
{
    // Clamps rather than wraps: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

int64_t progress_value(uint64_t v)
{
    // Progress values are signed 64-bit, so anything above INT64_MAX is reported as INT64_MAX.
    return v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v);
}

// The item position of an upload or a download: the bytes moved of the detached blocks, then of
// the message counted on after them (before: the blocks' bytes). False once the job is stopped.
bool report_moved(const ProgressFn& progress, uint64_t before, uint64_t done)
{
    // Callers pass the running total as before and 0 as done, or a base and the bytes of the
    // current part.
    return report(progress, PROGRESS_ITEM_POS, progress_value(saturating_add(before, done)));
}

// Writes a header; failure: 10108 when cancelled, else a trace line and fail_code.
int write_text(WireStream& s, const char* text, const ProgressFn& progress, const char* where,
               const char* what, int fail_code)
{
    // _write returns 0 once every byte is written.
    if (_write(s, text, std::strlen(text), progress) == 0)
        return 0;
    if (!cancelled()) {
        trace_error(where, "%s", what);
        set_error_code(fail_code);
    }
    return 1;
}

// Reads the next header; failure: 10108 when cancelled, else a trace line and 10317.
int read_status(WireStream& s, char* header, const ProgressFn& progress, const char* where)
{
    // HEADER_BUFFER is exactly the minimum _recv_header accepts.
    if (_recv_header(s, header, HEADER_BUFFER, progress) == 0)
        return 0;
    if (!cancelled()) {
        trace_error(where, "SSL_read (Status) Error");
        set_error_code(err::COMMUNICATION);
    }
    return 1;
}

// Removes every "file_name" the peer put into its attachments: the client names the files.
void strip_file_names(xml* response)
{
    KeepErrorCode keep;
    // The lambda always returns 0, so every attachment is visited.
    for_each_attachment(response, [&] {
        // Removes every file_name of the current attachment, not just the first; a failed removal
        // breaks the loop so it cannot spin forever on the same element.
        while (response->exists_h0(ATTACHMENT_FILE))
            if (response->remove_h0(ATTACHMENT_FILE) != 0)
                break;
        return 0;
    });
}

// Step 14 of the exchange: every reply attachment gets a file.
int attach_reply_files(xml* response, const std::string& text, uint64_t envelope_length,
                       DetachedFileSlots& slots)
{
    // The count limit is checked before any file is created, so a rejected reply leaves nothing
    // behind.
    if (attachment_count(response) > REPLY_ATTACHMENTS_MAX) {
        trace_error("CommMan::_recv_message", "Too many attachments");
        return fail(err::COMMUNICATION);
    }
    // After this, the only file_name values in the response are the ones set below.
    strip_file_names(response);
    // Files handed to the document so far: deleted again when a later attachment fails.
    std::vector<std::u16string> filed;
    // Inline attachment data follows the envelope back to back in attachment order: with an
    // envelope of 300 bytes and sizes 100 and 50, the first spans 300..399 and the second
    // 400..449.
    uint64_t offset = envelope_length;
    int rc = for_each_attachment(response, [&]() -> int {
        uint64_t id = 0, size = 0;
        // Id 0 means inline data in the message; 1 to DETACHED_SLOTS names a slot filled from
        // "File" blocks by _recv_detached_files.
        if (!attachment_number(response, ATTACHMENT_DETACHED, &id) || id > uint64_t(DETACHED_SLOTS)) {
            trace_error("CommMan::_recv_message", "Attachment detached_file_id Error");
            return fail(err::COMMUNICATION);
        }
        if (id != 0) {
            DetachedFileSlot& slot = slots[id - 1];
            // An empty path means no block arrived under that number, or an earlier attachment
            // already took that slot, so two attachments cannot share one file.
            if (!slot.path[0]) {
                trace_error("CommMan::_recv_message", "Attachment detached_file_id Error");
                return fail(err::COMMUNICATION);
            }
            if (response->set_text_h0(ATTACHMENT_FILE, u16_to_utf8(slot.path).c_str()) != 0)
                return 1;
            filed.emplace_back(slot.path);
            // With the path cleared, _close_detached_files no longer deletes this file; if a later
            // attachment fails, it is deleted through filed instead.
            slot.path[0] = 0; // the file belongs to the reply document now
            return 0;
        }
        // offset never exceeds text.size(): it starts at the envelope length, which _recv_message
        // checked against the content length, and it only grows by sizes checked here, so the
        // subtraction cannot wrap.
        if (!attachment_number(response, ATTACHMENT_SIZE, &size) || size > text.size() - offset) {
            trace_error("CommMan::_recv_message", "Attachment size Error");
            return fail(err::COMMUNICATION);
        }
        char16_t path[PATH_BUF_UNITS];
        if (make_temp_file_name(path, PATH_BUF_UNITS) != 0)
            return 1;
        if (file_write_all(path, text.data() + offset, std::size_t(size)) != 0)
            return 1;
        // Recorded before set_text_h0, so a failing set_text_h0 still gets the file deleted.
        filed.emplace_back(path);
        offset += size;
        return response->set_text_h0(ATTACHMENT_FILE, u16_to_utf8(path).c_str());
    });
    // On failure, every file handed over so far is deleted, both written inline files and claimed
    // detached ones, so no file of the reply remains.
    if (rc != 0) {
        KeepErrorCode keep;
        for (const std::u16string& path : filed)
            file_delete(path.c_str());
    }
    return rc;
}

} // namespace

// ---- Memory stream ------------------------------------------------------------------------------

int MemoryWireStream::read_some(void* data, std::size_t n, std::size_t* done, const ProgressFn&)
{
    *done = 0;
    // Reading past the input fails with err::READ rather than returning zero bytes.
    if (pos_ >= input_.size())
        return fail(err::READ);
    std::size_t k = std::min(n, input_.size() - pos_);
    std::memcpy(data, input_.data() + pos_, k);
    pos_ += k;
    *done = k;
    return 0;
}

int MemoryWireStream::write_some(const void* data, std::size_t n, std::size_t* done, const ProgressFn&)
{
    // Every write is taken in full and appended to written_.
    written_.append(static_cast<const char*>(data), n);
    *done = n;
    return 0;
}

// ---- Moving bytes ---------------------------------------------------------------------------------

int _read(WireStream& s, void* data, std::size_t length, const ProgressFn& progress)
{
    char* p = static_cast<char*>(data);
    while (length > 0) {
        std::size_t done = 0;
        // Each call asks for at most PIECE_MAX bytes; the loop runs until length bytes are in.
        if (s.read_some(p, std::min(length, PIECE_MAX), &done, progress) != 0)
            return 1;
        // A stream that reports no progress, or more than was asked, fails the read; this also
        // keeps the loop from spinning forever.
        if (done == 0 || done > length)
            return fail(err::READ);
        p += done;
        length -= done;
        // The callback is polled after every piece, so a cancel takes effect between pieces and
        // sets err::CANCELLED.
        if (progress && !progress(PROGRESS_POLL, nullptr, -1))
            return fail(err::CANCELLED);
    }
    return 0;
}

int _write(WireStream& s, const void* data, std::size_t length, const ProgressFn& progress)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        std::size_t done = 0;
        if (s.write_some(p, std::min(length, PIECE_MAX), &done, progress) != 0)
            return 1;
        // As in _read, a zero or oversized count ends the write with err::WRITE.
        if (done == 0 || done > length)
            return fail(err::WRITE);
        p += done;
        length -= done;
        if (progress && !progress(PROGRESS_POLL, nullptr, -1))
            return fail(err::CANCELLED);
    }
    return 0;
}

int _recv_header(WireStream& s, char* buffer, std::size_t size, const ProgressFn& progress)
{
    // The buffer must hold HEADER_BUFFER bytes.
    if (!buffer || size < HEADER_BUFFER)
        return fail(err::BAD_PARAMETER);
    buffer[0] = 0;
    // A first block of HEADER_FIRST_READ bytes, then single bytes, so nothing past the terminating
    // "\r\n\r\n" is taken from the stream: the body stays for the next read.
    if (_read(s, buffer, HEADER_FIRST_READ, progress) != 0)
        return cancelled() ? 1 : fail(err::READ);
    std::size_t n = HEADER_FIRST_READ;
    for (;;) {
        // Keeps the text terminated for strstr in field_value; n can reach HEADER_MAX, so the
        // buffer must be larger than HEADER_MAX.
        buffer[n] = 0;
        if (std::string_view(buffer, n).find("\r\n\r\n") != std::string_view::npos)
            return 0;
        // A header that reaches HEADER_MAX bytes without the blank line fails.
        if (n >= HEADER_MAX)
            return fail(err::READ);
        if (_read(s, buffer + n, 1, progress) != 0)
            return cancelled() ? 1 : fail(err::READ);
        ++n;
    }
}

namespace {

// Where the value of "<name>: " starts in the header, or null.
const char* field_value(const char* header, const char* name)
{
    if (!header || !name)
        return nullptr;
    // The first occurrence of "name: " anywhere in the header text is used.
    std::string key = std::string(name) + ": ";
    const char* at = std::strstr(header, key.c_str());
    return at ? at + key.size() : nullptr;
}

// Leading decimal digits of p (0 when none, UINT64_MAX beyond 64 bits); *end after them.
uint64_t leading_number(const char* p, const char** end = nullptr)
{
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        unsigned d = unsigned(*p - '0');
        // Stops at the first non-digit and saturates instead of failing: "123 45" gives 123 with
        // *end on the space.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
        ++p;
    }
    if (end)
        *end = p;
    return v;
}

} // namespace

uint64_t _get_header_int(const char* header, const char* name)
{
    const char* p = field_value(header, name);
    // An absent field reads as 0, the same as a field whose value is 0.
    return p ? leading_number(p) : 0;
}

void _get_header_text(const char* header, const char* name, char* buffer, std::size_t size)
{
    if (!buffer || size == 0)
        return;
    buffer[0] = 0;
    const char* p = field_value(header, name);
    if (!p)
        return;
    std::size_t n = 0;
    // Copies up to the end of the line, cut to size - 1 characters so the terminator always fits.
    while (p[n] && p[n] != '\r' && p[n] != '\n' && n + 1 < size) {
        buffer[n] = p[n];
        ++n;
    }
    buffer[n] = 0;
}

// ---- Request ------------------------------------------------------------------------------------

int _send_detached_files(WireStream& s, xml* request, const ProgressFn& progress, uint64_t* sent_out)
{
    // Allocated only when the first attachment larger than BLOCK_MAX is found.
    std::vector<char> block;
    // Detached files are numbered from 1 in attachment order; the number goes into the
    // attachment's detached_file_id.
    int number = 0;
    uint64_t& sent = *sent_out;
    sent = 0;
    char header[HEADER_BUFFER];
    // Blocks on the wire whose acknowledgement has not been read yet.
    int unanswered = 0;
    // A server without room for a block answers "Disk full" (10314) in place of its
    // acknowledgement; any other answer is taken as one.
    auto read_answers = [&](int keep) {
        // Reads answers until at most keep blocks remain unanswered.
        for (; unanswered > keep; --unanswered) {
            if (read_status(s, header, progress, "CommMan::_send_detached_files") != 0)
                return 1;
            // Only a Mess-Status of err::DISK_FULL counts as a refusal.
            if (_get_header_int(header, "Mess-Status") == err::DISK_FULL) {
                trace_error("CommMan::_send_detached_files", "Disk full on the server");
                return fail(err::DISK_FULL);
            }
        }
        return 0;
    };
    return for_each_attachment(request, [&]() -> int {
        uint64_t size = 0;
        // Attachments up to BLOCK_MAX, and those whose size is not a number, are skipped here;
        // _send_message carries them inline.
        if (!attachment_number(request, ATTACHMENT_SIZE, &size) || size <= BLOCK_MAX)
            return 0;
        if (block.empty()) {
            try {
                block.resize(BLOCK_MAX);
            } catch (const std::bad_alloc&) {
                trace_error("CommMan::_send_detached_files", "Not enough memory (%" PRIu64 ") ...", BLOCK_MAX);
                return fail(err::MEMORY);
            }
        }
        std::string name = optional_text(request, ATTACHMENT_FILE);
        FileHandle file;
        if (file_open(&file, utf8_to_u16(name).c_str(), FILE_OPEN_READ) != 0) {
            trace_error("CommMan::_send_detached_files", "File %s - open error", name.c_str());
            return fail(err::OPEN);
        }
        ++number;
        // The file goes out in BLOCK_MAX pieces with a shorter last one: a size of 2.5 times
        // BLOCK_MAX makes blocks 1 and 2 of BLOCK_MAX and block 3 of half that.
        uint64_t rest = size;
        unsigned block_no = 0;
        while (rest > 0) {
            std::size_t n = std::size_t(std::min(rest, BLOCK_MAX));
            if (file_read(file, block.data(), n) != 0) {
                file_close(&file);
                trace_error("CommMan::_send_detached_files", "File %s - read error", name.c_str());
                return fail(err::OPEN);
            }
            ++block_no;
            // The "File <number> <block>" form, with blocks counted from 1, matches what
            // _recv_detached_files parses on the reply side.
            std::snprintf(header, sizeof header,
                          "POST * HTTP/1.1\r\nMess-Type: File %d %u\r\nContent-Length: %zu\r\n\r\n", number,
                          block_no, n);
            int rc = write_text(s, header, progress, "CommMan::_send_detached_files", "SSL_write Error",
                                err::COMMUNICATION_FRAMING);
            for (std::size_t done = 0; rc == 0 && done < n;) {
                std::size_t piece = std::min(n - done, PIECE_MAX);
                if (_write(s, block.data() + done, piece, progress) != 0) {
                    if (!cancelled()) {
                        trace_error("CommMan::_send_detached_files", "SSL_write Error");
                        set_error_code(err::COMMUNICATION_FRAMING);
                    }
                    rc = 1;
                    break;
                }
                done += piece;
                sent += piece;
                // Its return is ignored; a stop is checked once per block further down.
                report_moved(progress, sent, 0);
            }
            ++unanswered;
            rest -= n;
            // The acknowledgements of the blocks beyond the window, and of the whole file at its end.
            if (rc == 0)
                rc = read_answers(rest > 0 ? BLOCK_WINDOW : 0);
            if (rc == 0 && !report_moved(progress, sent, 0))
                rc = fail(err::CANCELLED);
            if (rc != 0) {
                file_close(&file);
                return 1;
            }
        }
        file_close(&file);
        // The id stored here is what makes _send_message leave this attachment out of the inline
        // data, and it is part of the envelope sent next; this changes the caller's request
        // document.
        return request->set_int_h0(ATTACHMENT_DETACHED, number);
    });
}

int _send_message(WireStream& s, xml* request, const ProgressFn& progress, uint64_t before)
{
    // The inline attachments: those not sent as detached files.
    struct Inline {
        std::string name;
        uint64_t size;
    };
    std::vector<Inline> inline_files;
    uint64_t inline_sum = 0;
    // The inline data is appended in attachment order, the order the envelope lists them.
    for_each_attachment(request, [&] {
        uint64_t size = 0, id = 0;
        // A missing or non-numeric id reads as 0 and counts as inline.
        attachment_number(request, ATTACHMENT_DETACHED, &id);
        if (id != 0)
            return 0;
        if (!attachment_number(request, ATTACHMENT_SIZE, &size))
            size = 0;
        inline_files.push_back({optional_text(request, ATTACHMENT_FILE), size});
        inline_sum = saturating_add(inline_sum, size);
        return 0;
    });

    std::string envelope;
    // Serialized after _send_detached_files, so the detached ids are in the envelope.
    if (request->to_std_string(0, nullptr, &envelope, xml::MODE_STANDARD) != 0)
        return 1;
    uint64_t total = saturating_add(envelope.size(), inline_sum);
    std::string buffer;
    try {
        // A saturated or too-large total cannot be reserved and is handled as out of memory.
        if (total >= buffer.max_size())
            throw std::bad_alloc();
        buffer.reserve(std::size_t(total));
    } catch (const std::bad_alloc&) {
        trace_error("CommMan::_send_message", "Not enough memory (%" PRIu64 ") ...", total);
        return fail(err::MEMORY);
    }
    buffer = envelope;
    for (const Inline& f : inline_files) {
        // An attachment with neither a size nor a file name carries no data.
        if (f.size == 0 && f.name.empty())
            continue;
        FileHandle file;
        if (file_open(&file, utf8_to_u16(f.name).c_str(), FILE_OPEN_READ) != 0) {
            trace_error("CommMan::_send_message", "File (%s) - open error", f.name.c_str());
            return fail(err::OPEN);
        }
        uint64_t actual = 0;
        // The file's actual size must equal the size in the document; otherwise Content-Length
        // would not match the bytes sent.
        if (file_handle_size(file, &actual) != 0 || actual != f.size) {
            file_close(&file);
            trace_error("CommMan::_send_message", "File (%s) - read error", f.name.c_str());
            return fail(err::READ);
        }
        std::size_t at = buffer.size();
        buffer.resize(at + std::size_t(f.size));
        // A file of zero size is opened and checked but not read.
        int rc = f.size ? file_read(file, buffer.data() + at, std::size_t(f.size)) : 0;
        file_close(&file);
        if (rc != 0) {
            trace_error("CommMan::_send_message", "File (%s) - read error", f.name.c_str());
            return fail(err::READ);
        }
    }

    char header[HEADER_BUFFER];
    // Envelope-Length tells the receiver where the envelope ends inside the Content-Length bytes.
    std::snprintf(header, sizeof header, "POST * HTTP/1.1\r\nEnvelope-Length: %zu\r\nContent-Length: %zu\r\n\r\n",
                  envelope.size(), buffer.size());
    // The header goes out with the first piece of the message: one write, one TLS record.
    std::size_t first = std::min(buffer.size(), PIECE_MAX);
    std::string head = header;
    head.append(buffer.data(), first);
    // The first pass (start = 1) writes header plus first piece, even when the buffer is empty;
    // later passes write PIECE_MAX slices of the rest. A buffer of 2.5 pieces goes out as
    // header+P, P, 0.5P.
    for (std::size_t done = 0, start = 1; start || done < buffer.size(); start = 0) {
        std::size_t piece = start ? first : std::min(buffer.size() - done, PIECE_MAX);
        if (_write(s, start ? head.data() : buffer.data() + done, start ? head.size() : piece, progress) != 0) {
            if (!cancelled()) {
                trace_error("CommMan::_send_message", "SSL_write Error");
                set_error_code(err::COMMUNICATION_FRAMING);
            }
            return 1;
        }
        done += piece;
        // Its return is ignored here; a stop is seen through _write's poll.
        report_moved(progress, before, done);
    }
    return 0;
}

void _set_progress(int step)
{
    ui_hooks().set_status_progress(step);
}

// Steps 40 (detached files sent) and 50 (message sent); every failure resets the step to 0.
int send_request(WireStream& s, xml* request, const ProgressFn& progress)
{
    // Sums the sizes of every attachment, detached and inline; the upload begin gets this sum plus
    // 256, the item range the sum alone.
    uint64_t sum = 0;
    for_each_attachment(request, [&] {
        uint64_t size = 0;
        if (attachment_number(request, ATTACHMENT_SIZE, &size))
            sum = saturating_add(sum, size);
        return 0;
    });
    report(progress, PROGRESS_UPLOAD_BEGIN, progress_value(saturating_add(sum, 256)));
    report(progress, PROGRESS_ITEM_RANGE, progress_value(sum));
    uint64_t detached = 0;
    if (_send_detached_files(s, request, progress, &detached) != 0) {
        _set_progress(0);
        return 1;
    }
    report(progress, PROGRESS_ITEM_END, -1);
    _set_progress(40);
    if (_send_message(s, request, progress, detached) != 0) {
        _set_progress(0);
        return 1;
    }
    report(progress, PROGRESS_UPLOAD_DONE, -1);
    _set_progress(50);
    // Shown while the client waits for the reply; receive_reply clears it once the first header
    // arrives or fails.
    ui_hooks().set_status_text(rc_text(STATUS_PROCESSING));
    return 0;
}

// ---- Reply --------------------------------------------------------------------------------------

int _recv_detached_files(WireStream& s, char* header, DetachedFileSlots& slots, const ProgressFn& progress,
                         uint64_t* received_out)
{
    // Only the handles are closed; the paths stay so _close_detached_files can still delete
    // unclaimed files.
    auto close_all = [&] {
        for (DetachedFileSlot& slot : slots)
            file_close(&slot.file);
    };
    auto failed = [&](const char* what, int code) {
        if (what)
            trace_error("CommMan::_recv_detached_files", "%s", what);
        if (code)
            set_error_code(code);
        close_all();
        return 1;
    };

    std::vector<char> block;
    uint64_t& received = *received_out;
    received = 0;
    // Runs while the current header is a "File" block; the first other header stays in header for
    // _recv_message.
    for (;;) {
        char type[HEADER_BUFFER];
        _get_header_text(header, "Mess-Type", type, sizeof type);
        if (std::strncmp(type, "File ", 5) != 0)
            break;
        const char* p = type + 5;
        while (*p == ' ')
            ++p;
        // Any run of spaces is allowed around the numbers; missing digits give 0, which the checks
        // below reject.
        uint64_t file_no = leading_number(p, &p);
        while (*p == ' ')
            ++p;
        uint64_t block_no = leading_number(p);
        uint64_t length = _get_header_int(header, "Content-Length");
        if (file_no < 1 || file_no > uint64_t(DETACHED_SLOTS))
            return failed("SSL_read - FileNo Error", err::COMMUNICATION);
        if (length > BLOCK_MAX)
            return failed("SSL_read - Content-Length Error", err::COMMUNICATION);
        // received never exceeds DETACHED_TOTAL_MAX because every addition passes this check, so
        // the subtraction cannot wrap.
        if (length > DETACHED_TOTAL_MAX - received)
            return failed("SSL_read - Total length Error", err::COMMUNICATION);
        DetachedFileSlot& slot = slots[file_no - 1];
        // An empty path marks the first block of this file number: a new temporary file is created
        // for it.
        if (!slot.path[0]) {
            if (make_temp_file_name(slot.path, PATH_BUF_UNITS) != 0 || file_create(&slot.file, slot.path) != 0)
                return failed(nullptr, 0);
            slot.last_block = 0;
            slot.bytes = 0;
        }
        if (block.empty()) {
            try {
                block.resize(BLOCK_MAX);
            } catch (const std::bad_alloc&) {
                return failed("Not enough memory", err::MEMORY);
            }
        }
        // The whole body is read before the block number is checked.
        for (std::size_t done = 0; done < length;) {
            std::size_t piece = std::min(std::size_t(length) - done, PIECE_MAX);
            if (_read(s, block.data() + done, piece, progress) != 0)
                return cancelled() ? failed(nullptr, 0) : failed("SSL_read Error", err::COMMUNICATION);
            done += piece;
            report_moved(progress, received, done);
        }
        // Within one file, block numbers must run 1, 2, 3 with no gap or repeat, and stay within
        // BLOCK_NUMBER_MAX.
        if (block_no != uint64_t(slot.last_block) + 1 || block_no > BLOCK_NUMBER_MAX)
            return failed("SSL_read - BlockNo Error", err::COMMUNICATION_FRAMING);
        slot.last_block = uint16_t(block_no);
        slot.bytes += length;
        received += length;
        if (!report_moved(progress, received, 0))
            return failed(nullptr, err::CANCELLED);
        if (length > 0 && file_write(slot.file, block.data(), std::size_t(length)) != 0)
            return failed(nullptr, 0);
        // Each block is answered with ACK_HEADER before the next header is read.
        if (_write(s, ACK_HEADER, std::strlen(ACK_HEADER), progress) != 0) {
            if (!cancelled()) {
                trace_error("CommMan::message", "SSL_write (ACK) Error");
                set_error_code(err::COMMUNICATION_FRAMING);
            }
            return failed(nullptr, 0);
        }
        // The next header overwrites header and is tested again at the top of the loop.
        if (read_status(s, header, progress, "CommMan::_recv_detached_files") != 0)
            return failed(nullptr, 0);
    }
    close_all();
    return 0;
}

int _recv_message(WireStream& s, const char* header, std::string* text, uint64_t* envelope_length,
                  const ProgressFn& progress, uint64_t before)
{
    // Content-Length covers the envelope plus the inline attachment data; Envelope-Length is the
    // envelope's share at its start.
    uint64_t content_length = _get_header_int(header, "Content-Length");
    uint64_t length = _get_header_int(header, "Envelope-Length");
    *envelope_length = length;
    text->clear();
    if (content_length > MESSAGE_MAX) {
        trace_error("CommMan::_recv_message", "Content-Length Error");
        return fail(err::COMMUNICATION);
    }
    // The envelope must be non-empty and fit inside the content; attach_reply_files relies on this
    // bound.
    if (length == 0 || length > content_length) {
        trace_error("CommMan::_recv_message", "Envelope-Length Error");
        return fail(err::COMMUNICATION);
    }
    try {
        for (std::size_t done = 0; done < content_length;) {
            std::size_t piece = std::min(std::size_t(content_length) - done, PIECE_MAX);
            // The text grows one piece at a time, only as far as data arrives; a failed resize
            // lands in the catch below.
            text->resize(done + piece);
            if (_read(s, text->data() + done, piece, progress) != 0) {
                if (!cancelled()) {
                    trace_error("CommMan::_recv_message", "SSL_read Error");
                    set_error_code(err::COMMUNICATION);
                }
                return 1;
            }
            done += piece;
            report_moved(progress, before, done);
        }
    } catch (const std::bad_alloc&) {
        trace_error("CommMan::_recv_message", "Not enough memory (%" PRIu64 ") ...", content_length);
        return fail(err::MEMORY);
    }
    return 0;
}

void _close_detached_files(DetachedFileSlots& slots)
{
    // Cleanup must not overwrite the code of a failure that came before.
    KeepErrorCode keep;
    for (DetachedFileSlot& slot : slots) {
        file_close(&slot.file);
        // Paths still set belong to files no attachment claimed, or to any file after a failure;
        // claimed files had their path cleared.
        if (slot.path[0])
            file_delete(slot.path);
        slot.path[0] = 0;
        slot.last_block = 0;
        slot.bytes = 0;
    }
}

// Steps 70 (detached files received), 80 (message received), 90 (envelope parsed), 100 (files
// attached) and finally 0 again, on success and failure alike.
int receive_reply(WireStream& s, xml* response, const ProgressFn& progress)
{
    // Cleared first, so the response is empty however the exchange ends.
    response->clear();
    char header[HEADER_BUFFER];
    // This first header is either a "File" block or the message header.
    if (read_status(s, header, progress, "CommMan::_send_message") != 0) {
        ui_hooks().set_status_text(u"");
        _set_progress(0);
        return 1;
    }
    // TotalAttach-Length is preferred for the progress range; without it, the message's
    // Content-Length is used.
    uint64_t total = _get_header_int(header, "TotalAttach-Length");
    if (total == 0)
        total = _get_header_int(header, "Content-Length");
    report(progress, PROGRESS_DOWNLOAD_BEGIN, progress_value(saturating_add(total, 256)));
    report(progress, PROGRESS_ITEM_RANGE, progress_value(total));
    ui_hooks().set_status_text(u"");

    DetachedFileSlots slots;
    std::string text;
    uint64_t envelope_length = 0, detached = 0;
    int rc = _recv_detached_files(s, header, slots, progress, &detached);
    if (rc == 0) {
        report(progress, PROGRESS_ITEM_END, -1);
        _set_progress(70);
        rc = _recv_message(s, header, &text, &envelope_length, progress, detached);
    }
    if (rc == 0) {
        report(progress, PROGRESS_DOWNLOAD_DONE, -1);
        _set_progress(80);
        // Only the first envelope_length bytes are parsed; the rest is inline attachment data.
        if (response->parse(nullptr, text.data(), std::size_t(envelope_length), nullptr) != 0) {
            trace_error("CommMan::_recv_message", "Envelope Error");
            set_error_code(err::COMMUNICATION);
            rc = 1;
        }
    }
    if (rc == 0) {
        _set_progress(90);
        if (attach_reply_files(response, text, envelope_length, slots) != 0)
            rc = 1;
        else
            _set_progress(100);
    }
    // The guard keeps clearing the document from changing the failure's code.
    if (rc != 0) {
        KeepErrorCode keep;
        response->clear();
    }
    // Runs on success as well: closes every slot and deletes the temporary files no attachment
    // claimed.
    _close_detached_files(slots);
    _set_progress(0);
    return rc;
}

} // namespace CommMan
