#include "cardcmd/stored_object.h"

#include <algorithm>
#include <array>

#include "cardcmd/filesystem.h"

namespace orv::cardcmd {

namespace {

using Header = std::array<uint8_t, kStoredHeader>;

constexpr Header kNoObject = {0xFF, 0xFF};

Header LengthHeader(size_t n) {
    return {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)};
}

bool Update(DeviceHandle dev, size_t offset, ByteView data) {
    return UpdateBinary(dev, 0x00, static_cast<uint16_t>(offset), data).ok();
}

bool UpdatePieces(DeviceHandle dev, ByteView content, size_t pieceMax) {
    for (size_t done = 0; done < content.size();) {
        const size_t piece = std::min(pieceMax, content.size() - done);
        if (!Update(dev, kStoredHeader + done, content.subspan(done, piece))) return false;
        done += piece;
    }
    return true;
}

bool Writable(ByteView content, size_t pieceMax) {
    return content.size() <= kStoredObjectMax && pieceMax != 0 && pieceMax <= 255;
}

}  // namespace

int32_t WriteStoredObject(DeviceHandle dev, ByteView content, size_t pieceMax) {
    if (!Writable(content, pieceMax)) return kFailed;
    if (!Update(dev, 0, LengthHeader(content.size()))) return kFailed;
    return UpdatePieces(dev, content, pieceMax) ? 0 : kFailed;
}

int32_t WriteStoredObjectLengthLast(DeviceHandle dev, ByteView content, size_t pieceMax) {
    if (!Writable(content, pieceMax)) return kFailed;
    const bool written = Update(dev, 0, kNoObject) && UpdatePieces(dev, content, pieceMax) &&
                         Update(dev, 0, LengthHeader(content.size()));
    return written ? 0 : kFailed;
}

int32_t ReadStoredObject(DeviceHandle dev, std::span<uint8_t> dest, size_t* length,
                         size_t pieceMax) {
    if (length == nullptr || pieceMax == 0 || pieceMax > 255) return kFailed;
    std::array<uint8_t, kStoredHeader> header{};
    if (!ReadBinary(dev, 0x00, 0, kStoredHeader, header).okWith(kStoredHeader)) return kFailed;
    const size_t n = static_cast<size_t>(header[0]) << 8 | header[1];
    if (n == 0xFFFF) return kIncomplete;
    // The header is the card's word only: it may announce more than the caller's area holds.
    if (n > dest.size()) return kFailed;
    *length = n;
    size_t done = 0;
    while (done < n) {
        const size_t piece = std::min(pieceMax, n - done);
        const auto offset = static_cast<uint16_t>(kStoredHeader + done);
        const Response read =
            ReadBinary(dev, 0x00, offset, static_cast<uint8_t>(piece), dest.subspan(done, piece));
        if (!read.okWith(piece)) return kFailed;
        done += piece;
    }
    return 0;
}

}  // namespace orv::cardcmd
