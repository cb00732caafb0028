#include "cardcmd/symmetric.h"

#include <algorithm>

#include "frame/trace.h"

namespace orv::cardcmd {

// The default case treats an unknown identifier as CBC: 0, for example, gives 80, for which
// IsCbcSelector is true, and no error is reported here.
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

namespace {

constexpr size_t kHeader = 5;  // CLA INS P1 P2 Lc

// One cipher command's bytes, laid out once for a run of commands under the same key: header,
// key and (CBC) IV stay, the piece, Lc and Le change from command to command. The area holds
// the key, so it is wiped when the run ends.
class CipherCommand {
  public:
    CipherCommand(uint8_t ins, uint8_t p1, uint8_t p2, SymKey key, bool cbc)
        : head_(kHeader + kSymKeyLength + (cbc ? kSymBlock : 0)), bytes_(head_ + kSymChunk + 1) {
        bytes_[0] = 0x80;
        bytes_[1] = ins;
        bytes_[2] = p1;
        bytes_[3] = p2;
        std::copy(key.begin(), key.end(), bytes_.begin() + kHeader);
    }

    std::span<uint8_t, kSymBlock> Iv() {
        return std::span<uint8_t, kSymBlock>(bytes_.data() + kHeader + kSymKeyLength, kSymBlock);
    }

    // The command for `piece` (1 to 208 bytes): 80 INS P1 P2 Lc key [IV] piece Le.
    ByteView For(ByteView piece) {
        const size_t n = piece.size();
        bytes_[4] = static_cast<uint8_t>(head_ - kHeader + n);
        std::copy(piece.begin(), piece.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
        bytes_[head_ + n] = static_cast<uint8_t>(n);
        return bytes_.view().first(head_ + n + 1);
    }

    // The last block of the `n` piece bytes the command carried becomes the IV: taken from the
    // command itself, so an output area over the input cannot have changed it.
    void ChainFromSent(size_t n) {
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(head_ + n - kSymBlock), kSymBlock,
                    Iv().begin());
    }

  private:
    size_t head_;
    SecureBytes bytes_;
};

// Sends one piece; the answer (exactly n bytes) goes to `dest`, the exchange working in `area`.
Response SendPiece(DeviceHandle dev, CipherCommand& command, ByteView piece,
                   std::span<uint8_t> area, std::span<uint8_t> dest) {
    if (piece.empty() || piece.size() > kSymChunk) return Response::Failed(kBadArgument);
    const size_t le = piece.size();
    if (dest.size() < le) return Response::Failed(kBadArgument);
    return SendBytes(dev, command.For(piece), true, area, dest, le);
}

Response SendOne(DeviceHandle dev, uint8_t ins, uint8_t p1, uint8_t p2, SymKey key,
                 const uint8_t* iv, ByteView input, std::span<uint8_t> dest) {
    if (input.empty() || input.size() > kSymChunk) return Response::Failed(kBadArgument);
    CipherCommand command(ins, p1, p2, key, iv != nullptr);
    if (iv != nullptr) std::copy_n(iv, kSymBlock, command.Iv().begin());
    SecureBytes area(kResponseArea);
    return SendPiece(dev, command, input, area.span(), dest);
}

constexpr uint8_t kInsEcb = 0xF3;
constexpr uint8_t kInsCbc = 0xF1;

}  // namespace

Response SymCipherEcb(DeviceHandle dev, uint8_t p1, uint8_t p2, SymKey key, ByteView input,
                      std::span<uint8_t> dest) {
    return SendOne(dev, kInsEcb, p1, p2, key, nullptr, input, dest);
}

Response SymCipherCbc(DeviceHandle dev, uint8_t p1, uint8_t p2, SymKey key, SymIv iv,
                      ByteView input, std::span<uint8_t> dest) {
    return SendOne(dev, kInsCbc, p1, p2, key, iv.data(), input, dest);
}

namespace {

// How a CBC run finds each further command's IV.
enum class Chain {
    kNone,    // ECB, or every command with the caller's IV
    kOutput,  // the last cipher block received (encryption)
    kInput,   // the last cipher block sent (decryption)
};

// The chunk loop of all directions: 208 bytes a command, the remainder in the last. `iv` is
// null in ECB mode. One command area and one response area serve the whole run.
int32_t ChunkLoop(DeviceHandle dev, uint8_t p1, uint8_t p2, SymKey key, const uint8_t* iv,
                  Chain chain, ByteView input, std::span<uint8_t> output, size_t* outLen) {
    if (outLen == nullptr || output.size() < input.size()) return kFailed;
    if (p1 == kSymDecrypt && input.size() % kSymBlock != 0) return kFailed;
    CipherCommand command(iv == nullptr ? kInsEcb : kInsCbc, p1, p2, key, iv != nullptr);
    if (iv != nullptr) std::copy_n(iv, kSymBlock, command.Iv().begin());
    SecureBytes area(kResponseArea);
    size_t total = 0;
    for (size_t done = 0; done < input.size(); done += kSymChunk) {
        const size_t n = std::min(kSymChunk, input.size() - done);
        const ByteView piece = input.subspan(done, n);
        const std::span<uint8_t> out = output.subspan(done, n);
        const Response response = SendPiece(dev, command, piece, area.span(), out);
        // The card answers each piece with as many bytes as it was given.
        if (!response.okWith(n)) return kFailed;
        total += n;
        if (n >= kSymBlock) {
            if (chain == Chain::kOutput)
                std::copy_n(out.end() - kSymBlock, kSymBlock, command.Iv().begin());
            if (chain == Chain::kInput) command.ChainFromSent(n);
        }
    }
    *outLen = total;
    return 0;
}

}  // namespace

int32_t EcbEncrypt(DeviceHandle dev, SymKey key, ByteView input, std::span<uint8_t> output,
                   size_t* outLen, uint8_t p2) {
    return ChunkLoop(dev, kSymEncrypt, p2, key, nullptr, Chain::kNone, input, output, outLen);
}

int32_t EcbDecrypt(DeviceHandle dev, SymKey key, ByteView input, std::span<uint8_t> output,
                   size_t* outLen, uint8_t p2) {
    return ChunkLoop(dev, kSymDecrypt, p2, key, nullptr, Chain::kNone, input, output, outLen);
}

int32_t CbcEncrypt(DeviceHandle dev, SymKey key, SymIv iv, ByteView input,
                   std::span<uint8_t> output, size_t* outLen, uint8_t p2) {
    return ChunkLoop(dev, kSymEncrypt, p2, key, iv.data(), Chain::kOutput, input, output, outLen);
}

int32_t CbcDecrypt(DeviceHandle dev, SymKey key, SymIv iv, ByteView input,
                   std::span<uint8_t> output, size_t* outLen, uint8_t p2) {
    return ChunkLoop(dev, kSymDecrypt, p2, key, iv.data(), Chain::kNone, input, output, outLen);
}

int32_t CbcDecryptChained(DeviceHandle dev, SymKey key, SymIv iv, ByteView input,
                          std::span<uint8_t> output, size_t* outLen, uint8_t p2) {
    return ChunkLoop(dev, kSymDecrypt, p2, key, iv.data(), Chain::kInput, input, output, outLen);
}

// The cipher is chosen by `p2`, whatever the name says.
int32_t QXEX_SM1Decrypt(DeviceHandle dev, SymKey key, ByteView input, std::span<uint8_t> output,
                        size_t* outLen, uint8_t p2) {
    trace::Text("QXEX_SM1Decrypt nInLen = %d", static_cast<int>(input.size()));
    return EcbDecrypt(dev, key, input, output, outLen, p2);
}

}  // namespace orv::cardcmd
