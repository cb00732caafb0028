// Encryption and decryption with a session key. The block cipher runs on the card, the key (and in
// CBC mode the chaining value) inside every command; the host picks the mode from the key's
// algorithm, pads over 16-byte blocks, holds partial blocks back between updates, carries the
// chaining value and cuts the data into commands of at most 208 bytes.
//
// Output areas: a null output pointer asks for the length. A non-zero *length on entry is the
// size of the caller's area, and a result that would not fit is refused with
// SAR_BUFFER_TOO_SMALL (the length then says what is needed) before any state changes; 0 keeps
// the interface's old convention of an area the caller sized from a query.
//
// Padding is PKCS#7 both ways. A decryption whose padding is bad fails with SAR_FAIL, as a card
// failure does, and writes nothing to the caller; in a stream it also drops the held-back block.
// Plaintext reaches the traces by its length only; cipher text is traced in full.
#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>

#include "cardcmd/symmetric.h"
#include "token/support.h"

using orv::ByteView;
using orv::SecureBytes;
using orv::frame::SessionKeyRecord;
using orv::token::Exit;
using orv::token::Guard;
namespace cardcmd = orv::cardcmd;
namespace frame = orv::frame;
namespace token = orv::token;
namespace trace = orv::trace;

namespace {

constexpr size_t kBlock = cardcmd::kSymBlock;
// Inputs longer than this would give an output length that no ULONG holds.
constexpr size_t kInputMax = std::numeric_limits<ULONG>::max() - 2 * kBlock;

// The key and chaining value a call works with, copied from the record and wiped when it ends:
// the first 16 key bytes, and the first IVLen bytes of the IV in front of zeros (all zeros
// unless IVLen is 1 to 32). The card takes the first 16 IV bytes.
struct Working {
    std::array<uint8_t, cardcmd::kSymKeyLength> key{};
    std::array<uint8_t, frame::kSessionIvMax> iv{};
    uint8_t p2 = 0;
    bool cbc = false;

    explicit Working(const SessionKeyRecord& record) {
        std::copy_n(record.key, key.size(), key.begin());
        if (record.ivLen >= 1 && record.ivLen <= frame::kSessionIvMax)
            std::copy_n(record.iv, record.ivLen, iv.begin());
        p2 = cardcmd::SymSelector(record.algId);
        cbc = cardcmd::IsCbcSelector(p2);
    }
    Working(const Working&) = delete;
    Working& operator=(const Working&) = delete;
    ~Working() {
        orv::Wipe(key);
        orv::Wipe(iv);
    }
    cardcmd::SymKey Key() const { return cardcmd::SymKey(key.data(), key.size()); }
    cardcmd::SymIv Iv() const { return cardcmd::SymIv(iv.data(), kBlock); }
};

// The record behind a key handle, or null for anything that is not a live session key.
SessionKeyRecord* KeyRecord(HANDLE hKey) {
    return token::LiveRecord<SessionKeyRecord>(hKey);
}

// p bytes of value p after `length` data bytes, p = 16 - (length mod 16): 1 to 16.
uint8_t PadCount(size_t length) {
    return static_cast<uint8_t>(kBlock - length % kBlock);
}

// Encrypts whole or partial pieces on the card from the working key and IV, chaining in CBC
// mode from command to command. 0, or -1 at the first command that fails.
int32_t CardEncrypt(frame::DeviceHandle dev, const Working& w, ByteView input,
                    std::span<uint8_t> output, size_t* outLen) {
    return w.cbc ? cardcmd::CbcEncrypt(dev, w.Key(), w.Iv(), input, output, outLen, w.p2)
                 : cardcmd::EcbEncrypt(dev, w.Key(), input, output, outLen, w.p2);
}

// The one-shot encryption: the input and, with padding, its pad bytes, cut into 208-byte
// commands. CBC needs an IV of exactly 16 bytes. 0, or -1.
int32_t SymEncrypt(frame::DeviceHandle dev, const SessionKeyRecord& record, const Working& w,
                   ByteView input, std::span<uint8_t> output, size_t* outLen) {
    if (w.cbc && record.ivLen != kBlock) return -1;
    if (record.paddingType == 0) return CardEncrypt(dev, w, input, output, outLen);
    SecureBytes stream(input);
    const uint8_t p = PadCount(input.size());
    stream.resize(input.size() + p);
    std::fill(stream.begin() + static_cast<std::ptrdiff_t>(input.size()), stream.end(), p);
    return CardEncrypt(dev, w, stream, output, outLen);
}

// PKCS#7 removal: the last byte p is 1 to 16 and no more than the data, and the last p bytes
// all equal p. Anything else, data without a block to read p from included, is bad padding.
// Every byte of the last block is looked at whichever one is wrong, and all bad pads end alike,
// so that neither the status nor the work done tells one bad byte from another.
bool Unpad(ByteView plain, size_t* plainLen) {
    if (plain.empty()) return false;
    const uint8_t p = plain.back();
    const size_t window = std::min(plain.size(), kBlock);
    unsigned bad = static_cast<unsigned>(p == 0) | static_cast<unsigned>(p > window);
    for (size_t i = 1; i <= window; ++i)
        bad |= static_cast<unsigned>(i <= p) & static_cast<unsigned>(plain[plain.size() - i] != p);
    if (bad != 0) return false;
    *plainLen = plain.size() - p;
    return true;
}

// The one-shot decryption into `plain` (as long as the input): ECB through the traced loop, CBC
// as one chained run of 208-byte pieces, the IV of each piece the last cipher block of the one
// before. Whole blocks only; CBC needs an IV of exactly 16 bytes. The plain length, padding
// removed when it is on, or -1.
int32_t SymDecrypt(frame::DeviceHandle dev, const SessionKeyRecord& record, const Working& w,
                   ByteView input, std::span<uint8_t> plain, size_t* plainLen) {
    trace::Text("QX_SymDecrypt Start");
    if (w.cbc && record.ivLen != kBlock) return -1;
    if (input.size() % kBlock != 0) return -1;
    size_t got = 0;
    if (!input.empty()) {
        const int32_t r =
            w.cbc ? cardcmd::CbcDecryptChained(dev, w.Key(), w.Iv(), input, plain, &got, w.p2)
                  : cardcmd::QXEX_SM1Decrypt(dev, w.Key(), input, plain, &got, w.p2);
        if (r != 0 || got != input.size()) return -1;
    }
    *plainLen = input.size();
    if (record.paddingType != 0 && !Unpad(plain.first(input.size()), plainLen)) return -1;
    return 0;
}

// The two Init calls: padding and IV from the parameters, an empty stream.
void StartStream(SessionKeyRecord& record, const BLOCKCIPHERPARAM& param, bool traced) {
    if (traced) trace::Text("ORV_EncryptInit 1");
    record.paddingType = param.PaddingType;
    if (traced) trace::Text("ORV_EncryptInit 4");
    record.ivLen = param.IVLen;
    if (traced) trace::Text("ORV_EncryptInit EncryptParam.IVLen %d", param.IVLen);
    orv::Wipe(record.iv, sizeof record.iv);
    std::copy_n(param.IV, param.IVLen, record.iv);
    if (traced) trace::Text("ORV_EncryptInit 3");
    orv::Wipe(record.pending, sizeof record.pending);
    record.pendingLen = 0;
    record.finished = 0;
}

ULONG Init(const char* exportName, HANDLE hKey, const BLOCKCIPHERPARAM& param, bool traced) {
    trace::Text("%s begin, hKey=%x", exportName, hKey);
    if (hKey == nullptr) return Exit(exportName, "err0", SAR_FAIL);
    SessionKeyRecord* record = KeyRecord(hKey);
    if (record == nullptr) return Exit(exportName, "err1", SAR_INVALIDHANDLEERR);
    // An IV longer than the record's area is refused, and the stream stays as it was.
    if (param.IVLen > frame::kSessionIvMax) return Exit(exportName, "err2", SAR_INVALIDPARAMERR);
    StartStream(*record, param, traced);
    return Exit(exportName, "ok", SAR_OK);
}

// The held-back bytes, then the new input: the stream an update works on.
SecureBytes Joined(const SessionKeyRecord& record, ByteView input) {
    SecureBytes joined(ByteView(record.pending, record.pendingLen));
    joined.append(input);
    return joined;
}

// Keeps the last `keep` bytes of the stream as the pending bytes for the next call.
void HoldBack(SessionKeyRecord& record, ByteView stream, size_t keep) {
    orv::Wipe(record.pending, sizeof record.pending);
    std::copy(stream.end() - static_cast<std::ptrdiff_t>(keep), stream.end(), record.pending);
    record.pendingLen = static_cast<uint32_t>(keep);
}

// Where an update stands once its start has gone well: the record, the bytes it works on now
// and the bytes it holds back for the next call.
struct UpdatePlan {
    SessionKeyRecord* record = nullptr;
    size_t n = 0;
    size_t keep = 0;
};

// The start both updates share: the arguments (an encryption also refuses an input whose
// output length no ULONG holds, and a stream that its final call ended), the record, the
// length of whole blocks to work on, and the answer to a length query or an area too small.
// Decryption always leaves the last whole block for its final call. A status to end the
// export with, or nothing when the update goes on with `plan`.
std::optional<ULONG> StartUpdate(const char* exportName, bool encrypt, HANDLE hKey,
                                 const BYTE* input, ULONG inputLen, const BYTE* output,
                                 ULONG* outputLen, UpdatePlan& plan) {
    trace::Text("%s begin, hKey=%x", exportName, hKey);
    if (!token::ArgCheck()
             .pointers({hKey, input, outputLen})
             .range(!encrypt || inputLen <= kInputMax)
             .ok())
        return Exit(exportName, "err0", SAR_INVALIDPARAMERR);
    // An encryption's input is plaintext, traced by its length only; cipher text in full.
    if (encrypt)
        trace::SecretData(ByteView(input, inputLen));
    else
        trace::Data(ByteView(input, inputLen));
    SessionKeyRecord* record = KeyRecord(hKey);
    if (record == nullptr) return Exit(exportName, "err1", SAR_INVALIDHANDLEERR);
    if (encrypt && record->finished != 0) return Exit(exportName, "err0", SAR_FAIL);
    const size_t total = record->pendingLen + size_t{inputLen};
    size_t keep = total % kBlock;
    // With nothing at all a decryption has nothing to do, and the record stays as it was.
    if (!encrypt && keep == 0 && total != 0) keep = kBlock;
    const size_t n = total - keep;
    if (output == nullptr) {
        *outputLen = static_cast<ULONG>(n);
        trace::Text("%s 0 end ok", exportName);
        return SAR_OK;
    }
    if (!token::OutputFits(output, outputLen, n))
        return Exit(exportName, "err4", SAR_BUFFER_TOO_SMALL);
    plan = UpdatePlan{record, n, keep};
    return std::nullopt;
}

}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    const orv::ScopedWipe wipeParam(EncryptParam.IV);
    return Guard("ORV_EncryptInit", SAR_FAIL,
                 [&]() -> ULONG { return Init("ORV_EncryptInit", hKey, EncryptParam, true); });
}

ORV_EXPORT ULONG DEVAPI ORV_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    const orv::ScopedWipe wipeParam(DecryptParam.IV);
    return Guard("ORV_DecryptInit", SAR_FAIL,
                 [&]() -> ULONG { return Init("ORV_DecryptInit", hKey, DecryptParam, false); });
}

ORV_EXPORT ULONG DEVAPI ORV_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                    BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
    static constexpr const char* kExport = "ORV_Encrypt";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_Encrypt begin, hKey=%x, ulDataLen=%x", hKey, ulDataLen);
        if (!token::ArgCheck()
                 .pointers({hKey, pbData, pulEncryptedLen})
                 .range(ulDataLen <= kInputMax)
                 .ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ByteView input(pbData, ulDataLen);
        trace::SecretData(input);
        const SessionKeyRecord* record = KeyRecord(hKey);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        const Working w(*record);
        const size_t length = record->paddingType != 0
                                  ? input.size() + PadCount(input.size())
                                  : (input.size() + kBlock - 1) / kBlock * kBlock;
        if (pbEncryptedData == nullptr) {
            *pulEncryptedLen = static_cast<ULONG>(length);
            return Exit(kExport, "ok", SAR_OK);
        }
        if (!token::OutputFits(pbEncryptedData, pulEncryptedLen, length))
            return Exit(kExport, "err3", SAR_BUFFER_TOO_SMALL);
        // Without padding the card gets the input as it is, so it answers as many bytes.
        const std::span<uint8_t> output(pbEncryptedData, std::min(length, input.size() + kBlock));
        size_t outLen = 0;
        if (SymEncrypt(record->device, *record, w, input, output, &outLen) != 0)
            return Exit(kExport, "err2", SAR_FAIL);
        *pulEncryptedLen = static_cast<ULONG>(outLen);
        trace::Data(output.first(outLen));
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                          BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
    static constexpr const char* kExport = "ORV_EncryptUpdate";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        UpdatePlan plan;
        if (const auto done = StartUpdate(kExport, true, hKey, pbData, ulDataLen, pbEncryptedData,
                                          pulEncryptedLen, plan))
            return *done;
        const ByteView input(pbData, ulDataLen);
        SessionKeyRecord* record = plan.record;
        const Working w(*record);
        const size_t keep = plan.keep;
        const size_t n = plan.n;

        // The new pending bytes are in place before any command: a card failure loses the
        // input it consumed, never the bytes held back.
        const SecureBytes stream = Joined(*record, input);
        HoldBack(*record, stream, keep);
        size_t outLen = 0;
        if (n > 0) {
            const std::span<uint8_t> output(pbEncryptedData, n);
            if (CardEncrypt(record->device, w, stream.view().first(n), output, &outLen) != 0 ||
                outLen != n)
                return Exit(kExport, w.cbc ? "err3" : "err2", SAR_FAIL);
            if (w.cbc) std::copy_n(output.end() - kBlock, kBlock, record->iv);
        }
        *pulEncryptedLen = static_cast<ULONG>(outLen);
        trace::Data(ByteView(pbEncryptedData, outLen));
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData,
                                         ULONG* pulEncryptedDataLen) {
    static constexpr const char* kExport = "ORV_EncryptFinal";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_EncryptFinal begin, hKey=%x", hKey);
        if (hKey == nullptr) return Exit(kExport, "err0", SAR_FAIL);
        if (pulEncryptedDataLen == nullptr) return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        SessionKeyRecord* record = KeyRecord(hKey);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        // From here on updates are refused until the next Init, also after a query or failure.
        record->finished = 1;
        const Working w(*record);
        const size_t pending = std::min<size_t>(record->pendingLen, kBlock);
        if (record->paddingType == 0) {
            if (pending != 0) return Exit(kExport, "err2", SAR_FAIL);
            *pulEncryptedDataLen = 0;
            return Exit(kExport, "ok1", SAR_OK);
        }
        // The pending bytes and 16 - P bytes of that value (sixteen 0x10 with nothing pending).
        std::array<uint8_t, kBlock> block{};
        const orv::ScopedWipe wipeBlock(block.data(), block.size());
        std::copy_n(record->pending, pending, block.begin());
        std::fill(block.begin() + static_cast<std::ptrdiff_t>(pending), block.end(),
                  PadCount(pending));
        if (pbEncryptedData == nullptr) {
            *pulEncryptedDataLen = static_cast<ULONG>(kBlock);
            return Exit(kExport, "ok", SAR_OK);
        }
        if (!token::OutputFits(pbEncryptedData, pulEncryptedDataLen, kBlock))
            return Exit(kExport, "err5", SAR_BUFFER_TOO_SMALL);
        size_t outLen = 0;
        const std::span<uint8_t> output(pbEncryptedData, kBlock);
        if (CardEncrypt(record->device, w, block, output, &outLen) != 0 || outLen != kBlock)
            return Exit(kExport, w.cbc ? "err4" : "err3", SAR_FAIL);
        *pulEncryptedDataLen = static_cast<ULONG>(kBlock);
        trace::Data(output);
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                    BYTE* pbData, ULONG* pulDataLen) {
    static constexpr const char* kExport = "ORV_Decrypt";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_Decrypt begin, hKey=%x, ulEncryptedLen=%x", hKey, ulEncryptedLen);
        if (hKey == nullptr) return Exit(kExport, "err0", SAR_INVALIDHANDLEERR);
        if (!token::ArgCheck().pointers({pbEncryptedData, pulDataLen}).ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ByteView input(pbEncryptedData, ulEncryptedLen);
        trace::Data(input);
        const SessionKeyRecord* record = KeyRecord(hKey);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        const Working w(*record);
        if (pbData == nullptr) {
            *pulDataLen = ulEncryptedLen;
            return Exit(kExport, "ok NULL", SAR_OK);
        }
        trace::Text("ORV_Decrypt QX_SymDecrypt, dwAlgID=%x, bPadding=%x", record->algId,
                    record->paddingType);
        trace::SecretData(w.Key());
        SecureBytes plain(input.size());
        size_t plainLen = 0;
        if (SymDecrypt(record->device, *record, w, input, plain.span(), &plainLen) != 0)
            return Exit(kExport, "err2", SAR_FAIL);
        if (!token::OutputFits(pbData, pulDataLen, plainLen))
            return Exit(kExport, "err3", SAR_BUFFER_TOO_SMALL);
        std::copy_n(plain.begin(), plainLen, pbData);
        *pulDataLen = static_cast<ULONG>(plainLen);
        trace::SecretData(ByteView(pbData, plainLen));
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                          BYTE* pbData, ULONG* pulDataLen) {
    static constexpr const char* kExport = "ORV_DecryptUpdate";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        UpdatePlan plan;
        if (const auto done = StartUpdate(kExport, false, hKey, pbEncryptedData, ulEncryptedLen,
                                          pbData, pulDataLen, plan))
            return *done;
        const ByteView input(pbEncryptedData, ulEncryptedLen);
        SessionKeyRecord* record = plan.record;
        Working w(*record);
        const size_t keep = plan.keep;
        const size_t n = plan.n;

        const SecureBytes stream = Joined(*record, input);
        HoldBack(*record, stream, keep);
        const ByteView work = stream.view().first(n);
        const std::span<uint8_t> output(pbData, n);
        size_t got = 0;
        if (!w.cbc) {
            if (cardcmd::EcbDecrypt(record->device, w.Key(), work, output, &got, w.p2) != 0 ||
                got != n)
                return Exit(kExport, "err2", SAR_FAIL);
        } else {
            // One block per command; each cipher block becomes the chaining value at once.
            for (size_t done = 0; done < n; done += kBlock) {
                const ByteView block = work.subspan(done, kBlock);
                size_t one = 0;
                if (cardcmd::CbcDecrypt(record->device, w.Key(), w.Iv(), block,
                                        output.subspan(done, kBlock), &one, w.p2) != 0 ||
                    one != kBlock)
                    return Exit(kExport, "err3", SAR_FAIL);
                std::copy(block.begin(), block.end(), w.iv.begin());
                std::copy(block.begin(), block.end(), record->iv);
                got += kBlock;
            }
        }
        *pulDataLen = static_cast<ULONG>(got);
        trace::SecretData(ByteView(pbData, got));
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData,
                                         ULONG* pulDecryptedDataLen) {
    static constexpr const char* kExport = "ORV_DecryptFinal";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_DecryptFinal begin, hKey=%x", hKey);
        if (hKey == nullptr) return Exit(kExport, "err0", SAR_FAIL);
        if (pulDecryptedDataLen == nullptr) return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        SessionKeyRecord* record = KeyRecord(hKey);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        const Working w(*record);
        // The held-back bytes go to the card also for a length query: only the decrypted
        // block tells the plain length.
        const ByteView pending(record->pending, std::min<size_t>(record->pendingLen, kBlock));
        std::array<uint8_t, kBlock> block{};
        const orv::ScopedWipe wipeBlock(block.data(), block.size());
        size_t got = 0;
        const int32_t r =
            w.cbc ? cardcmd::CbcDecrypt(record->device, w.Key(), w.Iv(), pending, block, &got, w.p2)
                  : cardcmd::EcbDecrypt(record->device, w.Key(), pending, block, &got, w.p2);
        if (r != 0 || got != pending.size())
            return Exit(kExport, w.cbc ? "err3" : "err2", SAR_FAIL);
        size_t plainLen = got;
        if (record->paddingType != 0 && !Unpad(ByteView(block.data(), got), &plainLen)) {
            // Bad padding ends the stream: the held-back block goes, so the record holds nothing
            // of it and a repeated final fails alike (nothing to read a pad from) until the next
            // Init.
            orv::Wipe(record->pending, sizeof record->pending);
            record->pendingLen = 0;
            return Exit(kExport, "err4", SAR_FAIL);
        }
        if (pbDecryptedData != nullptr) {
            if (!token::OutputFits(pbDecryptedData, pulDecryptedDataLen, plainLen))
                return Exit(kExport, "err5", SAR_BUFFER_TOO_SMALL);
            std::copy_n(block.begin(), plainLen, pbDecryptedData);
            trace::SecretData(ByteView(pbDecryptedData, plainLen));
        }
        *pulDecryptedDataLen = static_cast<ULONG>(plainLen);
        return Exit(kExport, "ok", SAR_OK);
    });
}

}  // extern "C"
