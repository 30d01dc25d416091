// The byte streams the coders read from and write to. The coders see single bytes; the
// streams touch their backing store only when a buffer empties or fills. The compressed-record
// stream implements both over files; the memory forms below serve tests and in-memory work.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class CoderInput {
public:
    virtual ~CoderInput() = default;
    // The next byte, or -1 at the end of the input (and on a read failure, which the stream
    // records).
    int get_byte()
    {
        if (cur_ < end_)
            return *cur_++;
        return underflow();
    }

protected:
    // Refills the buffer (setting cur_ and end_) and returns its first byte, consuming it; -1 at
    // the end.
    virtual int underflow() = 0;
    const uint8_t* cur_ = nullptr;
    const uint8_t* end_ = nullptr;
};

class CoderOutput {
public:
    virtual ~CoderOutput() = default;
    void put_byte(uint8_t b)
    {
        if (cur_ == end_)
            overflow();
        *cur_++ = b;
    }
    // Writes count bytes, buffer by buffer.
    void put_bytes(const uint8_t* p, std::size_t count)
    {
        while (count > 0) {
            if (cur_ == end_)
                overflow();
            std::size_t n = std::min<std::size_t>(count, std::size_t(end_ - cur_));
            std::memcpy(cur_, p, n);
            cur_ += n;
            p += n;
            count -= n;
        }
    }

protected:
    // Makes room: writes out the buffer and resets cur_ and end_ (end_ > cur_ afterwards).
    virtual void overflow() = 0;
    uint8_t* cur_ = nullptr;
    uint8_t* end_ = nullptr;
};

// Reads from a byte range the caller keeps alive.
class MemoryCoderInput : public CoderInput {
public:
    MemoryCoderInput(const void* data, std::size_t size)
    {
        cur_ = static_cast<const uint8_t*>(data);
        end_ = cur_ + size;
    }

protected:
    int underflow() override { return -1; }
};

// Appends to a vector.
class VectorCoderOutput : public CoderOutput {
public:
    explicit VectorCoderOutput(std::vector<uint8_t>& out) : out_(out)
    {
        cur_ = buf_;
        end_ = buf_ + sizeof buf_;
    }
    ~VectorCoderOutput() override { flush(); }
    // Makes every byte written so far visible in the vector.
    void flush()
    {
        out_.insert(out_.end(), buf_, cur_);
        cur_ = buf_;
        end_ = buf_ + sizeof buf_;
    }

protected:
    void overflow() override { flush(); }

private:
    std::vector<uint8_t>& out_;
    uint8_t buf_[64 * 1024];
};
