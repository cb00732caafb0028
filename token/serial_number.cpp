/*
 * Turns the card's six raw bytes into a 14-digit decimal serial number. Reading passes them to the
 * packing step, which treats them as two independent 24-bit numbers, and the text step then prints
 * the packed bytes. The packing loses information: halves that differ by 10,000,000 give the same
 * digits.
 */
#include "token/serial_number.h"

#include <algorithm>

#include "cardcmd/filesystem.h"

namespace orv::token {
namespace {

constexpr int32_t kTransportFailure = -300;
constexpr size_t kDigitsPerHalf = 7;

// The 7 low-order decimal digits of a 24-bit number, most significant first: a number of eight
// digits loses its leading one.
void LowDigits(uint32_t value, std::span<uint8_t, kDigitsPerHalf> digits) {
    // Digits are taken from the right, so bytes FF FF FF, which are 16777215, give 6777215, and
    // small numbers get leading zeros.
    for (size_t i = kDigitsPerHalf; i-- > 0;) {
        digits[i] = static_cast<uint8_t>(value % 10);
        value /= 10;
    }
}

}  // namespace

int32_t PackSerialBcd(std::span<const uint8_t, kRawSerialLength> raw, size_t rawLength,
                      std::span<uint8_t> out) {
    if (rawLength < 1 || rawLength > kRawSerialLength || out.empty()) return -1;
    std::array<uint8_t, 2 * kDigitsPerHalf> digits{};
    for (size_t half = 0; half < 2; ++half) {
        const uint8_t* b = raw.data() + 3 * half;
        const uint32_t value =
            static_cast<uint32_t>(b[0]) << 16 | static_cast<uint32_t>(b[1]) << 8 | b[2];
        LowDigits(value, std::span<uint8_t, kDigitsPerHalf>(digits.data() + kDigitsPerHalf * half,
                                                            kDigitsPerHalf));
    }
    std::array<uint8_t, kPackedSerialLength> packed{};
    // Seven digits per half is odd, so the fourth byte joins the last digit of the first half to
    // the first of the second. Raw 00 00 01 00 00 02 packs to 00 00 00 10 00 00 02.
    for (size_t i = 0; i < packed.size(); ++i)
        packed[i] = static_cast<uint8_t>(digits[2 * i] << 4 | digits[2 * i + 1]);
    if (out.size() > packed.size()) {
        std::fill(out.begin(), out.end(), 0);
        std::copy(packed.begin(), packed.end(),
                  out.end() - static_cast<std::ptrdiff_t>(packed.size()));
    } else {
        // An area of exactly 7 bytes also comes here and gets everything; one of 4 bytes would get
        // 10 00 00 02 from the example above.
        std::copy(packed.end() - static_cast<std::ptrdiff_t>(out.size()), packed.end(),
                  out.begin());
    }
    return 0;
}

int32_t ReadSerialNumber(frame::DeviceHandle dev, std::span<uint8_t, kPackedSerialLength> out) {
    std::array<uint8_t, kRawSerialLength> raw{};
    if (cardcmd::GetCardSerial(dev, raw) < 0) return kTransportFailure;
    if (PackSerialBcd(raw, raw.size(), out) != 0) return kTransportFailure;
    return 0;
}

// The array holds exactly 14 characters with no terminating null, so a caller needing a C string
// must add one.
std::array<char, kSerialTextLength> SerialText(
    std::span<const uint8_t, kPackedSerialLength> packed) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::array<char, kSerialTextLength> text{};
    for (size_t i = 0; i < packed.size(); ++i) {
        text[2 * i] = kHex[packed[i] >> 4];
        text[2 * i + 1] = kHex[packed[i] & 0x0F];
    }
    return text;
}

}  // namespace orv::token
