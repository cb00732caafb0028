// A stored object: one variable-length object kept in a binary file as a two-byte length, high
// byte first, followed by the content. FF FF in the header means the file holds no finished
// object: it was never written, or a write is under way or was cut off. The routines work on the
// binary file selected when they are called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cardcmd/apdu.h"

namespace orv::cardcmd {

// Pieces travel in commands of at most 240 data bytes, at offsets 2, 242, 482, ...
inline constexpr size_t kStoredPiece = 240;
inline constexpr size_t kStoredHeader = 2;
// 65535 would write the FF FF of a never-written file.
inline constexpr size_t kStoredObjectMax = 0xFFFE;

// No finished object in the file (FF FF in its header).
inline constexpr int32_t kIncomplete = -2;

// Writes the header, then the content in pieces. 0, or kFailed at the first piece that fails
// (pieces before it stay written). Content longer than kStoredObjectMax is refused unsent.
// `piece` is the largest piece a command carries (1 to 255).
int32_t WriteStoredObject(DeviceHandle dev, ByteView content, size_t piece = kStoredPiece);

// Writes FF FF into the header, then the content in pieces, then the real length: a write that
// stops part-way (a failed command, a killed program) leaves an object that reads as incomplete,
// never a length over content that is not all there. 0, or kFailed at the first command that
// fails. Content longer than kStoredObjectMax is refused unsent.
int32_t WriteStoredObjectLengthLast(DeviceHandle dev, ByteView content,
                                    size_t piece = kStoredPiece);

// Reads the header, then the content into `dest`, and reports the content length. 0;
// kIncomplete when the header says FF FF; or kFailed when a command fails, the header announces
// more than `dest` holds, or the card answers a piece with another length than asked for.
int32_t ReadStoredObject(DeviceHandle dev, std::span<uint8_t> dest, size_t* length,
                         size_t piece = kStoredPiece);

}  // namespace orv::cardcmd
