// A scripted stand-in for the reader driver. It keeps a configurable list of readers (names,
// answers-to-reset, power-on and connect results), a security module (certificate and
// authentication data), and a script of {expected command, canned response} steps that
// ORV_ICC_Reader_Transmit answers in order. Every call is recorded.
//
// Two ways in:
//  - in process: ScopedScriptedDriver binds the device layer to this object through the same
//    binding steps the real loader goes through (names resolved one by one, missing functions
//    honoured);
//  - as the shared library tests/support/scripted/libORV_Reader.so, loaded by the device layer's
//    own dlopen. A test reaches that copy's instance through ScriptedDriver::FromLibrary(), which
//    resolves the exported ScriptedDriver_Instance.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/secure.h"
#include "link/reader_table.h"

namespace orv::test {

// Hex text of bytes: "00 A4 04 00".
std::string Hex(ByteView bytes);
// Bytes from hex text; spaces are ignored ("00A4 0400" and "00 a4 04 00" are the same).
Bytes FromHex(std::string_view hex);

// One transmission's answer.
struct Reply {
    Bytes data;          // response data (status word not included)
    int32_t result = 0;  // driver result: 0 for 90 00, else SW1*256+SW2; 0xFF00..0xFFFF transport
    // Length reported to the caller instead of data.size() (a lying driver); only data.size()
    // bytes are written.
    std::optional<uint32_t> reportedLength;
};

// Status word as the driver reports it: 0x9000 becomes result 0.
inline int32_t DriverResult(uint16_t sw) {
    return sw == 0x9000 ? 0 : sw;
}

struct Step {
    Bytes command;            // expected command bytes
    bool prefixOnly = false;  // match only the leading command.size() bytes
    Reply reply;
};

struct ScriptedReader {
    std::string name;
    Bytes atr;
    int32_t powerOnResult = 0;
    int32_t connectResult = 0;
    uint32_t handle = 0;  // connection handle Connect hands out (0: 0x100 + index + 1)
};

// One recorded driver call.
struct DriverCall {
    std::string function;   // "ListReaders", "CardPowerOn", "Connect", "Transmit", ...
    std::string reader;     // the reader's name, for calls that take a reader record
    uint32_t handle = 0;    // the connection handle, for Connect (out), Transmit, DisConnect
    Bytes data;             // Transmit: the command; ComputeAuthenticateData: the challenge
    uint32_t lengthIn = 0;  // the length argument as the caller passed it in
};

class ScriptedDriver {
  public:
    // The instance the driver entry points of this module use.
    static ScriptedDriver& Instance();
    // The instance inside tests/support/scripted/libORV_Reader.so, loaded (by its bare name,
    // through the library search path) if need be; null when it cannot be loaded. The test keeps
    // the library loaded, so the script survives the device layer unloading the driver.
    static ScriptedDriver* FromLibrary();

    // Back to no readers, no script, nothing recorded, every function present and succeeding.
    void Reset();

    // --- readers and listing ---
    ScriptedDriver& AddReader(ScriptedReader reader);
    ScriptedDriver& AddReader(std::string name, Bytes atr);
    ScriptedReader* Reader(std::string_view name);
    void SetListResult(int32_t result) { listResult_ = result; }
    // Count reported by ListReaders instead of the number of records written (which never
    // exceeds the capacity it is given).
    void SetReportedCount(std::optional<uint32_t> count) { reportedCount_ = count; }
    // Answer-to-reset length reported by CardPowerOn instead of the length written (a driver
    // that claims more than the area holds).
    void SetReportedAtrLength(std::optional<uint32_t> length) { reportedAtrLength_ = length; }
    // An answer-to-reset that carries the device marker "QPORV" 02, with filler around it.
    static Bytes MarkedAtr();

    // --- binding ---
    // A function the in-process loader reports as missing (the exported name).
    void Omit(std::string functionName) { omitted_.insert(std::move(functionName)); }
    void SetLoadFails(bool fails) { loadFails_ = fails; }
    int LoadCount() const { return loads_; }
    int UnloadCount() const { return unloads_; }
    // A loader that binds the device layer to this instance.
    static link::DriverLoader InProcessLoader();

    // --- reader security module ---
    void SetCertificate(Bytes cert) { cert_ = std::move(cert); }
    void SetAuthData(Bytes data) { authData_ = std::move(data); }
    void SetExportCertResult(int32_t result) { exportCertResult_ = result; }
    void SetAuthResult(int32_t result) { authResult_ = result; }
    // Authentication-data length reported instead of the length written (a module that claims
    // more than it was offered).
    void SetReportedAuthLength(std::optional<uint32_t> length) { reportedAuthLength_ = length; }
    const Bytes& Certificate() const { return cert_; }
    const Bytes& AuthData() const { return authData_; }

    // --- script ---
    ScriptedDriver& Expect(Bytes command, Reply reply);
    ScriptedDriver& Expect(std::string_view commandHex, std::string_view dataHex, uint16_t sw);
    ScriptedDriver& ExpectPrefix(Bytes prefix, Reply reply);
    // The commands a successful device open sends (select of A0 00 00 00 30 01, GetCardData,
    // a 16-byte challenge, ReaderAuthenticate over this driver's certificate and authentication
    // data), each answered 90 00; and those of a close (GetCardData, CloseNotify).
    static Bytes DefaultChallenge();
    Bytes ReaderAuthenticateCommand() const;
    ScriptedDriver& ExpectOpenSequence();
    ScriptedDriver& ExpectCloseSequence();
    // Answers transmissions once the script is used up (an endless 61 xx chain, a card that
    // answers everything); without one, an unscripted command is a mismatch.
    void SetFallback(std::function<Reply(ByteView command)> fallback) {
        fallback_ = std::move(fallback);
    }
    // Reply to a command that does not match its step (after recording the mismatch).
    static constexpr int32_t kMismatchResult = 0x6F00;

    // --- what happened ---
    const std::vector<DriverCall>& Calls() const { return calls_; }
    std::vector<std::string> CallNames() const;
    // The commands transmitted, in order.
    std::vector<Bytes> Commands() const;
    size_t StepsLeft() const { return script_.size() - next_; }
    // "" when every step was consumed and nothing mismatched; otherwise one line per problem,
    // naming the step and both byte strings in hex.
    std::string Verify() const;

    // Driver entry points (called through the C functions of this module).
    int32_t ListReaders(uint32_t present, ReaderRecord* readers, uint32_t* count);
    int32_t CardPowerOn(ReaderRecord* reader, uint8_t* atr, uint32_t* atrLen);
    int32_t Connect(ReaderRecord* reader, uint32_t* handle);
    int32_t DisConnect(uint32_t handle);
    int32_t Transmit(uint32_t handle, const uint8_t* command, uint16_t commandLen,
                     uint8_t* response, uint32_t* responseLen);
    int32_t ComputeAuthenticateData(ReaderRecord* reader, const uint8_t* challenge,
                                    uint32_t challengeLen, uint8_t* out, uint32_t* outLen);
    int32_t ExportCert(ReaderRecord* reader, uint8_t* out, uint32_t* outLen);
    int32_t Unused(const char* function);

  private:
    ScriptedDriver() { Reset(); }
    ScriptedReader* ByRecord(const ReaderRecord* record);
    static void* Load(const char* name);
    static void* Resolve(void* library, const char* name);
    static void Unload(void* library);

    std::vector<ScriptedReader> readers_;
    int32_t listResult_ = 0;
    std::optional<uint32_t> reportedCount_;
    std::optional<uint32_t> reportedAtrLength_;
    std::set<std::string> omitted_;
    bool loadFails_ = false;
    int loads_ = 0;
    int unloads_ = 0;
    Bytes cert_;
    Bytes authData_;
    int32_t exportCertResult_ = 0;
    int32_t authResult_ = 0;
    std::optional<uint32_t> reportedAuthLength_;
    std::vector<Step> script_;
    size_t next_ = 0;
    std::function<Reply(ByteView)> fallback_;
    std::vector<DriverCall> calls_;
    std::vector<std::string> mismatches_;
};

// Binds the device layer to the in-process ScriptedDriver for the scope: resets the driver and
// the device layer's state on entry and on exit.
class ScopedScriptedDriver {
  public:
    ScopedScriptedDriver();
    ~ScopedScriptedDriver();
    ScopedScriptedDriver(const ScopedScriptedDriver&) = delete;
    ScopedScriptedDriver& operator=(const ScopedScriptedDriver&) = delete;
    ScriptedDriver& operator*() { return ScriptedDriver::Instance(); }
    ScriptedDriver* operator->() { return &ScriptedDriver::Instance(); }
};

}  // namespace orv::test

// Exported by the shared-library copy: its ScriptedDriver instance.
extern "C" ORV_READER_EXPORT orv::test::ScriptedDriver* ScriptedDriver_Instance();
