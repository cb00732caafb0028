#include "frame/secure.h"

#include <algorithm>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace orv {

void Wipe(void* data, size_t size) {
    if (data == nullptr || size == 0) return;
        // Both libraries wipe without OpenSSL; the management library links no OpenSSL at all.
#if defined(_WIN32)
    SecureZeroMemory(data, size);
#else
    explicit_bzero(data, size);
#endif
}

void SecureBytes::resize(size_t size) {
    if (size <= bytes_.capacity()) {
        bytes_.resize(size, 0);
        return;
    }
    // A plain resize would move the secret to a new block and free the old one unwiped.
    std::vector<uint8_t> grown;
    grown.reserve(size);
    grown.assign(bytes_.begin(), bytes_.end());
    grown.resize(size, 0);
    clear();
    bytes_ = std::move(grown);
}

void SecureBytes::append(ByteView bytes) {
    const size_t old = bytes_.size();
    resize(old + bytes.size());
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(old));
}

}  // namespace orv
