#include "cardcmd/access.h"

#include <algorithm>

namespace orv::cardcmd {

Response GetChallenge(DeviceHandle dev, uint8_t le, std::span<uint8_t> dest) {
    return SendExpect(dev, CommandApdu::Expect({0x00, 0x84, 0x00, 0x00}, le), le, dest);
}

Response GetSecretChallenge(DeviceHandle dev, uint8_t le, std::span<uint8_t> dest) {
    return SendExpect(dev, CommandApdu::Expect({0x00, 0x84, 0x00, 0x00}, le).secret(), le, dest);
}

Response ExternalAuthenticate(DeviceHandle dev, uint8_t p2,
                              std::span<const uint8_t, 8> cryptogram) {
    return Send(dev, CommandApdu::WithData({0x00, 0x82, 0x00, p2}, cryptogram).secret());
}

Response VerifyPin(DeviceHandle dev, uint8_t p2, ByteView data) {
    return Send(dev, CommandApdu::WithData({0x00, 0x20, 0x00, p2}, data).secret());
}

Response ChangePin(DeviceHandle dev, uint8_t p2, ByteView data) {
    return Send(dev, CommandApdu::WithData({0x80, 0x5E, 0x00, p2}, data).secret());
}

Response UnblockPin(DeviceHandle dev, uint8_t cla, ByteView data) {
    return Send(dev, CommandApdu::WithData({cla, 0x5E, 0x01, 0x01}, data).secret());
}

Response InstallPin(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView data) {
    return Send(dev, CommandApdu::WithData({0x84, 0x4C, p1, p2}, data).secret());
}

Response GetPinInfo(DeviceHandle dev, uint8_t p1, uint8_t p2, uint8_t le, std::span<uint8_t> dest) {
    return SendExpect(dev, CommandApdu::Expect({0x80, 0x30, p1, p2}, le), le, dest);
}

Response ResetSecurityState(DeviceHandle dev, uint8_t p1, uint8_t p2) {
    return Send(dev, CommandApdu::NoData({0x80, 0x31, p1, p2}));
}

Response WriteKey(DeviceHandle dev, uint8_t cla, uint8_t p1, uint8_t p2, ByteView data) {
    return Send(dev, CommandApdu::WithData({cla, 0xD4, p1, p2}, data).secret());
}

// An 8-byte key fills bytes 3 to 10 and leaves 11 to 18 zero. A key over 16 bytes is cut without
// an error.
SecureBytes WriteKeyRecord(ByteView key) {
    SecureBytes record(19);
    std::copy_n(key.begin(), std::min<size_t>(key.size(), 16), record.begin() + 3);
    return record;
}

Response ReaderAuthenticate(DeviceHandle dev, ByteView certificate, ByteView authData) {
    if (authData.size() > kReaderAuthDataLength) return Response::Failed(kBadArgument);
    SecureBytes data(kReaderCertificateLength + kReaderAuthDataLength);
    std::copy_n(certificate.begin(), std::min(certificate.size(), kReaderCertificateLength),
                data.begin());
    std::copy(authData.begin(), authData.end(), data.begin() + kReaderCertificateLength);
    return Send(dev, CommandApdu::WithData({0x80, 0x4A, 0x00, 0x00}, data).secret());
}

}  // namespace orv::cardcmd
