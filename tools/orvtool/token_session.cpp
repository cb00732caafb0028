#include "tools/orvtool/token_session.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/openssl.h"

#include "tools/orvtool/listing.h"
#include "tools/orvtool/pin_state.h"
#include "tools/orvtool/reader_probe.h"
#include "tools/orvtool/status.h"
#include "tools/orvtool/validators.h"

namespace orv::tool {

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
    const ULONG status = ORV_ConnectDev(name.data(), &dev_);
    if (status != SAR_OK) Refused(status, "cannot open the token " + name_);
}

void Device::Refused(ULONG status, const std::string& what) const {
    // The token was listed a moment ago: a card that went since is the likely cause.
    if (status == SAR_FAIL || status == SAR_DEVICE_REMOVED || status == SAR_INVALIDHANDLEERR)
        if (const auto trouble = CardTrouble(name_)) throw Failure(what + ": " + *trouble);
    Check(status, what);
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
    openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    const bool ok =
        ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, deviceKey.data(), nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
        EVP_EncryptUpdate(ctx.get(), cryptogram, &len, block, sizeof block) == 1 && len == 16;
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

Container::Container(Application& app, const std::string& name) : name_(name) {
    std::string text = name;
    Check(ORV_OpenContainer(app.handle(), text.data(), &con_),
          "cannot open the container \"" + name + "\"",
          {{SAR_FILEERR, "container not found (see 'orvtool container list')"}});
}

Container::~Container() {
    if (con_ != nullptr) ORV_CloseContainer(con_);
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

void AddNamedOperand(CLI::App* cmd, const char* option, std::string& value, const std::string& help,
                     const CLI::Validator& check) {
    CLI::Option* named =
        cmd->add_option(option, value, help + " (or as NAME)")->check(check)->type_name("NAME");
    cmd->add_option("name", value, help)->check(check)->type_name("NAME")->excludes(named);
}

void RequireOperand(const std::string& value, const char* option) {
    if (value.empty()) throw CLI::RequiredError(std::string(option) + " NAME (or NAME)");
}

void AddDeviceKeyOption(CLI::App* cmd, TokenOptions& options) {
    // The validator sees only a value given on the command line. DeviceKey parses again, as a
    // value from the environment does not pass through here.
    cmd->add_option("--device-key", options.device_key,
                    "Device key for device authentication, 32 hex digits (else $ORV_DEVICE_KEY, "
                    "else the [vcard] device_key of the settings)")
        ->check(HexKey(kDeviceKeySize, "device key"))
        ->type_name("HEX");
}

}  // namespace orv::tool
