// The token library's exports as the provider reaches them, and the open containers.
#include "provider/token.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace orv::prov {

const Edge& LibraryEdge() {
    static const Edge edge = [] {
        Edge e;
        e.EnumDev = &ORV_EnumDev;
        e.ConnectDev = &ORV_ConnectDev;
        e.DisConnectDev = &ORV_DisConnectDev;
        e.GetDevInfo = &ORV_GetDevInfo;
        e.EnumApplication = &ORV_EnumApplication;
        e.OpenApplication = &ORV_OpenApplication;
        e.CloseApplication = &ORV_CloseApplication;
        e.VerifyPIN = &ORV_VerifyPIN;
        e.EnumContainer = &ORV_EnumContainer;
        e.OpenContainer = &ORV_OpenContainer;
        e.CloseContainer = &ORV_CloseContainer;
        e.GetContainerType = &ORV_GetContainerType;
        e.ExportPublicKey = &ORV_ExportPublicKey;
        e.ExportCertificate = &ORV_ExportCertificate;
        e.RSASignData = &ORV_RSASignData;
        e.ECCSignData = &ORV_ECCSignData;
        e.PrvKeyDecrypt = &ORV_PrvKeyDecrypt;
        // The PSS export is newer than the rest: it is found in the library this module was
        // linked with, when that library has it.
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&ORV_RSASignData), &info) != 0 &&
            info.dli_fname != nullptr) {
            if (void* lib = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD)) {
                e.ExtRSASignPSS =
                    reinterpret_cast<decltype(&ORV_ExtRSASignPSS)>(dlsym(lib, "ORV_ExtRSASignPSS"));
                dlclose(lib);  // the module's own reference keeps the library loaded
            }
        }
        return e;
    }();
    return edge;
}

std::string StatusText(ULONG sar) {
    switch (sar) {
        case SAR_OK:
            return "ok";
        case SAR_PIN_INCORRECT:
            return "PIN incorrect";
        case SAR_PIN_LOCKED:
            return "PIN locked";
        case SAR_PIN_INVALID:
        case SAR_PIN_LEN_RANGE:
            return "PIN not acceptable";
        case SAR_USER_NOT_LOGGED_IN:
            return "user PIN not verified";
        case SAR_KEYNOTFOUNTERR:
            return "no such key";
        case SAR_CERTNOTFOUNTERR:
            return "no certificate";
        case SAR_DEVICE_REMOVED:
            return "token removed";
        case SAR_NOTSUPPORTYETERR:
            return "not supported by the token library";
        case SAR_INVALIDPARAMERR:
        case SAR_INDATALENERR:
            return "input refused by the token";
        default:
            break;
    }
    char text[40];
    std::snprintf(text, sizeof text, "token status 0x%08X", static_cast<unsigned>(sar));
    return text;
}

struct Device {
    std::string reader;
    DEVHANDLE handle = nullptr;
    std::string serial;
    std::string label;
    std::mutex mu;  // one call at a time on the device's session
    ~Device() {
        if (handle != nullptr) LibraryEdge().DisConnectDev(handle);
    }
};

namespace {

std::vector<std::string> NameList(const std::vector<char>& buf) {
    std::vector<std::string> names;
    for (size_t i = 0; i < buf.size() && buf[i] != '\0';) {
        const size_t len = strnlen(buf.data() + i, buf.size() - i);
        names.emplace_back(buf.data() + i, len);
        i += len + 1;
    }
    return names;
}

// A fixed-width text field of the device information, without its padding.
std::string Field(const char* f, size_t n) {
    std::string s(f, strnlen(f, n));
    while (!s.empty() && (s.back() == ' '))
        s.pop_back();
    return s;
}

// A connection of its own for each container opened: the card's session (its selected
// directory, its verified PIN) then belongs to that container alone.
std::shared_ptr<Device> DeviceOn(const std::string& reader, ULONG& sar) {
    auto d = std::make_shared<Device>();
    d->reader = reader;
    std::string name = reader;
    sar = LibraryEdge().ConnectDev(name.data(), &d->handle);
    if (sar != SAR_OK) {
        d->handle = nullptr;
        return nullptr;
    }
    DEVINFO info{};
    sar = LibraryEdge().GetDevInfo(d->handle, &info);
    if (sar != SAR_OK) return nullptr;
    d->serial = Field(info.SerialNumber, sizeof info.SerialNumber);
    d->label = Field(info.Label, sizeof info.Label);
    return d;
}

bool Fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
}

template <typename F>
std::vector<std::string> List(F call) {
    ULONG size = 0;
    if (call(nullptr, &size) != SAR_OK || size == 0 || size > 65536) return {};
    std::vector<char> buf(size + 1, '\0');
    if (call(buf.data(), &size) != SAR_OK) return {};
    return NameList(buf);
}

}  // namespace

const std::string& Container::serial() const {
    return device_->serial;
}

std::shared_ptr<Container> Container::Open(const Uri& uri, std::string* error) {
    const Edge& e = LibraryEdge();
    const auto readers = List([&](char* b, ULONG* n) { return e.EnumDev(TRUE, b, n); });
    if (readers.empty()) {
        Fail(error, "no token found");
        return nullptr;
    }
    std::shared_ptr<Container> c(new Container());
    ULONG sar = SAR_OK;
    for (const auto& r : readers) {
        auto d = DeviceOn(r, sar);
        if (d == nullptr) continue;
        if (uri.token.empty() || uri.token == d->serial || uri.token == d->label) {
            c->device_ = std::move(d);
            break;
        }
    }
    if (c->device_ == nullptr) {
        Fail(error, uri.token.empty()
                        ? "no token could be opened: " + StatusText(sar)
                        : "no token with serial number or label \"" + uri.token + "\"");
        return nullptr;
    }
    std::lock_guard lock(c->device_->mu);
    auto openApp = [&](const std::string& name) {
        std::string n = name;
        return e.OpenApplication(c->device_->handle, n.data(), &c->app_handle_) == SAR_OK;
    };
    if (!uri.app.empty()) {
        if (!openApp(uri.app)) {
            Fail(error, "no application \"" + uri.app + "\" on the token");
            return nullptr;
        }
        c->app_ = uri.app;
    } else {
        const auto apps =
            List([&](char* b, ULONG* n) { return e.EnumApplication(c->device_->handle, b, n); });
        for (const auto& a : apps) {
            if (!openApp(a)) continue;
            const auto cons =
                List([&](char* b, ULONG* n) { return e.EnumContainer(c->app_handle_, b, n); });
            if (std::find(cons.begin(), cons.end(), uri.container) != cons.end()) {
                c->app_ = a;
                break;
            }
            e.CloseApplication(c->app_handle_);
            c->app_handle_ = nullptr;
        }
        if (c->app_handle_ == nullptr) {
            Fail(error, "no application holds a container \"" + uri.container + "\"");
            return nullptr;
        }
    }
    std::string name = uri.container;
    if (e.OpenContainer(c->app_handle_, name.data(), &c->handle_) != SAR_OK) {
        c->handle_ = nullptr;
        Fail(error, "no container \"" + uri.container + "\" in application \"" + c->app_ + "\"");
        return nullptr;
    }
    c->name_ = uri.container;
    if (e.GetContainerType(c->handle_, &c->type_) != SAR_OK ||
        (c->type_ != CONTAINER_TYPE_RSA && c->type_ != CONTAINER_TYPE_SM2)) {
        Fail(error, "container \"" + uri.container + "\" holds no key pair");
        return nullptr;
    }
    return c;
}

Container::~Container() {
    if (device_ == nullptr) return;
    std::lock_guard lock(device_->mu);
    if (handle_ != nullptr) LibraryEdge().CloseContainer(handle_);
    if (app_handle_ != nullptr) LibraryEdge().CloseApplication(app_handle_);
}

ULONG Container::Login(const SecureBytes& pin) {
    // The library takes the PIN as a C string: a copy with its NUL, wiped after the call.
    SecureBytes z(pin.size() + 1);
    std::copy(pin.begin(), pin.end(), z.begin());
    ULONG retries = 0;
    std::lock_guard lock(device_->mu);
    return LibraryEdge().VerifyPIN(app_handle_, USER_TYPE, reinterpret_cast<char*>(z.data()),
                                   &retries);
}

ULONG Container::PublicKeyBlob(KeyPair pair, Bytes& blob) {
    std::lock_guard lock(device_->mu);
    const BOOL sign = pair == KeyPair::kSign ? TRUE : FALSE;
    ULONG len = 0;
    ULONG sar = LibraryEdge().ExportPublicKey(handle_, sign, nullptr, &len);
    if (sar != SAR_OK) return sar;
    if (len == 0 || len > 4096) return SAR_FAIL;
    blob.assign(len, 0);
    sar = LibraryEdge().ExportPublicKey(handle_, sign, blob.data(), &len);
    blob.resize(std::min<size_t>(len, blob.size()));
    return sar;
}

ULONG Container::Certificate(KeyPair pair, Bytes& der) {
    std::lock_guard lock(device_->mu);
    const BOOL sign = pair == KeyPair::kSign ? TRUE : FALSE;
    ULONG len = 0;
    ULONG sar = LibraryEdge().ExportCertificate(handle_, sign, nullptr, &len);
    if (sar != SAR_OK) return sar;
    if (len == 0) return SAR_CERTNOTFOUNTERR;
    if (len > 65536) return SAR_FAIL;
    der.assign(len, 0);
    sar = LibraryEdge().ExportCertificate(handle_, sign, der.data(), &len);
    der.resize(std::min<size_t>(len, der.size()));
    return sar;
}

ULONG Container::SignRsaPkcs1(ByteView data, Bytes& sig) {
    std::lock_guard lock(device_->mu);
    BYTE buf[MAX_RSA_MODULUS_LEN] = {};
    ULONG len = sizeof buf;
    const ULONG sar = LibraryEdge().RSASignData(handle_, const_cast<BYTE*>(data.data()),
                                                static_cast<ULONG>(data.size()), buf, &len);
    if (sar == SAR_OK) sig.assign(buf, buf + std::min<size_t>(len, sizeof buf));
    return sar;
}

ULONG Container::SignRsaPss(ULONG hashId, ULONG saltLen, ByteView digest, Bytes& sig) {
    const Edge& e = LibraryEdge();
    if (e.ExtRSASignPSS == nullptr) return SAR_NOTSUPPORTYETERR;
    std::lock_guard lock(device_->mu);
    BYTE buf[MAX_RSA_MODULUS_LEN] = {};
    ULONG len = sizeof buf;
    const ULONG sar = e.ExtRSASignPSS(handle_, hashId, saltLen, const_cast<BYTE*>(digest.data()),
                                      static_cast<ULONG>(digest.size()), buf, &len);
    if (sar == SAR_OK) sig.assign(buf, buf + std::min<size_t>(len, sizeof buf));
    return sar;
}

ULONG Container::SignSm2(ByteView e, ECCSIGNATUREBLOB& sig) {
    std::lock_guard lock(device_->mu);
    return LibraryEdge().ECCSignData(handle_, const_cast<BYTE*>(e.data()),
                                     static_cast<ULONG>(e.size()), &sig);
}

ULONG Container::DecryptSm2(KeyPair pair, ECCCIPHERBLOB* cipher, SecureBytes& plain) {
    std::lock_guard lock(device_->mu);
    plain.resize(cipher->CipherLen + 16);
    ULONG len = static_cast<ULONG>(plain.size());
    const DWORD spec = pair == KeyPair::kSign ? 2 : 1;
    const ULONG sar = LibraryEdge().PrvKeyDecrypt(handle_, spec, cipher, plain.data(), &len);
    plain.resize(sar == SAR_OK ? std::min<size_t>(len, plain.size()) : 0);
    return sar;
}

}  // namespace orv::prov
