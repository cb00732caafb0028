// SM4 session keys: made from a template with a known value (C_CreateObject) or from the card's
// random bytes (C_GenerateKey), kept as session objects only. No key leaves or enters wrapped.
#include <cstring>
#include <memory>

#include "pkcs11/functions.h"
#include "pkcs11/operation.h"
namespace orv::p11 {
namespace {

bool ReadBool(const CK_ATTRIBUTE& a, bool& v) {
    if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_BBOOL)) return false;
    v = *static_cast<const CK_BBOOL*>(a.pValue) != CK_FALSE;
    return true;
}

bool ReadUlong(const CK_ATTRIBUTE& a, CK_ULONG& v) {
    if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_ULONG)) return false;
    std::memcpy(&v, a.pValue, sizeof v);
    return true;
}

// An SM4 session key from a template and, for C_CreateObject, the value in it; C_GenerateKey
// gives the value instead. The template may name the class, the key type and the length only
// as they are, and may not ask for a token object, an extractable or readable key, or uses
// other than encryption and decryption.
CK_RV MakeSm4Key(Call& call, CK_ATTRIBUTE_PTR templ, CK_ULONG count, const uint8_t* generated,
                 CK_OBJECT_HANDLE_PTR handle) {
    if (handle == nullptr || (templ == nullptr && count != 0)) return CKR_ARGUMENTS_BAD;
    auto obj = std::make_shared<Object>();
    bool encrypt = true, decrypt = true, isPrivate = false, sawType = false, sawClass = false;
    const uint8_t* value = generated;
    Bytes label, id;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = templ[i];
        bool b = false;
        CK_ULONG u = 0;
        switch (a.type) {
            case CKA_CLASS:
                if (!ReadUlong(a, u) || u != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
                sawClass = true;
                break;
            case CKA_KEY_TYPE:
                if (!ReadUlong(a, u) || u != CKK_ORV_SM4) return CKR_TEMPLATE_INCONSISTENT;
                sawType = true;
                break;
            case CKA_VALUE:
                if (generated != nullptr) return CKR_TEMPLATE_INCONSISTENT;
                if (a.pValue == nullptr || a.ulValueLen != kSm4KeyLen)
                    return CKR_ATTRIBUTE_VALUE_INVALID;
                value = static_cast<const uint8_t*>(a.pValue);
                break;
            case CKA_VALUE_LEN:
                if (!ReadUlong(a, u) || u != kSm4KeyLen) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            case CKA_TOKEN:
                // The card keeps no secret keys: they live as session objects only.
                if (!ReadBool(a, b) || b) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            case CKA_PRIVATE:
                if (!ReadBool(a, isPrivate)) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            case CKA_ENCRYPT:
                if (!ReadBool(a, encrypt)) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            case CKA_DECRYPT:
                if (!ReadBool(a, decrypt)) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            case CKA_SENSITIVE:
                if (!ReadBool(a, b) || !b) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            case CKA_EXTRACTABLE:
            case CKA_SIGN:
            case CKA_VERIFY:
            case CKA_WRAP:
            case CKA_UNWRAP:
            case CKA_DERIVE:
                if (!ReadBool(a, b) || b) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            case CKA_LABEL:
            case CKA_ID:
                if (a.pValue == nullptr && a.ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
                (a.type == CKA_LABEL ? label : id)
                    .assign(static_cast<const uint8_t*>(a.pValue),
                            static_cast<const uint8_t*>(a.pValue) + a.ulValueLen);
                break;
            default:
                return CKR_ATTRIBUTE_TYPE_INVALID;
        }
    }
    if (generated == nullptr && (!sawClass || !sawType)) return CKR_TEMPLATE_INCOMPLETE;
    if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    if (isPrivate && !call.token().UserIn()) return CKR_USER_NOT_LOGGED_IN;

    obj->isPrivate = isPrivate;
    obj->SetUlong(CKA_CLASS, CKO_SECRET_KEY);
    obj->SetUlong(CKA_KEY_TYPE, CKK_ORV_SM4);
    obj->SetUlong(CKA_VALUE_LEN, kSm4KeyLen);
    obj->SetBool(CKA_TOKEN, false);
    obj->SetBool(CKA_PRIVATE, isPrivate);
    obj->SetBool(CKA_MODIFIABLE, false);
    obj->SetBool(CKA_SENSITIVE, true);
    obj->SetBool(CKA_ALWAYS_SENSITIVE, generated != nullptr);
    obj->SetBool(CKA_EXTRACTABLE, false);
    obj->SetBool(CKA_NEVER_EXTRACTABLE, generated != nullptr);
    obj->SetBool(CKA_LOCAL, generated != nullptr);
    obj->SetBool(CKA_ENCRYPT, encrypt);
    obj->SetBool(CKA_DECRYPT, decrypt);
    for (CK_ATTRIBUTE_TYPE t : {CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP, CKA_DERIVE})
        obj->SetBool(t, false);
    obj->SetUlong(CKA_KEY_GEN_MECHANISM,
                  generated != nullptr ? CKM_ORV_SM4_KEY_GEN : CK_UNAVAILABLE_INFORMATION);
    obj->SetBytes(CKA_LABEL, label);
    obj->SetBytes(CKA_ID, id);
    obj->payload = std::make_shared<SecretKeyPayload>(ByteView(value, kSm4KeyLen));
    *handle = AddSessionObject(call, std::move(obj));
    return CKR_OK;
}

}  // namespace

CK_RV CreateSecretKey(Call& call, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                      CK_OBJECT_HANDLE_PTR object) {
    return MakeSm4Key(call, templ, count, nullptr, object);
}
}  // namespace orv::p11

namespace orv::p11::fn {

CK_RV GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR templ,
                  CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    const Mechanism* mech = nullptr;
    if (CK_RV rv = CheckMechanism(mechanism, CKF_GENERATE, mech); rv != CKR_OK) return rv;
    if (key == nullptr || (templ == nullptr && count != 0)) return CKR_ARGUMENTS_BAD;
    Token& token = call.token();
    if (!token.device || token.device->dev == nullptr) return CKR_DEVICE_REMOVED;
    SecureBytes value(kSm4KeyLen);
    if (ULONG sar = call.edge().GenRandom(token.device->dev, value.data(),
                                          static_cast<ULONG>(value.size()));
        sar != SAR_OK)
        return FromCard(sar);
    return MakeSm4Key(call, templ, count, value.data(), key);
}

CK_RV WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR /*mechanism*/,
              CK_OBJECT_HANDLE /*wrapping_key*/, CK_OBJECT_HANDLE /*key*/,
              CK_BYTE_PTR /*wrapped_key*/, CK_ULONG_PTR /*wrapped_key_len*/) {
    return NotOffered(session);
}

CK_RV UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR /*mechanism*/,
                CK_OBJECT_HANDLE /*unwrapping_key*/, CK_BYTE_PTR /*wrapped_key*/,
                CK_ULONG /*wrapped_key_len*/, CK_ATTRIBUTE_PTR /*templ*/,
                CK_ULONG /*attribute_count*/, CK_OBJECT_HANDLE_PTR /*key*/) {
    return NotOffered(session);
}

CK_RV DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR /*mechanism*/,
                CK_OBJECT_HANDLE /*base_key*/, CK_ATTRIBUTE_PTR /*templ*/,
                CK_ULONG /*attribute_count*/, CK_OBJECT_HANDLE_PTR /*key*/) {
    return NotOffered(session);
}
}  // namespace orv::p11::fn
