// The token's objects: certificates, public and private keys of the containers and the
// application's files as data objects; finding them, their attributes, creating and destroying.
#include <openssl/core_names.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/openssl.h"
#include "pkcs11/card_objects.h"
#include "pkcs11/functions.h"
#include "pkcs11/mechanisms.h"
#include "pkcs11/module.h"
#include "pkcs11/object_meta.h"

namespace orv::p11 {

// Gives the fallback both when the attribute is absent and when its stored size is not that of a
// CK_ULONG, so a one-byte CK_BBOOL read through here by mistake yields the fallback, not a partly
// filled number. The bytes are copied out because a byte vector promises no CK_ULONG to read in
// place.
CK_ULONG Object::Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG fallback) const {
    auto it = attrs.find(type);
    if (it == attrs.end() || it->second.size() != sizeof(CK_ULONG)) return fallback;
    CK_ULONG v = 0;
    std::memcpy(&v, it->second.data(), sizeof v);
    return v;
}

// An absent attribute, or one whose value is not exactly one byte, counts as false. A caller that
// must tell "absent" from "false" has to ask Has() first.
bool Object::Bool(CK_ATTRIBUTE_TYPE type) const {
    auto it = attrs.find(type);
    return it != attrs.end() && it->second.size() == 1 && it->second[0] != CK_FALSE;
}

// Stores the number in the host's byte order, the form Ulong() reads back and GetAttributeValue
// hands out unchanged. An earlier value of the same type is replaced.
void Object::SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    attrs[type] = std::move(b);
}

// Writes exactly CK_TRUE or CK_FALSE, the same two bytes Template::Parse reduces booleans to, so
// that Matches can compare them byte for byte.
void Object::SetBool(CK_ATTRIBUTE_TYPE type, bool value) {
    attrs[type] = Bytes{static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)};
}

void Object::SetBytes(CK_ATTRIBUTE_TYPE type, std::span<const uint8_t> value) {
    attrs[type] = Bytes(value.begin(), value.end());
}

// The text is stored without a closing NUL: "web" becomes three bytes, and its length is the
// vector's size.
void Object::SetText(CK_ATTRIBUTE_TYPE type, const std::string& value) {
    attrs[type] = Bytes(value.begin(), value.end());
}

namespace {
// KeyPairId appends these and ParseKeyPairId looks for them at the end of an identifier, so
// changing one makes identifiers an application has kept from before unreadable.
constexpr const char* kSignSuffix = "#sign";
constexpr const char* kExchangeSuffix = "#exch";
}  // namespace

// For the container "web" the signing pair gives "web#sign" and the exchange pair "web#exch". The
// name is not escaped, which does no harm because the suffix is looked for only at the very end.
Bytes KeyPairId(const std::string& container, KeyUse use) {
    std::string text = container + (use == KeyUse::Signature ? kSignSuffix : kExchangeSuffix);
    return Bytes(text.begin(), text.end());
}

// Undoes KeyPairId. A container whose own name holds a suffix still parses: "a#sign#exch" gives
// "a#sign" and Exchange. On false the caller must not rely on `container`, which may already have
// been written when the name is refused for a NUL.
bool ParseKeyPairId(std::span<const uint8_t> id, std::string& container, KeyUse& use) {
    const std::string text(id.begin(), id.end());
    for (auto [suffix, u] : {std::pair{kSignSuffix, KeyUse::Signature},
                             std::pair{kExchangeSuffix, KeyUse::Exchange}}) {
        const size_t n = std::strlen(suffix);
        // The size must be greater than the suffix, not equal to it, so that a bare "#sign" (5
        // bytes against n = 5) is no identifier with an empty container name.
        if (text.size() > n && text.compare(text.size() - n, n, suffix) == 0) {
            container = text.substr(0, text.size() - n);
            // The name goes to the card as a NUL-terminated string; one with a NUL inside would be
            // cut short there and could name a different container.
            if (container.find('\0') != std::string::npos) return false;
            use = u;
            return true;
        }
    }
    return false;
}

// The name is copied because the edge is given a writable pointer. The outcome is kept in status()
// since a constructor returns nothing: check it before using handle().
OpenedContainer::OpenedContainer(const Edge& edge, HAPPLICATION app, const std::string& name)
    : edge_(edge) {
    std::string text = name;
    status_ = edge_.OpenContainer(app, text.data(), &con_);
    // The destructor closes whatever is not null, so a value left behind by a failed open must not
    // stay here.
    if (status_ != SAR_OK) con_ = nullptr;
}

OpenedContainer::~OpenedContainer() {
    if (con_ != nullptr) edge_.CloseContainer(con_);
}

// Erasing may free an object together with its payload, whose destructor expects the module lock
// to be held. The loop continues from the iterator that erase returns, as the erased one is no
// longer valid.
void DropSessionObjects(Token& token, CK_SESSION_HANDLE owner) {
    for (auto it = token.objects.begin(); it != token.objects.end();) {
        if (it->second->source == Source::Session && it->second->owner == owner)
            it = token.objects.erase(it);
        else
            ++it;
    }
}

// Needs a call that has passed EnterSession, since the session becomes the owner. The source and
// owner set by the maker are overwritten, so DropSessionObjects will find the object when that
// session goes. The counter belongs to the module's state and not to the token, so two tokens do
// not hand out the same new handle.
CK_OBJECT_HANDLE AddSessionObject(Call& call, std::shared_ptr<Object> object) {
    object->handle = call.state().nextObject++;
    object->source = Source::Session;
    object->owner = call.session().handle;
    // Taken before the move below, after which `object` is null.
    const CK_OBJECT_HANDLE h = object->handle;
    call.token().objects.emplace(h, std::move(object));
    return h;
}

// The pointer belongs to token.objects and holds only while the entry stays there: do not use it
// after erasing the entry or after another refresh. A failed refresh looks the same to the caller
// as an unknown handle.
Object* FindObject(Call& call, CK_OBJECT_HANDLE handle) {
    Token& token = call.token();
    if (RefreshObjects(call, token) != CKR_OK) return nullptr;
    auto it = token.objects.find(handle);
    if (it == token.objects.end()) return nullptr;
    Object* o = it->second.get();
    // A hidden private object is answered like one that does not exist, so its presence is not
    // given away. The SO's login does not count here, as UserIn() is true for CKU_USER alone.
    if (o->isPrivate && !token.UserIn()) return nullptr;
    return o;
}

}  // namespace orv::p11

namespace orv::p11 {

// Parse uses this list to demand one byte and to reduce it to CK_TRUE or CK_FALSE. For a boolean
// type left out of it, a template's 0xFF would stay as it is and not equal a stored CK_TRUE.
bool IsBoolAttribute(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_MODIFIABLE:
        case CKA_COPYABLE:
        case CKA_DESTROYABLE:
        case CKA_TRUSTED:
        case CKA_SENSITIVE:
        case CKA_ENCRYPT:
        case CKA_DECRYPT:
        case CKA_WRAP:
        case CKA_UNWRAP:
        case CKA_SIGN:
        case CKA_SIGN_RECOVER:
        case CKA_VERIFY:
        case CKA_VERIFY_RECOVER:
        case CKA_DERIVE:
        case CKA_EXTRACTABLE:
        case CKA_LOCAL:
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_ALWAYS_AUTHENTICATE:
        case CKA_WRAP_WITH_TRUSTED:
            return true;
        default:
            return false;
    }
}

// Copies the values, so everything after it works on the same bytes even if the application
// changes its buffers meanwhile. After a failure the entries read so far remain, so the template
// must not be used then.
CK_RV Template::Parse(CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    attrs_.clear();
    if (attrs == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attrs[i];
        // A null pointer with length 0 is let through and becomes an empty value, which Get()
        // tells apart from an absent one.
        if (a.pValue == nullptr && a.ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
        // This is the length GetAttributeValue writes for an attribute it could not return. An
        // application that passes such a template on would otherwise have that huge number taken
        // as the size of its buffer.
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_VALUE_INVALID;
        const auto* p = static_cast<const uint8_t*>(a.pValue);
        Bytes value(p, p + (p != nullptr ? a.ulValueLen : 0));
        if (IsBoolAttribute(a.type)) {
            if (value.size() != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
            // Any non-zero byte becomes CK_TRUE, for instance 5 becomes 1, because Matches and
            // SetAttributeValue compare values as plain bytes.
            value[0] = value[0] != 0 ? CK_TRUE : CK_FALSE;
        }
        // emplace does not replace an existing entry; its false result reveals a type given twice,
        // which is refused even when both values are equal.
        if (!attrs_.emplace(a.type, std::move(value)).second) return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

// The pointer leads into the template's own map and ends with the next Parse or with the template.
const Bytes* Template::Get(CK_ATTRIBUTE_TYPE type) const {
    auto it = attrs_.find(type);
    return it == attrs_.end() ? nullptr : &it->second;
}

// An absent attribute is a success that leaves `out` untouched, so the caller sets the default
// beforehand, as CreateCertificate does with CKC_X_509. Where the attribute is required, Has()
// must be asked as well.
CK_RV Template::Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG& out) const {
    const Bytes* v = Get(type);
    if (v == nullptr) return CKR_OK;
    if (v->size() != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::memcpy(&out, v->data(), sizeof out);
    return CKR_OK;
}

// Follows the same rule as Ulong: absent means CKR_OK with the caller's default kept.
CK_RV Template::Bool(CK_ATTRIBUTE_TYPE type, bool& out) const {
    const Bytes* v = Get(type);
    if (v == nullptr) return CKR_OK;
    if (v->size() != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
    out = (*v)[0] != CK_FALSE;
    return CKR_OK;
}

// An absent attribute and an empty one both give an empty string. The text may hold NUL bytes, so
// callers look for them before it becomes a name on the card.
std::string Template::Text(CK_ATTRIBUTE_TYPE type) const {
    const Bytes* v = Get(type);
    return v == nullptr ? std::string() : std::string(v->begin(), v->end());
}

namespace {

// Attributes whose values never leave the token, whatever is asked.
bool IsSecretPart(const Object& o, CK_ATTRIBUTE_TYPE type) {
    // An object without a usable class gets a fallback that is neither of the two classes tested
    // below, so nothing of it is treated as secret.
    const CK_ULONG cls = o.Ulong(CKA_CLASS, CK_UNAVAILABLE_INFORMATION);
    if (cls == CKO_PRIVATE_KEY) {
        switch (type) {
            case CKA_VALUE:
            case CKA_PRIVATE_EXPONENT:
            case CKA_PRIME_1:
            case CKA_PRIME_2:
            case CKA_EXPONENT_1:
            case CKA_EXPONENT_2:
            case CKA_COEFFICIENT:
                return true;
            default:
                return false;
        }
    }
    if (cls == CKO_SECRET_KEY) return type == CKA_VALUE && o.Bool(CKA_SENSITIVE);
    return false;
}

// All attributes of the template must be present with equal bytes; an empty template therefore
// matches every object.
bool Matches(const Object& o, const Template& t) {
    for (const auto& [type, value] : t.all()) {
        // A search for a secret value must fail whether or not it is right, or an application
        // could confirm guesses at the value by searching for it.
        if (IsSecretPart(o, type)) return false;
        auto it = o.attrs.find(type);
        if (it == o.attrs.end() || it->second != value) return false;
    }
    return true;
}

// A change to a token object needs a read-write session, and the user for private objects and
// for anything the card writes.
CK_RV MayChangeTokenObjects(Call& call) {
    // The session's kind is checked before the login, so a read-only session gets
    // CKR_SESSION_READ_ONLY even when no user is logged in. The SO does not pass the second check.
    if (!call.session().ReadWrite()) return CKR_SESSION_READ_ONLY;
    if (!call.token().UserIn()) return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

// The container whose key pair the certificate's public key belongs to, and which pair.
bool ContainerOfCertificate(Token& token, const Bytes& der, std::string& container, KeyUse& use) {
    const unsigned char* p = der.data();
    openssl::X509Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert == nullptr) return false;
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    Bytes modulus, point;
    if (key != nullptr && EVP_PKEY_is_a(key, "RSA")) {
        BIGNUM* raw = nullptr;
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) == 1) {
            openssl::Bignum n(raw);
            modulus.resize(static_cast<size_t>(BN_num_bytes(n.get())));
            BN_bn2bin(n.get(), modulus.data());
        }
    } else if (key != nullptr) {
        size_t len = 0;
        if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) == 1) {
            point.resize(len);
            if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                                point.size(), &len) != 1)
                point.clear();
        }
    }
    for (const auto& [h, o] : token.objects) {
        if (o->source != Source::PublicKey) continue;
        auto mod = o->attrs.find(CKA_MODULUS);
        auto ec = o->attrs.find(CKA_EC_POINT);
        const bool same =
            (!modulus.empty() && mod != o->attrs.end() && mod->second == modulus) ||
            (!point.empty() && ec != o->attrs.end() && ec->second.size() == point.size() + 2 &&
             std::equal(point.begin(), point.end(), ec->second.begin() + 2));
        if (same) {
            container = o->container;
            use = o->use;
            return true;
        }
    }
    return false;
}

constexpr size_t kMaxFileName = 31;  // the card's name field holds 32 bytes with the NUL

CK_RV CreateCertificate(Call& call, const Template& t, bool onToken, CK_OBJECT_HANDLE_PTR out) {
    CK_ULONG certType = CKC_X_509;
    if (CK_RV rv = t.Ulong(CKA_CERTIFICATE_TYPE, certType); rv != CKR_OK) return rv;
    if (certType != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
    const Bytes* der = t.Get(CKA_VALUE);
    if (der == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    const unsigned char* p = der->data();
    const openssl::X509Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    const bool whole = cert != nullptr && p == der->data() + der->size();
    if (!whole) return CKR_ATTRIBUTE_VALUE_INVALID;
    bool isPrivate = false;
    if (CK_RV rv = t.Bool(CKA_PRIVATE, isPrivate); rv != CKR_OK) return rv;
    if (isPrivate) return CKR_ATTRIBUTE_VALUE_INVALID;  // the card's certificates are public

    Token& token = call.token();
    if (!onToken) {
        std::string container = t.Text(CKA_LABEL);
        auto o = CertificateObject(container, KeyUse::Signature, *der);
        o->SetBool(CKA_TOKEN, false);
        if (const Bytes* id = t.Get(CKA_ID)) o->SetBytes(CKA_ID, *id);
        *out = AddSessionObject(call, o);
        return CKR_OK;
    }
    if (CK_RV rv = MayChangeTokenObjects(call); rv != CKR_OK) return rv;
    if (CK_RV rv = RefreshObjects(call, token); rv != CKR_OK) return rv;
    // The key pair it certifies: the one whose keys have its CKA_ID, else the one its CKA_ID
    // names as the module derives identifiers, else found by its public key, else a container
    // named by the label.
    std::string container;
    KeyUse use = KeyUse::Signature;
    const Bytes* id = t.Get(CKA_ID);
    bool named = false;
    if (id != nullptr) {
        for (const auto& [h, o] : token.objects) {
            const bool key = o->source == Source::PublicKey || o->source == Source::PrivateKey;
            auto oid = o->attrs.find(CKA_ID);
            if (key && oid != o->attrs.end() && oid->second == *id) {
                container = o->container;
                use = o->use;
                named = true;
                break;
            }
        }
    }
    if (!named && (id == nullptr || !ParseKeyPairId(*id, container, use))) {
        if (!ContainerOfCertificate(token, *der, container, use)) {
            container = t.Text(CKA_LABEL);
            use = KeyUse::Signature;
            if (container.empty() || container.find('\0') != std::string::npos)
                return CKR_TEMPLATE_INCOMPLETE;
        }
    }
    Object pattern;
    pattern.source = Source::Certificate;
    pattern.container = container;
    pattern.use = use;
    std::map<std::string, ObjectMeta> next = token.meta;
    NoteIdAndLabel(next, pattern, id, t.Get(CKA_LABEL));
    const bool created = token.containerNames.count(container) == 0;
    if (CK_RV rv = CheckRoom(token, created ? 1 : 0, next); rv != CKR_OK) return rv;
    const Edge& edge = call.edge();
    HCONTAINER con = nullptr;
    std::string name = container;
    ULONG r = created ? edge.CreateContainer(token.happ, name.data(), &con)
                      : edge.OpenContainer(token.happ, name.data(), &con);
    if (r != SAR_OK) return FromSar(r);
    if (created) token.containerNames.insert(container);
    Bytes value = *der;
    r = edge.ImportCertificate(con, use == KeyUse::Signature ? TRUE : FALSE, value.data(),
                               static_cast<ULONG>(value.size()));
    edge.CloseContainer(con);
    CK_RV rv = FromSar(r);
    if (rv == CKR_OK) rv = WriteMeta(edge, token, std::move(next));
    if (rv != CKR_OK && created) edge.DeleteContainer(token.happ, name.data());
    if (CK_RV u = UpdateContainer(call, token, container); rv == CKR_OK) rv = u;
    if (rv != CKR_OK) return rv;
    *out = HandleOf(token, pattern);
    return *out == CK_INVALID_HANDLE ? CKR_DEVICE_ERROR : CKR_OK;
}

CK_RV WriteDataFile(Call& call, const std::string& name, const Bytes& value, bool isPrivate,
                    ULONG* readRights = nullptr) {
    const Edge& edge = call.edge();
    HAPPLICATION app = call.token().happ;
    std::string text = name;
    const ULONG read = isPrivate ? SECURE_USER_ACCOUNT : SECURE_ANYONE_ACCOUNT;
    if (ULONG r = edge.CreateFile(app, text.data(), static_cast<ULONG>(value.size()), read,
                                  SECURE_USER_ACCOUNT);
        r != SAR_OK)
        return FromSar(r);
    // The card may apply access rights of its own: a file meant for the user alone that
    // anyone could read is not kept.
    FILEATTRIBUTE info{};
    if (ULONG r = edge.GetFileInfo(app, text.data(), &info); r != SAR_OK) {
        edge.DeleteFile(app, text.data());
        return FromSar(r);
    }
    if (isPrivate && info.ReadRights == SECURE_ANYONE_ACCOUNT) {
        edge.DeleteFile(app, text.data());
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (readRights != nullptr) *readRights = info.ReadRights;
    if (!value.empty()) {
        Bytes data = value;
        if (ULONG r =
                edge.WriteFile(app, text.data(), 0, data.data(), static_cast<ULONG>(data.size()));
            r != SAR_OK) {
            edge.DeleteFile(app, text.data());  // no half-written object stays behind
            return FromSar(r);
        }
    }
    return CKR_OK;
}

CK_RV CreateData(Call& call, const Template& t, bool onToken, CK_OBJECT_HANDLE_PTR out) {
    bool isPrivate = false;
    if (CK_RV rv = t.Bool(CKA_PRIVATE, isPrivate); rv != CKR_OK) return rv;
    const std::string label = t.Text(CKA_LABEL);
    const Bytes* v = t.Get(CKA_VALUE);
    const Bytes value = v != nullptr ? *v : Bytes{};
    Token& token = call.token();
    if (!onToken) {
        if (isPrivate && !token.UserIn()) return CKR_USER_NOT_LOGGED_IN;
        auto o = DataObject(label, isPrivate, &value);
        o->SetBool(CKA_TOKEN, false);
        for (CK_ATTRIBUTE_TYPE type : {CKA_APPLICATION, CKA_OBJECT_ID})
            if (const Bytes* b = t.Get(type)) o->SetBytes(type, *b);
        *out = AddSessionObject(call, o);
        return CKR_OK;
    }
    if (CK_RV rv = MayChangeTokenObjects(call); rv != CKR_OK) return rv;
    // A file has a name and contents only: an application or object identifier it cannot keep.
    for (CK_ATTRIBUTE_TYPE type : {CKA_APPLICATION, CKA_OBJECT_ID})
        if (const Bytes* b = t.Get(type); b != nullptr && !b->empty())
            return CKR_ATTRIBUTE_VALUE_INVALID;
    // The file's name is the label: 1 to 31 bytes of text.
    if (label.empty()) return CKR_TEMPLATE_INCOMPLETE;
    if (label.size() > kMaxFileName || label.find('\0') != std::string::npos)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (value.size() > 0xFFFF - 64) return CKR_ATTRIBUTE_VALUE_INVALID;  // the card's file size
    if (CK_RV rv = RefreshObjects(call, token); rv != CKR_OK) return rv;
    // A name the card has already (the metadata file's too) is not made twice.
    if (token.fileNames.count(label) != 0 || label == kMetaFile) return CKR_ATTRIBUTE_VALUE_INVALID;
    Object pattern;
    pattern.source = Source::File;
    pattern.file = label;
    std::map<std::string, ObjectMeta> next = token.meta;
    NoteIdAndLabel(next, pattern, t.Get(CKA_ID), nullptr);
    if (CK_RV rv = CheckRoom(token, 1, next); rv != CKR_OK) return rv;
    ULONG rights = SECURE_ANYONE_ACCOUNT;
    CK_RV rv = WriteDataFile(call, label, value, isPrivate, &rights);
    if (rv != CKR_OK) return rv;
    token.fileNames.insert(label);
    if (rv = WriteMeta(call.edge(), token, std::move(next)); rv != CKR_OK) {
        std::string text = label;
        call.edge().DeleteFile(token.happ, text.data());  // nothing half-made stays behind
        UpdateFile(call, token, label);
        return rv;
    }
    // The new object as written, without reading the file back.
    const bool readable = rights == SECURE_ANYONE_ACCOUNT || (rights & SECURE_USER_ACCOUNT) != 0;
    PutFileObject(call, token,
                  DataObject(label, rights != SECURE_ANYONE_ACCOUNT, readable ? &value : nullptr));
    *out = HandleOf(token, pattern);
    return *out == CK_INVALID_HANDLE ? CKR_DEVICE_ERROR : CKR_OK;
}

// The start of a call that reads a template: the session entered and the template given (null
// only when it is empty).
CK_RV EnterWithTemplate(Call& call, CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ,
                        CK_ULONG count) {
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    return templ == nullptr && count != 0 ? CKR_ARGUMENTS_BAD : CKR_OK;
}

}  // namespace

}  // namespace orv::p11

namespace orv::p11::fn {

CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    if (object == nullptr || (templ == nullptr && count != 0)) return CKR_ARGUMENTS_BAD;
    Template t;
    if (CK_RV rv = t.Parse(templ, count); rv != CKR_OK) return rv;
    CK_ULONG cls = CK_UNAVAILABLE_INFORMATION;
    // Asked separately because Ulong() reports success for an absent attribute and would leave the
    // class undecided.
    if (!t.Has(CKA_CLASS)) return CKR_TEMPLATE_INCOMPLETE;
    if (CK_RV rv = t.Ulong(CKA_CLASS, cls); rv != CKR_OK) return rv;
    bool onToken = false;
    if (CK_RV rv = t.Bool(CKA_TOKEN, onToken); rv != CKR_OK) return rv;
    // Only what the card can keep as it was given.
    static const CK_ATTRIBUTE_TYPE kAccepted[] = {CKA_CLASS,
                                                  CKA_TOKEN,
                                                  CKA_PRIVATE,
                                                  CKA_LABEL,
                                                  CKA_MODIFIABLE,
                                                  CKA_ID,
                                                  CKA_VALUE,
                                                  CKA_SUBJECT,
                                                  CKA_ISSUER,
                                                  CKA_SERIAL_NUMBER,
                                                  CKA_CERTIFICATE_TYPE,
                                                  CKA_TRUSTED,
                                                  CKA_CERTIFICATE_CATEGORY,
                                                  CKA_APPLICATION,
                                                  CKA_OBJECT_ID,
                                                  CKA_START_DATE,
                                                  CKA_END_DATE,
                                                  CKA_COPYABLE,
                                                  CKA_DESTROYABLE};
    // Secret keys branch off before the list is applied, as they carry attributes it does not
    // have. CreateSecretKey gets the caller's raw template, not the parsed one.
    if (cls == CKO_SECRET_KEY) return CreateSecretKey(call, templ, count, object);
    // A type outside the list is refused instead of dropped, so the application is not led to
    // believe that it was stored.
    for (const auto& [type, value] : t.all())
        if (std::find(std::begin(kAccepted), std::end(kAccepted), type) == std::end(kAccepted))
            return CKR_ATTRIBUTE_TYPE_INVALID;
    switch (cls) {
        case CKO_CERTIFICATE:
            return CreateCertificate(call, t, onToken, object);
        case CKO_DATA:
            return CreateData(call, t, onToken, object);
        default:
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
}

// Every object is the card's own (or a session's): copies are not made.
CK_RV CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                 CK_ULONG count, CK_OBJECT_HANDLE_PTR new_object) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    if (new_object == nullptr || (templ == nullptr && count != 0)) return CKR_ARGUMENTS_BAD;
    // The handle is still checked, so that an unknown or hidden object gives the handle error and
    // not the refusal.
    if (FindObject(call, object) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    return CKR_ACTION_PROHIBITED;
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    Object* o = FindObject(call, object);
    if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    Token& token = call.token();
    if (o->source == Source::Session) {
        token.objects.erase(object);
        return CKR_OK;
    }
    if (CK_RV rv = MayChangeTokenObjects(call); rv != CKR_OK) return rv;
    const Edge& edge = call.edge();
    if (o->source == Source::File) {
        const std::string file = o->file;
        std::string name = file;
        const CK_RV rv = FromSar(edge.DeleteFile(token.happ, name.data()));
        if (CK_RV u = UpdateFile(call, token, file); rv == CKR_OK && u != CKR_OK) return u;
        // Its entry goes with it (left for the next write when this one fails).
        if (rv == CKR_OK && token.meta.count("file:" + file) != 0)
            WriteMeta(edge, token, token.meta);
        return rv;
    }
    const std::string container = o->container;
    if (o->source == Source::PublicKey) {
        // The card removes a key pair only with its whole container: a public key destroyed
        // alone is hidden (on the card, so that every process agrees), its private key stays.
        std::map<std::string, ObjectMeta> next = token.meta;
        next[Identity(*o)].hidden = true;
        if (CK_RV rv = CheckRoom(token, 0, next); rv != CKR_OK) return rv;
        const CK_RV rv = WriteMeta(edge, token, std::move(next));
        if (CK_RV u = UpdateContainer(call, token, container); rv == CKR_OK && u != CKR_OK)
            return u;
        return rv;
    }
    // A certificate or private key goes with its container, so only when nothing else the
    // token shows would go with it: the private key's own public key may (the card keeps no
    // public key without its private key).
    for (const auto& [h, other] : token.objects) {
        if (other->source == Source::Session || other->source == Source::File) continue;
        if (other->container != container || other.get() == o) continue;
        const bool ownPublicKey = o->source == Source::PrivateKey &&
                                  other->source == Source::PublicKey && other->use == o->use;
        if (!ownPublicKey) return CKR_ACTION_PROHIBITED;
    }
    // Containers kept open for the container's keys are closed before it goes.
    for (auto& [h, other] : token.objects)
        if (other->source != Source::Session && other->container == container)
            other->payload.reset();
    std::string name = container;
    const CK_RV rv = FromSar(edge.DeleteContainer(token.happ, name.data()));
    if (CK_RV u = UpdateContainer(call, token, container); rv == CKR_OK && u != CKR_OK) return u;
    if (rv == CKR_OK) {
        const std::string suffix = ":" + container;
        for (const auto& [identity, m] : token.meta) {
            if (identity.size() > suffix.size() &&
                identity.compare(identity.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                identity.compare(0, 5, "file:") != 0) {
                WriteMeta(edge, token, token.meta);  // its entries go with it
                break;
            }
        }
    }
    return rv;
}

CK_RV GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    const Object* o = FindObject(call, object);
    if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    // The size is the sum of the attribute values held in memory, not the space the object takes
    // on the card.
    CK_ULONG total = 0;
    for (const auto& [type, value] : o->attrs)
        total += value.size();
    *size = total;
    return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                        CK_ULONG count) {
    Call call;
    if (CK_RV rv = EnterWithTemplate(call, session, templ, count); rv != CKR_OK) return rv;
    const Object* o = FindObject(call, object);
    if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    // Every attribute is answered; the result names one kind of failure among them.
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = templ[i];
        auto it = o->attrs.find(a.type);
        // A data object without a CKA_VALUE entry is one whose contents could not be read; it is
        // reported as withheld and not as an attribute that does not exist.
        const bool sensitive =
            IsSecretPart(*o, a.type) ||
            (a.type == CKA_VALUE && o->source == Source::File && it == o->attrs.end());
        if (sensitive) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            // This failure replaces an earlier one, while the two below are recorded only if none
            // came before. An unknown type followed by a private exponent gives
            // CKR_ATTRIBUTE_SENSITIVE; a short buffer followed by an unknown type stays
            // CKR_BUFFER_TOO_SMALL.
            result = CKR_ATTRIBUTE_SENSITIVE;
            continue;
        }
        if (it == o->attrs.end()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (result == CKR_OK) result = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        const Bytes& value = it->second;
        if (a.pValue == nullptr) {
            a.ulValueLen = value.size();
        } else if (a.ulValueLen < value.size()) {
            // Unlike PutBytes, a short buffer does not get the length needed here; the application
            // asks for it with a null pValue.
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (result == CKR_OK) result = CKR_BUFFER_TOO_SMALL;
        } else {
            if (!value.empty()) std::memcpy(a.pValue, value.data(), value.size());
            a.ulValueLen = value.size();
        }
    }
    return result;
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                        CK_ULONG count) {
    Call call;
    if (CK_RV rv = EnterWithTemplate(call, session, templ, count); rv != CKR_OK) return rv;
    Template t;
    if (CK_RV rv = t.Parse(templ, count); rv != CKR_OK) return rv;
    Object* o = FindObject(call, object);
    if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    if (o->source == Source::Session) {
        // A session object takes a new label or identifier; the rest stays as made.
        for (const auto& [type, value] : t.all()) {
            if (type != CKA_LABEL && type != CKA_ID && o->attrs[type] != value)
                return CKR_ATTRIBUTE_READ_ONLY;
        }
        for (const auto& [type, value] : t.all())
            o->attrs[type] = value;
        return CKR_OK;
    }
    // A card object's CKA_ID and CKA_LABEL are kept in the metadata file; a data object's value
    // is its file's contents. The rest is the card's; values equal to the present ones are
    // accepted as they are.
    const Bytes* newValue = nullptr;
    const Bytes* newId = nullptr;
    const Bytes* newLabel = nullptr;
    for (const auto& [type, value] : t.all()) {
        auto it = o->attrs.find(type);
        if (it != o->attrs.end() && it->second == value) continue;
        if (type == CKA_ID) {
            newId = &value;
            continue;
        }
        if (type == CKA_LABEL) {
            newLabel = &value;
            continue;
        }
        if (o->source == Source::File && type == CKA_VALUE) {
            newValue = &value;
            continue;
        }
        if (it == o->attrs.end() && !IsSecretPart(*o, type)) return CKR_ATTRIBUTE_TYPE_INVALID;
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    if (newId != nullptr || newLabel != nullptr) {
        if (CK_RV rv = MayChangeTokenObjects(call); rv != CKR_OK) return rv;
        Token& token = call.token();
        std::map<std::string, ObjectMeta> next = token.meta;
        NoteIdAndLabel(next, *o, newId, newLabel);
        if (CK_RV rv = CheckRoom(token, 0, next); rv != CKR_OK) return rv;
        if (CK_RV rv = WriteMeta(call.edge(), token, std::move(next)); rv != CKR_OK) return rv;
        if (newId != nullptr) o->SetBytes(CKA_ID, *newId);
        if (newLabel != nullptr) o->SetBytes(CKA_LABEL, *newLabel);
    }
    if (newValue == nullptr) return CKR_OK;
    if (CK_RV rv = MayChangeTokenObjects(call); rv != CKR_OK) return rv;
    if (newValue->size() > 0xFFFF - 64) return CKR_ATTRIBUTE_VALUE_INVALID;
    const std::string name = o->file;
    const Bytes value = *newValue;
    const auto old = o->attrs.find(CKA_VALUE);
    if (old == o->attrs.end()) return CKR_ATTRIBUTE_SENSITIVE;  // not readable: not replaced
    const Bytes before = old->second;
    Token& token = call.token();
    const Edge& edge = call.edge();
    std::string text = name;
    if (value.size() == before.size()) {
        Bytes data = value;
        if (ULONG r = edge.WriteFile(token.happ, text.data(), 0, data.data(),
                                     static_cast<ULONG>(data.size()));
            r != SAR_OK) {
            UpdateFile(call, token, name);
            return FromSar(r);
        }
        return UpdateFile(call, token, name);
    }
    // The card's file keeps the size it was made with: a new value means a new file, under the
    // rights the card gives it. When that fails the old contents are put back.
    if (ULONG r = edge.DeleteFile(token.happ, text.data()); r != SAR_OK) return FromSar(r);
    const CK_RV rv = WriteDataFile(call, name, value, false);
    if (rv != CKR_OK) {
        WriteDataFile(call, name, before, false);
        UpdateFile(call, token, name);
        return rv;
    }
    // The new file is the same object: it keeps its handle.
    return UpdateFile(call, token, name);
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    Call call;
    if (CK_RV rv = EnterWithTemplate(call, session, templ, count); rv != CKR_OK) return rv;
    Session& s = call.session();
    // A session has one search at a time; FindObjectsFinal must end it before the next begins.
    if (s.finding) return CKR_OPERATION_ACTIVE;
    Template t;
    if (CK_RV rv = t.Parse(templ, count); rv != CKR_OK) return rv;
    Token& token = call.token();
    if (CK_RV rv = RefreshObjects(call, token); rv != CKR_OK) return rv;
    s.found.clear();
    // The result is a list of handles fixed at this moment. Objects made later do not join it, and
    // a handle in it may have become invalid by the time FindObjects returns it.
    for (const auto& [h, o] : token.objects) {
        if (o->isPrivate && !token.UserIn()) continue;
        if (Matches(*o, t)) s.found.push_back(h);
    }
    s.foundNext = 0;
    // Set last, so a failure above leaves no search open that would need a FindObjectsFinal.
    s.finding = true;
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR object, CK_ULONG max_object_count,
                  CK_ULONG_PTR object_count) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    if (object_count == nullptr || (object == nullptr && max_object_count != 0))
        return CKR_ARGUMENTS_BAD;
    Session& s = call.session();
    if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG n = 0;
    // foundNext carries the position from call to call. With 5 handles found and room for 2,
    // successive calls return 2, 2, 1 and then 0, which tells the application that it has seen
    // them all.
    while (n < max_object_count && s.foundNext < s.found.size())
        object[n++] = s.found[s.foundNext++];
    *object_count = n;
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    Session& s = call.session();
    if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
    // Ends the search even when not all handles were fetched; FindObjects is then refused until
    // the next FindObjectsInit.
    s.finding = false;
    s.found.clear();
    s.foundNext = 0;
    return CKR_OK;
}

}  // namespace orv::p11::fn
