// The command value that every card-command builder forms, and the one path by which builders
// hand a command to the exchange and take its response back.
//
// Results follow the exchange: n >= 0 with status word 90 00 is success with n response bytes;
// 0 with another status word is the card's refusal; a negative result is a failure and leaves
// the status word untouched.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "frame/handles.h"
#include "base/secure.h"
#include "link/exchange.h"

namespace orv::cardcmd {

using frame::DeviceHandle;

using link::kSwSuccess;
// The transport failed, or the card sent more than the command asked for.
using link::kTransportFailure;
// A length or argument that no command of this card can carry; nothing was sent.
inline constexpr int32_t kBadArgument = -100;
// Failure of a routine that runs several commands (stored objects, cipher loops).
inline constexpr int32_t kFailed = -1;

// The area the exchange gets for a response that the builder does not pass on.
inline constexpr size_t kResponseArea = link::kTransmitArea;

// A command has succeeded only when the exchange did not fail and the card said 90 00.
inline bool Succeeded(int32_t result, uint16_t sw) {
    return result >= 0 && sw == kSwSuccess;
}

// Lengths the card's one-byte Le stands for: 00 asks for 256 bytes.
inline constexpr size_t ExpectedLength(uint8_t le) {
    return le == 0 ? 256 : le;
}

// A file identifier as it travels: high byte first (EF01 goes out as EF 01).
inline constexpr std::array<uint8_t, 2> FidBytes(uint16_t fid) {
    return {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid & 0xFF)};
}

inline ByteView AsBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A name of one to five bytes travels zero-padded to six; longer names and the empty name go
// out unchanged.
Bytes PadName(ByteView name);

struct Header {
    uint8_t cla;
    uint8_t ins;
    uint8_t p1;
    uint8_t p2;
};

// One command APDU. Its bytes live in a wiping container, since PIN cryptograms and keys travel
// in several commands. A command is marked secret when it or its response carries a PIN, a key
// or plaintext: the exchange then traces its response by length only.
class CommandApdu {
  public:
    // Case 1: header and a fifth byte 00.
    static CommandApdu NoData(Header h);
    // Case 2: header and Le.
    static CommandApdu Expect(Header h, uint8_t le);
    // Case 3: header, Lc and up to 255 data bytes.
    static CommandApdu WithData(Header h, ByteView data);
    // Case 4: header, Lc, up to 255 data bytes and Le.
    static CommandApdu WithDataExpect(Header h, ByteView data, uint8_t le);
    // Extended case 3: header, 00, a two-byte Lc high byte first, up to 65535 data bytes.
    static CommandApdu ExtendedWithData(Header h, ByteView data);

    // A command whose data were out of range for its form has no bytes; sending it fails with
    // kBadArgument.
    bool valid() const { return !bytes_.empty(); }
    ByteView bytes() const { return bytes_.view(); }
    size_t size() const { return bytes_.size(); }

    CommandApdu& secret() {
        secret_ = true;
        return *this;
    }
    bool is_secret() const { return secret_; }

  private:
    CommandApdu() = default;
    SecureBytes bytes_;
    bool secret_ = false;
};

// Sends a command whose response is not used.
int32_t Send(DeviceHandle dev, const CommandApdu& command, uint16_t* sw);

// Sends a command and copies its response into `dest`. A response longer than `limit` (or than
// `dest`) is refused with kTransportFailure before anything is copied: a card never sends more
// than the command asked for.
int32_t SendReceive(DeviceHandle dev, const CommandApdu& command, std::span<uint8_t> dest,
                    size_t limit, uint16_t* sw);
inline int32_t SendReceive(DeviceHandle dev, const CommandApdu& command, std::span<uint8_t> dest,
                           uint16_t* sw) {
    return SendReceive(dev, command, dest, dest.size(), sw);
}

// Sends a command that asks for Le bytes: `dest` must hold them (else kBadArgument, unsent), and
// a response longer than Le is refused.
int32_t SendExpect(DeviceHandle dev, const CommandApdu& command, uint8_t le,
                   std::span<uint8_t> dest, uint16_t* sw);

}  // namespace orv::cardcmd
