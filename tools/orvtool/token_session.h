// A token command's session on the token library (orv/skf.h only): the open device, application
// and container by name, the options every token command shares, and the user session of a
// command that changes the token.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "base/secure.h"
#include "orv/skf.h"
#include "tools/orvtool/secrets.h"

namespace orv::tool {

// A connected device, chosen by name or the first listed.
class Device {
  public:
    explicit Device(const std::string& wanted);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    DEVHANDLE handle() const { return dev_; }
    const std::string& name() const { return name_; }

    // Device authentication as an application does it: an 8-byte challenge from
    // ORV_GenRandom, SM4-ECB under the device key of challenge || 00 x 8, ORV_DevAuth.
    void Authenticate(ByteView deviceKey);
    // Failure for a status that is not SAR_OK, naming why the card no longer answers when the
    // reader driver tells (no card, in use).
    void Refused(ULONG status, const std::string& what) const;

  private:
    DEVHANDLE dev_ = nullptr;
    std::string name_;
};

class Application {
  public:
    Application(Device& device, const std::string& name);
    // Takes over a handle that ORV_CreateApplication returned.
    Application(HAPPLICATION handle, std::string name) : app_(handle), name_(std::move(name)) {}
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    HAPPLICATION handle() const { return app_; }
    const std::string& name() const { return name_; }
    // Verifies the user (or administrator) PIN; Failure names the tries left, or that the PIN
    // is blocked and how to unblock it.
    void Verify(Pin& pin, bool admin = false);

  private:
    HAPPLICATION app_ = nullptr;
    std::string name_;
};

class Container {
  public:
    Container(Application& app, const std::string& name);
    Container(HCONTAINER handle, std::string name) : con_(handle), name_(std::move(name)) {}
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    HCONTAINER handle() const { return con_; }
    const std::string& name() const { return name_; }

  private:
    HCONTAINER con_ = nullptr;
    std::string name_;
};

// ---- Options every token command shares ---------------------------------------------------

struct TokenOptions {
    std::string device;      // --device NAME
    std::string app;         // --app NAME
    std::string pin;         // --pin
    std::string device_key;  // --device-key HEX
};
void AddDeviceOption(CLI::App* cmd, TokenOptions& options);
void AddAppOption(CLI::App* cmd, TokenOptions& options);
void AddUserPinOption(CLI::App* cmd, TokenOptions& options);
void AddDeviceKeyOption(CLI::App* cmd, TokenOptions& options);

// The name a command acts on, given as its positional NAME (as it always was) or by the option
// that names the same thing everywhere else (`option`: "--container", "--app", "--file");
// not both. `check` applies to either; RequireOperand, in the command's callback, refuses neither.
void AddNamedOperand(CLI::App* cmd, const char* option, std::string& value, const std::string& help,
                     const CLI::Validator& check);
void RequireOperand(const std::string& value, const char* option);

// The token and application of a command that changes them: the user PIN read (before the token
// is opened, so that a prompt comes first) and verified.
struct UserSession {
    explicit UserSession(TokenOptions& options)
        : UserSession(options, ReadPin({&options.pin, "ORV_PIN", "User PIN"})) {}
    UserSession(TokenOptions& options, Pin pin) : device(options.device), app(device, options.app) {
        app.Verify(pin);
    }
    Device device;
    Application app;
};

}  // namespace orv::tool
