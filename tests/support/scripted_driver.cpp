#include "support/scripted_driver.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "link/platform.h"

namespace orv::test {

std::string Hex(ByteView bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// A digit waits in high until its partner arrives, and other characters are skipped even inside a
// pair. An unpaired last digit is dropped: "0A4" gives the single byte 0A.
Bytes FromHex(std::string_view hex) {
    Bytes out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

ScriptedDriver& ScriptedDriver::Instance() {
    static ScriptedDriver driver;
    return driver;
}

// dlopen returns the copy already loaded, if there is one, so the test and the device layer share
// one instance. Each call adds a reference that is not released.
ScriptedDriver* ScriptedDriver::FromLibrary() {
    void* library = dlopen(platform::kReaderLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    using InstanceFn = ScriptedDriver* (*)();
    auto fn = reinterpret_cast<InstanceFn>(dlsym(library, "ScriptedDriver_Instance"));
    // The library stays loaded: the test's own reference outlives the device layer's.
    return fn != nullptr ? fn() : nullptr;
}

// The constructor relies on this for the starting state, so a new member needs a line here too.
// Pointers obtained from Reader become invalid.
void ScriptedDriver::Reset() {
    readers_.clear();
    listResult_ = 0;
    reportedCount_.reset();
    reportedAtrLength_.reset();
    omitted_.clear();
    loadFails_ = false;
    loads_ = 0;
    unloads_ = 0;
    // The 256 bytes are all different (C0, C1, and so on; index 0x40 gives 80), so a shifted copy
    // shows up.
    cert_.assign(256, 0);
    for (size_t i = 0; i < cert_.size(); ++i)
        cert_[i] = static_cast<uint8_t>(0xC0 ^ i);
    authData_.assign(64, 0);
    for (size_t i = 0; i < authData_.size(); ++i)
        authData_[i] = static_cast<uint8_t>(0xA0 + i);
    exportCertResult_ = 0;
    authResult_ = 0;
    reportedAuthLength_.reset();
    script_.clear();
    // The cursor must go back with the script: StepsLeft subtracts unsigned values and would wrap
    // if it stayed ahead.
    next_ = 0;
    fallback_ = nullptr;
    calls_.clear();
    mismatches_.clear();
}

// Without a handle of its own, the first reader gets 0x101 and the second 0x102. Clashes with
// explicit handles are not checked.
ScriptedDriver& ScriptedDriver::AddReader(ScriptedReader reader) {
    if (reader.handle == 0) reader.handle = static_cast<uint32_t>(0x100 + readers_.size() + 1);
    readers_.push_back(std::move(reader));
    return *this;
}

ScriptedDriver& ScriptedDriver::AddReader(std::string name, Bytes atr) {
    ScriptedReader reader;
    reader.name = std::move(name);
    reader.atr = std::move(atr);
    return AddReader(std::move(reader));
}

// With duplicate names the first reader wins. The pointer leads into the vector, so adding another
// reader may invalidate it.
ScriptedReader* ScriptedDriver::Reader(std::string_view name) {
    for (auto& r : readers_)
        if (r.name == name) return &r;
    return nullptr;
}

// Sixteen bytes, with the marker text starting at offset 4.
Bytes ScriptedDriver::MarkedAtr() {
    return FromHex("3B 9F 95 81 51 50 4F 52 56 02 00 11 22 33 44 55");
}

ScriptedDriver& ScriptedDriver::Expect(Bytes command, Reply reply) {
    script_.push_back(Step{std::move(command), false, std::move(reply)});
    return *this;
}

ScriptedDriver& ScriptedDriver::Expect(std::string_view commandHex, std::string_view dataHex,
                                       uint16_t sw) {
    return Expect(FromHex(commandHex), Reply{FromHex(dataHex), DriverResult(sw), std::nullopt});
}

// An empty prefix matches whatever command comes next.
ScriptedDriver& ScriptedDriver::ExpectPrefix(Bytes prefix, Reply reply) {
    script_.push_back(Step{std::move(prefix), true, std::move(reply)});
    return *this;
}

Bytes ScriptedDriver::DefaultChallenge() {
    return FromHex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
}

// The length byte D6 is 214, made of 150 certificate bytes and 64 authentication bytes. Longer
// inputs are cut and shorter ones leave zeros; the whole command is 219 bytes.
Bytes ScriptedDriver::ReaderAuthenticateCommand() const {
    Bytes cmd = FromHex("80 4A 00 00 D6");
    Bytes data(214, 0);
    std::copy_n(cert_.begin(), std::min<size_t>(cert_.size(), 150), data.begin());
    std::copy_n(authData_.begin(), std::min<size_t>(authData_.size(), 64), data.begin() + 150);
    cmd.insert(cmd.end(), data.begin(), data.end());
    return cmd;
}

// The last step copies the certificate and authentication data as they are now, so set those
// before calling this.
ScriptedDriver& ScriptedDriver::ExpectOpenSequence() {
    Expect("00 A4 04 00 06 A0 00 00 00 30 01", "", 0x9000);
    Expect("80 FB 00 00 00", "", 0x9000);
    Expect(FromHex("00 84 00 00 10"), Reply{DefaultChallenge(), 0, std::nullopt});
    return Expect(ReaderAuthenticateCommand(), Reply{});
}

ScriptedDriver& ScriptedDriver::ExpectCloseSequence() {
    Expect("80 FB 00 00 00", "", 0x9000);
    return Expect("80 FE 00 00 00", "", 0x9000);
}

std::vector<std::string> ScriptedDriver::CallNames() const {
    std::vector<std::string> names;
    for (const auto& c : calls_)
        names.push_back(c.function);
    return names;
}

// Includes commands that mismatched, because Transmit logs before it compares.
std::vector<Bytes> ScriptedDriver::Commands() const {
    std::vector<Bytes> commands;
    for (const auto& c : calls_)
        if (c.function == "Transmit") commands.push_back(c.data);
    return commands;
}

// A mismatched step has already been passed by the cursor, so it is reported once. If step 1 of
// three mismatches and step 2 is never sent, there are two lines.
std::string ScriptedDriver::Verify() const {
    std::ostringstream out;
    for (const auto& m : mismatches_)
        out << m << '\n';
    for (size_t i = next_; i < script_.size(); ++i)
        out << "step " << i << ": expected " << Hex(script_[i].command) << ", never sent\n";
    return out.str();
}

// The length is bounded because a name may fill its field without a NUL. A name longer than the
// field was cut when listed, so it no longer matches here.
ScriptedReader* ScriptedDriver::ByRecord(const ReaderRecord* record) {
    if (record == nullptr) return nullptr;
    size_t len = strnlen(record->name, sizeof(record->name));
    return Reader(std::string_view(record->name, len));
}

int32_t ScriptedDriver::ListReaders(uint32_t present, ReaderRecord* readers, uint32_t* count) {
    DriverCall call{"ListReaders", "", 0, {}, count != nullptr ? *count : 0};
    // The record has no field for this argument, so it is kept as the handle.
    call.handle = present;
    calls_.push_back(call);
    if (listResult_ != 0) return listResult_;
    if (count == nullptr) return -1;
    // With room for 2 and 3 readers set up, 2 records are written and 2 is reported, unless a
    // reported count overrides it.
    uint32_t written = 0;
    for (const auto& r : readers_) {
        if (written >= *count) break;  // never more records than the area holds
        ReaderRecord& rec = readers[written++];
        std::memset(&rec, 0, sizeof(rec));
        // A name as long as the field (or longer) fills it without its NUL, as a faulty driver's
        // would.
        std::memcpy(rec.name, r.name.data(), std::min(r.name.size(), sizeof(rec.name)));
        std::memset(rec.driverData, 0x5A, sizeof(rec.driverData));
    }
    *count = reportedCount_.value_or(written);
    return 0;
}

int32_t ScriptedDriver::CardPowerOn(ReaderRecord* reader, uint8_t* atr, uint32_t* atrLen) {
    ScriptedReader* r = ByRecord(reader);
    // Logged before any check, so refused calls appear too, with "?" for an unknown reader.
    calls_.push_back({"CardPowerOn", r ? r->name : "?", 0, {}, atrLen ? *atrLen : 0});
    if (r == nullptr || atrLen == nullptr) return -1;
    if (r->powerOnResult != 0) return r->powerOnResult;
    // Too small an area gets nothing written and its length left as it was.
    if (r->atr.size() > *atrLen) return -2;
    std::memcpy(atr, r->atr.data(), r->atr.size());
    *atrLen = reportedAtrLength_.value_or(static_cast<uint32_t>(r->atr.size()));
    return 0;
}

int32_t ScriptedDriver::Connect(ReaderRecord* reader, uint32_t* handle) {
    ScriptedReader* r = ByRecord(reader);
    calls_.push_back({"Connect", r ? r->name : "?", r ? r->handle : 0, {}, 0});
    if (r == nullptr || handle == nullptr) return -1;
    if (r->connectResult != 0) return r->connectResult;
    *handle = r->handle;
    return 0;
}

// Open connections are not tracked, so any handle is accepted here and in Transmit.
int32_t ScriptedDriver::DisConnect(uint32_t handle) {
    calls_.push_back({"DisConnect", "", handle, {}, 0});
    return 0;
}

int32_t ScriptedDriver::Transmit(uint32_t handle, const uint8_t* command, uint16_t commandLen,
                                 uint8_t* response, uint32_t* responseLen) {
    Bytes cmd(command, command + commandLen);
    calls_.push_back({"Transmit", "", handle, cmd, responseLen ? *responseLen : 0});
    Reply reply;
    if (next_ < script_.size()) {
        const Step& step = script_[next_];
        bool match = step.prefixOnly
                         ? cmd.size() >= step.command.size() &&
                               std::equal(step.command.begin(), step.command.end(), cmd.begin())
                         : cmd == step.command;
        if (!match) {
            mismatches_.push_back("step " + std::to_string(next_) + ": expected " +
                                  Hex(step.command) + (step.prefixOnly ? " ..." : "") + ", got " +
                                  Hex(cmd));
            ++next_;  // the next command is compared with the next step
            return kMismatchResult;
        }
        reply = step.reply;
        ++next_;
    } else if (fallback_) {
        // Commands answered by the fallback leave no mismatch, so Verify can still return an empty
        // string.
        reply = fallback_(cmd);
    } else {
        mismatches_.push_back("after the last step (" + std::to_string(script_.size()) +
                              "): unexpected " + Hex(cmd));
        return kMismatchResult;
    }
    // By now a matching step has been consumed, even though its reply cannot be delivered.
    if (responseLen == nullptr) return 0xFFFF;
    // Like a real driver, never write more than the capacity passed in; a reply longer than that
    // is announced through its length only (as a lying driver would).
    const size_t written = std::min<size_t>(reply.data.size(), *responseLen);
    // Skipped for zero bytes, since an empty vector's data pointer may be null.
    if (written != 0) std::memcpy(response, reply.data.data(), written);
    *responseLen = reply.reportedLength.value_or(static_cast<uint32_t>(reply.data.size()));
    return reply.result;
}

// The challenge is only recorded and does not affect the output. Unlike CardPowerOn, an unknown
// reader is not refused.
int32_t ScriptedDriver::ComputeAuthenticateData(ReaderRecord* reader, const uint8_t* challenge,
                                                uint32_t challengeLen, uint8_t* out,
                                                uint32_t* outLen) {
    ScriptedReader* r = ByRecord(reader);
    calls_.push_back({"ComputeAuthenticateData", r ? r->name : "?", 0,
                      Bytes(challenge, challenge + challengeLen), outLen ? *outLen : 0});
    if (authResult_ != 0) return authResult_;
    if (outLen == nullptr || authData_.size() > *outLen) return -1;
    std::memcpy(out, authData_.data(), authData_.size());
    *outLen = reportedAuthLength_.value_or(static_cast<uint32_t>(authData_.size()));
    return 0;
}

int32_t ScriptedDriver::ExportCert(ReaderRecord* reader, uint8_t* out, uint32_t* outLen) {
    ScriptedReader* r = ByRecord(reader);
    calls_.push_back({"ExportCert", r ? r->name : "?", 0, {}, outLen ? *outLen : 0});
    if (exportCertResult_ != 0) return exportCertResult_;
    // The default certificate needs room for 256 bytes; with less, nothing is written.
    if (outLen == nullptr || cert_.size() > *outLen) return -1;
    std::memcpy(out, cert_.data(), cert_.size());
    *outLen = static_cast<uint32_t>(cert_.size());
    return 0;
}

int32_t ScriptedDriver::Unused(const char* function) {
    calls_.push_back({function, "", 0, {}, 0});
    return 0;
}

}  // namespace orv::test
