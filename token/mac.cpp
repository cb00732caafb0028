// MACs under a session key: CBC-MAC, the last cipher block of the data's CBC encryption with
// the key's own cipher (SM4, or the card's SM1 and SSF33 stand-ins) and the IV of the
// parameters. The card keeps no key, so every block goes through its CBC encryption command
// with the key and the chaining value; the host carries the chaining value from command to
// command and from call to call, and holds a partial block back between updates. Padding
// appends 1 to 16 bytes of their count (PKCS#7); without it the data must be whole blocks, at
// least one.
//
// A MAC handle keeps its own copy of the key: closing the session key leaves it working, and
// ORV_CloseHandle frees and wipes it. A null output area asks for the length (16) and changes
// nothing; a non-zero *length smaller than 16 is refused with SAR_BUFFER_TOO_SMALL before
// anything is sent. Neither the key nor the data ever reach a trace.
#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "cardcmd/symmetric.h"
#include "token/support.h"

using orv::ByteView;
using orv::SecureBytes;
using orv::frame::SessionKeyRecord;
using orv::token::DeviceHandle;
using orv::token::Exit;
using orv::token::Guard;
namespace cardcmd = orv::cardcmd;
namespace frame = orv::frame;
namespace token = orv::token;
namespace trace = orv::trace;

namespace {

constexpr size_t kBlock = cardcmd::kSymBlock;
constexpr size_t kMacLength = kBlock;
// Whole blocks sent per round of commands, so that the card's cipher text, which is thrown
// away, needs a bounded area whatever the data's length.
constexpr size_t kRound = 16 * cardcmd::kSymChunk;

// Where a MAC stands: the last cipher block so far (the IV before the first block), and the
// bytes of a block not yet complete.
struct Chain {
    std::array<uint8_t, kBlock> value{};
    std::array<uint8_t, kBlock> pending{};
    size_t pendingLen = 0;
    bool absorbed = false;  // at least one block went through the cipher

    Chain() = default;
    Chain(const Chain&) = default;
    Chain& operator=(const Chain&) = default;
    ~Chain() {
        orv::Wipe(value);
        orv::Wipe(pending);
    }
};

// The record behind a MAC handle.
struct MacRecord {
    static constexpr frame::HandleKind kKind = frame::HandleKind::Mac;
    uint32_t algId = 0;  // the session key's
    uint8_t p2 = 0;      // SymCipherCbc's selector of the key's cipher
    bool padding = false;
    std::array<uint8_t, cardcmd::kSymKeyLength> key{};
    std::array<uint8_t, kBlock> iv{};  // where every MAC of the handle starts
    Chain stream;                      // the MAC that the updates build
    bool ended = false;                // MacFinal gave the streamed MAC
    DeviceHandle device = 0;

    MacRecord() = default;
    MacRecord(const MacRecord&) = delete;
    MacRecord& operator=(const MacRecord&) = delete;
    ~MacRecord() {
        orv::Wipe(key);
        orv::Wipe(iv);
    }

    cardcmd::SymKey Key() const { return cardcmd::SymKey(key.data(), key.size()); }
    Chain Start() const {
        Chain chain;
        chain.value = iv;
        return chain;
    }
};

MacRecord* Mac(HANDLE hMac) {
    return token::LiveRecord<MacRecord>(hMac);
}

// The MAC always chains: the CBC selector of the key's cipher, whatever mode the key's
// algorithm names (SM4 ECB and CBC give 82, SM1 81, SSF33 and the rest 80, as encryption
// maps them).
uint8_t CbcSelector(uint32_t algId) {
    return static_cast<uint8_t>(cardcmd::SymSelector(algId) | 0x80);
}

// Runs whole blocks through the card's CBC encryption from the chaining value, which becomes
// the last cipher block. false at the first command that fails (the chain is then spoilt).
bool Absorb(const MacRecord& record, Chain& chain, ByteView blocks) {
    if (blocks.empty()) return true;
    SecureBytes out(std::min(kRound, blocks.size()));
    for (size_t done = 0; done < blocks.size(); done += kRound) {
        const size_t n = std::min(kRound, blocks.size() - done);
        size_t got = 0;
        if (cardcmd::CbcEncrypt(record.device, record.Key(),
                                cardcmd::SymIv(chain.value.data(), kBlock), blocks.subspan(done, n),
                                out.span().first(n), &got, record.p2) != 0 ||
            got != n)
            return false;
        std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(n - kBlock), kBlock,
                    chain.value.begin());
    }
    chain.absorbed = true;
    return true;
}

// Adds data of any length: the held-back bytes are completed to a block first, whole blocks go
// to the card, and what is left of a block is held back. false when the card fails.
bool Feed(const MacRecord& record, Chain& chain, ByteView data) {
    if (chain.pendingLen > 0) {
        const size_t take = std::min(kBlock - chain.pendingLen, data.size());
        std::copy_n(data.begin(), take,
                    chain.pending.begin() + static_cast<std::ptrdiff_t>(chain.pendingLen));
        chain.pendingLen += take;
        data = data.subspan(take);
        if (chain.pendingLen < kBlock) return true;
        if (!Absorb(record, chain, chain.pending)) return false;
        chain.pendingLen = 0;
    }
    const size_t whole = data.size() / kBlock * kBlock;
    if (!Absorb(record, chain, data.first(whole))) return false;
    chain.pendingLen = data.size() - whole;
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(whole), data.end(), chain.pending.begin());
    return true;
}

// Whether the data fed so far can end a MAC: always with padding; without it only whole
// blocks, at least one.
bool Complete(const MacRecord& record, const Chain& chain) {
    return record.padding || (chain.pendingLen == 0 && chain.absorbed);
}

// Ends a complete chain: with padding the held-back bytes and their pad bytes make the last
// block. false when the card fails.
bool Finish(const MacRecord& record, Chain& chain, std::span<uint8_t, kMacLength> mac) {
    if (record.padding) {
        std::array<uint8_t, kBlock> last{};
        const orv::ScopedWipe wipeLast(last.data(), last.size());
        const auto p = static_cast<uint8_t>(kBlock - chain.pendingLen);
        std::copy_n(chain.pending.begin(), chain.pendingLen, last.begin());
        std::fill(last.begin() + static_cast<std::ptrdiff_t>(chain.pendingLen), last.end(), p);
        if (!Absorb(record, chain, last)) return false;
    }
    std::copy(chain.value.begin(), chain.value.end(), mac.begin());
    return true;
}

// The start the calls that give a MAC share, once the handle is known good: the answer to a
// length query or an area too small. A status to end the export with, or nothing when the
// call goes on to write 16 bytes.
std::optional<ULONG> StartOutput(const char* exportName, const BYTE* output, ULONG* outputLen) {
    if (output == nullptr) {
        *outputLen = static_cast<ULONG>(kMacLength);
        return Exit(exportName, "ok", SAR_OK);
    }
    if (!token::OutputFits(output, outputLen, kMacLength))
        return Exit(exportName, "err3", SAR_BUFFER_TOO_SMALL);
    return std::nullopt;
}

}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
    static constexpr const char* kExport = "ORV_MacInit";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_MacInit begin, hKey=%x", hKey);
        const SessionKeyRecord* key = token::LiveRecord<SessionKeyRecord>(hKey);
        if (key == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        if (!token::ArgCheck().pointers({pMacParam, phMac}).ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        // Every MAC chains from one 16-byte block: the IV given, or zeros when none is.
        if (pMacParam->IVLen != 0 && pMacParam->IVLen != kBlock)
            return Exit(kExport, "err2", SAR_INVALIDPARAMERR);
        auto record = std::make_unique<MacRecord>();
        record->algId = key->algId;
        record->p2 = CbcSelector(key->algId);
        record->padding = pMacParam->PaddingType != 0;
        std::copy_n(key->key, record->key.size(), record->key.begin());
        std::copy_n(pMacParam->IV, pMacParam->IVLen, record->iv.begin());
        record->stream = record->Start();
        record->device = key->device;
        *phMac = frame::Issue(std::move(record));
        trace::Text("ORV_MacInit end ok, phMac=%x", *phMac);
        return SAR_OK;
    });
}

// The MAC of one message from the handle's IV; the handle's stream of updates is left alone.
ORV_EXPORT ULONG DEVAPI ORV_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                                ULONG* pulMacLen) {
    static constexpr const char* kExport = "ORV_Mac";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_Mac begin, hMac=%x, ulDataLen=%x", hMac, ulDataLen);
        const MacRecord* record = Mac(hMac);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        if (!token::ArgCheck().pointers({pbData, pulMacLen}).ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        if (const auto done = StartOutput(kExport, pbMacData, pulMacLen)) return *done;
        const ByteView data(pbData, ulDataLen);
        trace::SecretData(data);
        // Without padding only whole blocks make a MAC; nothing goes to the card otherwise.
        if (!record->padding && (data.empty() || data.size() % kBlock != 0))
            return Exit(kExport, "err4", SAR_INVALIDPARAMERR);
        Chain chain = record->Start();
        std::array<uint8_t, kMacLength> mac{};
        if (!Feed(*record, chain, data) || !Finish(*record, chain, mac))
            return Exit(kExport, "err2", SAR_FAIL);
        std::copy(mac.begin(), mac.end(), pbMacData);
        *pulMacLen = static_cast<ULONG>(kMacLength);
        return Exit(kExport, "ok", SAR_OK);
    });
}

// Data of any length for the streamed MAC. A card failure leaves the stream as it was before
// the call.
ORV_EXPORT ULONG DEVAPI ORV_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
    static constexpr const char* kExport = "ORV_MacUpdate";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_MacUpdate begin, hMac=%x, ulDataLen=%x", hMac, ulDataLen);
        MacRecord* record = Mac(hMac);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        if (pbData == nullptr) return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ByteView data(pbData, ulDataLen);
        trace::SecretData(data);
        // A MAC that MacFinal gave has no stream left to extend.
        if (record->ended) return Exit(kExport, "err5", SAR_FAIL);
        Chain chain = record->stream;
        if (!Feed(*record, chain, data)) return Exit(kExport, "err2", SAR_FAIL);
        record->stream = chain;
        return Exit(kExport, "ok", SAR_OK);
    });
}

// The streamed MAC. It ends the stream; a length query, an area too small, data that are not
// whole blocks without padding, or a card failure leave it as it was.
ORV_EXPORT ULONG DEVAPI ORV_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
    static constexpr const char* kExport = "ORV_MacFinal";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_MacFinal begin, hMac=%x", hMac);
        MacRecord* record = Mac(hMac);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        if (pulMacDataLen == nullptr) return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        if (const auto done = StartOutput(kExport, pbMacData, pulMacDataLen)) return *done;
        if (record->ended) return Exit(kExport, "err5", SAR_FAIL);
        if (!Complete(*record, record->stream)) return Exit(kExport, "err4", SAR_INVALIDPARAMERR);
        Chain chain = record->stream;
        std::array<uint8_t, kMacLength> mac{};
        if (!Finish(*record, chain, mac)) return Exit(kExport, "err2", SAR_FAIL);
        record->ended = true;
        record->stream = Chain();
        std::copy(mac.begin(), mac.end(), pbMacData);
        *pulMacDataLen = static_cast<ULONG>(kMacLength);
        return Exit(kExport, "ok", SAR_OK);
    });
}

}  // extern "C"
