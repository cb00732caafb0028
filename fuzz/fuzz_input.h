// Reading a fuzz input: bytes, numbers, texts and area sizes taken from the front, zero once the
// input runs dry, so that every input, however short, drives a whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::fuzz {

class Input {
  public:
    Input() = default;
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Done() const { return pos_ >= size_; }
    size_t Left() const { return size_ - pos_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
    uint32_t U32() { return uint32_t{U16()} << 16 | U16(); }
    bool Flag() { return (Byte() & 1) != 0; }
    // Up to n bytes (fewer at the end).
    std::span<const uint8_t> Take(size_t n) {
        if (n > Left()) n = Left();
        std::span<const uint8_t> v(data_ + pos_, n);
        pos_ += n;
        return v;
    }
    // The rest as a separate input.
    Input Split(size_t n) {
        std::span<const uint8_t> v = Take(n);
        return Input(v.data(), v.size());
    }

  private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
};

// Texts handed to C functions, kept alive until the end of the run. One selector byte picks a
// text of the table, FE a null pointer, FF a text of the input (a length byte, then the bytes,
// which may hold NULs and need not be valid in any way).
class Texts {
  public:
    explicit Texts(std::initializer_list<std::string_view> table) : table_(table) {}

    char* Pick(Input& in) {
        const uint8_t s = in.Byte();
        if (s == 0xFE) return nullptr;
        if (s == 0xFF) {
            std::span<const uint8_t> t = in.Take(in.Byte());
            return Keep(std::string(t.begin(), t.end()));
        }
        return Keep(std::string(table_[s % table_.size()]));
    }
    char* Keep(std::string text) {
        kept_.push_back(std::move(text));
        return kept_.back().data();
    }

  private:
    std::vector<std::string_view> table_;
    std::deque<std::string> kept_;
};

}  // namespace orv::fuzz
