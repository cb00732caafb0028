#include "tools/orvtool/token_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/orvtool/platform.h"
#include "tools/orvtool/reader_probe.h"
#include "tools/orvtool/settings.h"
#include "tools/orvtool/validators.h"

namespace orv::tool {
namespace {

constexpr size_t kMaxPin = 16;
constexpr size_t kDeviceKeySize = 16;

struct StatusEntry {
    ULONG status;
    const char* words;
};

// One line per status value the token exports return; PIN statuses get the tries left added.
constexpr StatusEntry kStatusWords[] = {
    {SAR_OK, "done"},
    {SAR_FAIL, "the token refused or the operation failed"},
    {SAR_UNKNOWNERR, "unknown error"},
    {SAR_NOTSUPPORTYETERR, "not supported"},
    {SAR_FILEERR, "not found on the token"},
    {SAR_INVALIDHANDLEERR, "not connected to the token"},
    {SAR_INVALIDPARAMERR, "a name, PIN or length is out of range"},
    {SAR_READFILEERR, "could not read from the token"},
    {SAR_WRITEFILEERR, "could not write to the token"},
    {SAR_NAMELENERR, "name too long"},
    {SAR_NOTINITIALIZEERR, "not initialised"},
    {SAR_OBJERR, "wrong kind of object"},
    {SAR_MEMORYERR, "out of memory"},
    {SAR_TIMEOUTERR, "the token did not answer in time"},
    {SAR_INDATALENERR, "input too long"},
    {SAR_INDATAERR, "input not valid"},
    {SAR_GENRANDERR, "the token gave no random bytes"},
    {SAR_CERTNOTFOUNTERR, "certificate not found"},
    {SAR_BUFFER_TOO_SMALL, "buffer too small"},
    {SAR_DEVICE_REMOVED, "token removed"},
    {SAR_PIN_INCORRECT, "wrong PIN"},
    {SAR_PIN_LOCKED, "PIN blocked"},
    {SAR_PIN_INVALID, "PIN not valid"},
    {SAR_PIN_LEN_RANGE, "PIN too short or too long"},
    {SAR_USER_ALREADY_LOGGED_IN, "already logged in"},
    {SAR_USER_PIN_NOT_INITIALIZED, "user PIN not set"},
    {SAR_USER_TYPE_INVALID, "no such PIN type"},
    {SAR_APPLICATION_NAME_INVALID, "application name not valid"},
    {SAR_APPLICATION_EXISTS, "an application of that name exists already"},
    {SAR_USER_NOT_LOGGED_IN, "the PIN has not been verified"},
    {SAR_APPLICATION_NOT_EXISTS, "application not found"},
    {SAR_FILE_ALREADY_EXIST, "a file of that name exists already"},
    {SAR_NO_ROOM, "no room left on the token"},
    {SAR_FILE_NOT_EXIST, "file not found"},
    {SAR_REACH_MAX_CONTAINER_COUNT, "no room for another container"},
};

std::string Tries(ULONG n) {
    if (n == 0) return "no tries left";
    return std::to_string(n) + (n == 1 ? " try left" : " tries left");
}

std::string Lower(const char* what) {
    std::string text = what;
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] + 32);
    return text;
}

}  // namespace

void WipeString(std::string& text) {
    Wipe(text.data(), text.size());
    text.clear();
}

std::string PromptHidden(const std::string& prompt) {
    return platform::ReadHiddenLine((prompt + ": ").c_str()).value_or(std::string());
}

// ---- Status values ------------------------------------------------------------------------

std::string StatusWords(ULONG status, std::optional<ULONG> retries) {
    if (status == SAR_PIN_INCORRECT && retries)
        return *retries == 0 ? "wrong PIN, no tries left: the PIN is blocked"
                             : "wrong PIN, " + Tries(*retries);
    for (const StatusEntry& entry : kStatusWords)
        if (entry.status == status) return entry.words;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
    return std::string("status ") + hex;
}

void Check(ULONG status, const std::string& what, const StatusContext& context) {
    if (status == SAR_OK) return;
    auto found = context.find(status);
    throw Failure(what + ": " + (found != context.end() ? found->second : StatusWords(status)));
}

// ---- Secrets ------------------------------------------------------------------------------

Pin::Pin(const std::string& text) : bytes_(text.size() + 1) {
    std::memcpy(bytes_.data(), text.data(), text.size());
}

bool Pin::SameAs(const Pin& other) const {
    return bytes_.size() == other.bytes_.size() &&
           CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

Pin ReadPin(const PinSource& source) {
    std::string text;
    if (source.option != nullptr && !source.option->empty()) {
        text = *source.option;
        WipeString(*source.option);
    } else if (const char* env = std::getenv(source.env); env != nullptr && *env != '\0') {
        text = env;
    } else {
        text = PromptHidden(source.prompt);
        if (text.empty())
            throw Failure("no " + Lower(source.prompt) + " given: use the option, set " +
                          source.env + ", or run in a terminal to be asked");
        if (source.confirm) {
            std::string again = PromptHidden(std::string(source.prompt) + " again");
            const bool same = again == text;
            WipeString(again);
            if (!same) {
                WipeString(text);
                throw Failure("the two entries of the " + Lower(source.prompt) + " differ");
            }
        }
    }
    if (text.empty() || text.size() > kMaxPin) {
        const size_t n = text.size();
        WipeString(text);
        throw Failure(Lower(source.prompt) + " must have 1 to 16 characters (got " +
                      std::to_string(n) + ")");
    }
    Pin pin(text);
    WipeString(text);
    return pin;
}

CLI::Option* AddPinOption(CLI::App* cmd, const std::string& name, std::string& value,
                          const std::string& what, const char* env) {
    // The reasons name the length only, never the text.
    CLI::Validator length(
        [](std::string& text) -> std::string {
            if (text.empty()) return "a PIN cannot be empty";
            if (text.size() > kMaxPin)
                return "a PIN has 1 to 16 characters (got " + std::to_string(text.size()) + ")";
            return {};
        },
        "", "");
    return cmd
        ->add_option(
            name, value,
            what + " (else $" + env +
                ", else asked for without echo; an option shows in the process list until orvtool "
                "has read it)")
        ->check(length)
        ->type_name("PIN");
}

SecureBytes DeviceKey(std::string& option) {
    std::string text;
    std::string from;
    if (!option.empty()) {
        text = option;
        from = "--device-key";
        WipeString(option);
    } else if (const char* env = std::getenv("ORV_DEVICE_KEY"); env != nullptr && *env != '\0') {
        text = env;
        from = "ORV_DEVICE_KEY";
    }
    if (!text.empty()) {
        SecureBytes key;
        const bool ok = ParseHex(text, kDeviceKeySize, key);
        WipeString(text);
        if (!ok) throw Failure(from + " must be 32 hex digits (the 16-byte device key)");
        return key;
    }
    if (auto key = settings::DeviceKey()) return *key;
    throw Failure(
        "device authentication needs the device key: give --device-key HEX or set "
        "ORV_DEVICE_KEY (a virtual token made by 'orvtool vcard init' keeps it in its settings)");
}

// ---- The token ----------------------------------------------------------------------------

std::vector<std::string> SplitNames(const std::vector<char>& list, ULONG size) {
    std::vector<std::string> names;
    const size_t end = std::min<size_t>(size, list.size());
    size_t at = 0;
    while (at < end && list[at] != '\0') {
        size_t stop = at;
        while (stop < end && list[stop] != '\0')
            ++stop;
        names.emplace_back(list.data() + at, stop - at);
        at = stop + 1;
    }
    return names;
}

namespace {

// What is wrong with the settings the token library read ("/path: no such file"), if anything.
std::optional<std::string> SettingsProblem() {
    ULONG len = 0;
    if (ORV_ExtGetConfigStatus(nullptr, &len) != SAR_OK || len == 0) return std::nullopt;
    std::vector<char> text(size_t{len} + 1, '\0');
    if (ORV_ExtGetConfigStatus(text.data(), &len) != SAR_OK) return std::nullopt;
    std::string status = text.data();
    // "<file>: <file>: cannot be read": name the file once.
    const size_t colon = status.find(": ");
    if (colon != std::string::npos &&
        status.compare(colon + 2, colon + 2, status.substr(0, colon) + ": ") == 0)
        status.erase(0, colon + 2);
    const std::string okEnd = ": ok";
    if (status.size() >= okEnd.size() &&
        status.compare(status.size() - okEnd.size(), okEnd.size(), okEnd) == 0)
        return std::nullopt;
    return status;
}

}  // namespace

std::vector<std::string> ListDevices() {
    ULONG size = 0;
    if (ORV_EnumDev(TRUE, nullptr, &size) != SAR_OK) {
        if (auto problem = SettingsProblem())
            throw Failure("cannot use the settings (" + *problem +
                          "): make a virtual token with 'orvtool vcard init', or set ORV_CONFIG");
        if (auto trouble = ReaderTrouble(settings::ReaderBackend()))
            throw Failure("cannot list the tokens: " + *trouble);
        throw Failure(
            "cannot list the tokens: the token library's listing failed, though the "
            "reader driver lists readers whose cards answer");
    }
    if (size == 0) return {};
    // Room for one more listing than asked: a reader may appear between the two calls.
    std::vector<char> list(size_t{size} + 256, '\0');
    ULONG got = static_cast<ULONG>(std::min<size_t>(list.size(), UINT32_MAX));
    Check(ORV_EnumDev(TRUE, list.data(), &got), "cannot list the tokens");
    return SplitNames(list, got);
}

std::string NoTokenHint() {
    if (auto problem = SettingsProblem())
        return "the settings cannot be used (" + *problem +
               "): make a virtual token with 'orvtool vcard init', or set ORV_CONFIG";
    if (auto trouble = ReaderTrouble(settings::ReaderBackend())) return *trouble;
    return "no reader holds a token of this kind (make a virtual one with 'orvtool vcard init')";
}

Device::Device(const std::string& wanted) {
    std::vector<std::string> names = ListDevices();
    if (names.empty()) throw Failure("no token found: " + NoTokenHint());
    if (wanted.empty()) {
        name_ = names.front();
    } else {
        if (std::find(names.begin(), names.end(), wanted) == names.end())
            throw Failure("no token named \"" + wanted + "\" (see 'orvtool list')");
        name_ = wanted;
    }
    std::string name = name_;
    Check(ORV_ConnectDev(name.data(), &dev_), "cannot open the token " + name_);
}

Device::~Device() {
    if (dev_ != nullptr) ORV_DisConnectDev(dev_);
}

void Device::Authenticate(ByteView deviceKey) {
    if (deviceKey.size() != kDeviceKeySize) throw Failure("the device key must have 16 bytes");
    BYTE block[16] = {};
    ScopedWipe wipeBlock(block);
    Check(ORV_GenRandom(dev_, block, 8), "cannot get a challenge from the token");
    BYTE cryptogram[32] = {};
    ScopedWipe wipeCryptogram(cryptogram);
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool ok =
        ctx != nullptr &&
        EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, deviceKey.data(), nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_EncryptUpdate(ctx, cryptogram, &len, block, sizeof block) == 1 && len == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw Failure("SM4 is not available in this OpenSSL");
    Check(ORV_DevAuth(dev_, cryptogram, 16), "device authentication failed",
          {{SAR_FAIL, "the token did not accept the device key"}});
}

Application::Application(Device& device, const std::string& name) : name_(name) {
    std::string text = name;
    Check(ORV_OpenApplication(device.handle(), text.data(), &app_),
          "cannot open the application \"" + name + "\"",
          {{SAR_APPLICATION_NOT_EXISTS, "application not found (see 'orvtool app list')"}});
}

Application::~Application() {
    if (app_ != nullptr) ORV_CloseApplication(app_);
}

void Application::Verify(Pin& pin, bool admin) {
    RefuseIfBlocked(*this, admin);
    ULONG retries = 0;
    const ULONG status = ORV_VerifyPIN(app_, admin ? ADMIN_TYPE : USER_TYPE, pin.text(), &retries);
    if (status == SAR_OK) return;
    throw Failure(std::string(admin ? "administrator" : "user") +
                  " PIN not accepted: " + PinRefusal(*this, admin, status, retries));
}

// ---- PINs of an application ----------------------------------------------------------------

std::optional<ULONG> TriesLeft(Application& app, bool admin) {
    ULONG max = 0;
    ULONG left = 0;
    BOOL isDefault = FALSE;
    if (ORV_GetPINInfo(app.handle(), admin ? ADMIN_TYPE : USER_TYPE, &max, &left, &isDefault) !=
        SAR_OK)
        return std::nullopt;
    return left;
}

std::string BlockedWords(const Application& app, bool admin, bool now) {
    const std::string which = std::string(admin ? "the administrator" : "the user") + " PIN of \"" +
                              app.name() + "\" is " + (now ? "now " : "") + "blocked";
    if (admin)
        return which + ", and nothing unblocks it: delete the application (orvtool app delete " +
               app.name() + ") and make it again";
    return which + ": unblock it with the administrator PIN (orvtool pin unblock --app " +
           app.name() + ")";
}

void RefuseIfBlocked(Application& app, bool admin) {
    if (auto left = TriesLeft(app, admin); left && *left == 0)
        throw Failure(BlockedWords(app, admin));
}

std::string PinRefusal(Application& app, bool admin, ULONG status, ULONG retries) {
    if (status == SAR_PIN_INCORRECT && retries > 0) return "wrong PIN, " + Tries(retries);
    if (status == SAR_PIN_INCORRECT || status == SAR_PIN_LOCKED) {
        if (auto left = TriesLeft(app, admin); left && *left > 0)
            return "the token could not check the PIN (" + Tries(*left) + ")";
        return "wrong PIN, no tries left: " + BlockedWords(app, admin, true);
    }
    return StatusWords(status);
}

Container::Container(Application& app, const std::string& name) : name_(name) {
    std::string text = name;
    Check(ORV_OpenContainer(app.handle(), text.data(), &con_),
          "cannot open the container \"" + name + "\"",
          {{SAR_FILEERR, "container not found (see 'orvtool container list')"}});
}

Container::~Container() {
    if (con_ != nullptr) ORV_CloseContainer(con_);
}

namespace {

template <class Enum, class Handle>
std::vector<std::string> Names(Enum* enumerate, Handle handle, const std::string& what,
                               const StatusContext& context = {}) {
    ULONG size = 0;
    Check(enumerate(handle, nullptr, &size), "cannot list the " + what, context);
    if (size == 0) return {};
    std::vector<char> list(size_t{size} + 1, '\0');
    ULONG got = size;
    Check(enumerate(handle, list.data(), &got), "cannot list the " + what, context);
    return SplitNames(list, std::min(got, size));
}

}  // namespace

std::vector<std::string> ApplicationNames(Device& device) {
    return Names(ORV_EnumApplication, device.handle(), "applications");
}

std::vector<std::string> FileNames(Application& app) {
    return Names(ORV_EnumFiles, app.handle(), "files");
}

std::vector<std::string> ContainerNames(Application& app) {
    return Names(ORV_EnumContainer, app.handle(), "containers");
}

std::string FieldText(const char* field, size_t size) {
    size_t n = 0;
    while (n < size && field[n] != '\0')
        ++n;
    return std::string(field, n);
}

// ---- Options ------------------------------------------------------------------------------

void AddDeviceOption(CLI::App* cmd, TokenOptions& options) {
    cmd->add_option("--device", options.device,
                    "Token to use, by its name in 'orvtool list' (default: the first listed)")
        ->type_name("NAME");
}

void AddAppOption(CLI::App* cmd, TokenOptions& options) {
    cmd->add_option("--app", options.app, "Application on the token (see 'orvtool app list')")
        ->type_name("NAME")
        ->required();
}

void AddUserPinOption(CLI::App* cmd, TokenOptions& options) {
    AddPinOption(cmd, "--pin", options.pin, "User PIN of the application", "ORV_PIN");
}

void AddDeviceKeyOption(CLI::App* cmd, TokenOptions& options) {
    cmd->add_option("--device-key", options.device_key,
                    "Device key for device authentication, 32 hex digits (else $ORV_DEVICE_KEY, "
                    "else the [vcard] device_key of the settings)")
        ->check(HexKey(kDeviceKeySize, "device key"))
        ->type_name("HEX");
}

// ---- Contents ----------------------------------------------------------------------------

Bytes ReadInput(const std::string& path) {
    Bytes data;
    if (path == "-") {
        uint8_t chunk[4096];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0)
            data.insert(data.end(), chunk, chunk + n);
        if (std::ferror(stdin)) throw Failure("cannot read standard input");
        return data;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot open " + path + ": " + std::strerror(errno));
    data.assign(std::istreambuf_iterator<char>(in), {});
    return data;
}

void WriteOutput(const std::string& path, ByteView data) {
    if (path == "-") {
        if (!data.empty() && std::fwrite(data.data(), 1, data.size(), stdout) != data.size())
            throw Failure("cannot write to standard output");
        std::fflush(stdout);
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw Failure("cannot write " + path + ": " + std::strerror(errno));
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out) throw Failure("cannot write " + path);
}

void PrintJson(const Json& value) {
    std::printf("%s\n", value.Dump().c_str());
}

void PrintNames(const Output& output, const char* ownerKey, const std::string& owner,
                const char* listKey, const std::vector<std::string>& names,
                const std::string& none) {
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set(ownerKey, owner);
        Json list{Json::Array{}};
        for (const std::string& n : names)
            list.Push(n);
        result.Set(listKey, std::move(list));
        PrintJson(result);
        return;
    }
    if (names.empty()) {
        std::printf("%s\n", none.c_str());
        return;
    }
    for (const std::string& n : names)
        std::printf("%s\n", n.c_str());
}

}  // namespace orv::tool
