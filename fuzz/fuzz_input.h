#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Reads a fuzz input front to back: numbers, flags and byte strings. Past the end every read
// gives zeros, so a harness never has to check what is left.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return used_ >= size_; }
    std::size_t left() const { return used_ < size_ ? size_ - used_ : 0; }

    template <typename T> T take() {
        T value{};
        const std::size_t count = left() < sizeof(T) ? left() : sizeof(T);
        std::memcpy(&value, data_ + used_, count);
        used_ += count;
        return value;
    }

    bool flag() { return (take<std::uint8_t>() & 1) != 0; }

    // A number in [0, limit).
    std::uint32_t below(std::uint32_t limit) {
        return limit == 0 ? 0 : take<std::uint32_t>() % limit;
    }

    // Up to `limit` bytes, their count taken from the input first.
    std::string bytes(std::size_t limit) {
        std::size_t count = take<std::uint16_t>() % (limit + 1);
        if (count > left()) {
            count = left();
        }
        std::string text(reinterpret_cast<const char*>(data_ + used_), count);
        used_ += count;
        return text;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t used_ = 0;
};
