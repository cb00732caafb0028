// Shared pieces of the card-command tests: a fixture that puts the scripted driver behind the
// exchange, and helpers that build the byte strings the tables compare.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "cardcmd/apdu.h"
#include "link/reader_table.h"
#include "support/scripted_driver.h"

namespace orv::cardcmd::test {

using orv::test::FromHex;
using orv::test::Hex;

// n bytes counting up from `first` (wrapping at 256): distinct values, so that a reversed or
// misplaced byte shows.
inline Bytes Seq(size_t n, uint8_t first = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

inline Bytes Rev(ByteView bytes) {
    return Bytes(bytes.rbegin(), bytes.rend());
}

inline Bytes Cat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Zeros(size_t n) {
    return Bytes(n, 0);
}

// The driver's answer: data and its result (0 for 90 00, SW1 SW2 otherwise, FFxx transport).
inline orv::test::Reply Answer(Bytes data, int32_t result) {
    orv::test::Reply reply;
    reply.data = std::move(data);
    reply.result = result;
    return reply;
}

// A builder's answer as a failing expectation prints it.
inline void PrintTo(const Response& r, std::ostream* os) {
    *os << "{result " << r.result << ", sw " << std::hex << r.sw << std::dec << "}";
}

// Test names of a parameterised suite: each case carries its own.
template <class T>
std::string CaseName(const ::testing::TestParamInfo<T>& param) {
    return param.param.name;
}

// One transmission on the wire: the command the builder must send and what the card answers.
struct Exchange {
    Bytes command;
    Bytes response;
    uint16_t sw = 0x9000;
};

class WireTest : public ::testing::Test {
  protected:
    static constexpr DeviceHandle kDev = 0x101;

    void SetUp() override { ASSERT_EQ(link::BindDriver(), 0); }

    orv::test::ScriptedDriver& Card() { return *driver_; }

    void Script(const std::vector<Exchange>& wire) {
        for (const Exchange& e : wire) {
            Card().Expect(e.command, Answer(e.response, orv::test::DriverResult(e.sw)));
        }
    }

    // Every scripted command was sent, in order, and nothing else.
    void ExpectWire() {
        EXPECT_EQ(Card().Verify(), "");
        EXPECT_EQ(Card().StepsLeft(), 0u);
    }

    size_t Sent() { return Card().Commands().size(); }

  private:
    orv::test::ScopedScriptedDriver driver_;
};

}  // namespace orv::cardcmd::test
