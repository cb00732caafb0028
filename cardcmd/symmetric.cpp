#include "cardcmd/symmetric.h"

#include <algorithm>

#include "frame/trace.h"

namespace orv::cardcmd {

uint8_t SymSelector(uint32_t algId) {
    switch (algId) {
        case 0x00000201:  // SSF33 ECB
            return 0x00;
        case 0x00000101:  // SM1 ECB
            return 0x01;
        case 0x00000401:  // SM4 ECB
            return 0x02;
        case 0x00000102:  // SM1 CBC
            return 0x81;
        case 0x00000402:  // SM4 CBC
            return 0x82;
        default:  // SSF33 CBC and everything the card does not know
            return 0x80;
    }
}

Response SymCipherEcb(DeviceHandle dev, uint8_t p1, uint8_t p2, SymKey key, ByteView input,
                      std::span<uint8_t> dest) {
    if (input.empty() || input.size() > kSymChunk) return Response::Failed(kBadArgument);
    SecureBytes data(key);
    data.append(input);
    const auto le = static_cast<uint8_t>(input.size());
    return SendExpect(dev, CommandApdu::WithDataExpect({0x80, 0xF3, p1, p2}, data, le).secret(), le,
                      dest);
}

Response SymCipherCbc(DeviceHandle dev, uint8_t p1, uint8_t p2, SymKey key, SymIv iv,
                      ByteView input, std::span<uint8_t> dest) {
    if (input.empty() || input.size() > kSymChunk) return Response::Failed(kBadArgument);
    SecureBytes data(key);
    data.append(iv);
    data.append(input);
    const auto le = static_cast<uint8_t>(input.size());
    return SendExpect(dev, CommandApdu::WithDataExpect({0x80, 0xF1, p1, p2}, data, le).secret(), le,
                      dest);
}

namespace {

// The chunk loop of all four directions: 208 bytes a command, the remainder in the last.
// `iv` is null in ECB mode; `chain` makes each further IV the last cipher block received.
int32_t ChunkLoop(DeviceHandle dev, uint8_t p1, uint8_t p2, SymKey key, const uint8_t* iv,
                  bool chain, ByteView input, std::span<uint8_t> output, size_t* outLen) {
    if (outLen == nullptr || output.size() < input.size()) return kFailed;
    if (p1 == kSymDecrypt && input.size() % kSymBlock != 0) return kFailed;
    SecureBytes currentIv;
    if (iv != nullptr) currentIv = SecureBytes(ByteView(iv, kSymBlock));
    size_t total = 0;
    for (size_t done = 0; done < input.size(); done += kSymChunk) {
        const size_t n = std::min(kSymChunk, input.size() - done);
        const ByteView piece = input.subspan(done, n);
        const std::span<uint8_t> out = output.subspan(done, n);
        const Response response =
            iv == nullptr
                ? SymCipherEcb(dev, p1, p2, key, piece, out)
                : SymCipherCbc(dev, p1, p2, key, SymIv(currentIv.data(), kSymBlock), piece, out);
        // The card answers each piece with as many bytes as it was given.
        if (!response.okWith(n)) return kFailed;
        total += n;
        if (chain && n >= kSymBlock) {
            std::copy_n(out.end() - kSymBlock, kSymBlock, currentIv.begin());
        }
    }
    *outLen = total;
    return 0;
}

}  // namespace

int32_t EcbEncrypt(DeviceHandle dev, SymKey key, ByteView input, std::span<uint8_t> output,
                   size_t* outLen, uint8_t p2) {
    return ChunkLoop(dev, kSymEncrypt, p2, key, nullptr, false, input, output, outLen);
}

int32_t EcbDecrypt(DeviceHandle dev, SymKey key, ByteView input, std::span<uint8_t> output,
                   size_t* outLen, uint8_t p2) {
    return ChunkLoop(dev, kSymDecrypt, p2, key, nullptr, false, input, output, outLen);
}

int32_t CbcEncrypt(DeviceHandle dev, SymKey key, SymIv iv, ByteView input,
                   std::span<uint8_t> output, size_t* outLen, uint8_t p2) {
    return ChunkLoop(dev, kSymEncrypt, p2, key, iv.data(), true, input, output, outLen);
}

int32_t CbcDecrypt(DeviceHandle dev, SymKey key, SymIv iv, ByteView input,
                   std::span<uint8_t> output, size_t* outLen, uint8_t p2) {
    return ChunkLoop(dev, kSymDecrypt, p2, key, iv.data(), false, input, output, outLen);
}

int32_t QXEX_SM1Decrypt(DeviceHandle dev, SymKey key, ByteView input, std::span<uint8_t> output,
                        size_t* outLen, uint8_t p2) {
    trace::Text("QXEX_SM1Decrypt nInLen = %d", static_cast<int>(input.size()));
    return EcbDecrypt(dev, key, input, output, outLen, p2);
}

}  // namespace orv::cardcmd
