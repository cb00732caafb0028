/*
 * Splits a raw command into header, data and expected length, going by its total size and the
 * length bytes, and gives handlers two checks that refuse with kWrongLength. The parsed header and
 * data are views into the caller's bytes, which must outlive the Apdu.
 */
#include "vcard/apdu.h"

namespace orv::vcard {

std::optional<Apdu> ParseApdu(ByteView c) {
    if (c.size() < 4) return std::nullopt;
    Apdu a;
    a.cla = c[0];
    a.ins = c[1];
    a.p1 = c[2];
    a.p2 = c[3];
    if (c.size() == 4) {  // case 1
        a.header = c.first(4);
        return a;
    }
    const size_t p3 = c[4];
    if (c.size() == 5) {  // case 2 short (or no data, fifth byte 00)
        a.header = c.first(5);
        a.le = p3 == 0 ? 256u : static_cast<uint32_t>(p3);
        return a;
    }
    if (p3 != 0) {  // case 3 or 4 short
        // With p3 = 3 the command has 8 bytes, or 9 when Le follows; other sizes are rejected.
        if (c.size() != 5 + p3 && c.size() != 6 + p3) return std::nullopt;
        a.header = c.first(5);
        a.data = c.subspan(5, p3);
        if (c.size() == 6 + p3) a.le = c[5 + p3] == 0 ? 256u : static_cast<uint32_t>(c[5 + p3]);
        return a;
    }
    // Extended length: 00, then two length bytes.
    if (c.size() < 7) return std::nullopt;
    const size_t n = (size_t{c[5]} << 8) | c[6];
    a.extended = true;
    a.header = c.first(7);
    if (n == 0) {  // case 2 extended: the two bytes are Le
        if (c.size() != 7) return std::nullopt;
        a.le = 65536;
        return a;
    }
    if (c.size() == 7) {  // case 2 extended with a non-zero Le
        a.le = static_cast<uint32_t>(n);
        return a;
    }
    // For length bytes 01 00, n is 256: 263 bytes mean data alone, 265 mean data and a two-byte
    // Le.
    if (c.size() == 7 + n) {
        a.data = c.subspan(7, n);
        return a;
    }
    if (c.size() == 9 + n) {
        a.data = c.subspan(7, n);
        const uint32_t le = (uint32_t{c[7 + n]} << 8) | c[8 + n];
        a.le = le == 0 ? 65536u : le;
        return a;
    }
    return std::nullopt;
}

void RequireDataLength(const Apdu& apdu, size_t length) {
    if (apdu.data.size() != length) Refuse(sw::kWrongLength);
}

void RequireNoData(const Apdu& apdu) {
    if (!apdu.data.empty()) Refuse(sw::kWrongLength);
}

}  // namespace orv::vcard
