// Session keys: records on the host that carry a symmetric key for the card's cipher commands,
// made from plain key bytes or unwrapped on the card with a container's exchange key, and the
// one close call for every record handle of the interface (keys, hashes, agreements, MACs).
#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include "cardcmd/asymmetric.h"
#include "token/ecc_key.h"
#include "token/fresh_key.h"
#include "token/key_files.h"
#include "token/rsa_key.h"
#include "token/support.h"

using orv::ByteView;
using orv::SecureBytes;
using orv::frame::SessionKeyRecord;
using orv::frame::ToDevice;
using orv::token::ArgCheck;
using orv::token::ContainerRecord;
using orv::token::DeviceHandle;
using orv::token::Exit;
using orv::token::Guard;
using orv::token::LiveRecord;
using orv::token::SelectedContainer;
namespace cardcmd = orv::cardcmd;
namespace frame = orv::frame;
namespace token = orv::token;
namespace trace = orv::trace;

namespace {

constexpr size_t kPlainKeyLength = 16;
constexpr uint8_t kFilePrivateKey = 0x40;  // P1 of 80 F8: the selected file's private key
// The largest SM2 cipher blob an import copies: the fixed fields and a Cipher area of 256 bytes.
constexpr size_t kEccBlobMax = 420;
constexpr size_t kEccBlobFixed = offsetof(ECCCIPHERBLOB, Cipher);

// The SM2 exchange key's plain text of a cipher blob the caller handed over as `wrapped`. The
// blob must hold its whole Cipher, and C1, C2 and C3 must fit one decryption command; both are
// checked before the caller asks the card.
std::optional<SecureBytes> BlobCiphertext(ByteView wrapped) {
    if (wrapped.size() < kEccBlobFixed || wrapped.size() > kEccBlobMax) return std::nullopt;
    alignas(ECCCIPHERBLOB) std::array<uint8_t, kEccBlobMax> area{};
    const orv::ScopedWipe wipeArea(area.data(), area.size());
    std::copy(wrapped.begin(), wrapped.end(), area.begin());
    const auto* blob = reinterpret_cast<const ECCCIPHERBLOB*>(area.data());
    if (blob->CipherLen == 0 || kEccBlobFixed + size_t{blob->CipherLen} > wrapped.size())
        return std::nullopt;
    return token::CardCiphertext(*blob);  // nothing when CipherLen is above 159
}

// The key in a PKCS#1 type 02 block under the RSA exchange key (00 1B): one private-key command
// for 128 bytes, two for 256.
std::optional<SecureBytes> RsaUnwrap(DeviceHandle dev, ByteView wrapped) {
    if (!token::SelectKeyFile(dev, cardcmd::kRsaExchangePrivateFile)) return std::nullopt;
    SecureBytes block(wrapped.size());
    if (!cardcmd::RsaPrivateKeyBlock(dev, kFilePrivateKey, wrapped, block.span())
             .okWith(wrapped.size()))
        return std::nullopt;
    const auto key = token::Pkcs1Type2Unpad(block, block.size());
    if (!key) return std::nullopt;
    return SecureBytes(*key);
}

}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    static constexpr const char* kExport = "ORV_SetSymmKey";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_SetSymmKey begin, hDev=%x, ulAlgID=%x", ToDevice(hDev), ulAlgID);
        // This export tests its device handle first.
        const DeviceHandle dev = token::OpenDevice(hDev);
        if (dev == 0) return Exit(kExport, "err2", SAR_INVALIDHANDLEERR);
        if (!ArgCheck().pointers({pbKey, phKey}).ok())
            return Exit(kExport, "err2", SAR_INVALIDPARAMERR);
        const ByteView key(pbKey, kPlainKeyLength);
        trace::SecretData(key);
        *phKey = token::IssueSessionKey(ulAlgID, key, dev);
        trace::Text("ORV_SetSymmKey end ok, phKey=%x", *phKey);
        return SAR_OK;
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                             BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey) {
    static constexpr const char* kExport = "ORV_ImportSessionKey";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_ImportSessionKey begin, hContainer=%x, ulAlgId=%x, ulWrapedLen=%x",
                    hContainer, ulAlgId, ulWrapedLen);
        if (!ArgCheck().pointers({hContainer, pbWrapedData, phKey}).ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ByteView wrapped(pbWrapedData, ulWrapedLen);
        const ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        const DeviceHandle dev = record->device;
        const bool sm2 = record->keyType == frame::kSm2;
        // Wrapped forms that one card command cannot take are refused before any command.
        std::optional<SecureBytes> ciphertext;
        if (sm2) {
            ciphertext = BlobCiphertext(wrapped);
            if (!ciphertext) return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        } else if (ulWrapedLen != 128 && ulWrapedLen != 256) {
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        }
        trace::Data(wrapped);  // only a length the key's form allows is read

        const SelectedContainer container(dev, *record);
        if (!container.ok()) return Exit(kExport, "err2", SAR_FILEERR);
        // A key shorter than the 16 bytes every cipher command carries is no key.
        SecureBytes key;
        if (sm2) {
            SecureBytes plain(ciphertext->size());
            const int32_t n = token::EccContainerDecrypt(dev, cardcmd::kSm2ExchangePrivateFile,
                                                         *ciphertext, plain.span());
            if (n < static_cast<int32_t>(kPlainKeyLength) ||
                static_cast<size_t>(n) > frame::kSessionKeyMax)
                return Exit(kExport, "err7", SAR_FAIL);
            key = SecureBytes(plain.view().first(static_cast<size_t>(n)));
        } else {
            auto unwrapped = RsaUnwrap(dev, wrapped);
            if (!unwrapped || unwrapped->size() < kPlainKeyLength ||
                unwrapped->size() > frame::kSessionKeyMax)
                return Exit(kExport, "err8", SAR_RSADECERR);
            key = std::move(*unwrapped);
        }
        *phKey = token::IssueSessionKey(ulAlgId, key, dev);
        trace::Text("ORV_ImportSessionKey end ok, phKey=%x", *phKey);
        return SAR_OK;
    });
}

ORV_EXPORT ULONG DEVAPI ORV_CloseHandle(HANDLE hHandle) {
    return Guard("ORV_CloseHandle", SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_CloseHandle begin");
        // Only a live session-key, hash, agreement or MAC record is freed; anything else (null,
        // a closed handle, an application or container handle) is left alone.
        frame::Release(hHandle, {frame::HandleKind::SessionKey, frame::HandleKind::Hash,
                                 frame::HandleKind::Agreement, frame::HandleKind::Mac});
        return Exit("ORV_CloseHandle", "ok", SAR_OK);
    });
}

}  // extern "C"
