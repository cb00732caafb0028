// Inside the card: the volatile session state, the context a command handler works in, and the
// command table. A handler returns its response data or refuses with a status word (Refuse);
// the dispatcher (card.cpp) turns either into the response, commits or rolls back the store, and
// serves 61 xx chains. New engines plug in by adding rows to the table.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "vcard/apdu.h"
#include "vcard/card.h"
#include "vcard/crypto.h"
#include "vcard/keys.h"
#include "vcard/store.h"

namespace orv::vcard {

// The issuer security domain's secure channel (vcard/issuer_domain.cpp): begun by
// InitializeUpdate, opened by a host cryptogram and C-MAC that verify, closed by leaving the
// domain, a power-on, reset or CloseNotify, and by any cryptogram or MAC that does not verify.
struct SecureChannel {
    enum class State : uint8_t { kClosed, kInitialized, kOpen };
    State state = State::kClosed;
    uint16_t counter = 0;        // the sequence counter the session keys derive from
    SecureBytes host_challenge;  // 8 bytes
    SecureBytes card_challenge;  // 6 bytes
    SecureBytes s_enc;
    SecureBytes s_mac;
    SecureBytes dek;
    SecureBytes chain;  // the last C-MAC's whole cipher block: the next C-MAC starts from it
    bool cmac = false;  // every command after the opening one carries a C-MAC

    void Close() { *this = SecureChannel{}; }
};

// Everything that a power-on, a reset or CloseNotify forgets.
struct Session {
    bool admitted = false;            // ReaderAuthenticate succeeded
    std::optional<int64_t> instance;  // current instance (row id)
    InstanceKind kind = InstanceKind::kIssuerDomain;
    int64_t top = 0;     // root node of the current instance (0: none)
    int64_t anchor = 0;  // the directory the AID selection made current
    int64_t current_df = 0;
    std::optional<int64_t> current_ef;
    SecureBytes challenge;  // the last challenge, until one cryptogram uses it
    bool host_auth = false;
    bool device_auth = false;                             // implies host_auth
    std::set<std::pair<int64_t, uint8_t>> verified_pins;  // (application node, PIN reference)
    Bytes pending;                                        // response data waiting for GetResponse
    EngineState engines;        // temporary keys, the SM3 state, parsed keys (vcard/keys.h)
    crypto::Sm4Session cipher;  // the last cipher command's key, set up
    SecureChannel channel;

    void ClearSecurity() {
        host_auth = false;
        device_auth = false;
        verified_pins.clear();
        channel.Close();
    }
};

class Context {
  public:
    Context(Store& s, Session& v, std::function<void()> commit, const TestOptions* t = nullptr)
        : store(s), session(v), test(t), commit_(std::move(commit)) {}
    Store& store;
    Session& session;
    const TestOptions* test;  // the card's test hooks, null when there are none

    // Commits what the command changed so far as one step and opens the next transaction. Only
    // PIN checks use it: the spent try must be stored before the comparison.
    void CommitStep() { commit_(); }

    // The current directory and file; refuses with 69 85 when the instance has no file system.
    Node CurrentDf();
    // The application directory that holds the current directory, if any.
    std::optional<Node> CurrentApplication();
    // The application directory that holds (or is) the given node, if any.
    std::optional<Node> ApplicationOf(const Node& node);

    bool HostAuthenticated() const { return session.host_auth || session.device_auth; }
    bool UserPinVerified(int64_t application) const {
        return session.verified_pins.count({application, 1}) != 0;
    }
    void RequireHost() const {
        if (!HostAuthenticated()) Refuse(sw::kSecurity);
    }

    // Takes the last challenge if it has the expected length; 69 85 otherwise. Either way the
    // challenge is gone afterwards: it serves one cryptogram.
    SecureBytes TakeChallenge(size_t length);

  private:
    std::function<void()> commit_;
};

using Handler = Bytes (*)(Context&, const Apdu&);

// Where a command is served.
enum class Scope : uint8_t {
    kCard,    // by the card itself, whatever is selected
    kApplet,  // by an instance with a file system (management, token, logical devices)
    kIssuer,  // by the issuer security domain
};

// What a command's transaction on the store is.
enum class StoreUse : uint8_t {
    // May change the store: the write lock, and one durable commit when it changed anything.
    kWrites,
    // Never changes the store: its transaction only reads, sharing the card with other
    // programs' readers and taking no write lock (which would also keep their writers waiting
    // for nothing). A command that may write must not be marked: a read lock cannot be raised
    // to the write lock while another program waits to write.
    kReads,
    // Never reads or changes the store: everything it needs comes in the command or lives in the
    // session (ciphers under the command's key, the session's digest, challenges). It runs with
    // no transaction, so another program holding the store does not hold it up.
    kNone,
};

struct CommandSpec {
    uint8_t cla;
    uint8_t ins;
    Scope scope;
    bool before_admission;  // served before ReaderAuthenticate succeeded
    bool via_get_response;  // data always travel through 61 xx and GetResponse
    Handler handler;
    StoreUse store = StoreUse::kWrites;
};

// The command tables of each part of the card.
std::span<const CommandSpec> CardCommands();
std::span<const CommandSpec> FileCommands();
std::span<const CommandSpec> SecurityCommands();
std::span<const CommandSpec> RsaCommands();     // vcard/rsa_engine.cpp
std::span<const CommandSpec> Sm2Commands();     // vcard/sm2_engine.cpp
std::span<const CommandSpec> CipherCommands();  // vcard/cipher_engine.cpp: ciphers and SM3
std::span<const CommandSpec> IssuerCommands();  // vcard/issuer_domain.cpp: the secure channel

// Space that objects take on the card.
inline constexpr uint32_t kDirectoryCost = 32;
inline constexpr uint32_t kFileOverhead = 16;

// Selecting an instance: its top, or DDF1 under the MF once formatting made it.
void EnterInstance(Context& ctx, const InstanceRow& instance);

}  // namespace orv::vcard
