/*
 * Runs the card's RSA and SM2 commands and bridges the byte order of RSA numbers between host and
 * card. RSA data are reversed on the way out, and ReverseResponse turns a successful answer back
 * in the caller's area. A 2048-bit block or modulus is cut into two 128-byte halves, low-order
 * half first, because a one-byte Lc cannot carry 256 bytes. SM2 values keep their order, and those
 * calls mostly just assemble the data field and work out Le. Key generation discards its response,
 * so a new public key has to be read with a separate call.
 */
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

// Reverses the first `result` bytes of a successful response: RSA numbers come back least
// significant byte first.
int32_t ReverseResponse(int32_t result, uint16_t sw, std::span<uint8_t> dest) {
    // Only the received bytes are turned: a 128-byte answer in a 256-byte area is reversed within
    // its first 128 bytes, while reversing the whole area would move it to the far end. A refusal
    // leaves dest as it was.
    if (Succeeded(result, sw) && result > 0) {
        std::reverse(dest.begin(), dest.begin() + result);
    }
    return result;
}

int32_t RsaOperation(DeviceHandle dev, uint8_t ins, uint8_t p1, uint8_t p2, ByteView half,
                     std::span<uint8_t> dest, uint16_t* sw) {
    if (half.size() != kRsaHalf) return kBadArgument;
    // A local word is needed because ReverseResponse depends on the status even when the caller
    // passes a null sw.
    uint16_t word = 0;
    const int32_t result = SendReceive(
        dev, CommandApdu::WithData({0x80, ins, p1, p2}, Reversed(half)).secret(), dest, &word);
    if (result >= 0 && sw != nullptr) *sw = word;
    return ReverseResponse(result, word, dest);
}

// One command for a 1024-bit block; a 2048-bit block as its low-order half (P2 00), then its
// high-order half (P2 01), whose response is the result.
int32_t RsaBlock(DeviceHandle dev, uint8_t ins, uint8_t p1, ByteView block, std::span<uint8_t> dest,
                 uint16_t* sw) {
    if (block.size() == kRsaHalf) return RsaOperation(dev, ins, p1, 0x00, block, dest, sw);
    if (block.size() != 2 * kRsaHalf) return kBadArgument;
    uint16_t word = 0;
    // The answer to the low half stays here, so dest is written only by the second command.
    SecureBytes first(kResponseArea);
    const int32_t result =
        RsaOperation(dev, ins, p1, 0x00, block.subspan(kRsaHalf), first.span(), &word);
    // The high half goes out only after the card has accepted the low one; on a refusal the caller
    // sees the first command's status word.
    if (!Succeeded(result, word)) {
        if (result >= 0 && sw != nullptr) *sw = word;
        return result;
    }
    return RsaOperation(dev, ins, p1, 0x01, block.first(kRsaHalf), dest, sw);
}

}  // namespace

int32_t RsaGenerateKeyPair(DeviceHandle dev, uint8_t p1, uint8_t p2, uint16_t* sw) {
    return Send(dev, CommandApdu::Expect({0x80, 0xD0, p1, p2}, 0x00), sw);
}

int32_t RsaReadKeyComponent(DeviceHandle dev, uint8_t p1, uint8_t p2, uint8_t le,
                            std::span<uint8_t> dest, uint16_t* sw) {
    CommandApdu command = CommandApdu::Expect({0x80, 0xD8, p1, p2}, le);
    // The CRT parts are the private key.
    if (p2 >= kRsaPrimeP && p2 <= kRsaExponentQ) command.secret();
    uint16_t word = 0;
    // Le 00 asks for 256 bytes, so dest must have that much room or the command is not sent.
    const int32_t result = SendExpect(dev, command, le, dest, &word);
    if (result >= 0 && sw != nullptr) *sw = word;
    return ReverseResponse(result, word, dest);
}

int32_t RsaWriteKeyComponent(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView component,
                             uint16_t* sw) {
    // A component over 255 bytes makes an invalid command and returns kBadArgument, which is why a
    // 256-byte modulus has to go through RsaWriteModulus.
    return Send(dev, CommandApdu::WithData({0x80, 0xD2, p1, p2}, Reversed(component)).secret(), sw);
}

int32_t RsaWriteModulus(DeviceHandle dev, uint8_t p1, ByteView modulus, uint16_t* sw) {
    if (modulus.size() == kRsaHalf) return RsaWriteKeyComponent(dev, p1, kRsaModulus, modulus, sw);
    if (modulus.size() != 2 * kRsaHalf) return kBadArgument;
    uint16_t word = 0;
    const int32_t result =
        RsaWriteKeyComponent(dev, p1, kRsaModulus, modulus.subspan(kRsaHalf), &word);
    if (!Succeeded(result, word)) {
        if (result >= 0 && sw != nullptr) *sw = word;
        return result;
    }
    // By now the card has accepted the low half, so a failure here means that only component 02
    // was written.
    return RsaWriteKeyComponent(dev, p1, kRsaModulusHigh, modulus.first(kRsaHalf), sw);
}

int32_t RsaPrivateKeyOperation(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView half,
                               std::span<uint8_t> dest, uint16_t* sw) {
    return RsaOperation(dev, 0xF8, p1, p2, half, dest, sw);
}

int32_t RsaPublicKeyOperation(DeviceHandle dev, uint8_t p2, ByteView half, std::span<uint8_t> dest,
                              uint16_t* sw) {
    return RsaOperation(dev, 0xF6, 0x00, p2, half, dest, sw);
}

int32_t RsaPrivateKeyBlock(DeviceHandle dev, uint8_t p1, ByteView block, std::span<uint8_t> dest,
                           uint16_t* sw) {
    return RsaBlock(dev, 0xF8, p1, block, dest, sw);
}

int32_t RsaPublicKeyBlock(DeviceHandle dev, ByteView block, std::span<uint8_t> dest, uint16_t* sw) {
    return RsaBlock(dev, 0xF6, 0x00, block, dest, sw);
}

int32_t EccGenerateKeyPair(DeviceHandle dev, uint8_t p1, uint8_t p2, uint16_t* sw) {
    return Send(dev, CommandApdu::Expect({0x80, 0x32, p1, p2}, 0x00), sw);
}

int32_t EccReadKey(DeviceHandle dev, uint8_t p1, uint8_t p2, uint8_t le, std::span<uint8_t> dest,
                   uint16_t* sw) {
    CommandApdu command = CommandApdu::Expect({0x80, 0x34, p1, p2}, le);
    if (p2 == 0x01) command.secret();  // the private key
    // The caller's sw is passed straight through, since no reversal here depends on the status.
    return SendExpect(dev, command, le, dest, sw);
}

int32_t EccWriteKey(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView key, uint16_t* sw) {
    return Send(dev, CommandApdu::WithData({0x80, 0x36, p1, p2}, key).secret(), sw);
}

int32_t EccEncrypt(DeviceHandle dev, ByteView plaintext, std::span<uint8_t> dest, uint16_t* sw) {
    if (plaintext.size() > kEccEncryptMax) return kBadArgument;
    // At the 159-byte limit Le is 159 + 96 = 255, the largest value one byte holds; 160 would wrap
    // to 00. A 32-byte plaintext gives 128.
    const auto le = static_cast<uint8_t>(plaintext.size() + kSm2CipherOverhead);
    return SendExpect(dev,
                      CommandApdu::WithDataExpect({0x80, 0x38, 0x00, 0x00}, plaintext, le).secret(),
                      le, dest, sw);
}

int32_t EccDecrypt(DeviceHandle dev, uint8_t p1, ByteView ciphertext, std::span<uint8_t> dest,
                   uint16_t* sw) {
    if (ciphertext.size() > kEccDecryptMax) return kBadArgument;
    // A 128-byte ciphertext gives 32. One of 96 bytes gives 00, which ExpectedLength reads as 256,
    // and one of 40 bytes wraps to 200.
    const auto le = static_cast<uint8_t>((ciphertext.size() - kSm2CipherOverhead) & 0xFF);
    // Le wraps for a ciphertext shorter than C1 and C3: the response is bounded by Le and by the
    // area, without asking for an area of Le bytes.
    return SendReceive(dev,
                       CommandApdu::WithDataExpect({0x80, 0x3A, p1, 0x00}, ciphertext, le).secret(),
                       dest, ExpectedLength(le), sw);
}

int32_t EccSign(DeviceHandle dev, uint8_t p1, ByteView data, std::span<uint8_t> dest,
                uint16_t* sw) {
    return SendExpect(
        dev, CommandApdu::WithDataExpect({0x80, 0x3C, p1, 0x00}, data, kSm2SignatureLength),
        kSm2SignatureLength, dest, sw);
}

int32_t EccVerify(DeviceHandle dev, ByteView data, ByteView signature, uint16_t* sw) {
    Bytes field(data.begin(), data.end());
    // The 255-byte limit of WithData applies to both parts together: with a 64-byte signature, at
    // most 191 bytes of data fit.
    field.insert(field.end(), signature.begin(), signature.end());
    return Send(dev, CommandApdu::WithData({0x80, 0x3E, 0x00, 0x00}, field), sw);
}

int32_t EccKeyAgreement(DeviceHandle dev, const EccAgreementInput& in, std::span<uint8_t> dest,
                        uint16_t* sw) {
    // Each identifier length must fit its two-byte field. Their sum is caught later: the other
    // fields take 199 bytes, so ExtendedWithData yields an invalid command once the two
    // identifiers together exceed 65336 bytes.
    if (in.ownId.size() > 0xFFFF || in.peerId.size() > 0xFFFF) return kBadArgument;
    const size_t l1 = in.ownId.size();
    const size_t l2 = in.peerId.size();
    // The lengths lead because the identifiers follow with no separator. Two 16-byte identifiers
    // give 7 + 32 + 192 = 231 data bytes, sent with Lc 00 E7. The container wipes itself because
    // the private key is appended to it.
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
                       dest, sw);
}

}  // namespace orv::cardcmd
