// Card information and the issuer configuration file EF02 of the management application.
#include <algorithm>
#include <array>
#include <cstring>

#include "cardcmd/filesystem.h"
#include "frame/trace.h"
#include "mngr/management.h"
#include "token/serial_number.h"

namespace orv::mngr {

namespace {

// The last byte is 00 here, where DeviceAid puts the device number plus one, so this name differs
// from that of a logical device.
constexpr std::array<uint8_t, 6> kManagementApplication = {0xA0, 0x00, 0x00, 0x00, 0x30, 0x00};
constexpr uint16_t kConfigFile = 0xEF02;

// The terminator is copied too, and the bytes after it keep what the caller had there. The text
// must fit the field with its terminator, so 31 characters is the limit.
void SetText(CHAR (&field)[32], const char* text) {
    std::memcpy(field, text, std::strlen(text) + 1);
}

bool SelectConfigFile(DeviceHandle dev) {
    cardcmd::Response r = cardcmd::SelectByName(dev, kManagementApplication);
    if (!r.ok()) return false;
    r = cardcmd::SelectChildEf(dev, kConfigFile);
    return r.ok();
}

bool Update(DeviceHandle dev, uint16_t offset, ByteView data) {
    return cardcmd::UpdateBinary(dev, 0x00, offset, data).ok();
}

// A command of GetInfo answered in full; a refusal is traced with its status word.
bool Answered(const cardcmd::Response& got, size_t expected) {
    if (got.result < 0) return false;
    if (!got.ok()) {
        trace::Text("ORV_ICC_GetInfo, sw=%02x %02x", got.sw >> 8, got.sw & 0xFF);
        return false;
    }
    return got.length() == expected;
}

}  // namespace

ULONG GetInfo(DeviceHandle card, CardManagementInfo* info) {
    trace::Text("ORV_ICC_GetInfo begin, hCard=%x", card);
    if (info == nullptr) return ORV_ICC_FAIL;
    info->Version = {1, 0};
    SetText(info->Manufacturer, "VARN");
    SetText(info->Issuer, "VARN");
    info->HWVersion = {1, 0};

    std::array<uint8_t, token::kRawSerialLength> raw{};
    // Fewer bytes than a serial number has would show as zero digits that no card carries.
    if (!Answered(cardcmd::SendReceive(card,
                                       cardcmd::CommandApdu::Expect({0x80, 0xFB, 0x00, 0x01},
                                                                    token::kRawSerialLength),
                                       raw),
                  raw.size()))
        return ORV_ICC_FAIL;
    std::array<uint8_t, token::kPackedSerialLength> packed{};
    if (token::PackSerialBcd(raw, raw.size(), packed) != 0) return ORV_ICC_FAIL;
    const auto text = token::SerialText(packed);
    std::memcpy(info->SerialNumber, text.data(), text.size());
    info->SerialNumber[text.size()] = '\0';

    std::array<uint8_t, cardcmd::kCardInfoLength> cardInfo{};
    if (!Answered(cardcmd::GetCardInfo(card, cardInfo), cardInfo.size())) return ORV_ICC_FAIL;
    info->CardInfoBytes[0] = cardInfo[3];
    info->CardInfoBytes[1] = cardInfo[4];
    info->CardInfoValue = static_cast<ULONG>(cardInfo[5]) << 8 | cardInfo[6];
    info->Fixed1 = 0;
    info->Fixed2 = 0;
    info->Fixed3 = 0xFFFFFFFFu;
    info->Fixed4 = 0xFFFFFFFFu;
    trace::Text("ORV_ICC_GetInfo OK");
    return ORV_ICC_OK;
}

// Null data is accepted with length 0: the file then gets FF FF followed by 00 00, which
// ReadConfigInfo reports as an empty success.
ULONG WriteConfigInfo(DeviceHandle card, const BYTE* data, ULONG length) {
    trace::Text("ORV_ICC_WriteConfigInfo begin, hCard=%x", card);
    if ((data == nullptr && length != 0) || length > kConfigDataMax) return ORV_ICC_FAIL;
    if (!SelectConfigFile(card)) return ORV_ICC_FAIL;
    // The object is marked unreadable first and given its length last: a write that stops
    // part-way leaves FF FF, never a new length over old data.
    static constexpr std::array<uint8_t, 2> kUnreadable = {0xFF, 0xFF};
    if (!Update(card, 0, kUnreadable)) return ORV_ICC_FAIL;
    // Data starts at offset 2, behind the length. For 300 bytes the pieces are 128, 128 and 44 at
    // offsets 2, 130 and 258; for the maximum of 2046 the last piece is 126 bytes at 1922 and ends
    // exactly at 2048.
    for (size_t done = 0; done < length;) {
        const size_t piece = std::min<size_t>(kPiece, length - done);
        if (!Update(card, static_cast<uint16_t>(2 + done), ByteView(data + done, piece)))
            return ORV_ICC_FAIL;
        done += piece;
    }
    // Big-endian, as ReadConfigInfo expects: 300 is stored as 01 2C.
    const std::array<uint8_t, 2> header = {static_cast<uint8_t>(length >> 8),
                                           static_cast<uint8_t>(length & 0xFF)};
    return Update(card, 0, header) ? ORV_ICC_OK : ORV_ICC_FAIL;
}

ULONG ReadConfigInfo(DeviceHandle card, BYTE* data, ULONG* length) {
    trace::Text("ORV_ICC_ReadConfigInfo begin, hCard=%x", card);
    if (length == nullptr) return ORV_ICC_FAIL;
    if (!SelectConfigFile(card)) return ORV_ICC_FAIL;
    std::array<uint8_t, 2> header{};
    cardcmd::Response got = cardcmd::ReadBinary(card, 0x00, 0, 2, header);
    if (!got.okWith(2)) return ORV_ICC_FAIL;
    const size_t n = static_cast<size_t>(header[0]) << 8 | header[1];
    // FF FF: nothing readable. More than the file holds: the card's word is not believed, and
    // nothing is written for it.
    if (n == 0xFFFF || n > kConfigDataMax) return ORV_ICC_FAIL;
    // No area asks for the length. An area is as large as *length says, 0 included: a caller
    // that did not ask first learns the length and finds nothing written.
    const ULONG room = *length;
    *length = static_cast<ULONG>(n);
    if (data == nullptr) return ORV_ICC_OK;
    if (room < n) return ORV_ICC_FAIL;
    for (size_t done = 0; done < n;) {
        const size_t piece = std::min(kPiece, n - done);
        got = cardcmd::ReadBinary(card, 0x00, static_cast<uint16_t>(2 + done),
                                  static_cast<uint8_t>(piece),
                                  std::span<uint8_t>(data + done, piece));
        if (!got.okWith(piece)) return ORV_ICC_FAIL;
        done += piece;
    }
    return ORV_ICC_OK;
}

}  // namespace orv::mngr
