// Whole-file reading and writing, and the block pool.
#include "Sys/SysFile.h"

#include "Sys/OwnFile.h"

#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "xml/StrUtil.h"

#include <cstring>

int file_write_all(const char16_t* path, const void* data, std::size_t n)
{
    if (!path || !data)
        return set_error_code(err::BAD_PARAMETER), 1;
    FileHandle h;
    if (file_create(&h, path) != 0)
        return set_error_code(err::CREATE), 1;
    MadeFile made;
    made.note(path, h.fd());
    int rc = file_write(h, data, n);
    file_close(&h);
    if (rc != 0) {
        int code = get_error_code();
        made.remove(); // no half-written file stays behind, and no other file under its name goes
        return set_error_code(code), 1;
    }
    return 0;
}

int file_write_all_text(const char16_t* path, const char* text)
{
    if (!text)
        return set_error_code(err::BAD_PARAMETER), 1;
    return file_write_all(path, text, str_len(text));
}

int file_read_all(const char16_t* path, char** data, std::size_t* len, std::size_t max)
{
    if (!data)
        return set_error_code(err::BAD_PARAMETER), 1;
    *data = nullptr;
    if (!path || !path[0])
        return set_error_code(err::BAD_PARAMETER), 1;
    FileHandle h;
    if (file_open(&h, path, FILE_OPEN_READ) != 0)
        return set_error_code(err::OPEN), 1;
    uint64_t size = 0;
    if (file_handle_size(h, &size) != 0) {
        file_close(&h);
        return 1;
    }
    if (max && max < size)
        size = max;
    if (size >= SIZE_MAX) {
        file_close(&h);
        return set_error_code(err::MEMORY), 1;
    }
    auto* buf = static_cast<char*>(mem_alloc(std::size_t(size) + 1));
    if (!buf) {
        file_close(&h);
        return set_error_code(err::MEMORY), 1;
    }
    int rc = file_read(h, buf, std::size_t(size));
    file_close(&h);
    if (rc != 0) {
        mem_free(buf, __FILE__, __LINE__);
        return set_error_code(err::READ), 1;
    }
    buf[size] = 0;
    *data = buf;
    if (len)
        *len = std::size_t(size);
    return 0;
}

// ---- Block pool -------------------------------------------------------------------------------
//
// The area is a circular chain of blocks. Each block begins with an 8-byte link word: the offset
// of the next block's link, with the lowest bit set while the block is used. A used sentinel sits
// at offset 0 and another in the last 8 bytes, pointing back to offset 0; between them lie the
// blocks handed out and the free ones. Free neighbours are merged when a search passes them.

namespace {

constexpr std::size_t LINK = 8;
constexpr uint64_t USED = 1;

std::size_t round8(std::size_t n)
{
    return (n + 7) & ~std::size_t(7);
}

} // namespace

BlockPool::BlockPool(std::size_t size)
{
    std::size_t rounded = round8(size);
    if (rounded < 4 * LINK || rounded < size)
        rounded = 4 * LINK;
    area_ = static_cast<unsigned char*>(mem_alloc(rounded));
    if (!area_)
        return; // every request then comes from the heap
    size_ = rounded;
    auto link = [this](std::size_t off) { return reinterpret_cast<uint64_t*>(area_ + off); };
    std::size_t end = size_ - LINK;
    *link(0) = LINK | USED;
    *link(LINK) = end;
    *link(end) = 0 | USED;
    rover_ = LINK;
}

BlockPool::~BlockPool()
{
    mem_free(area_, __FILE__, __LINE__);
}

void* BlockPool::alloc(std::size_t n)
{
    if (n == 0)
        n = 1;
    if (n > SIZE_MAX - 2 * LINK)
        return nullptr;
    std::size_t need = round8(n + LINK);
    if (!area_)
        return mem_alloc(need);
    auto link = [this](std::size_t off) -> uint64_t& { return *reinterpret_cast<uint64_t*>(area_ + off); };
    const std::size_t end = size_ - LINK;
    std::size_t b = rover_;
    int end_passes = 0;
    for (;;) {
        if (!(link(b) & USED)) {
            // Merge every free block that follows directly.
            std::size_t next = std::size_t(link(b));
            while (!(link(next) & USED)) {
                if (next == rover_)
                    rover_ = b; // the search start must stay on a block boundary
                next = std::size_t(link(next));
                link(b) = next;
            }
            if (next - b >= need) {
                if (next - b >= need + LINK) {
                    std::size_t rest = b + need;
                    link(rest) = next;
                    next = rest;
                }
                link(b) = next | USED;
                rover_ = next;
                return area_ + b + LINK;
            }
        }
        if (b == end && ++end_passes == 2)
            break;
        b = std::size_t(link(b) & ~USED);
    }
    return mem_alloc(need);
}

bool BlockPool::owns(const void* p) const
{
    auto* c = static_cast<const unsigned char*>(p);
    if (!area_ || !c || c < area_ + LINK || c >= area_ + size_)
        return false;
    std::size_t off = std::size_t(c - area_) - LINK;
    return off % LINK == 0 && (*reinterpret_cast<const uint64_t*>(area_ + off) & USED);
}

void BlockPool::free(void* p)
{
    if (!p)
        return;
    auto* c = static_cast<unsigned char*>(p);
    if (area_ && c >= area_ && c < area_ + size_) {
        // A pointer into the area never goes to the heap; one that is not a used block (freed
        // twice, or not from alloc) is ignored.
        if (owns(p)) {
            std::size_t off = std::size_t(c - area_) - LINK;
            if (off != 0 && off != size_ - LINK) { // the sentinels stay
                *reinterpret_cast<uint64_t*>(area_ + off) &= ~USED;
                rover_ = off;
            }
        }
        return;
    }
    mem_free(p, __FILE__, __LINE__);
}

char* BlockPool::str_dup(const char* text)
{
    if (!text)
        return nullptr;
    std::size_t n = std::strlen(text) + 1;
    auto* p = static_cast<char*>(alloc(n));
    if (p)
        std::memcpy(p, text, n);
    return p;
}
