// Slots and tokens: one slot per reader and application the token library lists, its token's
// information from the card's device information and PIN counters, and the mechanisms.
#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/name_list.h"
#include "base/openssl.h"
#include "pkcs11/device_key.h"
#include "pkcs11/functions.h"
#include "pkcs11/mechanisms.h"
#include "pkcs11/module.h"
#include "pkcs11/object_meta.h"

namespace orv::p11 {

namespace {

// A name list from one of the library's two-call enumerations; false when it fails (an empty
// list is a success).
template <class Enumerate>
bool ListNames(Enumerate enumerate, std::vector<std::string>& names) {
    names.clear();
    ULONG size = 0;
    if (enumerate(nullptr, &size) != SAR_OK) return false;
    if (size == 0) return true;
    // The library writes the whole list without looking at the buffer's size, and another
    // program may add a name between the two calls: room for far more than was announced.
    std::vector<char> list(std::max<size_t>(size + 2, kNameListRoom), '\0');
    if (enumerate(list.data(), &size) != SAR_OK) return false;
    names = orv::SplitNameList(list, size);
    return true;
}

std::string FieldText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

void Disconnect(Call& call, Token& token) {
    CloseTokenSessions(call, token);
    // The objects first: what the operations keep in them (open containers) closes with them.
    token.objects.clear();
    token.handleOf.clear();
    token.objectsRead = false;
    if (token.happ != nullptr) call.edge().CloseApplication(token.happ);
    token.happ = nullptr;
    token.device.reset();
    token.present = false;
    token.event = true;
}

// The slot of (reader, app): the one it had before, or a new one.
Token& SlotFor(State& st, const std::string& reader, const std::string& app) {
    for (auto& [id, token] : st.slots)
        if (token->reader == reader && token->app == app) return *token;
    auto token = std::make_shared<Token>();
    token->slot = st.nextSlot++;
    token->reader = reader;
    token->app = app;
    Token& ref = *token;
    st.slots.emplace(ref.slot, std::move(token));
    return ref;
}

}  // namespace

Token* FindToken(State& state, CK_SLOT_ID slot) {
    auto it = state.slots.find(slot);
    return it == state.slots.end() ? nullptr : it->second.get();
}

void CloseTokenSessions(Call& call, Token& token) {
    State& st = call.state();
    for (auto it = st.sessions.begin(); it != st.sessions.end();) {
        if (it->second->token.get() == &token) {
            it->second->op.reset();
            DropSessionObjects(token, it->first);
            it = st.sessions.erase(it);
        } else {
            ++it;
        }
    }
    EndLogin(call, token);
}

void EndLogin(Call& call, Token& token) {
    if (token.LoggedIn() && token.happ != nullptr) call.edge().ClearSecureState(token.happ);
    token.login = static_cast<CK_USER_TYPE>(-1);
    token.soPin.reset();
    token.objectsRead = false;
}

void RefreshSlots(Call& call) {
    State& st = call.state();
    const Edge& edge = call.edge();
    // A listing that fails changes nothing: the tokens stay as they were.
    std::vector<std::string> readers;
    if (!ListNames([&](LPSTR list, ULONG* size) { return edge.EnumDev(TRUE, list, size); },
                   readers))
        return;
    const std::set<std::string> listed(readers.begin(), readers.end());

    // Cards gone from their readers, whose connection no longer answers, or that another card
    // with another serial number replaced (its applications are other tokens).
    for (auto it = st.devices.begin(); it != st.devices.end();) {
        std::shared_ptr<Device> device = it->second;
        bool gone = listed.count(it->first) == 0;
        if (!gone) {
            DEVINFO now{};
            const ULONG r = edge.GetDevInfo(device->dev, &now);
            gone = r == SAR_DEVICE_REMOVED ||
                   (r == SAR_OK && std::memcmp(now.SerialNumber, device->info.SerialNumber,
                                               sizeof now.SerialNumber) != 0);
        }
        if (gone) {
            for (auto& [id, token] : st.slots)
                if (token->device == device) Disconnect(call, *token);
            edge.DisConnectDev(device->dev);
            it = st.devices.erase(it);
        } else {
            ++it;
        }
    }

    for (const std::string& reader : readers) {
        std::shared_ptr<Device> device;
        if (auto it = st.devices.find(reader); it != st.devices.end()) {
            device = it->second;
        } else {
            DEVHANDLE dev = nullptr;
            std::string name = reader;
            if (edge.ConnectDev(name.data(), &dev) != SAR_OK || dev == nullptr) continue;
            device = std::make_shared<Device>();
            device->reader = reader;
            device->dev = dev;
            if (edge.GetDevInfo(dev, &device->info) != SAR_OK) device->info = DEVINFO{};
            st.devices.emplace(reader, device);
        }
        std::vector<std::string> apps;
        if (!ListNames([&](LPSTR list,
                           ULONG* size) { return edge.EnumApplication(device->dev, list, size); },
                       apps))
            continue;
        const std::set<std::string> appSet(apps.begin(), apps.end());
        // Applications deleted since the last listing.
        for (auto& [id, token] : st.slots)
            if (token->device == device && appSet.count(token->app) == 0) Disconnect(call, *token);
        for (const std::string& app : apps) {
            Token& token = SlotFor(st, reader, app);
            if (token.present) continue;
            std::string name = app;
            HAPPLICATION happ = nullptr;
            if (edge.OpenApplication(device->dev, name.data(), &happ) != SAR_OK) continue;
            token.device = device;
            token.happ = happ;
            token.present = true;
            // The first listing finds what was there already: no change to report.
            token.event = st.slotsListed;
            token.objectsRead = false;
        }
    }
    st.slotsListed = true;
}

}  // namespace orv::p11

namespace orv::p11::fn {

namespace {

// The start of every call about one slot: the module entered, the caller's output (or input)
// pointer given, the slot known and, with `present`, a card in it. `token` is set on CKR_OK.
CK_RV EnterSlot(Call& call, CK_SLOT_ID slot_id, const void* arg, bool present, Token*& token) {
    if (CK_RV rv = call.Enter(); rv != CKR_OK) return rv;
    if (arg == nullptr) return CKR_ARGUMENTS_BAD;
    token = FindToken(call.state(), slot_id);
    if (token == nullptr) return CKR_SLOT_ID_INVALID;
    if (present && !token->present) return CKR_TOKEN_NOT_PRESENT;
    return CKR_OK;
}

}  // namespace

CK_RV GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR slot_list, CK_ULONG_PTR count) {
    Call call;
    if (CK_RV rv = call.Enter(); rv != CKR_OK) return rv;
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    // Every call lists the readers again, so that a program that never asks for the length
    // first still sees tokens come and go. Slot numbers stay, so the second call of a pair
    // gives the first one's slots unless a token came (CKR_BUFFER_TOO_SMALL) or went between.
    RefreshSlots(call);
    std::vector<CK_SLOT_ID> ids;
    for (const auto& [id, token] : call.state().slots)
        if (token_present == CK_FALSE || token->present) ids.push_back(id);
    if (slot_list == nullptr) {
        *count = ids.size();
        return CKR_OK;
    }
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), slot_list);
    *count = ids.size();
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slot_id, CK_SLOT_INFO_PTR info) {
    Call call;
    Token* token = nullptr;
    if (CK_RV rv = EnterSlot(call, slot_id, info, false, token); rv != CKR_OK) return rv;
    std::memset(info, 0, sizeof *info);
    PadField(info->slotDescription, sizeof info->slotDescription,
             token->reader + " (" + token->app + ")");
    PadField(info->manufacturerID, sizeof info->manufacturerID, "ORV");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    if (token->present) {
        info->flags |= CKF_TOKEN_PRESENT;
        info->hardwareVersion = {token->device->info.HWVersion.major,
                                 token->device->info.HWVersion.minor};
        info->firmwareVersion = {token->device->info.FirmwareVersion.major,
                                 token->device->info.FirmwareVersion.minor};
    }
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot_id, CK_TOKEN_INFO_PTR info) {
    Call call;
    Token* token = nullptr;
    if (CK_RV rv = EnterSlot(call, slot_id, info, true, token); rv != CKR_OK) return rv;
    const Edge& edge = call.edge();
    Device& device = *token->device;
    // Fresh counters of free space; the rest as read at connection when the card fails.
    DEVINFO dev = device.info;
    if (ULONG r = edge.GetDevInfo(device.dev, &dev); r == SAR_DEVICE_REMOVED)
        return CKR_DEVICE_REMOVED;
    else if (r != SAR_OK)
        dev = device.info;

    std::memset(info, 0, sizeof *info);
    const std::string label = FieldText(dev.Label, sizeof dev.Label);
    PadField(info->label, sizeof info->label, label.empty() ? token->app : label);
    PadField(info->manufacturerID, sizeof info->manufacturerID,
             FieldText(dev.Manufacturer, sizeof dev.Manufacturer));
    // The model names the application, so that two applications of one card differ.
    PadField(info->model, sizeof info->model, token->app);
    // The last 16 characters of the serial number: the distinct end of a longer one.
    std::string serial = FieldText(dev.SerialNumber, sizeof dev.SerialNumber);
    if (serial.size() > sizeof info->serialNumber)
        serial = serial.substr(serial.size() - sizeof info->serialNumber);
    PadField(info->serialNumber, sizeof info->serialNumber, serial);

    info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;
    if (!UserPinUnset(edge, *token)) info->flags |= CKF_USER_PIN_INITIALIZED;
    struct PinFlags {
        ULONG type;
        CK_FLAGS low, last, locked;
    };
    for (const PinFlags& p :
         {PinFlags{USER_TYPE, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED},
          PinFlags{ADMIN_TYPE, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED}}) {
        ULONG max = 0, left = 0;
        BOOL isDefault = FALSE;
        if (edge.GetPINInfo(token->happ, p.type, &max, &left, &isDefault) != SAR_OK) continue;
        if (left == 0)
            info->flags |= p.locked;
        else if (left == 1)
            info->flags |= p.last;
        else if (left < max)
            info->flags |= p.low;
    }

    CK_ULONG sessions = 0, rw = 0;
    for (const auto& [h, s] : call.state().sessions) {
        if (s->token.get() != token) continue;
        ++sessions;
        if (s->ReadWrite()) ++rw;
    }
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulSessionCount = sessions;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulRwSessionCount = rw;
    info->ulMaxPinLen = kMaxPinLen;
    info->ulMinPinLen = kMinPinLen;
    info->ulTotalPublicMemory = dev.TotalSpace;
    info->ulFreePublicMemory = dev.FreeSpace;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {dev.HWVersion.major, dev.HWVersion.minor};
    info->firmwareVersion = {dev.FirmwareVersion.major, dev.FirmwareVersion.minor};
    std::memset(info->utcTime, ' ', sizeof info->utcTime);  // no clock on the token
    return CKR_OK;
}

// The token library reports no device events, so there is nothing to wait for. Without
// blocking, the readers are listed again and a slot whose token came or went since the last
// call (or since the first listing of the slots) is named; waiting for one is not offered.
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    Call call;
    if (CK_RV rv = call.Enter(); rv != CKR_OK) return rv;
    if (slot == nullptr || reserved != nullptr) return CKR_ARGUMENTS_BAD;
    if ((flags & CKF_DONT_BLOCK) == 0) return CKR_FUNCTION_NOT_SUPPORTED;
    RefreshSlots(call);
    for (auto& [id, token] : call.state().slots) {
        if (!token->event) continue;
        token->event = false;
        *slot = id;
        return CKR_OK;
    }
    return CKR_NO_EVENT;
}

CK_RV GetMechanismList(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE_PTR mechanism_list,
                       CK_ULONG_PTR count) {
    Call call;
    Token* token = nullptr;
    if (CK_RV rv = EnterSlot(call, slot_id, count, true, token); rv != CKR_OK) return rv;
    const std::span<const Mechanism> all = Mechanisms();
    if (mechanism_list == nullptr) {
        *count = all.size();
        return CKR_OK;
    }
    if (*count < all.size()) {
        *count = all.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < all.size(); ++i)
        mechanism_list[i] = all[i].type;
    *count = all.size();
    return CKR_OK;
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    Call call;
    Token* token = nullptr;
    if (CK_RV rv = EnterSlot(call, slot_id, info, true, token); rv != CKR_OK) return rv;
    const Mechanism* m = FindMechanism(type);
    if (m == nullptr) return CKR_MECHANISM_INVALID;
    *info = m->info;
    return CKR_OK;
}

namespace {

constexpr ULONG kDefaultRetries = 10;

// Device authentication: the card's challenge and eight zero bytes, SM4-ECB under the key.
CK_RV AuthenticateDevice(const Edge& edge, DEVHANDLE dev, const SecureBytes& key) {
    uint8_t block[16] = {};
    if (ULONG r = edge.GenRandom(dev, block, 8); r != SAR_OK) return FromSar(r);
    uint8_t answer[32] = {};
    int n = 0;
    openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    const bool ok =
        ctx != nullptr &&
        EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
        EVP_EncryptUpdate(ctx.get(), answer, &n, block, sizeof block) == 1 && n == 16;
    if (!ok) return CKR_FUNCTION_FAILED;
    const ULONG r = edge.DevAuth(dev, answer, 16);
    Wipe(answer, sizeof answer);
    return r == SAR_OK ? CKR_OK : CKR_DEVICE_ERROR;
}

}  // namespace

// The token is its card application: C_InitToken makes it anew. Everything the application holds
// is erased (its containers with their keys and certificates, its files); the SO PIN becomes its
// administrator PIN (it must be the present one), the label the card's label (for all its
// applications), and the user PIN stays unset until C_InitPIN. The card deletes and creates
// applications after device authentication, with the key of the settings (device_key.h).
CK_RV InitToken(CK_SLOT_ID slot_id, CK_BYTE_PTR pin, CK_ULONG pin_len, CK_BYTE_PTR label) {
    Call call;
    Token* token = nullptr;
    if (CK_RV rv = EnterSlot(call, slot_id, label, true, token); rv != CKR_OK) return rv;
    if (pin == nullptr) return CKR_ARGUMENTS_BAD;  // no protected authentication path
    if (pin_len < kMinPinLen || pin_len > kMaxPinLen) return CKR_PIN_LEN_RANGE;
    for (const auto& [h, s] : call.state().sessions)
        if (s->token.get() == token) return CKR_SESSION_EXISTS;
    const Edge& edge = call.edge();
    Device& device = *token->device;
    SecretText so(pin, pin_len);
    ULONG adminMax = kDefaultRetries, userMax = kDefaultRetries, left = 0;
    BOOL isDefault = FALSE;
    if (edge.GetPINInfo(token->happ, ADMIN_TYPE, &adminMax, &left, &isDefault) != SAR_OK)
        adminMax = kDefaultRetries;
    if (edge.GetPINInfo(token->happ, USER_TYPE, &userMax, &left, &isDefault) != SAR_OK)
        userMax = kDefaultRetries;
    ULONG retries = 0;
    if (ULONG r = edge.VerifyPIN(token->happ, ADMIN_TYPE, so.text(), &retries); r != SAR_OK)
        return r == SAR_PIN_INCORRECT ? CKR_PIN_INCORRECT : FromSar(r);
    edge.ClearSecureState(token->happ);
    const SecureBytes key = DeviceKey();
    if (key.size() != 16) return CKR_FUNCTION_FAILED;  // no device key in the settings
    if (CK_RV rv = AuthenticateDevice(edge, device.dev, key); rv != CKR_OK) return rv;
    // A user PIN no one knows, until the SO sets one.
    uint8_t random[8];
    if (RAND_bytes(random, sizeof random) != 1) return CKR_FUNCTION_FAILED;
    char userPin[17] = {};
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof random; ++i) {
        userPin[2 * i] = kHex[random[i] >> 4];
        userPin[2 * i + 1] = kHex[random[i] & 15];
    }
    Wipe(random, sizeof random);
    const ScopedWipe wipePin(userPin, sizeof userPin);

    token->objects.clear();
    token->handleOf.clear();
    token->objectsRead = false;
    edge.CloseApplication(token->happ);
    token->happ = nullptr;
    std::string app = token->app;
    HAPPLICATION happ = nullptr;
    ULONG r = edge.DeleteApplication(device.dev, app.data());
    if (r == SAR_OK)
        r = edge.CreateApplication(device.dev, app.data(), so.text(), adminMax, userPin, userMax,
                                   SECURE_ANYONE_ACCOUNT, &happ);
    if (r != SAR_OK) {
        // The old application if it is still there; else the token is gone.
        if (edge.OpenApplication(device.dev, app.data(), &happ) == SAR_OK) {
            token->happ = happ;
        } else {
            token->present = false;
            token->device.reset();
            token->event = true;
        }
        return FromSar(r);
    }
    token->happ = happ;
    std::string text = FieldText(reinterpret_cast<const char*>(label), 32);
    text.erase(text.find_last_not_of(' ') + 1);
    if (!text.empty() && edge.SetLabel(device.dev, text.data()) == SAR_OK) {
        std::memset(device.info.Label, 0, sizeof device.info.Label);
        std::memcpy(device.info.Label, text.data(),
                    std::min(text.size(), sizeof device.info.Label));
    }
    // The note that the user PIN is unset is written with it (the user writes the file).
    token->containerNames.clear();
    token->fileNames.clear();
    token->meta.clear();
    token->metaSize = 0;
    std::map<std::string, ObjectMeta> next;
    next[kUserPinUnset].hidden = true;
    CK_RV rv = FromSar(edge.VerifyPIN(happ, USER_TYPE, userPin, &retries));
    if (rv == CKR_OK) rv = WriteMeta(edge, *token, std::move(next));
    edge.ClearSecureState(happ);
    return rv;
}

}  // namespace orv::p11::fn
