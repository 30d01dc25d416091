// The records of a pack on several threads: coded into the body while it is built, and written
// into the target folder while it is unpacked, each exactly as one thread would do it.
#include "Crypt/Compress.h"
#include "Crypt/Pack.h"
#include "Crypt/PackParts.h"
#include "Crypt/Ppmd.h"
#include "Sys/SysError.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <numeric>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using namespace pack_detail;

namespace {

// A scratch file a worker codes its records into: nameless where the system allows it, else
// named and unlinked at once, so nothing of it stays on disk.
int open_scratch(const std::u16string& body_path, FileHandle* h)
{
    std::string dir = native_path(body_path);
    std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, std::max<std::size_t>(slash, 1));
#if defined(O_TMPFILE)
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        h->set(fd);
        return 0;
    }
#endif
    char16_t name[PATH_BUF_UNITS];
    if (make_temp_file_name(name, PATH_BUF_UNITS) || file_create(h, name))
        return fail(err::CREATE);
    MadeFile made;
    made.note(name, h->fd());
    made.remove();
    return 0;
}

// Copies count bytes from one file's offset to another's.
int copy_range(FileHandle from, uint64_t from_at, FileHandle to, uint64_t to_at, uint64_t count,
               std::vector<uint8_t>& buf)
{
    while (count > 0) {
        std::size_t n = std::size_t(std::min<uint64_t>(count, buf.size()));
        ssize_t got = pread(from.fd(), buf.data(), n, off_t(from_at));
        if (got <= 0)
            return fail(err::READ);
        for (std::size_t put = 0; put < std::size_t(got);) {
            ssize_t w = pwrite(to.fd(), buf.data() + put, std::size_t(got) - put, off_t(to_at + put));
            if (w <= 0)
                return fail(err::WRITE);
            put += std::size_t(w);
        }
        from_at += uint64_t(got);
        to_at += uint64_t(got);
        count -= uint64_t(got);
    }
    return 0;
}

enum JobState : int { JOB_WAITING, JOB_RUNNING, JOB_DONE, JOB_FAILED };

// Waits for the record a worker codes or writes under state, telling its progress whenever the
// state changes and at least every 50 ms: its range (name, size) once it has begun, then the
// position position(state) gives. The state it ended in (JOB_DONE or JOB_FAILED), or -1 when
// the callback cancelled.
template <class Position>
int watch_record(std::mutex& lock, std::condition_variable& changed, const std::atomic<int>& state,
                 const ProgressFn& progress, const char16_t* name, int64_t size, Position position)
{
    bool ranged = false;
    for (;;) {
        int now;
        {
            std::unique_lock<std::mutex> g(lock);
            changed.wait_for(g, std::chrono::milliseconds(50), [&]() { return state.load() >= JOB_DONE; });
            now = state.load();
        }
        if (now == JOB_FAILED)
            return now;
        if (now != JOB_WAITING && !ranged) {
            ranged = true;
            if (!progress_report(progress, PROGRESS_ITEM_RANGE, name, size))
                return -1;
        }
        if (!progress_report(progress, PROGRESS_ITEM_POS, nullptr, position(now)))
            return -1;
        if (now == JOB_DONE)
            return now;
    }
}

// One record coded by a worker: straight into the body when it was the next to be laid out when
// its coding began, else into the worker's scratch file. The coded attempt of a record that ended
// up stored may reach past the record's end: those bytes are laid out too, as the single-thread
// build leaves them in the body.
struct RecordJob {
    const char16_t* source = nullptr;
    const char16_t* stored = nullptr;
    uint64_t size = 0; // listed
    std::atomic<int64_t> pos{0};
    std::atomic<int> state{JOB_WAITING};
    bool taken = false; // under the queue's lock
    bool direct = false;
    int code = 0;
    FileHandle scratch;
    uint64_t start = 0, length = 0, extent = 0;
    uint64_t read = 0; // the bytes the coder read: the size its header names
};

// What the workers share: the queue of one group, largest records first, the record the body
// waits for, and the stop signs.
struct RecordQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::size_t> order;
    std::size_t next = 0;
    // The record laid out next and where its bytes go (after its length); the worker that takes
    // it codes it there through the body's handle.
    std::size_t head = SIZE_MAX;
    uint64_t head_at = 0;
    FileHandle body;
    std::atomic<bool> stop{false};
    // Records from this index on are not coded: one before them failed.
    std::atomic<std::size_t> limit{SIZE_MAX};
};

// Under the queue's lock: the record a worker codes next, the one the body waits for first,
// else the largest left; SIZE_MAX when none is left.
std::size_t take_record(RecordQueue& q, RecordJob* jobs)
{
    std::size_t i = SIZE_MAX;
    if (q.head != SIZE_MAX && !jobs[q.head].taken) {
        i = q.head;
        jobs[i].direct = true;
    } else {
        while (q.next < q.order.size() && jobs[q.order[q.next]].taken)
            ++q.next;
        if (q.next == q.order.size())
            return SIZE_MAX;
        i = q.order[q.next++];
    }
    jobs[i].taken = true;
    return i;
}

// Codes one record at the given offset of out; *after and *extent get the record's end and the
// farthest byte written, *read the size its header names. 0, or 1 with the error code set.
int code_record(RecordJob& job, const RecordQueue& q, std::size_t i, FileHandle out, uint64_t at, int method,
                uint64_t* after, uint64_t* extent)
{
    ProgressFn report = [&q, &job, i](unsigned code, const char16_t*, int64_t value) {
        if (code == PROGRESS_ITEM_POS)
            job.pos.store(value, std::memory_order_relaxed);
        return !q.stop.load(std::memory_order_relaxed) && i < q.limit.load(std::memory_order_relaxed);
    };
    std::u16string name;
    if (file_seek(out, int64_t(at), 0) || compress_to_handle(job.source, out, job.stored, report, method) ||
        file_tell(out, after) || file_handle_size(out, extent) ||
        record_head(out, at, *after - at, &name, &job.read))
        return 1;
    return 0;
}

void code_records(RecordQueue& q, RecordJob* jobs, FileHandle scratch, int method)
{
    uint64_t end = 0;
    if (file_handle_size(scratch, &end))
        end = 0;
    for (;;) {
        std::size_t i;
        uint64_t at = end;
        {
            std::lock_guard<std::mutex> g(q.lock);
            i = take_record(q, jobs);
            if (i == SIZE_MAX)
                return;
            if (jobs[i].direct)
                at = q.head_at;
        }
        RecordJob& job = jobs[i];
        if (q.stop.load() || i >= q.limit.load()) {
            std::lock_guard<std::mutex> g(q.lock);
            job.code = err::CANCELLED;
            job.state.store(JOB_FAILED);
            q.changed.notify_all();
            continue;
        }
        job.state.store(JOB_RUNNING);
        FileHandle out = job.direct ? q.body : scratch;
        uint64_t after = 0, size = 0;
        int rc = code_record(job, q, i, out, at, method, &after, &size);
        int code = rc ? get_error_code() : 0;
        if (rc && !job.direct)
            file_handle_size(scratch, &size);
        {
            std::lock_guard<std::mutex> g(q.lock);
            if (rc) {
                job.code = code;
                // A coder stopped by the stop signs is no failure of its own.
                if (code != err::CANCELLED) {
                    std::size_t limit = q.limit.load();
                    while (i < limit && !q.limit.compare_exchange_weak(limit, i)) {
                    }
                }
                job.state.store(JOB_FAILED);
            } else {
                job.scratch = out;
                job.start = at;
                job.length = after - at;
                job.extent = size - at;
                job.state.store(JOB_DONE);
            }
            q.changed.notify_all();
        }
        if (!job.direct)
            end = std::max(end, size);
    }
}

// The bytes the workers have done of jobs first..last (exclusive): a finished one whole (size of
// its index), a running one as far as it got.
template <class Job, class Size>
int64_t bytes_done(const Job* jobs, std::size_t first, std::size_t last, const Size& size)
{
    int64_t sum = 0;
    for (std::size_t k = first; k < last; ++k) {
        int s = jobs[k].state.load();
        sum += s == JOB_DONE ? int64_t(size(k)) : s == JOB_RUNNING ? jobs[k].pos.load() : 0;
    }
    return sum;
}

} // namespace

// The coding threads of one build and the records they code, group after group.
class Pack::RecordCoder {
public:
    RecordCoder(Pack& pack, std::size_t count, int method, unsigned workers)
        : pack_(pack), count_(count), method_(method), workers_(workers),
          jobs_(new (std::nothrow) RecordJob[std::max<std::size_t>(count, 1)])
    {
    }
    ~RecordCoder()
    {
        int saved = get_error_code();
        finish();
        for (FileHandle& h : scratch_)
            file_close(&h);
        set_error_code(saved);
    }
    RecordCoder(const RecordCoder&) = delete;
    RecordCoder& operator=(const RecordCoder&) = delete;

    RecordJob* jobs() { return jobs_.get(); }

    // The scratch files; 0, or 1 with the error code set. The record coded straight into the body
    // goes through the body's own handle: while it is coded, this thread writes nothing there
    // and moves no file position (it writes by offset).
    int open()
    {
        if (!jobs_)
            return fail(err::MEMORY);
        for (unsigned w = 0; w < std::min<std::size_t>(workers_, count_); ++w) {
            FileHandle h;
            if (open_scratch(pack_.body_path_, &h))
                return fail(err::CREATE);
            scratch_.push_back(h);
        }
        q_.body = pack_.body_;
        return 0;
    }

    // Starts coding the records first to last (exclusive), the first of them going at body offset
    // at; on no thread to be had, codes them all on this one.
    void start_group(std::size_t first, std::size_t last, uint64_t at)
    {
        q_.order.resize(last - first);
        std::iota(q_.order.begin(), q_.order.end(), first);
        std::stable_sort(q_.order.begin(), q_.order.end(),
                         [&](std::size_t a, std::size_t b) { return jobs_[a].size > jobs_[b].size; });
        q_.next = 0;
        q_.head = first;
        q_.head_at = at;
        last_ = last;
        for (std::size_t w = 0; w < std::min<std::size_t>(scratch_.size(), last - first); ++w) {
            try {
                threads_.emplace_back(code_records, std::ref(q_), jobs_.get(), scratch_[w], method_);
            } catch (const std::system_error&) {
                break; // the threads there are share the work
            }
        }
        if (threads_.empty())
            code_records(q_, jobs_.get(), scratch_[0], method_); // no thread to be had: this one codes
    }

    // Waits for record i, the next to be laid out at body offset at, telling its progress (with
    // the records of the group coded after it); its state at the end, or -1 when the callback
    // cancelled.
    int wait(std::size_t i, uint64_t at, const ProgressFn& progress)
    {
        RecordJob& job = jobs_[i];
        {
            std::lock_guard<std::mutex> g(q_.lock);
            q_.head = i;
            q_.head_at = at;
            q_.changed.notify_all();
        }
        return watch_record(q_.lock, q_.changed, job.state, progress, job.stored, int64_t(job.size),
                            [&](int) { return position_.item(laid_out_ + in_flight(i)); });
    }

    // The position of the phase once record i is laid out and the records up to it make done of
    // the total: with the records coded after it, as far as the workers got.
    int64_t laid_out(std::size_t i, uint64_t done)
    {
        laid_out_ = int64_t(done);
        return position_.phase(laid_out_ + in_flight(i + 1));
    }

    // Lays record i out at body offset at: its length, and its bytes when they lie in a scratch
    // file. 0, or 1 with the error code set.
    int lay_out(std::size_t i, uint64_t at)
    {
        const RecordJob& job = jobs_[i];
        uint8_t length[4];
        put_u32_be(length, uint32_t(job.length));
        if (pwrite(pack_.body_.fd(), length, 4, off_t(at)) != 4)
            return fail(err::WRITE);
        if (job.direct)
            return 0;
        if (buf_.empty())
            buf_.resize(COMPRESS_BUFFER_SIZE);
        return copy_range(job.scratch, job.start, pack_.body_, at + 4, job.extent, buf_);
    }

    // Joins the group's threads and empties the scratch files for the next group.
    int end_group()
    {
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
        q_.head = SIZE_MAX;
        for (FileHandle& h : scratch_)
            if (ftruncate(h.fd(), 0) != 0)
                return fail(err::WRITE);
        return 0;
    }

    // Stops the coders and joins them.
    void finish()
    {
        q_.stop.store(true);
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
    }

private:
    // The bytes of the records from i on that are coded but not laid out yet.
    int64_t in_flight(std::size_t i) const
    {
        return bytes_done(jobs_.get(), i, last_, [this](std::size_t k) { return jobs_[k].size; });
    }

    Pack& pack_;
    const std::size_t count_;
    const int method_;
    const unsigned workers_;
    std::unique_ptr<RecordJob[]> jobs_;
    RecordQueue q_;
    std::vector<FileHandle> scratch_;
    std::vector<std::thread> threads_;
    std::vector<uint8_t> buf_;
    std::size_t last_ = 0;
    int64_t laid_out_ = 0;
    SharedPosition position_;
};

Pack::BuildStop Pack::build_records_parallel(const std::vector<RecordSource>& sources, int listed,
                                             const ProgressFn& progress, int method, unsigned workers)
{
    // Every entry is checked first, in the table's order; the first refused one ends the list,
    // and its failure follows the records before it, as one file after the other would have it.
    std::vector<Entry> entries;
    entries.reserve(sources.size());
    int refused = listed;
    const char16_t* refused_source = nullptr;
    for (const RecordSource& r : sources) {
        Entry e;
        if (prepare_entry(r.path.c_str(), r.in_folder ? r.stored.c_str() : nullptr, &e)) {
            refused = get_error_code();
            refused_source = r.path.c_str();
            break;
        }
        entries.push_back(std::move(e));
    }
    const std::size_t count = entries.size();
    RecordCoder coder(*this, count, method, workers);
    // Every way out stops and joins the coders first; a record that failed (told) is told as one
    // thread tells it, by its source when its coder failed. Then the code is left.
    auto stop = [&](BuildStop how, int code, const char16_t* told = nullptr, bool by_source = false) {
        coder.finish();
        if (told)
            (by_source ? show_source_failure : show_record_failure)(code, told);
        set_error_code(code);
        return how;
    };
    uint64_t pos = 0, done = 0;
    if (coder.open() || file_tell(body_, &pos))
        return stop(BuildStop::RECORD_FAILED, get_error_code(), count ? entries[0].target.c_str() : u"");
    RecordJob* jobs = coder.jobs();
    for (std::size_t i = 0; i < count; ++i) {
        jobs[i].source = entries[i].target.c_str();
        jobs[i].stored = entries[i].stored_name.c_str();
        jobs[i].size = entries[i].size;
    }
    for (std::size_t first = 0; first < count;) {
        // The group: consecutive records of at most group_bytes_, coded largest first.
        std::size_t last = first;
        uint64_t bytes = 0;
        do
            bytes += jobs[last++].size;
        while (last < count && bytes + jobs[last].size <= group_bytes_);
        coder.start_group(first, last, pos + 4);
        for (std::size_t i = first; i < last; ++i) {
            RecordJob& job = jobs[i];
            int state = coder.wait(i, pos + 4, progress);
            if (state == JOB_FAILED)
                return stop(BuildStop::RECORD_FAILED, job.code, job.source, true);
            if (state < 0 || !progress_report(progress, PROGRESS_ITEM_END, nullptr, -1))
                return stop(BuildStop::RECORD_FAILED, err::CANCELLED, job.source);
            // The record at the body's end, as one file after the other would write it.
            const uint64_t end = pos + 4 + job.length;
            if (job.length > PACK_BODY_MAX || end > size_limit_ || size_limit_ - end < 4) {
                trace_error("pack_write_entry", "record of %llu bytes ending at %llu exceeds the pack limit of %llu bytes",
                            (unsigned long long)job.length, (unsigned long long)end,
                            (unsigned long long)size_limit_);
                return stop(BuildStop::RECORD_FAILED, err::BAD_DATA, job.source);
            }
            if (coder.lay_out(i, pos))
                return stop(BuildStop::RECORD_FAILED, err::WRITE, job.source);
            pos = end;
            // The table lists what the coder read, whatever the file holds now.
            entries[i].size = job.read;
            entries_.push_back(std::move(entries[i]));
            done += sources[i].listed_size;
            if (!progress_report(progress, PROGRESS_COMPRESS_POS, nullptr, coder.laid_out(i, done)))
                return stop(BuildStop::CANCELLED, err::CANCELLED);
        }
        if (coder.end_group())
            return stop(BuildStop::RECORD_FAILED, err::WRITE, jobs[first].source);
        first = last;
    }
    if (file_seek(body_, int64_t(pos), 0))
        return stop(BuildStop::RECORD_FAILED, get_error_code());
    if (refused) {
        if (refused == err::NOT_EXIST && refused_source)
            show_source_failure(refused, refused_source);
        return stop(BuildStop::RECORD_FAILED, refused);
    }
    return BuildStop::NONE;
}

// ---- Unpacking on several threads ---------------------------------------------------------------

namespace {

// One record being written by a worker: the folder it goes into (its own handle) and its name.
// Each is written under a temporary name (pending), and the worker gives it its name only while
// the name is free. A record whose place holds a file (existed: there when the record was handed
// out, or found there when it was written) stays pending and is put in place only when every
// record before it has finished, as one file after the other would replace it, and over the file
// only after the user's Yes, asked then: the questions come in the table's order, each once every
// file before it is in place, and no answer is given ahead of a question before it.
struct UnpackJob {
    RecordSpan record;
    UniqueFd dir;
    std::string leaf;
    bool existed = false;
    std::string pending; // the temporary name of a record not in place yet
    FileId written; // the file as it was made, before it got its name
    std::atomic<int64_t> pos{0};
    std::atomic<int> state{JOB_WAITING};
    int code = 0;
};

// The records handed to the workers, in the table's order, and the memory their decoders take.
struct UnpackQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::size_t> ready;
    std::size_t next = 0;
    bool closed = false; // no more records come
    std::atomic<bool> stop{false};
    uint64_t budget = PACK_DECODER_BUDGET;
    uint64_t models = 0;  // model bytes the workers hold: in use, or kept for their next record
    unsigned waiting = 0; // workers waiting for room
};

// The model memory of one worker within the queue's budget. A worker keeps its model block between
// records (it is reused by a record of the same size) and counts it as held; it gives it up
// before it waits, for records or for room, and when another worker waits for room.
class ModelShare {
public:
    explicit ModelShare(UnpackQueue& q) : q_(q) {}
    ~ModelShare()
    {
        std::lock_guard<std::mutex> g(q_.lock);
        release();
    }
    // Under the queue's lock: takes room for a record whose model needs bytes (0: none, the
    // block kept stays), waiting while the others hold too much.
    void acquire(std::unique_lock<std::mutex>& g, uint64_t bytes)
    {
        if (bytes == 0)
            return;
        if (q_.models - held_ + bytes > q_.budget && q_.models - held_ > 0) {
            release();
            ++q_.waiting;
            q_.changed.wait(g, [&] { return q_.models + bytes <= q_.budget || q_.models == 0 || q_.stop.load(); });
            --q_.waiting;
        }
        q_.models = q_.models - held_ + bytes;
        held_ = bytes;
    }
    // Under the queue's lock: gives up the block kept, when someone waits for room or always.
    void done(bool always)
    {
        if (always || q_.waiting > 0)
            release();
    }

private:
    void release()
    {
        if (held_ == 0)
            return;
        ppmd_release_thread_block();
        q_.models -= held_;
        held_ = 0;
        q_.changed.notify_all();
    }
    UnpackQueue& q_;
    uint64_t held_ = 0;
};

void unpack_records(UnpackQueue& q, UnpackJob* jobs, const std::vector<Pack::Entry>* entries, FileHandle body)
{
    ModelShare share(q);
    for (;;) {
        std::size_t i;
        {
            std::unique_lock<std::mutex> g(q.lock);
            if (q.next == q.ready.size() && !q.closed && !q.stop.load())
                share.done(true);
            q.changed.wait(g, [&] { return q.next < q.ready.size() || q.closed || q.stop.load(); });
            if (q.next == q.ready.size())
                return;
            i = q.ready[q.next++];
            share.acquire(g, jobs[i].record.model_bytes);
        }
        UnpackJob& job = jobs[i];
        const Pack::Entry& e = (*entries)[i];
        int rc = 1, code = err::CANCELLED;
        if (!q.stop.load()) {
            job.state.store(JOB_RUNNING);
            // A worker never answers the overwrite question, and the record it writes replaces
            // nothing: a file in the record's place, there when it was handed out or found there
            // since, leaves the record pending, for the question in its turn on the thread that
            // owns the callback.
            ProgressFn report = [&q, &job](unsigned c, const char16_t*, int64_t value) {
                if (c == PROGRESS_ITEM_POS)
                    job.pos.store(value, std::memory_order_relaxed);
                return c == PROGRESS_CONFIRM_OVERWRITE || !q.stop.load(std::memory_order_relaxed);
            };
            rc = decompress_into_folder(body, job.record.offset, job.record.length, job.dir.fd(), job.leaf,
                                        e.target.c_str(), e.size, report, &job.pending, &job.written,
                                        PinKind::ONE_OF_MANY);
            code = rc ? get_error_code() : 0;
            if (rc == 0 && !job.existed) {
                const Placing placing = place_record(job.dir.fd(), job.pending, job.written, job.leaf, false);
                if (placing == Placing::PLACED) {
                    job.pending.clear();
                } else if (placing == Placing::FAILED) {
                    rc = 1;
                    code = err::RENAME;
                }
            }
            if (!job.pending.empty())
                job.existed = true;
        }
        if (job.pending.empty())
            job.dir.reset();
        std::lock_guard<std::mutex> g(q.lock);
        share.done(false);
        job.code = code;
        job.state.store(rc ? JOB_FAILED : JOB_DONE);
        q.changed.notify_all();
    }
}

} // namespace

// The writing threads of one unpacking and the records they write, handed out in the table's
// order. Every failure is told and what the unpacking made is taken away.
class Pack::RecordWriter {
public:
    RecordWriter(Pack& pack, TargetFolder& made)
        : pack_(pack), made_(made), count_(pack.entries_.size()),
          jobs_(new (std::nothrow) UnpackJob[std::max<std::size_t>(count_, 1)])
    {
        q_.budget = pack.decoder_budget_;
    }
    ~RecordWriter()
    {
        int saved = get_error_code();
        finish();
        for (FileHandle& h : handles_)
            file_close(&h);
        set_error_code(saved);
    }
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Starts the threads, each with its own handle on the body; the number started (0: none
    // could be had and nothing was done), or -1 after a failure.
    int start(unsigned workers)
    {
        if (!jobs_ || count_ == 0)
            return -failed_at(0, err::MEMORY);
        for (unsigned w = 0; w < workers; ++w) {
            FileHandle h;
            if (pack_.open_body(&h))
                return -failed_at(0, err::OPEN);
            handles_.push_back(h);
            try {
                threads_.emplace_back(unpack_records, std::ref(q_), jobs_.get(), &pack_.entries_, h);
            } catch (const std::system_error&) {
                break;
            }
        }
        return int(threads_.size());
    }

    // Whether a record is left to hand out now: none after one refused, and one whose folder may
    // be judged only once every record before it is finished, so that the judge's word comes
    // after the questions about them, as one file after the other has it.
    bool handing_out() const
    {
        return prepared_ < count_ && refused_.at == SIZE_MAX &&
               (prepared_ == finished_ || !made_.may_judge(pack_.entries_[prepared_].stored_name));
    }

    // Checks the next record, whose length stands at body offset *pos, as one file after the
    // other would check it, and hands it out; *pos moves past it. A record refused here is kept
    // with its failure, and nothing after it is handed out: the failure is told in its turn
    // (finish_next), after the records before it, and the questions about them, as one file
    // after the other has it.
    void hand_out(uint64_t body_size, uint64_t* pos)
    {
        const std::size_t i = prepared_;
        const Entry& e = pack_.entries_[i];
        UnpackJob& job = jobs_[i];
        RecordCheck check = check_record(pack_.body_, body_size, *pos, i, e, &job.record);
        if (check == RecordCheck::SIZE_REFUSED)
            return refuse(i, err::BAD_DATA, true);
        if (check != RecordCheck::OK)
            return refuse(i, err::BAD_DATA, false);
        int dir = -1;
        if (made_.folder_of(e.stored_name, &dir, &job.leaf) || check_place(dir, job.leaf, &job.existed)) {
            trace_error("Pack::extract_pack", "record %zu refused (its place is taken or passes a link)", i);
            return refuse(i, err::CREATE, false);
        }
        // In the program's own temporary folder a file there is never replaced (the record's
        // writer refuses it as well); elsewhere the overwrite question comes in the record's
        // turn, once every record before it is in place (finish_next).
        if (job.existed && path_is_in_work_dir(e.target.c_str()))
            return refuse(i, err::ALREADY_EXIST, false);
        job.dir.reset(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
        if (!job.dir.is_open())
            return refuse(i, err::CREATE, false);
        *pos = job.record.offset + job.record.length;
        std::lock_guard<std::mutex> g(q_.lock);
        q_.ready.push_back(prepared_++);
        q_.closed = prepared_ == count_;
        q_.changed.notify_all();
    }

    // Waits for the first record not finished, telling its progress, and puts it in place when
    // its worker left it pending, over a file in its place only after the user's Yes; then it
    // is this unpacking's, unless it replaced a file. A record refused at its hand-out fails
    // here, as one file after the other fails at it: a size its header cannot back is told by
    // the size message, any other refusal as a failure of the record.
    // 0, or 1 after a failure.
    int finish_next(const ProgressFn& progress)
    {
        const std::size_t i = finished_;
        UnpackJob& job = jobs_[i];
        const Entry& e = pack_.entries_[i];
        if (i == refused_.at) {
            if (!refused_.size)
                return failed_at(i, refused_.code);
            finish();
            show_message(PACK_SIZE_MESSAGE, e.stored_name);
            made_.undo();
            return fail(refused_.code);
        }
        const int state = watch_record(q_.lock, q_.changed, job.state, progress, job.record.name.c_str(),
                                       int64_t(e.size),
                                       [&](int) { return position_.item(finished_bytes_ + ahead(i)); });
        if (state == JOB_FAILED)
            return failed_at(i, job.code);
        if (state < 0)
            return failed_at(i, err::CANCELLED);
        // A record put in place here is the unpacking's own when it took a free name: a file
        // that was in its place for a moment and went again costs nothing at a cancel.
        bool own = !job.existed;
        if (!job.pending.empty()) {
            bool replaced = false;
            const int rc = put_record(job.dir.fd(), job.pending, job.written, job.leaf, job.record.name,
                                      path_is_in_work_dir(e.target.c_str()), false, progress, &replaced);
            job.pending.clear(); // in place, or taken away
            job.dir.reset();
            if (rc)
                return failed_at(i, get_error_code());
            own = !replaced;
        }
        if (own)
            made_.made_file(e.stored_name, job.written);
        pack_.entries_[i].written = job.written;
        ++finished_;
        return progress_report(progress, PROGRESS_ITEM_END, nullptr, -1) ? 0 : failed_at(i, err::CANCELLED);
    }

    // The position of the phase once the records finished make done of the total: with the
    // records after them, as far as the workers got.
    int64_t finished_at(uint64_t done)
    {
        finished_bytes_ = int64_t(done);
        return position_.phase(finished_bytes_ + ahead(finished_));
    }

    std::size_t prepared() const { return prepared_; }
    std::size_t finished() const { return finished_; }

    // Stops the writers and joins them; the files they made ahead of the one being finished are
    // this unpacking's too, and the replacements they left pending are dropped: the existing
    // files stay as they are.
    void finish()
    {
        {
            std::lock_guard<std::mutex> g(q_.lock);
            q_.stop.store(true);
            q_.closed = true;
            q_.changed.notify_all();
        }
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
        for (std::size_t k = finished_; k < prepared_; ++k) {
            UnpackJob& job = jobs_[k];
            if (!job.pending.empty()) {
                // Only while the name still holds the replacement written: a file another
                // program put there stays.
                remove_if_same(job.dir.fd(), job.pending, job.written);
                job.pending.clear();
            }
            job.dir.reset();
            if (job.state.load() == JOB_DONE && !job.existed) {
                made_.made_file(pack_.entries_[k].stored_name, job.written);
                job.existed = true; // recorded: not again when finish() runs once more
            }
        }
    }

    // A failure of record i: told, and everything made taken away; 1.
    int failed_at(std::size_t i, int code)
    {
        finish();
        Entry none;
        pack_.refuse_record(code, count_ ? pack_.entries_[std::min(i, count_ - 1)] : none, &made_);
        return 1;
    }

private:
    // Keeps record i's refusal at its hand-out for its turn; no record comes after it.
    void refuse(std::size_t i, int code, bool size)
    {
        refused_ = {i, code, size};
        std::lock_guard<std::mutex> g(q_.lock);
        q_.closed = true;
        q_.changed.notify_all();
    }

    // The bytes of the records from i on that the workers have written.
    int64_t ahead(std::size_t i) const
    {
        return bytes_done(jobs_.get(), i, prepared_, [this](std::size_t k) { return pack_.entries_[k].size; });
    }

    Pack& pack_;
    TargetFolder& made_;
    const std::size_t count_;
    std::unique_ptr<UnpackJob[]> jobs_;
    UnpackQueue q_;
    std::vector<FileHandle> handles_;
    std::vector<std::thread> threads_;
    std::size_t prepared_ = 0, finished_ = 0;
    // The record refused at its hand-out (SIZE_MAX: none), its failure, and whether the failure is
    // a size its header cannot back.
    struct Refused {
        std::size_t at = SIZE_MAX;
        int code = 0;
        bool size = false;
    } refused_;
    int64_t finished_bytes_ = 0;
    SharedPosition position_;
};

Pack::UnpackStop Pack::unpack_parallel(uint64_t body_size, void* target, const ProgressFn& progress, unsigned workers,
                                       char16_t* first_path, uint64_t* end_pos)
{
    RecordWriter writer(*this, *static_cast<TargetFolder*>(target));
    const int threads = writer.start(workers);
    if (threads < 0)
        return UnpackStop::FAILED;
    if (threads == 0)
        return UnpackStop::SERIAL;
    // Records handed out ahead of the one being finished: each holds a folder handle.
    const std::size_t ahead = 4 * std::size_t(threads), count = entries_.size();
    uint64_t pos = 0, done = 0;
    while (writer.finished() < count) {
        while (writer.handing_out() && writer.prepared() - writer.finished() < ahead)
            writer.hand_out(body_size, &pos);
        const std::size_t i = writer.finished();
        if (writer.finish_next(progress))
            return UnpackStop::FAILED;
        if (i == 0 && first_path)
            wstr_safe_copy(first_path, PATH_BUF_UNITS, entries_[i].target.c_str());
        done += entries_[i].size;
        if (!progress_report(progress, PROGRESS_DECOMPRESS_POS, nullptr, writer.finished_at(done))) {
            writer.finish();
            static_cast<TargetFolder*>(target)->undo();
            set_error_code(err::CANCELLED);
            return UnpackStop::FAILED;
        }
    }
    writer.finish();
    *end_pos = pos;
    return UnpackStop::NONE;
}
