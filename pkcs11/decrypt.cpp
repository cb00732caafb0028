// Decryption: SM2 with a container's private key on the card, and SM4 with a session key on the
// card, in one call or in parts; the module checks and removes PKCS#7 padding itself.
#include <algorithm>
#include <optional>

#include "pkcs11/functions.h"
#include "pkcs11/operation.h"
namespace orv::p11 {
namespace {

CK_RV Sm2Decrypt(Call& call, Op& op, ByteSpan cipher, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    auto blob = Sm2CipherFromDer(cipher);
    if (!blob) return CKR_ENCRYPTED_DATA_INVALID;
    if (blob->cipherLen() > kSm2MaxPlain) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    CK_RV rv = CKR_OK;
    if (AnsweredLength(blob->cipherLen(), out, outLen, rv)) return rv;
    if (!call.token().UserIn()) return CKR_USER_NOT_LOGGED_IN;
    SecureBytes plain(kSm2MaxPlain + 97);
    ULONG len = static_cast<ULONG>(plain.size());
    const DWORD keySpec = op.use == KeyUse::Signature ? 2 : 1;
    const ULONG sar = call.edge().PrvKeyDecrypt(op.con, keySpec, blob->get(), plain.data(), &len);
    // The card refuses a ciphertext whose hash does not match as it refuses everything else.
    if (sar == SAR_FAIL) return CKR_ENCRYPTED_DATA_INVALID;
    if (sar != SAR_OK) return FromCard(sar);
    if (len != blob->cipherLen()) return CKR_DEVICE_ERROR;
    return PutBytes(ByteSpan(plain.data(), len), out, outLen);
}

std::optional<size_t> UnpaddedLen(const uint8_t* block16) {
    const uint8_t p = block16[kSm4Block - 1];
    if (p == 0 || p > kSm4Block) return std::nullopt;
    uint8_t diff = 0;
    for (size_t i = kSm4Block - p; i < kSm4Block; ++i)
        diff |= static_cast<uint8_t>(block16[i] ^ p);
    if (diff != 0) return std::nullopt;
    return kSm4Block - p;
}

CK_RV Sm4Decrypt(Call& call, Op& op, ByteSpan in, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    if (in.size() % kSm4Block != 0 || (op.mech.padded && in.empty()))
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    CK_RV rv = CKR_OK;
    // Unpadded, the length is known; padded, it is known once the last block is read.
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (out == nullptr || !op.mech.padded)
        if (AnsweredLength(in.size(), out, outLen, rv)) return rv;
    SecureBytes buf(std::max(in.size(), kSm4Block));
    ULONG len = static_cast<ULONG>(buf.size());
    if (!in.empty()) {
        const ULONG sar = call.edge().Decrypt(op.symKey, const_cast<BYTE*>(in.data()),
                                              static_cast<ULONG>(in.size()), buf.data(), &len);
        rv = CardOutput(sar, len, in.size());
        if (rv != CKR_OK) return rv;
    }
    size_t plainLen = in.size();
    if (op.mech.padded) {
        auto body = UnpaddedLen(buf.data() + in.size() - kSm4Block);
        if (!body) return CKR_ENCRYPTED_DATA_INVALID;
        plainLen = in.size() - kSm4Block + *body;
    }
    return PutBytes(ByteSpan(buf.data(), plainLen), out, outLen);
}

// The token keeps back the last whole block of the stream until the final call (the block that
// holds the padding); so does the module's count of it.
size_t DecryptHoldBack(size_t total) {
    if (total == 0) return 0;
    return total % kSm4Block != 0 ? total % kSm4Block : kSm4Block;
}

CK_RV Sm4DecryptUpdate(Call& call, Op& op, ByteSpan in, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    const size_t total = op.pending + in.size();
    const size_t need = total - DecryptHoldBack(total);
    CK_RV rv = CKR_OK;
    if (AnsweredLength(need, out, outLen, rv)) return rv;
    if (in.empty()) {
        *outLen = 0;
        return CKR_OK;
    }
    SecureBytes buf(std::max(need, kSm4Block));
    ULONG len = static_cast<ULONG>(buf.size());
    const ULONG sar = call.edge().DecryptUpdate(op.symKey, const_cast<BYTE*>(in.data()),
                                                static_cast<ULONG>(in.size()), buf.data(), &len);
    rv = CardOutput(sar, len, need);
    if (rv != CKR_OK) return rv;
    op.pending = DecryptHoldBack(total);
    return PutBytes(ByteSpan(buf.data(), need), out, outLen);
}

CK_RV Sm4DecryptFinal(Call& call, Op& op, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    if (op.pending % kSm4Block != 0 || (op.mech.padded && op.pending == 0))
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    if (out == nullptr || !op.mech.padded)
        if (AnsweredLength(op.pending, out, outLen, rv)) return rv;
    if (op.pending == 0) {
        *outLen = 0;
        return CKR_OK;
    }
    // The token leaves its state as it is, so a retry after a short buffer decrypts again.
    SecureBytes buf(kSm4Block);
    ULONG len = kSm4Block;
    const ULONG sar = call.edge().DecryptFinal(op.symKey, buf.data(), &len);
    rv = CardOutput(sar, len, kSm4Block);
    if (rv != CKR_OK) return rv;
    size_t plainLen = kSm4Block;
    if (op.mech.padded) {
        auto body = UnpaddedLen(buf.data());
        if (!body) return CKR_ENCRYPTED_DATA_INVALID;
        plainLen = *body;
    }
    return PutBytes(ByteSpan(buf.data(), plainLen), out, outLen);
}

}  // namespace

}  // namespace orv::p11

namespace orv::p11::fn {

CK_RV DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return InitOp(session, mechanism, key, Kind::Decrypt);
}

CK_RV Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_data, CK_ULONG encrypted_data_len,
              CK_BYTE_PTR data, CK_ULONG_PTR data_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterSinglePart(call, session, Kind::Decrypt, encrypted_data, encrypted_data_len,
                                   data_len != nullptr, op);
        rv != CKR_OK)
        return rv;
    if (!FitsUlong(encrypted_data_len)) return Finish(call, CKR_ENCRYPTED_DATA_LEN_RANGE);
    const ByteSpan in(encrypted_data, encrypted_data_len);
    CK_RV rv = op->mech.kind == MechKind::Sm2Encrypt ? Sm2Decrypt(call, *op, in, data, data_len)
                                                     : Sm4Decrypt(call, *op, in, data, data_len);
    return Finish(call, rv, rv == CKR_OK && data == nullptr);
}

CK_RV DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_part,
                    CK_ULONG encrypted_part_len, CK_BYTE_PTR part, CK_ULONG_PTR part_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterOp(call, session, Kind::Decrypt, op); rv != CKR_OK) return rv;
    if (!InputOk(encrypted_part, encrypted_part_len) || part_len == nullptr)
        return Finish(call, CKR_ARGUMENTS_BAD);
    if (op->mech.kind != MechKind::Sm4) return Finish(call, CKR_FUNCTION_NOT_SUPPORTED);
    if (!FitsUlong(encrypted_part_len)) return Finish(call, CKR_ENCRYPTED_DATA_LEN_RANGE);
    op->multipart = true;
    CK_RV rv =
        Sm4DecryptUpdate(call, *op, ByteSpan(encrypted_part, encrypted_part_len), part, part_len);
    return Finish(call, rv, rv == CKR_OK);
}

CK_RV DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR last_part, CK_ULONG_PTR last_part_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterOp(call, session, Kind::Decrypt, op); rv != CKR_OK) return rv;
    if (last_part_len == nullptr) return Finish(call, CKR_ARGUMENTS_BAD);
    if (op->mech.kind != MechKind::Sm4) return Finish(call, CKR_FUNCTION_NOT_SUPPORTED);
    CK_RV rv = Sm4DecryptFinal(call, *op, last_part, last_part_len);
    return Finish(call, rv, rv == CKR_OK && last_part == nullptr);
}
}  // namespace orv::p11::fn
