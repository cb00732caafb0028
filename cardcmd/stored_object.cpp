/*
 * Saves one object of variable length in the selected binary file and reads it back. The writer
 * sends the length first and the content after it; the reader fetches that length, checks it
 * against the caller's area and only then asks for the content. Both stop at the first command
 * that fails.
 */
#include "cardcmd/stored_object.h"

#include <algorithm>
#include <array>

#include "cardcmd/filesystem.h"

namespace orv::cardcmd {

int32_t WriteStoredObject(DeviceHandle dev, ByteView content, size_t pieceMax) {
    if (content.size() > kStoredObjectMax || pieceMax == 0 || pieceMax > 255) return kFailed;
    const size_t n = content.size();
    const std::array<uint8_t, kStoredHeader> header{static_cast<uint8_t>(n >> 8),
                                                    static_cast<uint8_t>(n & 0xFF)};
    uint16_t sw = 0;
    int32_t result = UpdateBinary(dev, 0x00, 0, header, &sw);
    if (!Succeeded(result, sw)) return kFailed;
    size_t done = 0;
    while (done < n) {
        const size_t piece = std::min(pieceMax, n - done);
        // The offset counts from the start of the file, so the header is added: 500 content bytes
        // go out as 240, 240 and 20 at offsets 2, 242 and 482. With at most 65534 content bytes it
        // stays within 65535 and the cast loses nothing.
        const auto offset = static_cast<uint16_t>(kStoredHeader + done);
        sw = 0;
        result = UpdateBinary(dev, 0x00, offset, content.subspan(done, piece), &sw);
        if (!Succeeded(result, sw)) return kFailed;
        done += piece;
    }
    return 0;
}

int32_t ReadStoredObject(DeviceHandle dev, std::span<uint8_t> dest, size_t* length,
                         size_t pieceMax) {
    if (length == nullptr || pieceMax == 0 || pieceMax > 255) return kFailed;
    std::array<uint8_t, kStoredHeader> header{};
    uint16_t sw = 0;
    int32_t result = ReadBinary(dev, 0x00, 0, kStoredHeader, header, &sw);
    if (!Succeeded(result, sw) || result != static_cast<int32_t>(kStoredHeader)) return kFailed;
    const size_t n = static_cast<size_t>(header[0]) << 8 | header[1];
    if (n == 0xFFFF) return kFailed;  // never written
    // The header is the card's word only: it may announce more than the caller's area holds.
    if (n > dest.size()) return kFailed;
    *length = n;
    // A header of 00 00 skips the loop and gives an empty object. `*length` is already set here,
    // so it counts only together with a result of 0.
    size_t done = 0;
    while (done < n) {
        const size_t piece = std::min(pieceMax, n - done);
        const auto offset = static_cast<uint16_t>(kStoredHeader + done);
        sw = 0;
        result = ReadBinary(dev, 0x00, offset, static_cast<uint8_t>(piece),
                            dest.subspan(done, piece), &sw);
        if (!Succeeded(result, sw) || result != static_cast<int32_t>(piece)) return kFailed;
        done += piece;
    }
    return 0;
}

}  // namespace orv::cardcmd
