// What the token commands of orvtool share: the token library's exports (only its public
// interface, orv/skf.h), one table of short words for its status values, the open device,
// application and container by name, PINs and the device key from the command line, the
// environment or a prompt, and file contents from and to files or the standard streams.
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/secure.h"
#include "orv/skf.h"
#include "tools/orvtool/output.h"

namespace orv::tool {

// ---- Status values ------------------------------------------------------------------------

// Short words for a status value ("application not found"); `retries` completes the PIN ones.
std::string StatusWords(ULONG status, std::optional<ULONG> retries = std::nullopt);

// Words a command puts in place of the general ones, for the statuses whose meaning depends on
// what was asked (SAR_FILEERR from opening a container means "container not found").
using StatusContext = std::map<ULONG, std::string>;

// Throws Failure("<what>: <words>") unless status is SAR_OK.
void Check(ULONG status, const std::string& what, const StatusContext& context = {});

// ---- Secrets ------------------------------------------------------------------------------

// A PIN as the token library takes it: text with a closing NUL, wiped when it goes.
class Pin {
  public:
    Pin() = default;
    explicit Pin(const std::string& text);
    LPSTR text() { return reinterpret_cast<LPSTR>(bytes_.data()); }
    size_t size() const { return bytes_.empty() ? 0 : bytes_.size() - 1; }
    bool SameAs(const Pin& other) const;

  private:
    SecureBytes bytes_;
};

// Where a PIN may come from: an option's value, then an environment variable, then a prompt
// without echo on the terminal.
struct PinSource {
    std::string* option;   // value of --pin and the like (wiped once read)
    const char* env;       // ORV_PIN, ORV_ADMIN_PIN, ORV_NEW_PIN
    const char* prompt;    // "User PIN"
    bool confirm = false;  // ask twice when prompting (new PINs)
};
Pin ReadPin(const PinSource& source);

// Registers --pin style options whose values must not linger: they are wiped after use.
CLI::Option* AddPinOption(CLI::App* cmd, const std::string& name, std::string& value,
                          const std::string& what, const char* env);

// The 16-byte device key: --device-key, else ORV_DEVICE_KEY, else the settings' [vcard]
// device_key that orvtool vcard init records.
SecureBytes DeviceKey(std::string& option);

// ---- The token ----------------------------------------------------------------------------

// Device names listed by ORV_EnumDev; Failure with a hint when nothing can be listed.
std::vector<std::string> ListDevices();
// Why no token is listed: the settings' problem, or no reader holds one.
std::string NoTokenHint();

// "a\0b\0\0" -> {"a", "b"}, never reading past `size`.
std::vector<std::string> SplitNames(const std::vector<char>& list, ULONG size);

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

// ---- PINs of an application ----------------------------------------------------------------

// Tries the PIN has left, or nullopt when the token does not say.
std::optional<ULONG> TriesLeft(Application& app, bool admin);

// "the user PIN of "app1" is blocked: unblock it with ..." (`now`: the last try just failed).
std::string BlockedWords(const Application& app, bool admin, bool now = false);

// Failure (BlockedWords) when the PIN is blocked already: no try could succeed.
void RefuseIfBlocked(Application& app, bool admin);

// Why the token refused a PIN, from what a verify, change or unblock returned: a wrong PIN with
// the tries left, a PIN the last wrong try blocked, or the status's own words. The token answers
// a blocked PIN as a wrong one with no tries left; a refusal with none left while the counter
// still has some was a failure to check, not a wrong PIN.
std::string PinRefusal(Application& app, bool admin, ULONG status, ULONG retries);

// Name lists of the enumerations.
std::vector<std::string> ApplicationNames(Device& device);
std::vector<std::string> FileNames(Application& app);
std::vector<std::string> ContainerNames(Application& app);

// Text of a fixed-size field that may lack its NUL.
std::string FieldText(const char* field, size_t size);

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

// ---- Secrets typed at the terminal --------------------------------------------------------

// Prompts on the terminal (not standard input, which may carry file contents) without echo;
// empty when there is no terminal.
std::string PromptHidden(const std::string& prompt);
// Overwrites the text before it is let go.
void WipeString(std::string& text);

// ---- Contents ----------------------------------------------------------------------------

// The whole of a file, or of standard input for "-".
Bytes ReadInput(const std::string& path);
// Writes to a file, or to standard output for "-".
void WriteOutput(const std::string& path, ByteView data);

void PrintJson(const Json& value);
// A listing: one name a line, `none` when there are none, or for --json an object of the owner
// ({ownerKey: owner, listKey: [names]}).
void PrintNames(const Output& output, const char* ownerKey, const std::string& owner,
                const char* listKey, const std::vector<std::string>& names,
                const std::string& none);

}  // namespace orv::tool
