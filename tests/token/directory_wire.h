// What the wire tests of an application's files and containers share: a token connected through
// the scripted driver, an external-authentication key configured, application and container
// records made as the open exports make them, and the expectations of the steps every export
// starts with.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/config.h"
#include "frame/handles.h"
#include "frame/records.h"
#include "frame/temp_dir.h"
#include "frame/trace.h"
#include "orv/skf.h"
#include "support/scripted_driver.h"
#include "support/trace_capture.h"

namespace orv::test {

inline constexpr uint32_t kWireHandle = 0x5A17;

inline Reply Answer(Bytes data, uint16_t sw = 0x9000) {
    Reply reply;
    reply.data = std::move(data);
    reply.result = DriverResult(sw);
    return reply;
}

// n bytes counting up from `first`, so that a misplaced byte shows.
inline Bytes Seq(size_t n, uint8_t first = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// Test names of a parameterised suite: each case carries its own.
template <class T>
std::string ParamName(const testing::TestParamInfo<T>& param) {
    return param.param.name;
}

class DirectoryWire : public testing::Test {
  public:
    void SetUp() override {
        Driver().AddReader(
            ScriptedReader{"Token A", ScriptedDriver::MarkedAtr(), 0, 0, kWireHandle});
        ULONG size = 0;
        ASSERT_EQ(ORV_EnumDev(TRUE, nullptr, &size), SAR_OK);
        Driver().ExpectOpenSequence();
        ASSERT_EQ(ORV_ConnectDev(const_cast<char*>("Token A"), &dev_), SAR_OK) << Driver().Verify();
        ASSERT_TRUE(config::SetFromText("[token]\nexternal_auth_key = \"0123456789ABCDEF\"\n"));
        mark_ = Driver().Commands().size();
    }
    void TearDown() override {
        for (void* h : handles_)
            frame::Release(h, {frame::HandleKind::Application, frame::HandleKind::Container});
        config::Reset();
        StopTrace();
    }

    ScriptedDriver& Driver() { return *driver_; }

    // An application record as ORV_OpenApplication makes it.
    HAPPLICATION App(const char* name = "APP", bool withDevice = true) {
        auto record = std::make_unique<frame::ApplicationRecord>();
        std::snprintf(record->name, sizeof record->name, "%s", name);
        record->device = withDevice ? kWireHandle : 0;
        return Keep(frame::Issue(std::move(record)));
    }
    // A container record as ORV_OpenContainer makes it.
    HCONTAINER Container(const char* name = "CON", uint32_t keyType = frame::kNoKeyPair,
                         bool withDevice = true) {
        auto record = std::make_unique<frame::ContainerRecord>();
        std::snprintf(record->name, sizeof record->name, "%s", name);
        record->device = withDevice ? kWireHandle : 0;
        record->keyType = keyType;
        return Keep(frame::Issue(std::move(record)));
    }
    // A handle the library never issued (or issued and released): no record is behind it.
    static HANDLE Bogus() {
        static frame::ContainerRecord notIssued;
        return &notIssued;
    }
    void* Keep(void* h) {
        handles_.push_back(h);
        return h;
    }

    // The commands sent since the device was opened, in hex.
    std::vector<std::string> Sent() const {
        std::vector<std::string> out;
        const auto all = ScriptedDriver::Instance().Commands();
        for (size_t i = mark_; i < all.size(); ++i)
            out.push_back(Hex(all[i]));
        return out;
    }

    void Expect(std::string_view command, Reply reply) {
        Driver().Expect(FromHex(command), std::move(reply));
    }
    void Expect(std::string_view command, uint16_t sw = 0x9000) { Expect(command, Answer({}, sw)); }
    // Selection of the application "APP" (padded to six).
    void ExpectSelectApp(uint16_t sw = 0x9000) { Expect("00 A4 04 00 06 41 50 50 00 00 00", sw); }
    // Selection of the container "CON".
    void ExpectSelectCon(uint16_t sw = 0x9000) { Expect("00 A4 04 00 06 43 4F 4E 00 00 00", sw); }
    void ExpectParent() { Expect("00 A4 03 00 00"); }
    // ExternalAuthDes: the challenge, then a cryptogram whose bytes the external-authentication
    // tests check.
    void ExpectExternalAuth(uint16_t challengeSw = 0x9000, uint16_t authSw = 0x9000) {
        Expect("00 84 00 00 08", Answer(Seq(8, 0xA0), challengeSw));
        if (challengeSw == 0x9000)
            Driver().ExpectPrefix(FromHex("00 82 00 00 08"), Answer({}, authSw));
    }
    // A listing with the given entries (kind, number), closed by a zero entry.
    static Bytes Entries(std::vector<std::pair<uint8_t, uint16_t>> entries, bool close = true) {
        Bytes out;
        for (auto [kind, fid] : entries) {
            out.push_back(kind);
            out.push_back(static_cast<uint8_t>(fid >> 8));
            out.push_back(static_cast<uint8_t>(fid & 0xFF));
            out.push_back(0);
        }
        if (close) out.insert(out.end(), 4, 0);
        return out;
    }
    void ExpectListing(Bytes entries, uint16_t sw = 0x9000) {
        Expect("80 A5 00 00 00", Answer(std::move(entries), sw));
    }

    // Trace recording for the tests that check exit traces.
    void StartTrace() { trace_.emplace(); }
    std::string StopTrace() {
        if (!trace_) return "";
        std::string text = trace_->Stop();
        trace_.reset();
        return text;
    }

    ScopedScriptedDriver driver_;
    DEVHANDLE dev_ = nullptr;
    size_t mark_ = 0;
    std::vector<void*> handles_;
    std::optional<TraceCapture> trace_;
};

// One refusal: the card's part of the script, the call, its status and its exit trace.
struct Failure {
    const char* name;
    std::function<void(DirectoryWire&)> script;
    std::function<ULONG(DirectoryWire&)> call;
    ULONG status;
    const char* trace;
};

inline void Nothing(DirectoryWire&) {}

inline void RunFailures(DirectoryWire& t, const std::vector<Failure>& cases) {
    for (const Failure& f : cases) {
        SCOPED_TRACE(f.name);
        f.script(t);
        t.StartTrace();
        EXPECT_EQ(f.call(t), f.status);
        const std::string traced = t.StopTrace();
        EXPECT_NE(traced.find(std::string(f.trace) + "\n"), std::string::npos) << traced;
        EXPECT_EQ(t.Driver().Verify(), "");
    }
}

}  // namespace orv::test
