// Byte containers for secrets (PINs, keys, authentication data): wiped on every path out.
// Header-only, so the libraries, the PKCS#11 module and orvtool share one kind without sharing
// any library's state.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

namespace orv {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Overwrites memory in a way the optimiser cannot drop. Without OpenSSL: the management library
// links none. GCC and Clang get one memset that an empty asm then claims to read, so the stores
// stay and run at memset's speed (a volatile byte loop cost more than some commands' work).
inline void Wipe(void* data, size_t size) {
    if (data == nullptr || size == 0) return;
#if defined(__GNUC__) || defined(__clang__)
    std::memset(data, 0, size);
    __asm__ __volatile__("" : : "r"(data) : "memory");
#else
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    for (size_t i = 0; i < size; ++i)
        p[i] = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}
inline void Wipe(std::span<uint8_t> bytes) {
    Wipe(bytes.data(), bytes.size());
}

// A byte vector that wipes its contents when it is destroyed, cleared or reassigned.
class SecureBytes {
  public:
    SecureBytes() = default;
    explicit SecureBytes(size_t size) : bytes_(size, 0) {}
    SecureBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecureBytes(std::initializer_list<uint8_t> bytes) : bytes_(bytes) {}
    SecureBytes(const SecureBytes& other) : bytes_(other.bytes_) {}
    SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
        other.bytes_.clear();
    }
    SecureBytes& operator=(const SecureBytes& other) {
        if (this != &other) {
            clear();
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecureBytes& operator=(SecureBytes&& other) noexcept {
        if (this != &other) {
            clear();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecureBytes() { clear(); }

    void clear() {
        Wipe(bytes_.data(), bytes_.capacity());
        bytes_.clear();
    }
    // Grows without leaving an unwiped copy behind: a plain resize would move the secret to a
    // new block and free the old one unwiped.
    void resize(size_t size) {
        if (size <= bytes_.capacity()) {
            bytes_.resize(size, 0);
            return;
        }
        std::vector<uint8_t> grown;
        grown.reserve(size);
        grown.assign(bytes_.begin(), bytes_.end());
        grown.resize(size, 0);
        clear();
        bytes_ = std::move(grown);
    }
    // Room for `size` bytes without a move later; grows like resize, leaving no unwiped copy.
    void reserve(size_t size) {
        if (size <= bytes_.capacity()) return;
        std::vector<uint8_t> grown;
        grown.reserve(size);
        grown.assign(bytes_.begin(), bytes_.end());
        clear();
        bytes_ = std::move(grown);
    }
    void append(ByteView bytes) {
        const size_t old = bytes_.size();
        resize(old + bytes.size());
        std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(old));
    }

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    uint8_t& operator[](size_t i) { return bytes_[i]; }
    uint8_t operator[](size_t i) const { return bytes_[i]; }
    auto begin() { return bytes_.begin(); }
    auto end() { return bytes_.end(); }
    auto begin() const { return bytes_.begin(); }
    auto end() const { return bytes_.end(); }
    std::span<uint8_t> span() { return bytes_; }
    ByteView view() const { return bytes_; }
    operator ByteView() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

// Wipes a fixed area (a stack buffer, a copy of a PIN) when the scope ends.
class ScopedWipe {
  public:
    ScopedWipe(void* data, size_t size) : data_(data), size_(size) {}
    template <class T, size_t N>
    explicit ScopedWipe(T (&array)[N]) : data_(array), size_(sizeof(array)) {}
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;
    ~ScopedWipe() { Wipe(data_, size_); }

  private:
    void* data_;
    size_t size_;
};

}  // namespace orv
