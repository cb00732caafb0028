// The command value that every card-command builder forms, and the one path by which builders
// hand a command to the exchange and take its response back.
//
// Every send routine answers with a Response: its result follows the exchange (n >= 0 with
// status word 90 00 is success with n response bytes; 0 with another status word is the card's
// refusal; a negative result is a failure that brought no status word).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/secure.h"
#include "frame/handles.h"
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

// What one command brought back: the exchange's result and the card's status word (0 when the
// exchange failed before the card answered).
struct Response {
    int32_t result = kTransportFailure;
    uint16_t sw = 0;

    // A failure that reached no card (kBadArgument) or no answer (kTransportFailure).
    static constexpr Response Failed(int32_t failure) { return {failure, 0}; }

    // The command has succeeded only when the exchange did not fail and the card said 90 00.
    constexpr bool ok() const { return result >= 0 && sw == kSwSuccess; }
    // The response bytes that reached the caller's area; 0 unless ok().
    constexpr size_t length() const { return ok() ? static_cast<size_t>(result) : 0; }
    // Success with exactly `expected` response bytes: a shorter answer would leave part of
    // the caller's area unread.
    constexpr bool okWith(size_t expected) const { return ok() && length() == expected; }

    friend constexpr bool operator==(const Response&, const Response&) = default;
};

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
Response Send(DeviceHandle dev, const CommandApdu& command);

// Sends a command and copies its response into `dest`. A response longer than `limit` (or than
// `dest`) is refused with kTransportFailure before anything is copied: a card never sends more
// than the command asked for.
Response SendReceive(DeviceHandle dev, const CommandApdu& command, std::span<uint8_t> dest,
                     size_t limit);
inline Response SendReceive(DeviceHandle dev, const CommandApdu& command, std::span<uint8_t> dest) {
    return SendReceive(dev, command, dest, dest.size());
}

// SendReceive for command bytes the caller laid out itself (`secret` as CommandApdu::secret),
// the exchange working in the caller's `area`, which holds at least kResponseArea and `limit`
// bytes (else kBadArgument, unsent) and which the caller wipes: a loop of many commands sets
// both up once instead of per command. Empty command bytes are refused with kBadArgument.
Response SendBytes(DeviceHandle dev, ByteView command, bool secret, std::span<uint8_t> area,
                   std::span<uint8_t> dest, size_t limit);

// Sends a command that asks for Le bytes: `dest` must hold them (else kBadArgument, unsent), and
// a response longer than Le is refused.
Response SendExpect(DeviceHandle dev, const CommandApdu& command, uint8_t le,
                    std::span<uint8_t> dest);

}  // namespace orv::cardcmd
