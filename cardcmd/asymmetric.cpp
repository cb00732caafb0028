#include "cardcmd/asymmetric.h"

#include <algorithm>

namespace orv::cardcmd {

namespace {

// The copy is a wiping container because private key components and plaintext pass through here.
SecureBytes Reversed(ByteView bytes) {
    SecureBytes out(bytes);
    std::reverse(out.begin(), out.end());
    return out;
}

// Reverses the response bytes of a successful command: RSA numbers come back least significant
// byte first.
Response Reversing(Response response, std::span<uint8_t> dest) {
    std::reverse(dest.begin(), dest.begin() + static_cast<std::ptrdiff_t>(response.length()));
    return response;
}

Response RsaOperation(DeviceHandle dev, uint8_t ins, uint8_t p1, uint8_t p2, ByteView half,
                      std::span<uint8_t> dest) {
    if (half.size() != kRsaHalf) return Response::Failed(kBadArgument);
    return Reversing(
        SendReceive(dev, CommandApdu::WithData({0x80, ins, p1, p2}, Reversed(half)).secret(), dest),
        dest);
}

// One command for a 1024-bit block; a 2048-bit block as its low-order half (P2 00), then its
// high-order half (P2 01), whose response is the result.
Response RsaBlock(DeviceHandle dev, uint8_t ins, uint8_t p1, ByteView block,
                  std::span<uint8_t> dest) {
    if (block.size() == kRsaHalf) return RsaOperation(dev, ins, p1, 0x00, block, dest);
    if (block.size() != 2 * kRsaHalf) return Response::Failed(kBadArgument);
    SecureBytes first(kResponseArea);
    const Response low = RsaOperation(dev, ins, p1, 0x00, block.subspan(kRsaHalf), first.span());
    if (!low.ok()) return low;
    return RsaOperation(dev, ins, p1, 0x01, block.first(kRsaHalf), dest);
}

}  // namespace

Response RsaGenerateKeyPair(DeviceHandle dev, uint8_t p1, uint8_t p2) {
    return Send(dev, CommandApdu::Expect({0x80, 0xD0, p1, p2}, 0x00));
}

Response RsaReadKeyComponent(DeviceHandle dev, uint8_t p1, uint8_t p2, uint8_t le,
                             std::span<uint8_t> dest) {
    CommandApdu command = CommandApdu::Expect({0x80, 0xD8, p1, p2}, le);
    // The CRT parts are the private key.
    if (p2 >= kRsaPrimeP && p2 <= kRsaExponentQ) command.secret();
    return Reversing(SendExpect(dev, command, le, dest), dest);
}

Response RsaWriteKeyComponent(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView component) {
    return Send(dev, CommandApdu::WithData({0x80, 0xD2, p1, p2}, Reversed(component)).secret());
}

Response RsaWriteModulus(DeviceHandle dev, uint8_t p1, ByteView modulus) {
    if (modulus.size() == kRsaHalf) return RsaWriteKeyComponent(dev, p1, kRsaModulus, modulus);
    if (modulus.size() != 2 * kRsaHalf) return Response::Failed(kBadArgument);
    const Response low = RsaWriteKeyComponent(dev, p1, kRsaModulus, modulus.subspan(kRsaHalf));
    if (!low.ok()) return low;
    return RsaWriteKeyComponent(dev, p1, kRsaModulusHigh, modulus.first(kRsaHalf));
}

Response RsaPrivateKeyOperation(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView half,
                                std::span<uint8_t> dest) {
    return RsaOperation(dev, 0xF8, p1, p2, half, dest);
}

Response RsaPublicKeyOperation(DeviceHandle dev, uint8_t p2, ByteView half,
                               std::span<uint8_t> dest) {
    return RsaOperation(dev, 0xF6, 0x00, p2, half, dest);
}

Response RsaPrivateKeyBlock(DeviceHandle dev, uint8_t p1, ByteView block, std::span<uint8_t> dest) {
    return RsaBlock(dev, 0xF8, p1, block, dest);
}

Response RsaPublicKeyBlock(DeviceHandle dev, ByteView block, std::span<uint8_t> dest) {
    return RsaBlock(dev, 0xF6, 0x00, block, dest);
}

Response EccGenerateKeyPair(DeviceHandle dev, uint8_t p1, uint8_t p2) {
    return Send(dev, CommandApdu::Expect({0x80, 0x32, p1, p2}, 0x00));
}

Response EccReadKey(DeviceHandle dev, uint8_t p1, uint8_t p2, uint8_t le, std::span<uint8_t> dest) {
    CommandApdu command = CommandApdu::Expect({0x80, 0x34, p1, p2}, le);
    if (p2 == 0x01) command.secret();  // the private key
    return SendExpect(dev, command, le, dest);
}

Response EccWriteKey(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView key) {
    return Send(dev, CommandApdu::WithData({0x80, 0x36, p1, p2}, key).secret());
}

Response EccEncrypt(DeviceHandle dev, ByteView plaintext, std::span<uint8_t> dest) {
    if (plaintext.size() > kEccEncryptMax) return Response::Failed(kBadArgument);
    const auto le = static_cast<uint8_t>(plaintext.size() + kSm2CipherOverhead);
    return SendExpect(dev,
                      CommandApdu::WithDataExpect({0x80, 0x38, 0x00, 0x00}, plaintext, le).secret(),
                      le, dest);
}

Response EccDecrypt(DeviceHandle dev, uint8_t p1, ByteView ciphertext, std::span<uint8_t> dest) {
    if (ciphertext.size() > kEccDecryptMax) return Response::Failed(kBadArgument);
    const auto le = static_cast<uint8_t>((ciphertext.size() - kSm2CipherOverhead) & 0xFF);
    // Le wraps for a ciphertext shorter than C1 and C3: the response is bounded by Le and by the
    // area, without asking for an area of Le bytes.
    return SendReceive(dev,
                       CommandApdu::WithDataExpect({0x80, 0x3A, p1, 0x00}, ciphertext, le).secret(),
                       dest, ExpectedLength(le));
}

Response EccSign(DeviceHandle dev, uint8_t p1, ByteView data, std::span<uint8_t> dest) {
    return SendExpect(
        dev, CommandApdu::WithDataExpect({0x80, 0x3C, p1, 0x00}, data, kSm2SignatureLength),
        kSm2SignatureLength, dest);
}

Response EccVerify(DeviceHandle dev, ByteView data, ByteView signature) {
    Bytes field(data.begin(), data.end());
    field.insert(field.end(), signature.begin(), signature.end());
    return Send(dev, CommandApdu::WithData({0x80, 0x3E, 0x00, 0x00}, field));
}

Response EccKeyAgreement(DeviceHandle dev, const EccAgreementInput& in, std::span<uint8_t> dest) {
    if (in.ownId.size() > 0xFFFF || in.peerId.size() > 0xFFFF)
        return Response::Failed(kBadArgument);
    const size_t l1 = in.ownId.size();
    const size_t l2 = in.peerId.size();
    SecureBytes data{0x01,
                     static_cast<uint8_t>(l1 >> 8),
                     static_cast<uint8_t>(l1 & 0xFF),
                     static_cast<uint8_t>(l2 >> 8),
                     static_cast<uint8_t>(l2 & 0xFF),
                     in.role,
                     static_cast<uint8_t>(kAgreedKeyLength)};
    data.append(in.ownId);
    data.append(in.peerId);
    data.append(in.peerTempPublic);
    data.append(in.peerStaticPublic);
    data.append(in.ownTempPublicX);
    data.append(in.ownTempPrivate);
    return SendReceive(dev, CommandApdu::ExtendedWithData({0x80, 0x42, 0x0C, 0x0D}, data).secret(),
                       dest);
}

}  // namespace orv::cardcmd
