// PPMd entry points: parameter checks, the model memory block, progress and the coding loops.
#include "Crypt/Ppmd.h"

#include "Crypt/PpmdModel.h"
#include "Sys/SysError.h"
#include "Sys/SysMem.h"

#include <atomic>
#include <cstdlib>
#include <memory>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

std::atomic<uint64_t> g_live_bytes{0}, g_peak_bytes{0};

void count_block(std::size_t size)
{
    uint64_t now = g_live_bytes.fetch_add(size) + size;
    uint64_t peak = g_peak_bytes.load();
    while (now > peak && !g_peak_bytes.compare_exchange_weak(peak, now)) {
    }
}

// The model block. The model reads it at random places, one or two cache lines per context, so
// with small pages most of those reads would also miss the address translation cache; on Linux
// the block is aligned for huge pages and asked to get them (a hint the system may ignore).
#if defined(__linux__)
constexpr std::size_t HUGE_PAGE = 2u << 20;

uint8_t* system_alloc_block(std::size_t size)
{
    const std::size_t rounded = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* p = std::aligned_alloc(HUGE_PAGE, rounded);
    if (p)
        madvise(p, rounded, MADV_HUGEPAGE);
    return static_cast<uint8_t*>(p);
}

void system_free_block(uint8_t* block)
{
    std::free(block);
}
#else
uint8_t* system_alloc_block(std::size_t size)
{
    return static_cast<uint8_t*>(mem_alloc(size));
}

void system_free_block(uint8_t* block)
{
    mem_free(block);
}
#endif

uint8_t* alloc_block(std::size_t size)
{
    uint8_t* p = system_alloc_block(size);
    if (p)
        count_block(size);
    return p;
}

void free_block(uint8_t* block, std::size_t size)
{
    if (!block)
        return;
    system_free_block(block);
    g_live_bytes.fetch_sub(size);
}

// One model block per thread, kept between calls. A call takes the block out while it runs (a
// call nested inside its progress callback finds none and allocates its own) and gives it back
// when it is done; the block given back last stays.
struct BlockCache {
    uint8_t* block = nullptr;
    std::size_t size = 0;
    ~BlockCache() { free_block(block, size); }
};

thread_local BlockCache t_cache;
thread_local uint64_t t_last_restarts = 0;

class BlockLease {
public:
    explicit BlockLease(std::size_t size) : size_(size)
    {
        if (t_cache.block && t_cache.size == size) {
            block_ = t_cache.block;
            t_cache.block = nullptr;
            t_cache.size = 0;
            return;
        }
        if (t_cache.block) {
            free_block(t_cache.block, t_cache.size);
            t_cache.block = nullptr;
            t_cache.size = 0;
        }
        block_ = alloc_block(size);
    }
    ~BlockLease()
    {
        if (!block_)
            return;
        free_block(t_cache.block, t_cache.size);
        t_cache.block = block_;
        t_cache.size = size_;
    }
    BlockLease(const BlockLease&) = delete;
    BlockLease& operator=(const BlockLease&) = delete;
    uint8_t* get() const { return block_; }

private:
    uint8_t* block_ = nullptr;
    std::size_t size_;
};

constexpr uint64_t REPORT_MIN_SIZE = 1048576;
constexpr uint64_t REPORT_MASK = 65535;

// Checks the parameters and leases the block; 0 or 1 with the error code set.
int prepare(int order, int mb, bool* completed, std::unique_ptr<BlockLease>& lease)
{
    if (completed)
        *completed = true;
    if (order < ppmd::MIN_ORDER || order > ppmd::MAX_ORDER || mb < ppmd::MIN_MB || mb > ppmd::MAX_MB) {
        set_error_code(err::BAD_DATA);
        return 1;
    }
    lease = std::make_unique<BlockLease>(ppmd::block_bytes(mb));
    if (!lease->get()) {
        set_error_code(err::MEMORY);
        return 1;
    }
    return 0;
}

} // namespace

int ppmd_encode(CoderInput& in, CoderOutput& out, uint64_t size, int order, int mb, const ProgressFn& progress,
                bool* completed)
{
    std::unique_ptr<BlockLease> lease;
    if (prepare(order, mb, completed, lease))
        return 1;
    auto model = std::make_unique<ppmd::Model>(lease->get(), mb, order);
    ppmd::RangeEncoder rc(out);
    const bool report = progress && size >= REPORT_MIN_SIZE;
    for (uint64_t i = 0; i < size; ++i) {
        if (report && (i & REPORT_MASK) == 0 && !progress(PROGRESS_ITEM_POS, nullptr, int64_t(i))) {
            if (completed)
                *completed = false;
            break;
        }
        int c = in.get_byte();
        if (c < 0)
            break;
        model->encode_byte(rc, c);
    }
    rc.flush();
    t_last_restarts = model->restarts();
    return 0;
}

int ppmd_decode(CoderInput& in, CoderOutput& out, uint64_t size, int order, int mb, const ProgressFn& progress,
                bool* completed)
{
    std::unique_ptr<BlockLease> lease;
    if (prepare(order, mb, completed, lease))
        return 1;
    auto model = std::make_unique<ppmd::Model>(lease->get(), mb, order);
    ppmd::RangeDecoder rc(in);
    const bool report = progress && size >= REPORT_MIN_SIZE;
    for (uint64_t i = 0; i < size; ++i) {
        if (report && (i & REPORT_MASK) == 0 && !progress(PROGRESS_ITEM_POS, nullptr, int64_t(i))) {
            if (completed)
                *completed = false;
            break;
        }
        out.put_byte(uint8_t(model->decode_byte(rc)));
    }
    t_last_restarts = model->restarts();
    return 0;
}

uint64_t ppmd_last_restart_count()
{
    return t_last_restarts;
}

std::size_t ppmd_model_bytes(int mb)
{
    return ppmd::block_bytes(mb);
}

void ppmd_release_thread_block()
{
    free_block(t_cache.block, t_cache.size);
    t_cache.block = nullptr;
    t_cache.size = 0;
}

uint64_t ppmd_block_bytes_live()
{
    return g_live_bytes.load();
}

uint64_t ppmd_block_bytes_peak()
{
    return g_peak_bytes.load();
}

void ppmd_reset_block_peak()
{
    g_peak_bytes.store(g_live_bytes.load());
}
