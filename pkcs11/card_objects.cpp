// What a token shows, read from the card: per container the certificate, public key and private
// key of each key pair it holds, and per application file a data object. Each object keeps its
// handle while the card keeps it, however often the objects are read again.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/name_list.h"
#include "base/openssl.h"
#include "pkcs11/card_objects.h"
#include "pkcs11/module.h"
#include "pkcs11/object_meta.h"

namespace orv::p11 {

namespace {

// DER of the SM2 curve's object identifier 1.2.156.10197.1.301.
constexpr uint8_t kSm2CurveOid[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

// A big number's bytes without the leading zeros (one zero byte for zero).
Bytes Unsigned(const uint8_t* p, size_t n) {
    size_t skip = 0;
    while (skip + 1 < n && p[skip] == 0)
        ++skip;
    return Bytes(p + skip, p + n);
}

// DER pieces for the SubjectPublicKeyInfo of a key (CKA_PUBLIC_KEY_INFO).
Bytes Tlv(uint8_t tag, const Bytes& content) {
    Bytes out = {tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Integer(const Bytes& magnitude) {
    Bytes content = magnitude;
    if (content.empty() || (content[0] & 0x80) != 0) content.insert(content.begin(), 0x00);
    return Tlv(0x02, content);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// SEQUENCE { SEQUENCE { rsaEncryption, NULL }, BIT STRING { SEQUENCE { n, e } } }
Bytes RsaPublicKeyInfo(const Bytes& n, const Bytes& e) {
    const Bytes algorithm = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                             0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
    Bytes bits = {0x00};
    const Bytes key = Tlv(0x30, Cat({Integer(n), Integer(e)}));
    bits.insert(bits.end(), key.begin(), key.end());
    return Tlv(0x30, Cat({algorithm, Tlv(0x03, bits)}));
}

void CommonAttributes(Object& o, CK_OBJECT_CLASS cls, bool isPrivate, const std::string& label) {
    o.SetUlong(CKA_CLASS, cls);
    o.SetBool(CKA_TOKEN, true);
    o.SetBool(CKA_PRIVATE, isPrivate);
    o.SetBool(CKA_MODIFIABLE, true);
    o.SetBool(CKA_COPYABLE, false);
    o.SetBool(CKA_DESTROYABLE, true);
    o.SetText(CKA_LABEL, label);
    o.isPrivate = isPrivate;
}

void KeyAttributes(Object& o, CK_KEY_TYPE type, const std::string& container, KeyUse use) {
    o.SetUlong(CKA_KEY_TYPE, type);
    o.SetBytes(CKA_ID, KeyPairId(container, use));
    o.SetBytes(CKA_START_DATE, {});
    o.SetBytes(CKA_END_DATE, {});
    o.SetBool(CKA_DERIVE, false);
    // The card generates signing pairs; exchange pairs come in by import.
    const bool local = use == KeyUse::Signature;
    o.SetBool(CKA_LOCAL, local);
    o.SetUlong(CKA_KEY_GEN_MECHANISM, !local            ? CK_UNAVAILABLE_INFORMATION
                                      : type == CKK_RSA ? CKM_RSA_PKCS_KEY_PAIR_GEN
                                                        : CKM_ORV_SM2_KEY_PAIR_GEN);
}

// The public parts of a key pair, for the public and the private key object alike.
void PublicParts(Object& o, const Bytes& blob, ULONG containerType) {
    if (containerType == CONTAINER_TYPE_RSA && blob.size() >= sizeof(RSAPUBLICKEYBLOB)) {
        RSAPUBLICKEYBLOB rsa;
        std::memcpy(&rsa, blob.data(), sizeof rsa);
        const size_t bytes = std::min<size_t>(rsa.BitLen / 8, MAX_RSA_MODULUS_LEN);
        o.SetBytes(CKA_MODULUS, Unsigned(rsa.Modulus + MAX_RSA_MODULUS_LEN - bytes, bytes));
        o.SetBytes(CKA_PUBLIC_EXPONENT, Unsigned(rsa.PublicExponent, MAX_RSA_EXPONENT_LEN));
        o.SetUlong(CKA_MODULUS_BITS, rsa.BitLen);
        o.SetBytes(CKA_PUBLIC_KEY_INFO,
                   RsaPublicKeyInfo(o.attrs[CKA_MODULUS], o.attrs[CKA_PUBLIC_EXPONENT]));
    } else if (containerType == CONTAINER_TYPE_SM2) {
        o.SetBytes(CKA_EC_PARAMS, kSm2CurveOid);
        if (blob.size() >= sizeof(ECCPUBLICKEYBLOB)) {
            ECCPUBLICKEYBLOB ecc;
            std::memcpy(&ecc, blob.data(), sizeof ecc);
            // SEQUENCE { SEQUENCE { id-ecPublicKey, the SM2 curve }, BIT STRING 04 | X | Y }
            const Bytes idEcPublicKey = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
            const Bytes curve(std::begin(kSm2CurveOid), std::end(kSm2CurveOid));
            const Bytes point = Sm2EcPoint(ecc);
            Bytes bits = {0x00};
            bits.insert(bits.end(), point.begin() + 2, point.end());
            o.SetBytes(CKA_PUBLIC_KEY_INFO,
                       Tlv(0x30, Cat({Tlv(0x30, Cat({idEcPublicKey, curve})), Tlv(0x03, bits)})));
        }
    }
}

}  // namespace

std::span<const uint8_t> Sm2CurveOid() {
    return kSm2CurveOid;
}

Bytes Sm2EcPoint(const ECCPUBLICKEYBLOB& blob) {
    // DER OCTET STRING of the uncompressed point 04 | X | Y, 32 bytes each.
    Bytes point = {0x04, 0x41, 0x04};
    point.insert(point.end(), blob.XCoordinate + 32, blob.XCoordinate + 64);
    point.insert(point.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
    return point;
}

std::shared_ptr<Object> CertificateObject(const std::string& container, KeyUse use,
                                          const Bytes& der) {
    auto o = std::make_shared<Object>();
    o->source = Source::Certificate;
    o->container = container;
    o->use = use;
    CommonAttributes(*o, CKO_CERTIFICATE, false, container);
    o->SetUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    o->SetBool(CKA_TRUSTED, false);
    o->SetUlong(CKA_CERTIFICATE_CATEGORY, 0);  // unspecified
    o->SetBytes(CKA_ID, KeyPairId(container, use));
    o->SetBytes(CKA_VALUE, der);
    o->SetBytes(CKA_START_DATE, {});
    o->SetBytes(CKA_END_DATE, {});
    Bytes subject, issuer, serial;
    const unsigned char* p = der.data();
    if (const openssl::X509Cert owned(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        owned != nullptr) {
        X509* cert = owned.get();
        auto put = [](Bytes& out, int len, auto write) {
            if (len <= 0) return;
            out.resize(static_cast<size_t>(len));
            unsigned char* q = out.data();
            write(&q);
        };
        put(subject, i2d_X509_NAME(X509_get_subject_name(cert), nullptr),
            [&](unsigned char** q) { i2d_X509_NAME(X509_get_subject_name(cert), q); });
        put(issuer, i2d_X509_NAME(X509_get_issuer_name(cert), nullptr),
            [&](unsigned char** q) { i2d_X509_NAME(X509_get_issuer_name(cert), q); });
        put(serial, i2d_ASN1_INTEGER(X509_get_serialNumber(cert), nullptr),
            [&](unsigned char** q) { i2d_ASN1_INTEGER(X509_get_serialNumber(cert), q); });
    }
    o->SetBytes(CKA_SUBJECT, subject);
    o->SetBytes(CKA_ISSUER, issuer);
    o->SetBytes(CKA_SERIAL_NUMBER, serial);
    return o;
}

namespace {

// What the public and the private key of a pair share: where they come from, their class,
// the key's type and identity, and the public key's numbers.
std::shared_ptr<Object> KeyObject(Source source, CK_OBJECT_CLASS cls, const std::string& container,
                                  KeyUse use, ULONG containerType, const Bytes& blob) {
    auto o = std::make_shared<Object>();
    o->source = source;
    o->container = container;
    o->use = use;
    o->containerType = containerType;
    const bool rsa = containerType == CONTAINER_TYPE_RSA;
    CommonAttributes(*o, cls, cls == CKO_PRIVATE_KEY, container);
    KeyAttributes(*o, rsa ? CKK_RSA : CKK_EC, container, use);
    PublicParts(*o, blob, containerType);
    return o;
}

}  // namespace

std::shared_ptr<Object> PublicKeyObject(const std::string& container, KeyUse use,
                                        ULONG containerType, const Bytes& blob) {
    auto o = KeyObject(Source::PublicKey, CKO_PUBLIC_KEY, container, use, containerType, blob);
    const bool rsa = containerType == CONTAINER_TYPE_RSA;
    if (!rsa && blob.size() >= sizeof(ECCPUBLICKEYBLOB)) {
        ECCPUBLICKEYBLOB ecc;
        std::memcpy(&ecc, blob.data(), sizeof ecc);
        o->SetBytes(CKA_EC_POINT, Sm2EcPoint(ecc));
    }
    const bool sign = use == KeyUse::Signature;
    o->SetBytes(CKA_SUBJECT, {});
    // What the module does with the pair: signatures with signing pairs, SM2 encryption with
    // SM2 exchange pairs. An RSA exchange key only unwraps session keys inside the card, which
    // no PKCS#11 call reaches, so its pair is shown without uses.
    o->SetBool(CKA_VERIFY, sign);
    o->SetBool(CKA_VERIFY_RECOVER, false);
    o->SetBool(CKA_ENCRYPT, !sign && !rsa);
    o->SetBool(CKA_WRAP, false);
    o->SetBool(CKA_TRUSTED, false);
    return o;
}

std::shared_ptr<Object> PrivateKeyObject(const std::string& container, KeyUse use,
                                         ULONG containerType, const Bytes& blob) {
    auto o = KeyObject(Source::PrivateKey, CKO_PRIVATE_KEY, container, use, containerType, blob);
    const bool rsa = containerType == CONTAINER_TYPE_RSA;
    const bool sign = use == KeyUse::Signature;
    o->SetBytes(CKA_SUBJECT, {});
    o->SetBool(CKA_SENSITIVE, true);
    o->SetBool(CKA_ALWAYS_SENSITIVE, true);
    o->SetBool(CKA_EXTRACTABLE, false);
    o->SetBool(CKA_NEVER_EXTRACTABLE, true);
    o->SetBool(CKA_SIGN, sign);
    o->SetBool(CKA_SIGN_RECOVER, false);
    o->SetBool(CKA_DECRYPT, !sign && !rsa);  // as the public key's CKA_ENCRYPT
    o->SetBool(CKA_UNWRAP, false);
    o->SetBool(CKA_ALWAYS_AUTHENTICATE, false);
    o->SetBool(CKA_WRAP_WITH_TRUSTED, false);
    return o;
}

std::shared_ptr<Object> DataObject(const std::string& file, bool isPrivate, const Bytes* value) {
    auto o = std::make_shared<Object>();
    o->source = Source::File;
    o->file = file;
    CommonAttributes(*o, CKO_DATA, isPrivate, file);
    o->SetBool(CKA_MODIFIABLE, true);
    o->SetText(CKA_APPLICATION, "");
    o->SetBytes(CKA_OBJECT_ID, {});
    if (value != nullptr) o->SetBytes(CKA_VALUE, *value);
    return o;
}

std::string Identity(const Object& o) {
    const char* use = o.use == KeyUse::Signature ? "sign:" : "exch:";
    switch (o.source) {
        case Source::Certificate:
            return std::string("cert:") + use + o.container;
        case Source::PublicKey:
            return std::string("pub:") + use + o.container;
        case Source::PrivateKey:
            return std::string("priv:") + use + o.container;
        case Source::File:
            return "file:" + o.file;
        case Source::Session:
            break;
    }
    return "";
}

CK_RV ReadFileValue(const Edge& edge, HAPPLICATION app, const std::string& file, Bytes& out) {
    std::string name = file;
    FILEATTRIBUTE info{};
    if (ULONG r = edge.GetFileInfo(app, name.data(), &info); r != SAR_OK) return FromSar(r);
    Bytes data(info.FileSize);
    ULONG got = 0;
    if (info.FileSize != 0) {
        if (ULONG r = edge.ReadFile(app, name.data(), 0, info.FileSize, data.data(), &got);
            r != SAR_OK)
            return FromSar(r);
    }
    data.resize(std::min<size_t>(got, data.size()));
    out = std::move(data);
    return CKR_OK;
}

namespace {

// A two-call name list; empty when the card lists nothing or fails.
template <class Enumerate>
std::vector<std::string> Names(Enumerate enumerate, ULONG& status) {
    ULONG size = 0;
    status = enumerate(nullptr, &size);
    if (status != SAR_OK || size == 0) return {};
    // The library writes the whole list without looking at the buffer's size, and another
    // program may add a name between the two calls: room for far more than was announced.
    std::vector<char> list(std::max<size_t>(size + 2, kNameListRoom), '\0');
    status = enumerate(list.data(), &size);
    if (status != SAR_OK) return {};
    return orv::SplitNameList(list, size);
}

// A public key blob of one use, or empty when the container has no such pair.
Bytes PublicBlob(const Edge& edge, HCONTAINER con, KeyUse use) {
    ULONG len = 0;
    const BOOL sign = use == KeyUse::Signature ? TRUE : FALSE;
    if (edge.ExportPublicKey(con, sign, nullptr, &len) != SAR_OK || len == 0) return {};
    Bytes blob(std::max<size_t>(len, sizeof(RSAPUBLICKEYBLOB)));
    if (edge.ExportPublicKey(con, sign, blob.data(), &len) != SAR_OK) return {};
    blob.resize(std::max<size_t>(std::min<size_t>(len, blob.size()), sizeof(RSAPUBLICKEYBLOB)));
    return blob;
}

Bytes Certificate(const Edge& edge, HCONTAINER con, KeyUse use) {
    ULONG len = 0;
    const BOOL sign = use == KeyUse::Signature ? TRUE : FALSE;
    if (edge.ExportCertificate(con, sign, nullptr, &len) != SAR_OK || len == 0) return {};
    // As with name lists: the size is not checked, and the certificate may change between
    // the calls; a card file holds at most 64 KiB.
    Bytes der(std::max<size_t>(len, kCertificateRoom));
    if (edge.ExportCertificate(con, sign, der.data(), &len) != SAR_OK) return {};
    der.resize(std::min<size_t>(len, der.size()));
    return der;
}

}  // namespace

namespace {

// The objects of one container as the card has them now; false when it cannot be opened.
// Keys whose pair has a certificate show its subject.
void ObjectsOf(Call& call, const std::string& name, HCONTAINER con,
               std::vector<std::shared_ptr<Object>>& found) {
    const Edge& edge = call.edge();
    ULONG type = CONTAINER_TYPE_EMPTY;
    if (edge.GetContainerType(con, &type) != SAR_OK) type = CONTAINER_TYPE_EMPTY;
    // Programs that stop at a key they do not know (ssh-agent) may ask not to see SM2.
    if (type == CONTAINER_TYPE_SM2 && call.state().hideSm2) return;
    for (KeyUse use : {KeyUse::Signature, KeyUse::Exchange}) {
        const Bytes der = Certificate(edge, con, use);
        std::shared_ptr<Object> cert;
        if (!der.empty()) cert = CertificateObject(name, use, der);
        if (type == CONTAINER_TYPE_RSA || type == CONTAINER_TYPE_SM2) {
            const Bytes blob = PublicBlob(edge, con, use);
            if (!blob.empty()) {
                for (auto key : {PublicKeyObject(name, use, type, blob),
                                 PrivateKeyObject(name, use, type, blob)}) {
                    if (cert != nullptr) key->attrs[CKA_SUBJECT] = cert->attrs[CKA_SUBJECT];
                    found.push_back(key);
                }
            }
        }
        if (cert != nullptr) found.push_back(cert);
    }
}

bool ContainerObjects(Call& call, Token& token, const std::string& name,
                      std::vector<std::shared_ptr<Object>>& found) {
    OpenedContainer con(call.edge(), token.happ, name);
    if (con.status() != SAR_OK) return false;
    ObjectsOf(call, name, con.handle(), found);
    return true;
}

// A file's data object as the card has it now; null when the card does not have the file.
std::shared_ptr<Object> FileObject(Call& call, Token& token, const std::string& file) {
    const Edge& edge = call.edge();
    std::string name = file;
    FILEATTRIBUTE info{};
    if (edge.GetFileInfo(token.happ, name.data(), &info) != SAR_OK) return nullptr;
    // A file whose reading needs a PIN is private; its contents are read once the user is
    // logged in (an administrator-only file stays without a value).
    const bool isPrivate = info.ReadRights != SECURE_ANYONE_ACCOUNT;
    Bytes value;
    const bool readable =
        !isPrivate || (token.UserIn() && (info.ReadRights & SECURE_USER_ACCOUNT) != 0);
    const bool read = readable && ReadFileValue(edge, token.happ, file, value) == CKR_OK;
    return DataObject(file, isPrivate, read ? &value : nullptr);
}

// Puts `found` in the place of the card objects `inScope` selects. Handles stay with their
// objects, objects gone drop theirs, hidden ones are not shown; session objects stay.
template <class InScope>
void Replace(Call& call, Token& token, std::vector<std::shared_ptr<Object>>& found,
             InScope inScope) {
    std::map<std::string, std::shared_ptr<Object>> before;
    for (auto it = token.objects.begin(); it != token.objects.end();) {
        if (it->second->source != Source::Session && inScope(*it->second)) {
            const std::string id = Identity(*it->second);
            token.handleOf.erase(id);
            before[id] = std::move(it->second);
            it = token.objects.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& o : found) {
        if (!ApplyMeta(token, *o)) continue;
        const std::string id = Identity(*o);
        if (auto old = before.find(id); old != before.end()) {
            o->handle = old->second->handle;
            // What the operations keep with a key (its opened container) stays with it.
            o->payload = old->second->payload;
        } else {
            o->handle = call.state().nextObject++;
        }
        token.handleOf[id] = o->handle;
        token.objects[o->handle] = o;
    }
}

}  // namespace

CK_RV RefreshObjects(Call& call, Token& token) {
    if (token.objectsRead) return CKR_OK;
    const Edge& edge = call.edge();
    ULONG status = SAR_OK;
    const std::vector<std::string> containers =
        Names([&](LPSTR list, ULONG* size) { return edge.EnumContainer(token.happ, list, size); },
              status);
    if (status == SAR_DEVICE_REMOVED) return CKR_DEVICE_REMOVED;
    const std::vector<std::string> files = Names(
        [&](LPSTR list, ULONG* size) { return edge.EnumFiles(token.happ, list, size); }, status);
    if (status == SAR_DEVICE_REMOVED) return CKR_DEVICE_REMOVED;
    token.containerNames = std::set<std::string>(containers.begin(), containers.end());
    token.fileNames = std::set<std::string>(files.begin(), files.end());
    ReadMeta(edge, token);

    std::vector<std::shared_ptr<Object>> found;
    for (const std::string& name : containers)
        ContainerObjects(call, token, name, found);
    for (const std::string& file : files) {
        if (file == kMetaFile) continue;
        if (auto o = FileObject(call, token, file)) found.push_back(o);
    }
    Replace(call, token, found, [](const Object&) { return true; });
    token.objectsRead = true;
    return CKR_OK;
}

CK_RV UpdateContainer(Call& call, Token& token, const std::string& container, HCONTAINER con) {
    if (!token.objectsRead) return RefreshObjects(call, token);
    std::vector<std::shared_ptr<Object>> found;
    if (con != nullptr) {
        ObjectsOf(call, container, con, found);
        token.containerNames.insert(container);
    } else if (ContainerObjects(call, token, container, found))
        token.containerNames.insert(container);
    else
        token.containerNames.erase(container);
    Replace(call, token, found,
            [&](const Object& o) { return o.source != Source::File && o.container == container; });
    return CKR_OK;
}

void PutFileObject(Call& call, Token& token, std::shared_ptr<Object> object) {
    if (!token.objectsRead) {
        RefreshObjects(call, token);
        return;
    }
    const std::string file = object->file;
    token.fileNames.insert(file);
    std::vector<std::shared_ptr<Object>> found = {std::move(object)};
    Replace(call, token, found,
            [&](const Object& o) { return o.source == Source::File && o.file == file; });
}

CK_RV UpdateFile(Call& call, Token& token, const std::string& file) {
    if (!token.objectsRead) return RefreshObjects(call, token);
    std::vector<std::shared_ptr<Object>> found;
    if (auto o = FileObject(call, token, file)) {
        token.fileNames.insert(file);
        if (file != kMetaFile) found.push_back(o);
    } else {
        token.fileNames.erase(file);
    }
    Replace(call, token, found,
            [&](const Object& o) { return o.source == Source::File && o.file == file; });
    return CKR_OK;
}

CK_OBJECT_HANDLE HandleOf(const Token& token, const Object& pattern) {
    auto it = token.handleOf.find(Identity(pattern));
    return it == token.handleOf.end() ? CK_INVALID_HANDLE : it->second;
}

}  // namespace orv::p11
