// Command APDUs as the card receives them, the status words it answers, and the one way a
// handler refuses: throwing CardError with the status word.
#pragma once

#include <cstdint>
#include <optional>

#include "base/secure.h"
#include "base/status_words.h"

namespace orv::vcard {

// The status words it answers: the table the host reads too.
namespace sw = orv::sw;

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
