// C_GenerateKeyPair: the card generates an RSA 1024/2048 or SM2 signing key pair in a container,
// a new one or an empty one the caller names. The private key never leaves the card.
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "pkcs11/card_objects.h"
#include "pkcs11/functions.h"
#include "pkcs11/mechanisms.h"
#include "pkcs11/module.h"
#include "pkcs11/object_meta.h"

namespace orv::p11 {

namespace {

// Counted in bytes and checked once the name is chosen: 64 bytes pass, 65 are refused.
constexpr size_t kMaxContainerName = 64;

// Accepts 0x20 to 0x7E only, and not an empty value. The two-character identifier "01" can thus
// name a container, while the single byte 0x01 cannot and falls through to a generated name.
bool Printable(const Bytes& b) {
    return !b.empty() &&
           std::all_of(b.begin(), b.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

// The container a key pair goes into: the one its CKA_ID names (as the module writes
// identifiers), else its label, else a printable CKA_ID, else a new name.
CK_RV ContainerName(const Template& pub, const Template& priv, std::string& name) {
    // Each rule gets its own pass over both templates, so the rule outranks the template: a
    // module-written identifier in the public template beats a label in the private one. Within a
    // pass the private template is asked first.
    for (const Template* t : {&priv, &pub}) {
        KeyUse use = KeyUse::Signature;
        if (const Bytes* id = t->Get(CKA_ID); id != nullptr && ParseKeyPairId(*id, name, use)) {
            // The card generates signing pairs only; an exchange pair comes in by import.
            if (use != KeyUse::Signature) return CKR_TEMPLATE_INCONSISTENT;
            return CKR_OK;
        }
    }
    for (const Template* t : {&priv, &pub}) {
        if (const Bytes* label = t->Get(CKA_LABEL); label != nullptr && !label->empty()) {
            name.assign(label->begin(), label->end());
            return CKR_OK;
        }
    }
    for (const Template* t : {&priv, &pub}) {
        if (const Bytes* id = t->Get(CKA_ID); id != nullptr && Printable(*id)) {
            name.assign(id->begin(), id->end());
            return CKR_OK;
        }
    }
    // Four random bytes become eight lowercase hex digits, high nibble first: 0A F3 00 7C gives
    // "p11-0af3007c", 12 characters and so well within the limit.
    uint8_t random[4];
    if (RAND_bytes(random, sizeof random) != 1) return CKR_FUNCTION_FAILED;
    static const char kHex[] = "0123456789abcdef";
    name = "p11-";
    for (uint8_t b : random) {
        name += kHex[b >> 4];
        name += kHex[b & 15];
    }
    return CKR_OK;
}

// What the templates may ask for: the key pair the card makes, with a signing private key.
CK_RV CheckTemplates(const Template& pub, const Template& priv, CK_KEY_TYPE keyType) {
    // Each variable here and below is preset to the value that passes its test, so a successful
    // read that leaves it alone counts as agreement. An error from reading an attribute is handed
    // back unchanged.
    for (const Template* t : {&pub, &priv}) {
        bool onToken = true;
        if (CK_RV rv = t->Bool(CKA_TOKEN, onToken); rv != CKR_OK) return rv;
        if (!onToken) return CKR_TEMPLATE_INCONSISTENT;  // the card keeps every key it makes
        CK_ULONG type = keyType;
        if (CK_RV rv = t->Ulong(CKA_KEY_TYPE, type); rv != CKR_OK) return rv;
        if (type != keyType) return CKR_TEMPLATE_INCONSISTENT;
    }
    CK_ULONG cls = CKO_PUBLIC_KEY;
    if (CK_RV rv = pub.Ulong(CKA_CLASS, cls); rv != CKR_OK) return rv;
    if (cls != CKO_PUBLIC_KEY) return CKR_TEMPLATE_INCONSISTENT;
    // The variable still holds the public class, so it needs the private preset before this read.
    cls = CKO_PRIVATE_KEY;
    if (CK_RV rv = priv.Ulong(CKA_CLASS, cls); rv != CKR_OK) return rv;
    if (cls != CKO_PRIVATE_KEY) return CKR_TEMPLATE_INCONSISTENT;
    bool sign = true;
    if (CK_RV rv = priv.Bool(CKA_SIGN, sign); rv != CKR_OK) return rv;
    if (!sign) return CKR_TEMPLATE_INCONSISTENT;
    // The private key stays on the card, sensitive and not extractable.
    bool flag = true;
    if (CK_RV rv = priv.Bool(CKA_SENSITIVE, flag); rv != CKR_OK) return rv;
    if (!flag) return CKR_TEMPLATE_INCONSISTENT;
    // The flag is true after the sensitivity test, but here true is the refused value, so it has
    // to be reset first.
    flag = false;
    if (CK_RV rv = priv.Bool(CKA_EXTRACTABLE, flag); rv != CKR_OK) return rv;
    if (flag) return CKR_TEMPLATE_INCONSISTENT;
    flag = false;
    if (CK_RV rv = pub.Bool(CKA_PRIVATE, flag); rv != CKR_OK) return rv;
    if (flag) return CKR_TEMPLATE_INCONSISTENT;  // the card's public keys are public
    return CKR_OK;
}

// Every CK_BBOOL the templates give must be what the new keys will show: a use the card's
// signing pair does not have (decryption, unwrapping, derivation, ...) is refused rather than
// quietly left out.
CK_RV CheckUses(const Template& pub, const Template& priv, ULONG containerType) {
    const auto pubKey = PublicKeyObject("", KeyUse::Signature, containerType, {});
    const auto privKey = PrivateKeyObject("", KeyUse::Signature, containerType, {});
    for (auto [t, o] : {std::pair{&pub, pubKey.get()}, std::pair{&priv, privKey.get()}}) {
        for (const auto& [type, value] : t->all()) {
            if (!IsBoolAttribute(type)) continue;
            const bool asked = value[0] != CK_FALSE;
            if (asked != (o->Has(type) && o->Bool(type))) return CKR_TEMPLATE_INCONSISTENT;
        }
    }
    return CKR_OK;
}

}  // namespace

}  // namespace orv::p11

namespace orv::p11::fn {

CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                      CK_ATTRIBUTE_PTR public_key_template, CK_ULONG public_key_attribute_count,
                      CK_ATTRIBUTE_PTR private_key_template, CK_ULONG private_key_attribute_count,
                      CK_OBJECT_HANDLE_PTR public_key, CK_OBJECT_HANDLE_PTR private_key) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    if (mechanism == nullptr || public_key == nullptr || private_key == nullptr ||
        (public_key_template == nullptr && public_key_attribute_count != 0) ||
        (private_key_template == nullptr && private_key_attribute_count != 0))
        return CKR_ARGUMENTS_BAD;
    const Mechanism* m = FindMechanism(mechanism->mechanism);
    const bool rsa = mechanism->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN;
    const bool ec = mechanism->mechanism == CKM_EC_KEY_PAIR_GEN;
    if (m == nullptr || (m->info.flags & CKF_GENERATE_KEY_PAIR) == 0 ||
        !(rsa || ec || mechanism->mechanism == CKM_ORV_SM2_KEY_PAIR_GEN))
        return CKR_MECHANISM_INVALID;
    if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    if (!call.session().ReadWrite()) return CKR_SESSION_READ_ONLY;
    if (!call.token().UserIn()) return CKR_USER_NOT_LOGGED_IN;

    Template pub, priv;
    if (CK_RV rv = pub.Parse(public_key_template, public_key_attribute_count); rv != CKR_OK)
        return rv;
    if (CK_RV rv = priv.Parse(private_key_template, private_key_attribute_count); rv != CKR_OK)
        return rv;
    if (CK_RV rv = CheckTemplates(pub, priv, rsa ? CKK_RSA : CKK_EC); rv != CKR_OK) return rv;
    if (CK_RV rv = CheckUses(pub, priv, rsa ? CONTAINER_TYPE_RSA : CONTAINER_TYPE_SM2);
        rv != CKR_OK)
        return rv;

    CK_ULONG bits = 256;
    if (rsa) {
        if (!pub.Has(CKA_MODULUS_BITS)) return CKR_TEMPLATE_INCOMPLETE;
        if (CK_RV rv = pub.Ulong(CKA_MODULUS_BITS, bits); rv != CKR_OK) return rv;
        if (bits != 1024 && bits != 2048) return CKR_KEY_SIZE_RANGE;
        // The card's keys have the public exponent 65537.
        if (const Bytes* e = pub.Get(CKA_PUBLIC_EXPONENT)) {
            Bytes trimmed(std::find_if(e->begin(), e->end(), [](uint8_t b) { return b != 0; }),
                          e->end());
            if (trimmed != Bytes{0x01, 0x00, 0x01}) return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    } else {
        const Bytes* params = pub.Get(CKA_EC_PARAMS);
        if (ec && params == nullptr) return CKR_TEMPLATE_INCOMPLETE;
        const std::span<const uint8_t> oid = Sm2CurveOid();
        if (params != nullptr &&
            !std::equal(params->begin(), params->end(), oid.begin(), oid.end()))
            return CKR_ATTRIBUTE_VALUE_INVALID;  // the card makes SM2 keys only
    }

    std::string name;
    if (CK_RV rv = ContainerName(pub, priv, name); rv != CKR_OK) return rv;
    if (name.empty() || name.size() > kMaxContainerName || name.find('\0') != std::string::npos)
        return CKR_ATTRIBUTE_VALUE_INVALID;

    Token& token = call.token();
    const Edge& edge = call.edge();
    if (CK_RV rv = RefreshObjects(call, token); rv != CKR_OK) return rv;
    // The caller's ids and labels, each key's own else the other's: programs pair keys by them.
    Object pattern;
    pattern.container = name;
    pattern.use = KeyUse::Signature;
    std::map<std::string, ObjectMeta> next = token.meta;
    for (auto [source, own, other] : {std::tuple{Source::PublicKey, &pub, &priv},
                                      std::tuple{Source::PrivateKey, &priv, &pub}}) {
        pattern.source = source;
        const Bytes* id = own->Has(CKA_ID) ? own->Get(CKA_ID) : other->Get(CKA_ID);
        const Bytes* label = own->Has(CKA_LABEL) ? own->Get(CKA_LABEL) : other->Get(CKA_LABEL);
        NoteIdAndLabel(next, pattern, id, label);
    }
    std::string text = name;
    HCONTAINER con = nullptr;
    // A name the card did not list is made without looking for it first (and opened when
    // another program made it since).
    bool created = false;
    ULONG opened = SAR_FILEERR;
    if (token.containerNames.count(name) != 0)
        opened = edge.OpenContainer(token.happ, text.data(), &con);
    if (opened != SAR_OK) {
        if (CK_RV rv = CheckRoom(token, 1, next); rv != CKR_OK) return rv;
        const ULONG r = edge.CreateContainer(token.happ, text.data(), &con);
        created = r == SAR_OK;
        if (!created && edge.OpenContainer(token.happ, text.data(), &con) != SAR_OK)
            return FromSar(r);
        token.containerNames.insert(name);
    }
    if (!created) {
        // A named container takes a new pair only when empty: no key is overwritten.
        ULONG type = CONTAINER_TYPE_EMPTY;
        ULONG r = edge.GetContainerType(con, &type);
        CK_RV rv = r != SAR_OK                    ? FromSar(r)
                   : type != CONTAINER_TYPE_EMPTY ? CKR_ATTRIBUTE_VALUE_INVALID
                                                  : CheckRoom(token, 0, next);
        if (rv != CKR_OK) {
            edge.CloseContainer(con);
            return rv;
        }
    }
    ULONG r = SAR_OK;
    if (rsa) {
        RSAPUBLICKEYBLOB blob{};
        r = edge.GenRSAKeyPair(con, static_cast<ULONG>(bits), &blob);
    } else {
        ECCPUBLICKEYBLOB blob{};
        r = edge.GenECCKeyPair(con, SGD_SM2_1, &blob);
    }
    CK_RV rv = FromSar(r);
    const bool generated = rv == CKR_OK;
    if (generated) rv = WriteMeta(edge, token, std::move(next));
    if (rv == CKR_OK) rv = UpdateContainer(call, token, name, con);
    edge.CloseContainer(con);
    // Nothing stays of a pair that did not come out whole: a new container goes, an empty one
    // the caller named is made again empty.
    if (rv != CKR_OK) {
        if (created || generated) {
            edge.DeleteContainer(token.happ, text.data());
            if (!created && edge.CreateContainer(token.happ, text.data(), &con) == SAR_OK)
                edge.CloseContainer(con);
        }
        UpdateContainer(call, token, name);
        return rv;
    }
    pattern.source = Source::PublicKey;
    const CK_OBJECT_HANDLE hPub = HandleOf(token, pattern);
    pattern.source = Source::PrivateKey;
    const CK_OBJECT_HANDLE hPriv = HandleOf(token, pattern);
    if (hPub == CK_INVALID_HANDLE || hPriv == CK_INVALID_HANDLE) return CKR_DEVICE_ERROR;
    *public_key = hPub;
    *private_key = hPriv;
    return CKR_OK;
}

}  // namespace orv::p11::fn
