// A small bit reader for the self-tests, written the way the codec's reader is described:
// a 32-bit accumulator with the next bit on top, refilled with whole bytes while it holds 24
// bits or fewer, failing when it needs bits and no byte is left, and taking zero bits for
// what a last short refill could not supply.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace adaptivetest {

class TestBitReader {
  public:
    struct Exhausted : std::runtime_error {
        Exhausted() : std::runtime_error("r->stream_bytes > 0") {}
    };

    explicit TestBitReader(const std::vector<uint8_t>& bytes, size_t begin = 0,
                           size_t end = SIZE_MAX)
        : bytes_(bytes), cursor_(begin), end_(std::min(end, bytes.size())) {}

    uint32_t peek(unsigned k) {
        if (count_ < k) refill();
        return bits_ >> (32 - k);
    }
    void consume(unsigned k) {
        bits_ = k == 32 ? 0 : bits_ << k;
        count_ = count_ > k ? count_ - k : 0;
        consumed_ += k;
    }
    uint32_t read(unsigned k) {
        const uint32_t v = peek(k);
        consume(k);
        return v;
    }
    bool bit() { return read(1) != 0; }
    unsigned unary() {
        unsigned m = 0;
        while (bit()) ++m;
        return m;
    }
    size_t consumed() const { return consumed_; }
    size_t bytesLeft() const { return end_ - cursor_; }

  private:
    void refill() {
        if (cursor_ == end_) throw Exhausted();
        while (count_ <= 24 && cursor_ < end_) {
            bits_ |= static_cast<uint32_t>(bytes_[cursor_++]) << (24 - count_);
            count_ += 8;
        }
    }

    const std::vector<uint8_t>& bytes_;
    size_t cursor_;
    size_t end_;
    uint32_t bits_ = 0;
    unsigned count_ = 0;
    size_t consumed_ = 0;
};

}  // namespace adaptivetest
