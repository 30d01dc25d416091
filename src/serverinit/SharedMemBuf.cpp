/*
 * Wraps a MemBuf arena with an optional semaphore name, two root slots and a flag telling whether
 * the arena got a block. The name is fixed once, by the constructor or the first set_name; lock,
 * unlock and free then go through the semaphore table under that name, and an unnamed arena does
 * no locking at all.
 */
#include "serverinit/SharedMemBuf.h"

#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/Utf8Cut.h"
#include "serverinit/SemaphoreTable.h"

#include <cstring>
#include <string>

SharedMemBuf::SharedMemBuf(const char* id) : arena_(std::make_unique<MemBuf>(BLOCK_SIZE))
{
    has_blocks_ = arena_->block_count() != 0;
    if (id)
        set_name(id);
}

SharedMemBuf::~SharedMemBuf()
{
    arena_.reset();
    if (name_[0])
        SemaphoreTable::close(name_);
}

void SharedMemBuf::set_name(const char* id)
{
    if (name_[0] || !id || !*id)
        return;
    // A leading slash makes id the name itself; otherwise it comes from the configuration, and an
    // empty result leaves the arena unnamed.
    std::string configured = id[0] == '/' ? std::string(id) : g_config.get_string("shared[id=%s]/semaphore/name", id);
    if (configured.empty())
        return;
    std::size_t dot = configured.rfind('.');
    std::string base = dot == std::string::npos ? configured : configured.substr(0, dot);
    const std::size_t suffix = std::strlen(SEMAPHORE_SUFFIX);
    // Room is kept for the 11-byte suffix, so the base holds at most 128 - 11 = 117 bytes.
    base.resize(utf8_cut_length(base.c_str(), MAX_NAME_BYTES - suffix));
    std::strcpy(name_, (base + SEMAPHORE_SUFFIX).c_str());
    SemaphoreTable::open(name_);
    if (arena_->block_count() == 0) {
        arena_ = std::make_unique<MemBuf>(LATE_BLOCK_SIZE);
        roots_[0] = roots_[1] = 0;
        has_blocks_ = arena_->block_count() != 0;
    }
}

void SharedMemBuf::set_root(int index, uintptr_t value)
{
    if ((index == 0 || index == 1) && has_blocks_)
        roots_[index] = value;
}

uintptr_t SharedMemBuf::get_root(int index) const
{
    if ((index == 0 || index == 1) && has_blocks_)
        return roots_[index];
    return 0;
}

void SharedMemBuf::reset()
{
    arena_->reset();
    roots_[0] = roots_[1] = 0;
}

void SharedMemBuf::raise_block_size(uint32_t size)
{
    arena_->raise_block_size_uncapped(size);
}

void SharedMemBuf::free(void* p, uint32_t n)
{
    bool locked = lock() == 0 && name_[0];
    arena_->free(p, n);
    if (locked)
        unlock();
}

int SharedMemBuf::lock()
{
    return name_[0] ? SemaphoreTable::lock(name_) : 0;
}

int SharedMemBuf::unlock()
{
    return name_[0] ? SemaphoreTable::unlock(name_) : 0;
}
