// RSA-PSS signatures with a container's signing key: the library lays out the EMSA-PSS block
// (RFC 8017 section 9.1.1) around the caller's digest and a fresh salt, and the card runs its
// private operation on that block. The caller never chooses the block, so the signing key's raw
// operation is not open to it through this export.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>

#include "base/openssl.h"
#include "cardcmd/asymmetric.h"
#include "token/key_files.h"
#include "token/support.h"

using orv::ByteView;
using orv::SecureBytes;
using orv::token::ArgCheck;
using orv::token::ContainerRecord;
using orv::token::DeviceHandle;
using orv::token::Exit;
using orv::token::Guard;
using orv::token::LiveRecord;
using orv::token::SelectedContainer;
namespace cardcmd = orv::cardcmd;
namespace frame = orv::frame;
namespace openssl = orv::openssl;
namespace token = orv::token;
namespace trace = orv::trace;

namespace {

constexpr uint8_t kFilePrivateKey = 0x40;  // P1 of 80 F8: the selected file's private key
constexpr uint8_t kTrailer = 0xBC;

// The digest an identifier names, or null for one this export does not take.
const EVP_MD* DigestOf(ULONG hashAlgId) {
    switch (hashAlgId) {
        case SGD_SHA1:
            return EVP_sha1();
        case ORV_SGD_SHA224:
            return EVP_sha224();
        case SGD_SHA256:
            return EVP_sha256();
        case ORV_SGD_SHA384:
            return EVP_sha384();
        case ORV_SGD_SHA512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

bool Digest(const EVP_MD* md, std::initializer_list<ByteView> parts, uint8_t* out) {
    const openssl::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
    for (ByteView p : parts)
        if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return false;
    return EVP_DigestFinal_ex(ctx.get(), out, nullptr) == 1;
}

// XORs MGF1(seed) over `out`.
bool Mgf1Mask(const EVP_MD* md, ByteView seed, std::span<uint8_t> out) {
    const size_t hLen = static_cast<size_t>(EVP_MD_get_size(md));
    uint8_t block[EVP_MAX_MD_SIZE];
    for (uint32_t counter = 0, done = 0; done < out.size(); ++counter) {
        const uint8_t c[4] = {static_cast<uint8_t>(counter >> 24),
                              static_cast<uint8_t>(counter >> 16),
                              static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
        if (!Digest(md, {seed, ByteView(c, 4)}, block)) return false;
        const size_t n = std::min(hLen, out.size() - done);
        for (size_t i = 0; i < n; ++i)
            out[done + i] ^= block[i];
        done += static_cast<uint32_t>(n);
    }
    return true;
}

// EM = maskedDB | H | BC for a modulus of exactly 8k bits (emBits = 8k - 1, so emLen = k and
// the top bit of EM is cleared), DB = zeros | 01 | salt, H = Hash(8 zero bytes | mHash | salt).
// Nothing when no random salt could be had or OpenSSL fails.
std::optional<SecureBytes> EmsaPssEncode(const EVP_MD* md, ByteView mHash, size_t saltLen,
                                         size_t k) {
    const size_t hLen = mHash.size();
    SecureBytes salt(saltLen);
    if (saltLen > 0 && RAND_bytes(salt.data(), static_cast<int>(saltLen)) != 1) return std::nullopt;
    SecureBytes em(k);
    const size_t dbLen = k - hLen - 1;
    uint8_t* h = em.data() + dbLen;
    static constexpr uint8_t kZeros[8] = {};
    if (!Digest(md, {ByteView(kZeros, 8), mHash, salt.view()}, h)) return std::nullopt;
    em[dbLen - saltLen - 1] = 0x01;
    std::copy(salt.view().begin(), salt.view().end(), em.data() + (dbLen - saltLen));
    if (!Mgf1Mask(md, ByteView(h, hLen), em.span().first(dbLen))) return std::nullopt;
    em[0] &= 0x7F;
    em[k - 1] = kTrailer;
    return em;
}

}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_ExtRSASignPSS(HCONTAINER hContainer, ULONG ulHashAlgID, ULONG ulSaltLen,
                                          BYTE* pbDigest, ULONG ulDigestLen, BYTE* pbSignature,
                                          ULONG* pulSignLen) {
    static constexpr const char* kExport = "ORV_ExtRSASignPSS";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_ExtRSASignPSS begin, hContainer=%x, ulHashAlgID=%x", hContainer,
                    ulHashAlgID);
        const EVP_MD* md = DigestOf(ulHashAlgID);
        if (!ArgCheck()
                 .pointers({hContainer, pbDigest, pulSignLen})
                 .range(md != nullptr && ulDigestLen == static_cast<ULONG>(EVP_MD_get_size(md)))
                 .ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        if (record->keyType != frame::kRsa1024 && record->keyType != frame::kRsa2048)
            return Exit(kExport, "err2", SAR_KEYNOTFOUNTERR);
        const size_t k = 128 * size_t{record->keyType};
        // emLen = k must hold the digest, the salt, the 01 separator and the trailer.
        if (uint64_t{ulSaltLen} + ulDigestLen + 2 > k)  // 64 bits: no wrap where size_t has 32
            return Exit(kExport, "err3", SAR_INVALIDPARAMERR);
        if (pbSignature == nullptr) {
            *pulSignLen = static_cast<ULONG>(k);
            return Exit(kExport, "ok", SAR_OK);
        }
        if (!token::OutputFits(pbSignature, pulSignLen, k))
            return Exit(kExport, "err30", SAR_BUFFER_TOO_SMALL);

        const DeviceHandle dev = record->device;
        const SelectedContainer container(dev, *record);
        if (!container.ok()) return Exit(kExport, "err4", SAR_FILEERR);
        const auto block = EmsaPssEncode(md, ByteView(pbDigest, ulDigestLen), ulSaltLen, k);
        if (!block) return Exit(kExport, "err5", SAR_FAIL);
        orv::Bytes signature(k);
        if (!token::SelectKeyFile(dev, cardcmd::kRsaSigningPrivateFile) ||
            !cardcmd::RsaPrivateKeyBlock(dev, kFilePrivateKey, block->view(), signature).okWith(k))
            return Exit(kExport, "err6", SAR_RSADECERR);

        std::copy(signature.begin(), signature.end(), pbSignature);
        trace::Data(signature);
        *pulSignLen = static_cast<ULONG>(k);
        return Exit(kExport, "ok", SAR_OK);
    });
}

}  // extern "C"
