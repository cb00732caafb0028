#include "pkcs11/fake_edge.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace orv::test {

namespace {

struct DevHandle {
    std::string reader;
};
struct AppHandle {
    std::string reader, app;
};
struct ConHandle {
    std::string reader, app, con;
};

FakeCard& Card() {
    return FakeCard::Get();
}

// One export's run: counted, checked for overlap with another, and failed on request.
class Entry {
  public:
    explicit Entry(const char* name) : name_(name) {
        FakeCard& c = Card();
        if (c.inside.fetch_add(1) != 0) c.overlapped = true;
        ++c.calls[name];
    }
    ~Entry() { Card().inside.fetch_sub(1); }
    bool Failing(ULONG& status) const {
        auto it = Card().failures.find(name_);
        if (it == Card().failures.end()) return false;
        if (auto left = Card().failuresLeft.find(name_); left != Card().failuresLeft.end()) {
            if (left->second == 0) return false;
            --left->second;
        }
        status = it->second;
        return true;
    }

  private:
    std::string name_;
};

#define FAKE_ENTRY(name) \
    Entry entry(name);   \
    if (ULONG failed = 0; entry.Failing(failed)) return failed;

FakeDevice* PresentDevice(const std::string& reader) {
    FakeDevice* d = Card().Device(reader);
    return d != nullptr && d->present ? d : nullptr;
}

FakeApp* AppOf(HAPPLICATION h) {
    if (h == nullptr) return nullptr;
    auto* a = static_cast<AppHandle*>(h);
    FakeDevice* d = PresentDevice(a->reader);
    return d != nullptr ? d->App(a->app) : nullptr;
}

FakeContainer* ContainerOf(HCONTAINER h, FakeApp** app = nullptr) {
    if (h == nullptr) return nullptr;
    auto* c = static_cast<ConHandle*>(h);
    FakeDevice* d = PresentDevice(c->reader);
    FakeApp* a = d != nullptr ? d->App(c->app) : nullptr;
    if (app != nullptr) *app = a;
    return a != nullptr ? a->Container(c->con) : nullptr;
}

void AfterLengthQuery(const char* name) {
    auto it = Card().afterLengthQuery.find(name);
    if (it == Card().afterLengthQuery.end()) return;
    auto change = std::move(it->second);
    Card().afterLengthQuery.erase(it);
    change();
}

ULONG PutList(const std::vector<std::string>& names, LPSTR out, ULONG* size) {
    if (size == nullptr) return SAR_INVALIDPARAMERR;
    std::string list;
    for (const std::string& n : names)
        list += n + '\0';
    if (!list.empty()) list += '\0';
    if (out != nullptr) {
        if (*size < list.size() && !Card().uncheckedSizes) return SAR_BUFFER_TOO_SMALL;
        std::memcpy(out, list.data(), list.size());
    }
    *size = static_cast<ULONG>(list.size());
    return SAR_OK;
}

ULONG PutBytes(const Bytes& value, BYTE* out, ULONG* len) {
    if (len == nullptr) return SAR_INVALIDPARAMERR;
    if (out != nullptr) {
        if (*len < value.size() && !Card().uncheckedSizes) return SAR_BUFFER_TOO_SMALL;
        std::memcpy(out, value.data(), value.size());
    }
    *len = static_cast<ULONG>(value.size());
    return SAR_OK;
}

ULONG CheckPin(FakePin& pin, const char* text, ULONG* retries) {
    if (pin.left == 0) {
        if (retries != nullptr) *retries = 0;
        return SAR_PIN_LOCKED;
    }
    if (text != nullptr && pin.value == text) {
        pin.left = pin.max;
        pin.verified = true;
        return SAR_OK;
    }
    --pin.left;
    if (retries != nullptr) *retries = pin.left;
    return SAR_PIN_INCORRECT;
}

// ---- the exports ---------------------------------------------------------------------------

ULONG DEVAPI EnumDev(BOOL present, LPSTR list, ULONG* size) {
    FAKE_ENTRY("EnumDev");
    std::vector<std::string> names;
    for (const FakeDevice& d : Card().devices)
        if (d.present || !present) names.push_back(d.reader);
    return PutList(names, list, size);
}

ULONG DEVAPI ConnectDev(LPSTR name, DEVHANDLE* dev) {
    FAKE_ENTRY("ConnectDev");
    if (name == nullptr || dev == nullptr) return SAR_INVALIDPARAMERR;
    if (PresentDevice(name) == nullptr) return SAR_FAIL;
    *dev = new DevHandle{name};
    ++Card().open["dev"];
    return SAR_OK;
}

ULONG DEVAPI DisConnectDev(DEVHANDLE dev) {
    FAKE_ENTRY("DisConnectDev");
    if (dev != nullptr) {
        delete static_cast<DevHandle*>(dev);
        --Card().open["dev"];
    }
    return SAR_OK;
}

ULONG DEVAPI GetDevInfo(DEVHANDLE dev, DEVINFO* info) {
    FAKE_ENTRY("GetDevInfo");
    if (dev == nullptr || info == nullptr) return SAR_INVALIDPARAMERR;
    FakeDevice* d = PresentDevice(static_cast<DevHandle*>(dev)->reader);
    if (d == nullptr) return SAR_DEVICE_REMOVED;
    *info = d->info;
    return SAR_OK;
}

ULONG DEVAPI EnumApplication(DEVHANDLE dev, LPSTR list, ULONG* size) {
    FAKE_ENTRY("EnumApplication");
    if (dev == nullptr) return SAR_INVALIDPARAMERR;
    FakeDevice* d = PresentDevice(static_cast<DevHandle*>(dev)->reader);
    if (d == nullptr) return SAR_DEVICE_REMOVED;
    std::vector<std::string> names;
    for (const FakeApp& a : d->apps)
        names.push_back(a.name);
    return PutList(names, list, size);
}

ULONG DEVAPI OpenApplication(DEVHANDLE dev, LPSTR name, HAPPLICATION* app) {
    FAKE_ENTRY("OpenApplication");
    if (dev == nullptr || name == nullptr || app == nullptr) return SAR_INVALIDPARAMERR;
    const std::string reader = static_cast<DevHandle*>(dev)->reader;
    FakeDevice* d = PresentDevice(reader);
    if (d == nullptr) return SAR_DEVICE_REMOVED;
    if (d->App(name) == nullptr) return SAR_APPLICATION_NOT_EXISTS;
    *app = new AppHandle{reader, name};
    ++Card().open["app"];
    return SAR_OK;
}

ULONG DEVAPI CloseApplication(HAPPLICATION app) {
    FAKE_ENTRY("CloseApplication");
    if (app != nullptr) {
        delete static_cast<AppHandle*>(app);
        --Card().open["app"];
    }
    return SAR_OK;
}

ULONG DEVAPI GetPINInfo(HAPPLICATION h, ULONG type, ULONG* max, ULONG* left, BOOL* isDefault) {
    FAKE_ENTRY("GetPINInfo");
    FakeApp* a = AppOf(h);
    if (a == nullptr || max == nullptr || left == nullptr || isDefault == nullptr)
        return SAR_INVALIDPARAMERR;
    const FakePin& p = type == ADMIN_TYPE ? a->admin : a->user;
    *max = p.max;
    *left = p.left;
    *isDefault = FALSE;
    return SAR_OK;
}

ULONG DEVAPI VerifyPIN(HAPPLICATION h, ULONG type, LPSTR pin, ULONG* retries) {
    FAKE_ENTRY("VerifyPIN");
    FakeApp* a = AppOf(h);
    if (a == nullptr || pin == nullptr || retries == nullptr) return SAR_INVALIDPARAMERR;
    return CheckPin(type == ADMIN_TYPE ? a->admin : a->user, pin, retries);
}

ULONG DEVAPI ChangePIN(HAPPLICATION h, ULONG type, LPSTR oldPin, LPSTR newPin, ULONG* retries) {
    FAKE_ENTRY("ChangePIN");
    FakeApp* a = AppOf(h);
    if (a == nullptr || oldPin == nullptr || newPin == nullptr || retries == nullptr)
        return SAR_INVALIDPARAMERR;
    FakePin& p = type == ADMIN_TYPE ? a->admin : a->user;
    if (ULONG r = CheckPin(p, oldPin, retries); r != SAR_OK) return r;
    p.value = newPin;
    return SAR_OK;
}

ULONG DEVAPI UnblockPIN(HAPPLICATION h, LPSTR adminPin, LPSTR newUserPin, ULONG* retries) {
    FAKE_ENTRY("UnblockPIN");
    FakeApp* a = AppOf(h);
    if (a == nullptr || adminPin == nullptr || newUserPin == nullptr || retries == nullptr)
        return SAR_INVALIDPARAMERR;
    if (ULONG r = CheckPin(a->admin, adminPin, retries); r != SAR_OK) return r;
    a->user.value = newUserPin;
    a->user.left = a->user.max;
    return SAR_OK;
}

ULONG DEVAPI ClearSecureState(HAPPLICATION h) {
    FAKE_ENTRY("ClearSecureState");
    FakeApp* a = AppOf(h);
    if (a == nullptr) return SAR_INVALIDPARAMERR;
    a->user.verified = false;
    a->admin.verified = false;
    return SAR_OK;
}

ULONG DEVAPI EnumFiles(HAPPLICATION h, LPSTR list, ULONG* size) {
    FAKE_ENTRY("EnumFiles");
    FakeApp* a = AppOf(h);
    if (a == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<std::string> names;
    for (const FakeFile& f : a->files)
        names.push_back(f.name);
    return PutList(names, list, size);
}

ULONG DEVAPI GetFileInfo(HAPPLICATION h, LPSTR name, FILEATTRIBUTE* info) {
    FAKE_ENTRY("GetFileInfo");
    FakeApp* a = AppOf(h);
    if (a == nullptr || name == nullptr || info == nullptr) return SAR_INVALIDPARAMERR;
    FakeFile* f = a->File(name);
    if (f == nullptr) return SAR_FILE_NOT_EXIST;
    *info = FILEATTRIBUTE{};
    std::strncpy(info->FileName, name, sizeof info->FileName - 1);
    info->FileSize = static_cast<ULONG>(f->data.size());
    info->ReadRights = f->readRights;
    info->WriteRights = f->writeRights;
    return SAR_OK;
}

bool Allowed(const FakeApp& a, ULONG rights) {
    if (rights == SECURE_ANYONE_ACCOUNT) return true;
    if ((rights & SECURE_USER_ACCOUNT) != 0 && a.user.verified) return true;
    return (rights & SECURE_ADM_ACCOUNT) != 0 && a.admin.verified;
}

ULONG DEVAPI ReadFile(HAPPLICATION h, LPSTR name, ULONG offset, ULONG size, BYTE* out,
                      ULONG* outLen) {
    FAKE_ENTRY("ReadFile");
    FakeApp* a = AppOf(h);
    if (a == nullptr || name == nullptr || out == nullptr || outLen == nullptr)
        return SAR_INVALIDPARAMERR;
    FakeFile* f = a->File(name);
    if (f == nullptr) return SAR_FILE_NOT_EXIST;
    if (!Allowed(*a, f->readRights)) return SAR_USER_NOT_LOGGED_IN;
    if (offset > f->data.size()) return SAR_INDATALENERR;
    const size_t n = std::min<size_t>(size, f->data.size() - offset);
    std::memcpy(out, f->data.data() + offset, n);
    *outLen = static_cast<ULONG>(n);
    return SAR_OK;
}

ULONG DEVAPI WriteFile(HAPPLICATION h, LPSTR name, ULONG offset, BYTE* data, ULONG size) {
    FAKE_ENTRY("WriteFile");
    FakeApp* a = AppOf(h);
    if (a == nullptr || name == nullptr || data == nullptr) return SAR_INVALIDPARAMERR;
    FakeFile* f = a->File(name);
    if (f == nullptr) return SAR_FILE_NOT_EXIST;
    if (!Allowed(*a, f->writeRights)) return SAR_USER_NOT_LOGGED_IN;
    if (static_cast<size_t>(offset) + size > f->data.size()) return SAR_INDATALENERR;
    std::memcpy(f->data.data() + offset, data, size);
    return SAR_OK;
}

ULONG DEVAPI CreateFile(HAPPLICATION h, LPSTR name, ULONG size, ULONG readRights,
                        ULONG writeRights) {
    FAKE_ENTRY("CreateFile");
    FakeApp* a = AppOf(h);
    if (a == nullptr || name == nullptr) return SAR_INVALIDPARAMERR;
    if (!a->user.verified) return SAR_USER_NOT_LOGGED_IN;
    if (a->File(name) != nullptr) return SAR_FILE_ALREADY_EXIST;
    if (Card().cardSetsRights) {
        readRights = SECURE_ANYONE_ACCOUNT;
        writeRights = SECURE_USER_ACCOUNT;
    }
    a->files.push_back(FakeFile{name, Bytes(size, 0), readRights, writeRights});
    return SAR_OK;
}

ULONG DEVAPI DeleteFile(HAPPLICATION h, LPSTR name) {
    FAKE_ENTRY("DeleteFile");
    FakeApp* a = AppOf(h);
    if (a == nullptr || name == nullptr) return SAR_INVALIDPARAMERR;
    if (!a->user.verified) return SAR_USER_NOT_LOGGED_IN;
    auto it = std::find_if(a->files.begin(), a->files.end(),
                           [&](const FakeFile& f) { return f.name == name; });
    if (it == a->files.end()) return SAR_FILE_NOT_EXIST;
    a->files.erase(it);
    return SAR_OK;
}

ULONG DEVAPI EnumContainer(HAPPLICATION h, LPSTR list, ULONG* size) {
    FAKE_ENTRY("EnumContainer");
    FakeApp* a = AppOf(h);
    if (a == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<std::string> names;
    for (const FakeContainer& c : a->containers)
        names.push_back(c.name);
    const ULONG r = PutList(names, list, size);
    if (list == nullptr) AfterLengthQuery("EnumContainer");
    return r;
}

ULONG DEVAPI OpenContainer(HAPPLICATION h, LPSTR name, HCONTAINER* con) {
    FAKE_ENTRY("OpenContainer");
    FakeApp* a = AppOf(h);
    if (a == nullptr || name == nullptr || con == nullptr) return SAR_INVALIDPARAMERR;
    if (a->Container(name) == nullptr) return SAR_FILEERR;
    auto* app = static_cast<AppHandle*>(h);
    *con = new ConHandle{app->reader, app->app, name};
    ++Card().open["con"];
    return SAR_OK;
}

ULONG DEVAPI CloseContainer(HCONTAINER con) {
    FAKE_ENTRY("CloseContainer");
    if (con != nullptr) {
        delete static_cast<ConHandle*>(con);
        --Card().open["con"];
    }
    return SAR_OK;
}

ULONG DEVAPI CreateContainer(HAPPLICATION h, LPSTR name, HCONTAINER* con) {
    FAKE_ENTRY("CreateContainer");
    FakeApp* a = AppOf(h);
    if (a == nullptr || name == nullptr || con == nullptr) return SAR_INVALIDPARAMERR;
    if (!a->user.verified) return SAR_USER_NOT_LOGGED_IN;
    if (a->Container(name) != nullptr) return SAR_FAIL;
    a->containers.push_back(FakeContainer{name});
    auto* app = static_cast<AppHandle*>(h);
    *con = new ConHandle{app->reader, app->app, name};
    ++Card().open["con"];
    return SAR_OK;
}

ULONG DEVAPI DeleteContainer(HAPPLICATION h, LPSTR name) {
    FAKE_ENTRY("DeleteContainer");
    FakeApp* a = AppOf(h);
    if (a == nullptr || name == nullptr) return SAR_INVALIDPARAMERR;
    if (!a->user.verified) return SAR_USER_NOT_LOGGED_IN;
    auto it = std::find_if(a->containers.begin(), a->containers.end(),
                           [&](const FakeContainer& c) { return c.name == name; });
    if (it == a->containers.end()) return SAR_FILEERR;
    a->containers.erase(it);
    return SAR_OK;
}

ULONG DEVAPI GetContainerType(HCONTAINER con, ULONG* type) {
    FAKE_ENTRY("GetContainerType");
    FakeContainer* c = ContainerOf(con);
    if (c == nullptr || type == nullptr) return SAR_INVALIDPARAMERR;
    *type = c->type;
    return SAR_OK;
}

ULONG DEVAPI ExportPublicKey(HCONTAINER con, BOOL sign, BYTE* blob, ULONG* len) {
    FAKE_ENTRY("ExportPublicKey");
    FakeContainer* c = ContainerOf(con);
    if (c == nullptr || len == nullptr) return SAR_INVALIDPARAMERR;
    const Bytes& b = sign ? c->sign.publicBlob : c->exchange.publicBlob;
    if (b.empty()) return SAR_KEYNOTFOUNTERR;
    return PutBytes(b, blob, len);
}

ULONG DEVAPI ExportCertificate(HCONTAINER con, BOOL sign, BYTE* cert, ULONG* len) {
    FAKE_ENTRY("ExportCertificate");
    FakeContainer* c = ContainerOf(con);
    if (c == nullptr || len == nullptr) return SAR_INVALIDPARAMERR;
    const Bytes& b = sign ? c->sign.certificate : c->exchange.certificate;
    if (b.empty()) return SAR_CERTNOTFOUNTERR;
    const ULONG r = PutBytes(b, cert, len);
    if (cert == nullptr) AfterLengthQuery("ExportCertificate");
    return r;
}

ULONG DEVAPI ImportCertificate(HCONTAINER con, BOOL sign, BYTE* cert, ULONG len) {
    FAKE_ENTRY("ImportCertificate");
    FakeApp* a = nullptr;
    FakeContainer* c = ContainerOf(con, &a);
    if (c == nullptr || cert == nullptr || len == 0) return SAR_INVALIDPARAMERR;
    if (!a->user.verified) return SAR_USER_NOT_LOGGED_IN;
    (sign ? c->sign : c->exchange).certificate.assign(cert, cert + len);
    return SAR_OK;
}

// Generated keys: recognisable bytes, the top bit set, different in every key.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13);
    b[0] |= 0x80;
    return b;
}

ULONG DEVAPI GenRSAKeyPair(HCONTAINER con, ULONG bits, RSAPUBLICKEYBLOB* blob) {
    FAKE_ENTRY("GenRSAKeyPair");
    FakeApp* a = nullptr;
    FakeContainer* c = ContainerOf(con, &a);
    if (c == nullptr || blob == nullptr) return SAR_INVALIDPARAMERR;
    if (!a->user.verified) return SAR_USER_NOT_LOGGED_IN;
    if (bits != 1024 && bits != 2048) return SAR_MODULUSLENERR;
    c->type = CONTAINER_TYPE_RSA;
    c->sign.publicBlob = RsaBlob(Pattern(bits / 8, Card().nextRandom++), {0x01, 0x00, 0x01});
    std::memcpy(blob, c->sign.publicBlob.data(), sizeof *blob);
    return SAR_OK;
}

ULONG DEVAPI GenECCKeyPair(HCONTAINER con, ULONG alg, ECCPUBLICKEYBLOB* blob) {
    FAKE_ENTRY("GenECCKeyPair");
    FakeApp* a = nullptr;
    FakeContainer* c = ContainerOf(con, &a);
    if (c == nullptr || blob == nullptr || alg != SGD_SM2_1) return SAR_INVALIDPARAMERR;
    if (!a->user.verified) return SAR_USER_NOT_LOGGED_IN;
    c->type = CONTAINER_TYPE_SM2;
    c->sign.publicBlob =
        EccBlob(Pattern(32, Card().nextRandom++), Pattern(32, Card().nextRandom++));
    std::memcpy(blob, c->sign.publicBlob.data(), sizeof *blob);
    return SAR_OK;
}

ULONG DEVAPI GenRandom(DEVHANDLE dev, BYTE* out, ULONG len) {
    FAKE_ENTRY("GenRandom");
    if (dev == nullptr || out == nullptr) return SAR_INVALIDPARAMERR;
    for (ULONG i = 0; i < len; ++i)
        out[i] = Card().nextRandom++;
    if (FakeDevice* d = PresentDevice(static_cast<DevHandle*>(dev)->reader)) {
        d->challenge.assign(out, out + len);
        d->authenticated = false;
    }
    return SAR_OK;
}

ULONG DEVAPI DevAuth(DEVHANDLE dev, BYTE* data, ULONG len) {
    FAKE_ENTRY("DevAuth");
    if (dev == nullptr || data == nullptr) return SAR_INVALIDPARAMERR;
    FakeDevice* d = PresentDevice(static_cast<DevHandle*>(dev)->reader);
    if (d == nullptr) return SAR_DEVICE_REMOVED;
    uint8_t block[16] = {}, expected[32] = {};
    std::memcpy(block, d->challenge.data(), std::min<size_t>(d->challenge.size(), 8));
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, d->deviceKey.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, expected, &n, block, 16);
    EVP_CIPHER_CTX_free(ctx);
    d->authenticated =
        d->challenge.size() == 8 && len == 16 && std::memcmp(data, expected, 16) == 0;
    d->challenge.clear();
    return d->authenticated ? SAR_OK : SAR_FAIL;
}

ULONG DEVAPI DeleteApplication(DEVHANDLE dev, LPSTR name) {
    FAKE_ENTRY("DeleteApplication");
    if (dev == nullptr || name == nullptr) return SAR_INVALIDPARAMERR;
    FakeDevice* d = PresentDevice(static_cast<DevHandle*>(dev)->reader);
    if (d == nullptr) return SAR_DEVICE_REMOVED;
    if (!d->authenticated) return SAR_FAIL;
    auto it = std::find_if(d->apps.begin(), d->apps.end(),
                           [&](const FakeApp& a) { return a.name == name; });
    if (it == d->apps.end()) return SAR_APPLICATION_NOT_EXISTS;
    d->apps.erase(it);
    return SAR_OK;
}

ULONG DEVAPI CreateApplication(DEVHANDLE dev, LPSTR name, LPSTR adminPin, DWORD adminRetries,
                               LPSTR userPin, DWORD userRetries, DWORD, HAPPLICATION* app) {
    FAKE_ENTRY("CreateApplication");
    if (dev == nullptr || name == nullptr || adminPin == nullptr || userPin == nullptr ||
        app == nullptr)
        return SAR_INVALIDPARAMERR;
    const std::string reader = static_cast<DevHandle*>(dev)->reader;
    FakeDevice* d = PresentDevice(reader);
    if (d == nullptr) return SAR_DEVICE_REMOVED;
    if (!d->authenticated) return SAR_FAIL;
    if (d->App(name) != nullptr) return SAR_APPLICATION_EXISTS;
    FakeApp a(name);
    a.admin = FakePin{adminPin, adminRetries, adminRetries};
    a.user = FakePin{userPin, userRetries, userRetries};
    d->apps.push_back(a);
    *app = new AppHandle{reader, name};
    ++Card().open["app"];
    return SAR_OK;
}

ULONG DEVAPI SetLabel(DEVHANDLE dev, LPSTR label) {
    FAKE_ENTRY("SetLabel");
    if (dev == nullptr || label == nullptr) return SAR_INVALIDPARAMERR;
    FakeDevice* d = PresentDevice(static_cast<DevHandle*>(dev)->reader);
    if (d == nullptr) return SAR_DEVICE_REMOVED;
    std::memset(d->info.Label, 0, sizeof d->info.Label);
    std::strncpy(d->info.Label, label, sizeof d->info.Label - 1);
    return SAR_OK;
}

}  // namespace

FakeContainer* FakeApp::Container(const std::string& n) {
    for (FakeContainer& c : containers)
        if (c.name == n) return &c;
    return nullptr;
}

FakeFile* FakeApp::File(const std::string& n) {
    for (FakeFile& f : files)
        if (f.name == n) return &f;
    return nullptr;
}

FakeApp* FakeDevice::App(const std::string& n) {
    for (FakeApp& a : apps)
        if (a.name == n) return &a;
    return nullptr;
}

FakeCard& FakeCard::Get() {
    static FakeCard card;
    return card;
}

void FakeCard::Reset() {
    devices.clear();
    failures.clear();
    failuresLeft.clear();
    calls.clear();
    open.clear();
    inside = 0;
    overlapped = false;
    nextRandom = 0;
    cardSetsRights = false;
    uncheckedSizes = false;
    afterLengthQuery.clear();
}

FakeDevice& FakeCard::AddDevice(const std::string& reader, const std::string& label,
                                const std::string& serial) {
    FakeDevice d;
    d.reader = reader;
    d.info.Version = {1, 0};
    std::strncpy(d.info.Manufacturer, "ORV Test Cards", sizeof d.info.Manufacturer);
    std::strncpy(d.info.Issuer, "ORV", sizeof d.info.Issuer);
    std::memcpy(d.info.Label, label.data(), std::min(label.size(), sizeof d.info.Label));
    std::memcpy(d.info.SerialNumber, serial.data(),
                std::min(serial.size(), sizeof d.info.SerialNumber));
    d.info.HWVersion = {2, 1};
    d.info.FirmwareVersion = {3, 4};
    d.info.TotalSpace = 65536;
    d.info.FreeSpace = 40000;
    devices.push_back(std::move(d));
    return devices.back();
}

FakeDevice* FakeCard::Device(const std::string& reader) {
    for (FakeDevice& d : devices)
        if (d.reader == reader) return &d;
    return nullptr;
}

const p11::Edge& FakeEdge() {
    static const p11::Edge edge = [] {
        p11::Edge e;
        e.EnumDev = EnumDev;
        e.ConnectDev = ConnectDev;
        e.DisConnectDev = DisConnectDev;
        e.GetDevInfo = GetDevInfo;
        e.EnumApplication = EnumApplication;
        e.OpenApplication = OpenApplication;
        e.CloseApplication = CloseApplication;
        e.GetPINInfo = GetPINInfo;
        e.VerifyPIN = VerifyPIN;
        e.ChangePIN = ChangePIN;
        e.UnblockPIN = UnblockPIN;
        e.ClearSecureState = ClearSecureState;
        e.EnumFiles = EnumFiles;
        e.GetFileInfo = GetFileInfo;
        e.ReadFile = ReadFile;
        e.WriteFile = WriteFile;
        e.CreateFile = CreateFile;
        e.DeleteFile = DeleteFile;
        e.EnumContainer = EnumContainer;
        e.OpenContainer = OpenContainer;
        e.CloseContainer = CloseContainer;
        e.CreateContainer = CreateContainer;
        e.DeleteContainer = DeleteContainer;
        e.GetContainerType = GetContainerType;
        e.ExportPublicKey = ExportPublicKey;
        e.ExportCertificate = ExportCertificate;
        e.ImportCertificate = ImportCertificate;
        e.GenRSAKeyPair = GenRSAKeyPair;
        e.GenECCKeyPair = GenECCKeyPair;
        e.GenRandom = GenRandom;
        e.DevAuth = DevAuth;
        e.DeleteApplication = DeleteApplication;
        e.CreateApplication = CreateApplication;
        e.SetLabel = SetLabel;
        return e;
    }();
    return edge;
}

Bytes RsaBlob(const Bytes& modulus, const Bytes& exponent) {
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(modulus.size() * 8);
    std::memcpy(blob.Modulus + sizeof blob.Modulus - modulus.size(), modulus.data(),
                modulus.size());
    std::memcpy(blob.PublicExponent + sizeof blob.PublicExponent - exponent.size(), exponent.data(),
                exponent.size());
    const auto* p = reinterpret_cast<const uint8_t*>(&blob);
    return Bytes(p, p + sizeof blob);
}

Bytes EccBlob(const Bytes& x, const Bytes& y) {
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 64 - x.size(), x.data(), x.size());
    std::memcpy(blob.YCoordinate + 64 - y.size(), y.data(), y.size());
    const auto* p = reinterpret_cast<const uint8_t*>(&blob);
    return Bytes(p, p + sizeof blob);
}

}  // namespace orv::test
