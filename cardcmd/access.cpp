/*
 * Builds the access-control commands, each as one CommandApdu passed to Send, or to SendExpect
 * when the card answers with data. Their result is returned unchanged and the status word comes
 * back through sw. Nothing is kept between calls and nothing is encrypted here: callers bring
 * finished cryptograms and MACs, and must send the commands in the order the card expects.
 */
#include "cardcmd/access.h"

#include <algorithm>

namespace orv::cardcmd {

int32_t GetChallenge(DeviceHandle dev, uint8_t le, std::span<uint8_t> dest, uint16_t* sw) {
    return SendExpect(dev, CommandApdu::Expect({0x00, 0x84, 0x00, 0x00}, le), le, dest, sw);
}

// Sends the same bytes as GetChallenge; only the secret mark differs.
int32_t GetSecretChallenge(DeviceHandle dev, uint8_t le, std::span<uint8_t> dest, uint16_t* sw) {
    return SendExpect(dev, CommandApdu::Expect({0x00, 0x84, 0x00, 0x00}, le).secret(), le, dest,
                      sw);
}

int32_t ExternalAuthenticate(DeviceHandle dev, uint8_t p2, std::span<const uint8_t, 8> cryptogram,
                             uint16_t* sw) {
    return Send(dev, CommandApdu::WithData({0x00, 0x82, 0x00, p2}, cryptogram).secret(), sw);
}

int32_t VerifyPin(DeviceHandle dev, uint8_t p2, ByteView data, uint16_t* sw) {
    return Send(dev, CommandApdu::WithData({0x00, 0x20, 0x00, p2}, data).secret(), sw);
}

int32_t ChangePin(DeviceHandle dev, uint8_t p2, ByteView data, uint16_t* sw) {
    return Send(dev, CommandApdu::WithData({0x80, 0x5E, 0x00, p2}, data).secret(), sw);
}

int32_t UnblockPin(DeviceHandle dev, uint8_t cla, ByteView data, uint16_t* sw) {
    return Send(dev, CommandApdu::WithData({cla, 0x5E, 0x01, 0x01}, data).secret(), sw);
}

int32_t InstallPin(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView data, uint16_t* sw) {
    return Send(dev, CommandApdu::WithData({0x84, 0x4C, p1, p2}, data).secret(), sw);
}

int32_t GetPinInfo(DeviceHandle dev, uint8_t p1, uint8_t p2, uint8_t le, std::span<uint8_t> dest,
                   uint16_t* sw) {
    return SendExpect(dev, CommandApdu::Expect({0x80, 0x30, p1, p2}, le), le, dest, sw);
}

int32_t ResetSecurityState(DeviceHandle dev, uint8_t p1, uint8_t p2, uint16_t* sw) {
    return Send(dev, CommandApdu::NoData({0x80, 0x31, p1, p2}), sw);
}

int32_t WriteKey(DeviceHandle dev, uint8_t cla, uint8_t p1, uint8_t p2, ByteView data,
                 uint16_t* sw) {
    return Send(dev, CommandApdu::WithData({cla, 0xD4, p1, p2}, data).secret(), sw);
}

// An 8-byte key fills bytes 3 to 10 and leaves 11 to 18 zero. A key over 16 bytes is cut without
// an error.
SecureBytes WriteKeyRecord(ByteView key) {
    SecureBytes record(19);
    std::copy_n(key.begin(), std::min<size_t>(key.size(), 16), record.begin() + 3);
    return record;
}

int32_t ReaderAuthenticate(DeviceHandle dev, ByteView certificate, ByteView authData,
                           uint16_t* sw) {
    // Checked before the copy, which would otherwise run past the buffer. On this return nothing
    // has been sent and sw is untouched. An overlong certificate is cut instead.
    if (authData.size() > kReaderAuthDataLength) return kBadArgument;
    SecureBytes data(kReaderCertificateLength + kReaderAuthDataLength);
    std::copy_n(certificate.begin(), std::min(certificate.size(), kReaderCertificateLength),
                data.begin());
    // Starts at offset 150 even after a shorter certificate, so the data is always 150 + 64 = 214
    // bytes (D6) with both parts in fixed places.
    std::copy(authData.begin(), authData.end(), data.begin() + kReaderCertificateLength);
    return Send(dev, CommandApdu::WithData({0x80, 0x4A, 0x00, 0x00}, data).secret(), sw);
}

}  // namespace orv::cardcmd
