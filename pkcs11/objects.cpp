// The token's objects: certificates, public and private keys of the containers and the
// application's files as data objects; finding them, their attributes, creating and destroying.
#include <cstring>

#include "pkcs11/functions.h"
#include "pkcs11/module.h"

namespace orv::p11 {

CK_ULONG Object::Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG fallback) const {
    auto it = attrs.find(type);
    if (it == attrs.end() || it->second.size() != sizeof(CK_ULONG)) return fallback;
    CK_ULONG v = 0;
    std::memcpy(&v, it->second.data(), sizeof v);
    return v;
}

bool Object::Bool(CK_ATTRIBUTE_TYPE type) const {
    auto it = attrs.find(type);
    return it != attrs.end() && it->second.size() == 1 && it->second[0] != CK_FALSE;
}

void Object::SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    attrs[type] = std::move(b);
}

void Object::SetBool(CK_ATTRIBUTE_TYPE type, bool value) {
    attrs[type] = Bytes{static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)};
}

void Object::SetBytes(CK_ATTRIBUTE_TYPE type, std::span<const uint8_t> value) {
    attrs[type] = Bytes(value.begin(), value.end());
}

void Object::SetText(CK_ATTRIBUTE_TYPE type, const std::string& value) {
    attrs[type] = Bytes(value.begin(), value.end());
}

namespace {
constexpr const char* kSignSuffix = "#sign";
constexpr const char* kExchangeSuffix = "#exch";
}  // namespace

Bytes KeyPairId(const std::string& container, KeyUse use) {
    std::string text = container + (use == KeyUse::Signature ? kSignSuffix : kExchangeSuffix);
    return Bytes(text.begin(), text.end());
}

bool ParseKeyPairId(std::span<const uint8_t> id, std::string& container, KeyUse& use) {
    const std::string text(id.begin(), id.end());
    for (auto [suffix, u] : {std::pair{kSignSuffix, KeyUse::Signature},
                             std::pair{kExchangeSuffix, KeyUse::Exchange}}) {
        const size_t n = std::strlen(suffix);
        if (text.size() > n && text.compare(text.size() - n, n, suffix) == 0) {
            container = text.substr(0, text.size() - n);
            if (container.find('\0') != std::string::npos) return false;
            use = u;
            return true;
        }
    }
    return false;
}

OpenedContainer::OpenedContainer(const Edge& edge, HAPPLICATION app, const std::string& name)
    : edge_(edge) {
    std::string text = name;
    status_ = edge_.OpenContainer(app, text.data(), &con_);
    if (status_ != SAR_OK) con_ = nullptr;
}

OpenedContainer::~OpenedContainer() {
    if (con_ != nullptr) edge_.CloseContainer(con_);
}

void DropSessionObjects(Token& token, CK_SESSION_HANDLE owner) {
    for (auto it = token.objects.begin(); it != token.objects.end();) {
        if (it->second->source == Source::Session && it->second->owner == owner)
            it = token.objects.erase(it);
        else
            ++it;
    }
}

CK_OBJECT_HANDLE AddSessionObject(Call& call, std::shared_ptr<Object> object) {
    object->handle = call.state().nextObject++;
    object->source = Source::Session;
    object->owner = call.session().handle;
    const CK_OBJECT_HANDLE h = object->handle;
    call.token().objects.emplace(h, std::move(object));
    return h;
}

Object* FindObject(Call& call, CK_OBJECT_HANDLE handle) {
    Token& token = call.token();
    if (RefreshObjects(call, token) != CKR_OK) return nullptr;
    auto it = token.objects.find(handle);
    if (it == token.objects.end()) return nullptr;
    Object* o = it->second.get();
    if (o->isPrivate && !token.UserIn()) return nullptr;
    return o;
}

CK_RV RefreshObjects(Call& call, Token& token) {
    (void)call;
    token.objectsRead = true;
    return CKR_OK;
}

}  // namespace orv::p11

namespace orv::p11::fn {

CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)templ;
    (void)count;
    (void)object;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                 CK_ULONG count, CK_OBJECT_HANDLE_PTR new_object) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)object;
    (void)templ;
    (void)count;
    (void)new_object;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)object;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)object;
    (void)size;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                        CK_ULONG count) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)object;
    (void)templ;
    (void)count;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                        CK_ULONG count) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)object;
    (void)templ;
    (void)count;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)templ;
    (void)count;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR object, CK_ULONG max_object_count,
                  CK_ULONG_PTR object_count) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)object;
    (void)max_object_count;
    (void)object_count;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace orv::p11::fn
