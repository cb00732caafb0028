// The virtual card: a card operating system in software that answers the token and management
// libraries' commands, keeps its secrets and survives a killed process.
//
// A card is one SQLite file (its store). VirtualCard::Create personalises a new one and puts it
// in place whole; VirtualCard::Open opens an existing one. Several VirtualCard objects, in this
// process or others, may have one card open at once: each is a session of its own (as separate
// connections to a card are), and the store is their only shared state. Each command is one
// store transaction, which waits up to kBusyWait (vcard/store.h) for another program's; a card
// held longer answers Link::kBusy and the command is not carried out. The card runs in the
// caller's thread; calls on one VirtualCard object are serialised by the caller.
//
// Session: PowerOn (or Reset) answers the ATR and starts a session with all volatile state clear
// (current instance and files, security states, last challenge, reader admission, pending
// response); the session enters the issuer security domain with its first command, so that it
// starts from the store as it is then. Transmit takes one command APDU (short form, or the
// extended-length form with a two-byte Lc) and gives the response data and the status word. Until
// ReaderAuthenticate (80 4A) succeeds in the session, only SELECT, GetCardData 80 FB 00 00,
// GetChallenge, GetResponse, 80 4A and CloseNotify 80 FE are served; everything else, known or not,
// answers 69 82.
//
// Reader admission (80 4A, Lc D6): 150 certificate bytes, then 64 signature bytes.
//   Certificate: "ORVC" (4) | version 01 (1) | module id (16) | module public key X | Y (64) |
//                CA signature r | s (64) | 00 (1).
//   The CA signature is an SM2 signature, by the reader CA whose public key the card holds,
//   of the digest e = SM3(certificate bytes 0..84), used as e directly (no Z, no user id).
//   The module's 64 bytes are its SM2 signature r | s of the digest e = SM3(challenge), again
//   used as e directly (no Z, no user id), where the challenge is the 16 bytes of the card's
//   last GetChallenge (00 84 00 00 10). A challenge serves one attempt.
// vcard/credentials.h makes such certificates and signatures; the driver uses it to play the
// reader's security module.
//
// What the card decides where the command forms leave it open:
//   - At power-on the issuer security domain is selected (as on GlobalPlatform cards). Before
//     admission SELECT takes only an instance's AID (anything else answers 69 82, as every other
//     command then does), so no client learns the names on the card; once admitted, file
//     commands answer 6D 00 until an instance with a file system is selected by AID. Selecting
//     another instance clears the security state; selecting the same one keeps it.
//   - Security state (host / device authentication, verified PINs per application) lasts for the
//     session; ResetSecurityState (80 31 00 01) clears it.
//   - ExternalAuthenticate (00 82 00 00 08) tries host authentication (single DES of the last
//     8-byte challenge under the card's host key), then device authentication (SM4 under the
//     device key of the nearest directory from the current one up; an instance's top holds the
//     initial device key). Either consumes the challenge; a wrong cryptogram answers 63 00.
//   - Reader admission that does not verify answers 63 00; a malformed certificate 6A 80; no
//     16-byte challenge 69 85.
//   - PIN commands act on the application that holds the current directory; none, or no such
//     PIN, answers 6A 88. A wrong PIN answers 63 Cx (x tries left, 63 C0 for the last one), a
//     blocked PIN 69 83. Retry limits are 1 to 15. PINs are 1 to 16 bytes (the verify block).
//     InstallPin works only in an application directory that lacks that PIN (6A 89 otherwise);
//     a wrong MAC answers 69 82. A successful check resets the counter to its limit.
//   - Directories are made outside applications (applications, formatting directories) or in an
//     application (containers, key files); otherwise 69 85. Files and key files take
//     16 bytes plus their content (RSA 1024/2048 public 132/260, private 320/640, SM2 public 64,
//     private 32), directories 32 bytes. New binary files hold zero bytes.
//   - ReadBinary and UpdateBinary take the whole P1 P2 as the offset; no current file 69 86, a
//     key file 69 81, except that reading a private key file answers 69 82 (never allowed).
//     GetFileInfo looks among the current directory's children.
//   - Responses longer than Le, or than 256 bytes (also when an extended Le asks for more),
//     travel on through 61 xx and GetResponse; GetResponse with nothing waiting answers 69 85.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/secure.h"

namespace orv::vcard {

// Instance identifiers.
inline constexpr std::array<uint8_t, 6> kManagementAid = {0xA0, 0x00, 0x00, 0x00, 0x30, 0x00};
inline constexpr std::array<uint8_t, 6> kTokenAid = {0xA0, 0x00, 0x00, 0x00, 0x30, 0x01};
// Logical device n (1 to 4) is A0 00 00 00 30 (n + 1).

inline constexpr uint32_t kDefaultCapacity = 65535;
inline constexpr uint16_t kDefaultConfigFileSize = 2048;

// Everything a new card is made with. All keys are random per card (Personalisation::Random);
// no value is built into the code. Which of them the libraries' configuration must also hold:
//   host_key           -> [token] external_auth_key   (the token library's DES authentication)
//   pin_install_key    -> [token] pin_install_key     (application creation installs PINs)
//   issuer_mac_key     -> [management] issuer_mac_key
//   initial_device_key -> [management] initial_device_key
//   reader CA          -> the card holds only its public key; the driver holds the module's
//                         private key and certificate (vcard/credentials.h), not the CA key.
//   issuer_master_key  -> not a library setting (management callers pass it); the tool keeps
//                         it for its own use.
//   token_device_key   -> not a library setting (applications pass it to ORV_DevAuth).
struct Personalisation {
    std::array<uint8_t, 6> serial{};
    SecureBytes host_key;                  // 8 bytes: single-DES external-authentication key
    SecureBytes pin_install_key;           // 16 bytes: two-key triple DES, K1 | K2
    SecureBytes issuer_master_key;         // 16 bytes: static ENC key of the issuer security domain
    SecureBytes issuer_mac_key;            // 16 bytes: its static MAC and key-encryption key
    SecureBytes initial_device_key;        // 16 bytes: SM4 device key a new instance starts with
    Bytes reader_ca_public_key;            // 64 bytes: SM2 X | Y of the reader CA
    uint32_t capacity = kDefaultCapacity;  // bytes of file space, at most 65535
    uint16_t config_file_size = kDefaultConfigFileSize;  // EF02 of the management application
    // When set, the token application is laid down as formatting leaves it: MF 3F00, DDF1 and
    // DDF2 (each with this device key and an 80-byte EF01 holding the label "VARN" and 60 zero
    // bytes). When unset, the token application is blank.
    std::optional<SecureBytes> token_device_key;

    // Fresh random serial and keys (OpenSSL RAND_bytes); reader_ca_public_key stays empty and
    // token_device_key unset, for the caller to fill.
    static Personalisation Random();
};

enum class InstanceKind : uint8_t {
    kIssuerDomain = 0,  // selected with 00 A4 04 00 00
    kManagement = 1,
    kToken = 2,
    kLogicalDevice = 3,
};

struct InstanceInfo {
    Bytes aid;  // empty for the issuer security domain
    InstanceKind kind;
    std::vector<std::string> applications;  // application directory names, in creation order
};

// What `orvtool vcard info` shows.
struct CardInfo {
    std::array<uint8_t, 6> serial{};
    uint32_t capacity = 0;
    uint32_t free_space = 0;
    std::vector<InstanceInfo> instances;
};

struct Response {
    Bytes data;
    uint16_t sw = 0;  // SW1 * 256 + SW2
};

enum class Link {
    kOk,        // the card answered; see response
    kNoPower,   // no session: PowerOn first (also after a simulated power cut)
    kCardGone,  // the store was removed or failed; the card is unusable until reopened
    kBusy,      // another program held the store past kBusyWait: the command was not carried
                // out and the session is as it was; the card is fine and may be tried again
};

struct TransmitResult {
    Link link = Link::kOk;
    Response response;
};

// Test hooks, reachable only through this C++ interface; no command can change them. All are
// off by default. Counters start at 1 with the first command (or commit) after SetTestOptions.
struct TestOptions {
    // Every response that carries data answers 61 xx with no data and serves GetResponse.
    bool chain_all_responses = false;
    // The fail_command-th command answers fail_status without being executed (0 = off).
    uint32_t fail_command = 0;
    uint16_t fail_status = 0x6F00;
    // The power_cut_commit-th store commit is not made: the command's changes are rolled back,
    // the session ends as if the card lost power, and Transmit reports Link::kNoPower (0 = off).
    // Every command that changes the store commits once; a PIN check commits twice (first the
    // spent try, before the comparison, then its outcome).
    uint32_t power_cut_commit = 0;
    // Runs just before each commit, inside the open transaction (kill tests call _exit here).
    std::function<void()> before_commit;
    // Fills each GetChallenge's bytes instead of the random generator, so that a test or fuzzer
    // that knows the card's keys can compute its cryptograms ahead (called with the challenge's
    // area, 8 or 16 bytes; 6 bytes for the card challenge of the issuer domain's
    // InitializeUpdate).
    std::function<void(std::span<uint8_t>)> challenge_source;
};

struct OpenResult;

class VirtualCard {
  public:
    // Makes a new card at `store` (which must not exist yet); the file is created owner-only.
    static OpenResult Create(const std::filesystem::path& store, const Personalisation& values);
    // Opens an existing card; refused when the file is missing or not a card, or when another
    // program holds it past kBusyWait (OpenResult::busy).
    static OpenResult Open(const std::filesystem::path& store);

    ~VirtualCard();
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;

    // The answer-to-reset: 3B 8F 80 01, 15 historical bytes "QPORV" 02 01 00 | serial (6) | 00,
    // and the check byte. The same for every session of this card.
    Bytes Atr() const;
    // Cold start of a session; returns the ATR, or nothing when the card is gone (its store
    // removed, or failed before): the reader then has no card to power.
    Bytes PowerOn();
    // Warm reset: the same as PowerOn on a powered card.
    Bytes Reset();
    void PowerOff();
    bool Powered() const;

    TransmitResult Transmit(ByteView command);

    // False once the store file was removed or replaced under the open card.
    bool StorePresent() const;
    const std::filesystem::path& StorePath() const;

    CardInfo Info() const;

    void SetTestOptions(TestOptions options);

    class Impl;

  private:
    explicit VirtualCard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct OpenResult {
    std::unique_ptr<VirtualCard> card;
    // One line for a person when card is null ("... is in use by another program").
    std::string error;
    bool busy = false;  // refused only because another program held the card past kBusyWait
};

}  // namespace orv::vcard
