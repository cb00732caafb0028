// The issuer master key and the logical devices.
#include <array>

#include "cardcmd/access.h"
#include "cardcmd/filesystem.h"
#include "cardcmd/stored_object.h"
#include "frame/config.h"
#include "frame/trace.h"
#include "mngr/management.h"
#include "mngr/secure_channel.h"

namespace orv::mngr {

namespace {

// A key argument copied into its area; wiped when it goes.
struct KeyArg {
    // Declared before ok on purpose: members are initialised in declaration order, so the zero
    // fill comes before TakeKey writes the key. The other way round it would erase the key.
    std::array<uint8_t, kKeyLength> bytes{};
    bool ok = false;
    // The constructor cannot return a result, so callers must test ok before using view(). After a
    // refusal the bytes are all zero.
    KeyArg(const BYTE* key, ULONG length, size_t area = kKeyArgumentArea)
        : ok(TakeKey(key, length, bytes, area)) {}
    ~KeyArg() { Wipe(bytes.data(), bytes.size()); }
    // Copying is ruled out so that the key exists in one place, which the destructor wipes.
    KeyArg(const KeyArg&) = delete;
    KeyArg& operator=(const KeyArg&) = delete;
    KeyView view() const { return bytes; }
};

// A key the card is to keep comes whole: a shorter one would be kept padded with zero bytes
// (sixteen of them for length 0) and a longer one cut, neither of them the key the caller holds.
bool WholeKey(const BYTE* key, ULONG length) {
    return key != nullptr && length == kKeyLength;
}

bool SelectIssuerDomain(DeviceHandle dev) {
    return cardcmd::SelectFile(dev, cardcmd::kSelectByName, 0x00, {}).ok();
}

bool SelectDevice(DeviceHandle dev, uint8_t n) {
    return cardcmd::SelectByName(dev, DeviceAid(n)).ok();
}

bool WriteDeviceKey(DeviceHandle dev, KeyView key) {
    const SecureBytes record = cardcmd::WriteKeyRecord(key);
    return cardcmd::WriteKey(dev, 0x80, 0x01, 0x00, record.view()).ok();
}

// The label a new logical device gets, as formatting writes it: "VARN" and 60 zero bytes.
constexpr size_t kLabelLength = 64;

}  // namespace

ULONG ChangeMK(DeviceHandle card, const BYTE* oldKey, ULONG oldLen, const BYTE* newKey,
               ULONG newLen) {
    trace::Text("ORV_ICC_ChangeMK begin, hCard=%x", card);
    if (!WholeKey(newKey, newLen)) return ORV_ICC_FAIL;
    KeyArg oldArg(oldKey, oldLen), newArg(newKey, newLen);
    if (!oldArg.ok || !newArg.ok) return ORV_ICC_FAIL;
    if (!SelectIssuerDomain(card)) return ORV_ICC_FAIL;
    Channel channel;
    if (OpenIssuerChannel(card, oldArg.view(), &channel) != 0) return ORV_ICC_FAIL;
    SecureBytes data(kPutKeyDataLength);
    PutKeyData(KeyView(channel.dek.data(), kKeyLength), newArg.view(),
               std::span<uint8_t, kPutKeyDataLength>(data.data(), kPutKeyDataLength));
    const bool put = cardcmd::Send(card, cardcmd::CommandApdu::WithData(
                                             {0x80, 0xD8, channel.keyVersion, 0x01}, data.view())
                                             .secret())
                         .ok();
    return put ? ORV_ICC_OK : ORV_ICC_FAIL;
}

ULONG ChangeLogicDeviceMK(DeviceHandle card, ULONG n, const BYTE* oldKey, ULONG oldLen,
                          const BYTE* newKey, ULONG newLen) {
    trace::Text("ORV_ICC_ChangeLogicDeviceMK begin, hCard=%x", card);
    if (n != 1 && n != 2) return ORV_ICC_FAIL;
    if (!WholeKey(newKey, newLen)) return ORV_ICC_FAIL;
    KeyArg oldArg(oldKey, oldLen, kCardCipherKeyArea), newArg(newKey, newLen);
    if (!oldArg.ok || !newArg.ok) return ORV_ICC_FAIL;
    if (!SelectDevice(card, static_cast<uint8_t>(n))) return ORV_ICC_FAIL;
    if (AuthenticateWithCardCipher(card, oldArg.view()) != 0) return ORV_ICC_FAIL;
    return WriteDeviceKey(card, newArg.view()) ? ORV_ICC_OK : ORV_ICC_FAIL;
}

ULONG CreateLogicDevice(DeviceHandle card, ULONG n, const BYTE* issuerKey, ULONG issuerLen,
                        const BYTE* deviceKey, ULONG deviceLen) {
    trace::Text("ORV_ICC_CreateLogicDevice begin, hCard=%x", card);
    if (n != 1 && n != 2) return ORV_ICC_FAIL;
    if (!WholeKey(deviceKey, deviceLen)) return ORV_ICC_FAIL;
    KeyArg issuerArg(issuerKey, issuerLen), deviceArg(deviceKey, deviceLen);
    if (!issuerArg.ok || !deviceArg.ok) return ORV_ICC_FAIL;
    const auto number = static_cast<uint8_t>(n);
    std::optional<SecureBytes> initial = config::GetKey(config::Key::InitialDevice);
    if (!initial || initial->size() != kKeyLength) return ORV_ICC_FAIL;

    if (!SelectIssuerDomain(card)) return ORV_ICC_FAIL;
    Channel channel;
    if (OpenIssuerChannel(card, issuerArg.view(), &channel) != 0) return ORV_ICC_FAIL;
    const auto install = InstallData(number);
    if (!cardcmd::Send(card, cardcmd::CommandApdu::WithData({0x80, 0xE6, 0x0C, 0x00}, install))
             .ok())
        return ORV_ICC_FAIL;
    if (!SelectDevice(card, number)) return ORV_ICC_FAIL;
    if (AuthenticateWithCardCipher(card, KeyView(initial->data(), kKeyLength)) != 0)
        return ORV_ICC_FAIL;
    if (!WriteDeviceKey(card, deviceArg.view())) return ORV_ICC_FAIL;

    // The label file EF01: 80 bytes, no access conditions beyond the defaults.
    static constexpr std::array<uint8_t, 14> kLabelFile = {0xEF, 0x01, 0x00, 0x00, 0x00, 0x50};
    if (!cardcmd::CreateFile(card, cardcmd::kCreateBinaryFile, kLabelFile).ok())
        return ORV_ICC_FAIL;
    std::array<uint8_t, kLabelLength> label{'V', 'A', 'R', 'N'};
    return cardcmd::WriteStoredObject(card, label, kPiece) == 0 ? ORV_ICC_OK : ORV_ICC_FAIL;
}

ULONG DeleteLogicDevice(DeviceHandle card, ULONG n, const BYTE* issuerKey, ULONG issuerLen) {
    trace::Text("ORV_ICC_DeleteLogicDevice begin, hCard=%x", card);
    if (n < 1 || n > 4) return ORV_ICC_FAIL;
    KeyArg issuerArg(issuerKey, issuerLen);
    if (!issuerArg.ok) return ORV_ICC_FAIL;
    if (!SelectIssuerDomain(card)) return ORV_ICC_FAIL;
    Channel channel;
    if (OpenIssuerChannel(card, issuerArg.view(), &channel) != 0) return ORV_ICC_FAIL;
    const auto deletion = DeleteData(static_cast<uint8_t>(n));
    const bool deleted =
        cardcmd::Send(card, cardcmd::CommandApdu::WithData({0x80, 0xE4, 0x00, 0x00}, deletion))
            .ok();
    return deleted ? ORV_ICC_OK : ORV_ICC_FAIL;
}

}  // namespace orv::mngr
