// The status words of the token's card by name: the virtual card answers with them and the
// host interprets them, so both read the same table.
#pragma once

#include <cstdint>

namespace orv::sw {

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
// Some cards answer a PIN command of a blocked PIN with 93 03 rather than 69 83.
inline constexpr uint16_t kPinLocked = 0x9303;

// 63 Cx: a wrong PIN with x retries left.
inline constexpr bool IsPinRetries(uint16_t word) {
    return (word & 0xFFF0) == kPinRetries;
}
inline constexpr uint32_t RetriesLeft(uint16_t word) {
    return word & 0x0F;
}

}  // namespace orv::sw
