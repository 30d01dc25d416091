#include "server/WireServer.h"

#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "VelmoraCommon/ServerInterface/KeepErrorCode.h"
#include "xml/StrUtil.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

const char* const ACK_HEADER = "HTTP/1.1 200 OK\r\nMess-Status: 0\r\nContent-Length: 0\r\n\r\n";
const char* const DISK_FULL_HEADER = "HTTP/1.1 200 OK\r\nMess-Status: 10314\r\nContent-Length: 0\r\n\r\n";

namespace {

constexpr const char* FIRST_LINE = "POST * HTTP/1.1";
constexpr std::size_t NUMBER_DIGITS_MAX = 18;
constexpr const char* ATTACHMENTS = "Envelope/Body/attachment";

// A value of 1 to 18 decimal digits and nothing else.
bool parse_number(std::string_view v, uint64_t* out)
{
    if (v.empty() || v.size() > NUMBER_DIGITS_MAX)
        return false;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + unsigned(c - '0');
    }
    *out = n;
    return true;
}

// "File N B": N and B numbers separated by one blank.
bool parse_mess_type(std::string_view v, uint32_t* file, uint32_t* block)
{
    if (v.substr(0, 5) != "File ")
        return false;
    v.remove_prefix(5);
    std::size_t blank = v.find(' ');
    if (blank == std::string_view::npos)
        return false;
    uint64_t n = 0, b = 0;
    if (!parse_number(v.substr(0, blank), &n) || !parse_number(v.substr(blank + 1), &b))
        return false;
    if (n > 0xFFFFFFFFull || b > 0xFFFFFFFFull)
        return false;
    *file = uint32_t(n);
    *block = uint32_t(b);
    return true;
}

// Removes a file given by a UTF-16 path (errors ignored).
void remove_file(const std::u16string& path)
{
    if (!path.empty())
        ::unlink(u16_to_utf8(path).c_str());
}

// Helpers running in the process, and their most.
std::atomic<int> g_checkers{0};
int checkers_max()
{
    static const int n = int(std::max(2u, std::thread::hardware_concurrency()));
    return n;
}

} // namespace

// The check of a detached file's bytes on a helper thread: while the connection's thread reads
// and stores one block, the helper hashes the block before it and (ReaderLimits::write_early)
// has the kernel start writing that block to the disk, so that the sync of a stored pack finds
// little left to write. It holds one block at a time.
class BlockChecker {
public:
    // A helper for check, or null when the process runs its most already (or none can start).
    // fd: the temporary file the blocks were written to (-1: none).
    static std::shared_ptr<BlockChecker> start(std::shared_ptr<AesStreamCheck> check, int fd)
    {
        if (g_checkers.fetch_add(1) >= checkers_max()) {
            g_checkers.fetch_sub(1);
            return nullptr;
        }
        auto c = std::shared_ptr<BlockChecker>(new BlockChecker(std::move(check), fd));
        try {
            c->thread_ = std::thread([raw = c.get()] { raw->run(); });
        } catch (const std::system_error&) {
            g_checkers.fetch_sub(1);
            return nullptr;
        }
        return c;
    }
    // Waits until the block it holds is checked.
    ~BlockChecker()
    {
        if (!thread_.joinable())
            return; // never started (start() gave its place back)
        {
            std::unique_lock<std::mutex> lock(m_);
            stop_ = true;
            cv_.notify_all();
        }
        thread_.join();
        g_checkers.fetch_sub(1);
    }
    // Takes the bytes of block (written at offset of the file) over once the block before is
    // checked; block then holds the buffer of that one, for the next bytes.
    void take(std::vector<char>& block, uint64_t offset)
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return !full_; });
        work_.swap(block);
        offset_ = offset;
        full_ = true;
        cv_.notify_all();
    }

private:
    BlockChecker(std::shared_ptr<AesStreamCheck> check, int fd) : check_(std::move(check)), fd_(fd) {}
    void run()
    {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return full_ || stop_; });
            if (!full_)
                return;
            lock.unlock();
            check_->update(work_.data(), work_.size());
            if (fd_ >= 0)
                ::sync_file_range(fd_, off_t(offset_), off_t(work_.size()), SYNC_FILE_RANGE_WRITE);
            lock.lock();
            full_ = false;
            cv_.notify_all();
        }
    }

    std::shared_ptr<AesStreamCheck> check_;
    int fd_;
    uint64_t offset_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<char> work_;
    bool full_ = false, stop_ = false;
    std::thread thread_;
};

namespace {

// Appends bytes to a detached file (memory or its temporary file, which stays open until the
// request has been read).
int append_bytes(DetachedFile& f, const ReaderLimits& limits, const char* data, std::size_t n)
{
    if (limits.temp_dir.empty()) {
        f.data.append(data, n);
        return 0;
    }
    if (f.fd < 0) {
        if (!f.path.empty())
            return fail(err::OPEN);
        std::string path = u16_to_utf8(limits.temp_dir) + "/request-XXXXXX";
        f.fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (f.fd < 0)
            return fail(err::CREATE);
        f.path = utf8_to_u16(path);
    }
    while (n > 0) {
        ssize_t w = ::write(f.fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return fail(w < 0 && (errno == ENOSPC || errno == EDQUOT) ? err::DISK_FULL : err::WRITE);
        data += w;
        n -= std::size_t(w);
    }
    return 0;
}

// Feeds a stored block to the file's check. A file that goes to a temporary file gets a helper
// from its second block on (the bytes kept in memory are checked here); block may come back
// holding another buffer.
void check_block(DetachedFile& f, const ReaderLimits& limits, std::vector<char>& block)
{
    if (!f.check)
        f.check = std::make_shared<AesStreamCheck>(CHECK_HEAD_MAX);
    else if (!f.checker && !f.no_checker && !limits.temp_dir.empty()) {
        f.checker = BlockChecker::start(f.check, limits.write_early ? f.fd : -1);
        f.no_checker = !f.checker;
    }
    if (f.checker)
        f.checker->take(block, f.size);
    else
        f.check->update(block.data(), block.size());
}

// Closes a detached file's temporary file and settles its check once it has ended.
void finish_file(DetachedFile& f)
{
    KeepErrorCode keep;
    f.checker.reset();
    if (f.fd >= 0)
        ::close(f.fd);
    f.fd = -1;
    if (!f.check)
        return; // settled already, or nothing arrived
    f.crypt_checked = f.check->decided();
    f.crypt_valid = f.crypt_checked && f.check->finish() == 0;
    f.check.reset();
}

void finish_files(Request* r)
{
    for (auto& f : r->files)
        finish_file(f);
}

// Reads one header and parses it.
int read_header(CommMan::WireStream& s, WireHeader* h, uint64_t* wire_bytes)
{
    char buf[CommMan::HEADER_BUFFER];
    if (CommMan::_recv_header(s, buf, sizeof buf, nullptr) != 0) {
        // A stream that ended or failed gets no answer; a header without its empty line within
        // 240 bytes is a framing fault the client is told about.
        if (get_error_code() == err::READ && std::strlen(buf) >= HEADER_MAX)
            return fail(CODE_INVALID_REQUEST);
        return 1;
    }
    std::string_view text(buf);
    *wire_bytes += text.size();
    // The empty line must end what was read: nothing follows it inside the header.
    if (text.size() < 4 || text.substr(text.size() - 4) != "\r\n\r\n")
        return fail(CODE_INVALID_REQUEST);
    return parse_request_header(text, h);
}

uint64_t optional_number(xml& doc, const char* path, bool* ok)
{
    if (!doc.exists_h0(path))
        return 0;
    const char* t = nullptr;
    if (doc.get_text_ptr_h0(path, &t) != 0 || !t) {
        *ok = false;
        return 0;
    }
    uint64_t v = 0;
    if (!parse_number(t, &v))
        *ok = false;
    return v;
}

// Checks the envelope's attachments against what arrived.
int check_attachments(Request* r, const ReaderLimits& limits)
{
    xml& doc = r->envelope;
    int count = 0;
    int keep = get_error_code();
    if (doc.count_h0(ATTACHMENTS, &count) != 0)
        count = 0;
    set_error_code(keep);
    if (count > limits.attachments_max)
        return fail(CODE_INVALID_REQUEST);
    std::vector<bool> named(r->files.size(), false);
    uint64_t inline_sum = 0;
    for (int i = 0; i < count; ++i) {
        if (doc.go_to_h0(ATTACHMENTS, uint32_t(i)) != 0)
            return fail(CODE_INVALID_REQUEST);
        bool ok = true;
        uint64_t size = optional_number(doc, "Envelope/Body/attachment/size", &ok);
        uint64_t id = optional_number(doc, "Envelope/Body/attachment/detached_file_id", &ok);
        if (!ok)
            return fail(CODE_INVALID_REQUEST);
        if (id == 0) {
            inline_sum += size; // sizes are at most 18 digits: no overflow over 64 attachments
            if (inline_sum > r->inline_data.size())
                return fail(CODE_ATTACHMENT);
            continue;
        }
        if (id > r->files.size() || named[id - 1] || r->files[id - 1].size != size)
            return fail(CODE_ATTACHMENT);
        named[id - 1] = true;
    }
    if (inline_sum != r->inline_data.size())
        return fail(CODE_ATTACHMENT);
    for (bool n : named)
        if (!n)
            return fail(CODE_ATTACHMENT);
    return 0;
}

} // namespace

int parse_request_header(std::string_view text, WireHeader* out)
{
    *out = WireHeader();
    if (text.size() < HEADER_MIN || text.size() > HEADER_MAX || text.substr(text.size() - 4) != "\r\n\r\n")
        return fail(CODE_INVALID_REQUEST);
    text.remove_suffix(2); // the empty line; every line now ends in CR LF
    bool first = true, has_type = false;
    while (!text.empty()) {
        std::size_t end = text.find("\r\n");
        if (end == std::string_view::npos)
            return fail(CODE_INVALID_REQUEST);
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 2);
        for (char c : line)
            if (c == '\r' || c == '\n' || c == 0 || (unsigned char)c >= 0x80)
                return fail(CODE_INVALID_REQUEST);
        if (first) {
            if (line != FIRST_LINE)
                return fail(CODE_INVALID_REQUEST);
            first = false;
            continue;
        }
        std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos)
            return fail(CODE_INVALID_REQUEST);
        std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
        uint64_t n = 0;
        if (name == "Content-Length") {
            if (out->has_content_length || !parse_number(value, &n))
                return fail(CODE_INVALID_REQUEST);
            out->has_content_length = true;
            out->content_length = n;
        } else if (name == "Envelope-Length") {
            if (out->has_envelope_length || !parse_number(value, &n))
                return fail(CODE_INVALID_REQUEST);
            out->has_envelope_length = true;
            out->envelope_length = n;
        } else if (name == "Mess-Type") {
            if (has_type || !parse_mess_type(value, &out->file, &out->block))
                return fail(CODE_INVALID_REQUEST);
            has_type = out->is_block = true;
        } else {
            return fail(CODE_INVALID_REQUEST);
        }
    }
    if (first || !out->has_content_length)
        return fail(CODE_INVALID_REQUEST);
    if (out->is_block == out->has_envelope_length) // a block has no envelope, a message needs one
        return fail(CODE_INVALID_REQUEST);
    return 0;
}

Request::~Request()
{
    drop_files();
}

void Request::drop_files()
{
    for (auto& f : files) {
        f.checker.reset();
        if (f.fd >= 0)
            ::close(f.fd);
        f.fd = -1;
        remove_file(f.path);
        f.path.clear();
    }
}

bool TempBudget::reserve(uint64_t bytes, uint64_t limit)
{
    uint64_t used = used_.load();
    do {
        if (used > limit || bytes > limit - used)
            return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
}

int parse_request_envelope(std::string_view text, const ReaderLimits& limits, xml* out)
{
    if (text.find('\0') != std::string_view::npos)
        return fail(CODE_INVALID_REQUEST);
    const char* end = nullptr;
    xml::ParseLimits parse_limits;
    parse_limits.nodes_max = limits.envelope_nodes_max;
    parse_limits.depth_max = limits.envelope_depth_max;
    if (out->parse(nullptr, text.data(), text.size(), &end, parse_limits) != 0)
        return fail(CODE_INVALID_REQUEST);
    char root[16] = {};
    if (out->get_root_name_h0(root, sizeof root) != 0 || std::strcmp(root, "Envelope") != 0)
        return fail(CODE_INVALID_REQUEST);
    return 0;
}

MessageRead may_read_message(const WireHeader& h, const ReaderLimits& limits, BlockGate* gate,
                             std::string_view arrived, xml* envelope)
{
    if (h.envelope_length == 0 || h.envelope_length > h.content_length || h.content_length > limits.message_max ||
        h.envelope_length > limits.envelope_max) {
        set_error_code(CODE_INVALID_REQUEST);
        return MessageRead::REFUSED;
    }
    // Beyond what any stranger may send, the envelope, within that length, must show the gate a
    // session before the rest is held; else the peer must log in (again) first.
    const uint64_t before_session = gate ? gate->message_limit() : UINT64_MAX;
    if (h.content_length <= before_session)
        return MessageRead::READ;
    if (h.envelope_length > before_session || !gate->long_message_possible()) {
        set_error_code(CODE_BAD_SESSION);
        return MessageRead::LOG_IN_FIRST;
    }
    if (arrived.size() < h.envelope_length)
        return MessageRead::ENVELOPE;
    if (parse_request_envelope(arrived.substr(0, std::size_t(h.envelope_length)), limits, envelope) != 0)
        return MessageRead::REFUSED;
    if (!gate->admits_message(*envelope)) {
        set_error_code(CODE_BAD_SESSION);
        return MessageRead::LOG_IN_FIRST;
    }
    return MessageRead::READ;
}

int read_request(CommMan::WireStream& s, Request* r, const ReaderLimits& limits, BlockGate* gate)
{
    struct Finish {
        Request* r;
        ~Finish() { finish_files(r); }
    } finish{r};
    std::vector<char> buf;
    uint64_t detached_total = 0;
    // Blocks the gate refused are read and dropped (the client sends on regardless) and the
    // request is answered with the gate's code once its message has arrived.
    int refused = gate ? gate->refusal() : 0;
    // No room for a block in the temporary folder: the answer in place of its acknowledgement
    // says "Disk full" (the client stops sending there); whatever still arrives is read and
    // dropped without acknowledgements.
    bool no_room = false;
    WireHeader h;
    for (;;) {
        if (read_header(s, &h, &r->wire_bytes) != 0)
            return 1;
        if (!h.is_block)
            break;
        // Files start in order 1, 2, ...; a block continues the current file or starts the next.
        uint32_t current = uint32_t(r->files.size());
        if (h.file == current + 1 && h.block == 1) {
            if (int(h.file) > DETACHED_FILES_MAX)
                return fail(CODE_INVALID_REQUEST);
            // The file before has ended: only one file at a time holds a header in memory.
            if (!r->files.empty())
                finish_file(r->files.back());
            r->files.emplace_back();
        } else if (h.file != current || current == 0 || h.block != r->files.back().last_block + 1) {
            return fail(CODE_INVALID_REQUEST);
        }
        DetachedFile& f = r->files.back();
        if (h.content_length == 0 || h.content_length > BLOCK_MAX ||
            f.size + h.content_length > limits.detached_file_max ||
            detached_total + h.content_length > limits.detached_total_max)
            return fail(CODE_INVALID_REQUEST);
        // A gate that finds the temporary folder's disk at its reserve answers as a full disk does.
        bool gate_full = false;
        if (refused == 0 && !no_room && gate && gate->admit_block(h.content_length) != 0) {
            if (get_error_code() == err::DISK_FULL)
                gate_full = true;
            else
                refused = get_error_code();
        }
        buf.resize(std::size_t(h.content_length));
        if (CommMan::_read(s, buf.data(), buf.size(), nullptr) != 0)
            return 1;
        r->wire_bytes += buf.size();
        bool answered = no_room;
        if (refused == 0 && !no_room) {
            if (!gate_full && append_bytes(f, limits, buf.data(), buf.size()) == 0) {
                check_block(f, limits, buf);
            } else if (gate_full || get_error_code() == err::DISK_FULL) {
                trace_error("server", "disk full: a request's block finds no room in %s",
                            u16_to_utf8(limits.temp_dir).c_str());
                no_room = answered = true;
                if (CommMan::_write(s, DISK_FULL_HEADER, std::strlen(DISK_FULL_HEADER), nullptr) != 0)
                    return 1;
            } else {
                return fail(CODE_INTERNAL);
            }
        }
        f.size += h.content_length;
        f.last_block = h.block;
        detached_total += h.content_length;
        if (!answered && CommMan::_write(s, ACK_HEADER, std::strlen(ACK_HEADER), nullptr) != 0)
            return 1;
    }
    // The announced length is only a promise: the buffer grows with the bytes that arrive.
    std::string message;
    auto read_up_to = [&](uint64_t length) {
        while (message.size() < length) {
            std::size_t have = message.size();
            std::size_t piece = std::size_t(std::min<uint64_t>(length - have, std::max<std::size_t>(have, 65536)));
            message.resize(have + piece);
            if (CommMan::_read(s, message.data() + have, piece, nullptr) != 0)
                return 1;
            r->wire_bytes += piece;
        }
        return 0;
    };
    std::size_t env = std::size_t(h.envelope_length);
    MessageRead may = may_read_message(h, limits, gate, message, &r->envelope);
    const bool envelope_first = may == MessageRead::ENVELOPE;
    if (envelope_first) {
        if (read_up_to(env) != 0)
            return 1;
        may = may_read_message(h, limits, gate, message, &r->envelope);
    }
    if (may == MessageRead::REFUSED)
        return 1;
    if (may == MessageRead::LOG_IN_FIRST)
        return fail(refused != 0 ? refused : CODE_BAD_SESSION);
    if (read_up_to(h.content_length) != 0)
        return 1;
    if (no_room)
        return fail(err::DISK_FULL); // answered in place of the block's acknowledgement
    if (!envelope_first && parse_request_envelope(std::string_view(message.data(), env), limits, &r->envelope) != 0)
        return 1;
    r->inline_data = message.substr(env);
    if (refused != 0)
        return fail(refused);
    return check_attachments(r, limits);
}

// ---- Reply ------------------------------------------------------------------------------------

Reply::Reply()
{
    envelope.create_h0("Envelope");
    set_code(0);
}

Reply::~Reply()
{
    for (auto& a : attachments) {
        if (a.owned)
            remove_file(a.path);
        if (a.fd >= 0)
            ::close(a.fd);
    }
}

void Reply::set_code(int code)
{
    // A failure because the store or the server's disk is full says so (10314 "Disk full").
    if (code == CODE_INTERNAL && get_error_code() == err::DISK_FULL)
        code = err::DISK_FULL;
    code_ = code;
    envelope.set_int_h0("Envelope/Body/return/code", code);
}

int Reply::attach_file(const char* type, const std::u16string& path, bool owned)
{
    ReplyAttachment a;
    a.type = type;
    a.path = path;
    a.owned = owned;
    struct stat st {};
    if (::stat(u16_to_utf8(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (owned)
            remove_file(path);
        return fail(err::OPEN);
    }
    a.size = uint64_t(st.st_size);
    attachments.push_back(std::move(a));
    return 0;
}

int Reply::attach_fd(const char* type, int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(err::OPEN);
    }
    ReplyAttachment a;
    a.type = type;
    a.fd = fd;
    a.size = uint64_t(st.st_size);
    attachments.push_back(std::move(a));
    return 0;
}

void Reply::attach_bytes(const char* type, std::string data)
{
    ReplyAttachment a;
    a.type = type;
    a.size = data.size();
    a.data = std::move(data);
    attachments.push_back(std::move(a));
}

void Reply::attach_shared(const char* type, std::shared_ptr<const std::string> data)
{
    ReplyAttachment a;
    a.type = type;
    a.size = data ? data->size() : 0;
    a.shared = data ? std::move(data) : std::make_shared<const std::string>();
    attachments.push_back(std::move(a));
}

namespace {

// Reads up to n bytes of an attachment from offset into out.
int attachment_bytes(const ReplyAttachment& a, int* fd, uint64_t offset, char* out, std::size_t n)
{
    if (a.fd >= 0 && *fd < 0)
        *fd = ::dup(a.fd); // the attachment keeps its own descriptor
    if (a.fd < 0 && a.path.empty()) {
        const std::string& data = a.shared ? *a.shared : a.data;
        if (offset + n > data.size())
            return fail(err::READ);
        std::memcpy(out, data.data() + offset, n);
        return 0;
    }
    if (*fd < 0) {
        *fd = ::open(u16_to_utf8(a.path).c_str(), O_RDONLY | O_CLOEXEC);
        if (*fd < 0)
            return fail(err::OPEN);
    }
    while (n > 0) {
        ssize_t r = ::pread(*fd, out, n, off_t(offset));
        if (r <= 0)
            return fail(err::READ); // the file shrank since it was attached
        out += r;
        n -= std::size_t(r);
        offset += uint64_t(r);
    }
    return 0;
}

class Fd {
public:
    ~Fd() { if (fd >= 0) ::close(fd); }
    int fd = -1;
};

int send_header(CommMan::WireStream& s, const std::string& text)
{
    return CommMan::_write(s, text.data(), text.size(), nullptr);
}

} // namespace

int write_reply(CommMan::WireStream& s, Reply& reply)
{
    xml& doc = reply.envelope;
    int detached = 0;
    uint64_t total = 0;
    for (auto& a : reply.attachments) {
        total += a.size;
        if (a.size > BLOCK_MAX)
            ++detached;
    }
    if (detached > DETACHED_FILES_MAX)
        return fail(err::BAD_PARAMETER);
    int keep = get_error_code();
    while (doc.exists_h0(ATTACHMENTS))
        doc.remove_h0(ATTACHMENTS);
    set_error_code(keep);
    std::string inline_sizes;
    bool first_header = true;
    auto total_field = [&]() -> std::string {
        if (!first_header)
            return std::string();
        first_header = false;
        return "TotalAttach-Length: " + std::to_string(total) + "\r\n";
    };

    std::vector<char> block;
    int file_no = 0;
    // Blocks on the wire whose acknowledgement has not been read yet.
    int unanswered = 0;
    auto read_acks = [&](int keep) {
        char ack[CommMan::HEADER_BUFFER];
        for (; unanswered > keep; --unanswered)
            if (CommMan::_recv_header(s, ack, sizeof ack, nullptr) != 0)
                return 1;
        return 0;
    };
    for (auto& a : reply.attachments) {
        doc.append_h0(ATTACHMENTS);
        doc.set_text_h0("Envelope/Body/attachment/type", a.type.c_str());
        doc.set_text_h0("Envelope/Body/attachment/size", std::to_string(a.size).c_str());
        if (a.size <= BLOCK_MAX) {
            doc.set_text_h0("Envelope/Body/attachment/detached_file_id", "0");
            continue;
        }
        ++file_no;
        doc.set_text_h0("Envelope/Body/attachment/detached_file_id", std::to_string(file_no).c_str());
        Fd fd;
        uint64_t offset = 0;
        for (uint32_t b = 1; offset < a.size; ++b) {
            std::size_t n = std::size_t(std::min<uint64_t>(BLOCK_MAX, a.size - offset));
            // The header goes out with its block in one write.
            std::string header = "HTTP/1.1 200 OK\r\nMess-Type: File " + std::to_string(file_no) + " " +
                                 std::to_string(b) + "\r\n" + total_field() +
                                 "Content-Length: " + std::to_string(n) + "\r\n\r\n";
            block.resize(header.size() + n);
            std::memcpy(block.data(), header.data(), header.size());
            if (attachment_bytes(a, &fd.fd, offset, block.data() + header.size(), n) != 0)
                return 1;
            if (CommMan::_write(s, block.data(), block.size(), nullptr) != 0)
                return 1;
            ++unanswered;
            offset += n;
            // The acknowledgements of the blocks beyond the window, and of the whole file at its end.
            if (read_acks(offset < a.size ? CommMan::BLOCK_WINDOW : 0) != 0)
                return 1;
        }
    }
    std::string text;
    if (doc.to_std_string(0, nullptr, &text, xml::MODE_STANDARD) != 0)
        return 1;
    uint64_t inline_total = 0;
    for (auto& a : reply.attachments)
        if (a.size <= BLOCK_MAX)
            inline_total += a.size;
    // The header and the envelope go out together: one record, one system call.
    std::string header = "HTTP/1.1 200 OK\r\n" + total_field() + "Envelope-Length: " + std::to_string(text.size()) +
                         "\r\nContent-Length: " + std::to_string(text.size() + inline_total) + "\r\n\r\n";
    header += text;
    if (send_header(s, header) != 0)
        return 1;
    for (auto& a : reply.attachments) {
        if (a.size > BLOCK_MAX || a.size == 0)
            continue;
        Fd fd;
        block.resize(std::size_t(a.size));
        if (attachment_bytes(a, &fd.fd, 0, block.data(), block.size()) != 0 ||
            CommMan::_write(s, block.data(), block.size(), nullptr) != 0)
            return 1;
    }
    return 0;
}

} // namespace server
