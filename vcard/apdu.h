// Command APDUs as the card receives them, the status words it answers, and the one way a
// handler refuses: throwing CardError with the status word.
#pragma once

#include <cstdint>
#include <optional>

#include "base/secure.h"

namespace orv::vcard {

namespace sw {
inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kBytesRemaining = 0x6100;  // | count, 00 for 256 or more
inline constexpr uint16_t kVerifyFailed = 0x6300;
inline constexpr uint16_t kPinRetries = 0x63C0;  // | retries left
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kIncompatibleFile = 0x6981;
inline constexpr uint16_t kSecurity = 0x6982;
inline constexpr uint16_t kPinBlocked = 0x6983;
inline constexpr uint16_t kConditions = 0x6985;
inline constexpr uint16_t kNoCurrentEf = 0x6986;
inline constexpr uint16_t kWrongData = 0x6A80;
inline constexpr uint16_t kNotFound = 0x6A82;
inline constexpr uint16_t kNoSpace = 0x6A84;
inline constexpr uint16_t kWrongP1P2 = 0x6A86;
inline constexpr uint16_t kRefNotFound = 0x6A88;
inline constexpr uint16_t kExists = 0x6A89;
inline constexpr uint16_t kWrongParams = 0x6B00;  // also: offset outside the file
inline constexpr uint16_t kUnknownIns = 0x6D00;
inline constexpr uint16_t kUnknownCla = 0x6E00;
inline constexpr uint16_t kNoDiagnosis = 0x6F00;
}  // namespace sw

// A refusal; the dispatcher turns it into the response.
struct CardError {
    uint16_t sw;
};
[[noreturn]] inline void Refuse(uint16_t status) {
    throw CardError{status};
}

struct Apdu {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    ByteView header;  // the four header bytes and the length byte(s), as received
    ByteView data;    // command data (empty when none)
    // Expected response length Ne: 1 to 256 (short), 1 to 65536 (extended); absent when the
    // command carries none. A lone fifth byte counts as Le (00 = 256).
    std::optional<uint32_t> le;
    bool extended = false;
};

// Splits a command; nullopt when its length fits none of the ISO 7816-4 cases.
std::optional<Apdu> ParseApdu(ByteView command);

// Helpers for handlers: refuse unless the command has exactly these lengths.
void RequireDataLength(const Apdu& apdu, size_t length);
void RequireNoData(const Apdu& apdu);

}  // namespace orv::vcard
