#include "frame/trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "frame/config.h"
#include "frame/temp_dir.h"

namespace orv {
namespace {

using trace::Arg;

// The span only views the list's array, so the text has to be built while the caller's list is
// still alive.
std::string Fmt(std::string_view fmt, std::initializer_list<Arg> args) {
    return trace::Format(fmt, std::span<const Arg>(args.begin(), args.size()));
}

TEST(TraceFormat, ConversionsTakeTheirArgumentsInOrder) {
    struct Case {
        std::string_view fmt;
        std::initializer_list<Arg> args;
        std::string want;
    };
    // Besides plain conversions, the rows fix the edge cases. A null string prints (null), a
    // conversion without an argument prints (missing), and a lone % at the end stays as it is. The
    // view row takes two characters from the middle of ABCDEF, so %s must stop at the view's
    // length, there being no terminator after BC.
    const Case cases[] = {
        {"ORV_ConnectDev end, ok phDev=%x",
         {trace::MakeArg(0x1a2bu)},
         "ORV_ConnectDev end, ok phDev=1a2b"},
        {"a=%d b=%u c=%X",
         {trace::MakeArg(-5), trace::MakeArg(7u), trace::MakeArg(255u)},
         "a=-5 b=7 c=FF"},
        {"%02X%02x", {trace::MakeArg(uint8_t{10}), trace::MakeArg(uint8_t{11})}, "0A0b"},
        {"szAppName=%s", {trace::MakeArg("DEFAULT")}, "szAppName=DEFAULT"},
        {"null=%s", {trace::MakeArg(static_cast<const char*>(nullptr))}, "null=(null)"},
        {"view=%s", {trace::MakeArg(std::string_view("ABCDEF").substr(1, 2))}, "view=BC"},
        {"100%% %lx", {trace::MakeArg(16ul)}, "100% 10"},
        {"missing=%x", {}, "missing=(missing)"},
        {"trailing %", {}, "trailing %"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Fmt(c.fmt, c.args), c.want) << c.fmt;
}

TEST(TraceFormat, SecretsAreNeverFormatted) {
    const char pin[] = "12345678";
    // The argument after the secret still lands in its own conversion, so masking uses up exactly
    // one argument.
    EXPECT_EQ(Fmt("szPIN=%s, ulLen=%x", {trace::MakeArg(trace::Secret(pin)), trace::MakeArg(8u)}),
              "szPIN=***, ulLen=8");
}

// With recording on, traced calls that carry a PIN, a key and authentication data leave only
// their non-secret parts in the file.
TEST(TraceRecording, FileHoldsNoSecret) {
    test::TempDir dir;
    const auto file = dir.path() / "trace.log";
    ::setenv("ORV_TRACE_FILE", file.c_str(), 1);
    trace::Reopen();
    ASSERT_TRUE(trace::Enabled());

    const char pin[] = "Pin#4711";
    const uint8_t key[16] = {0xC0, 0xFF, 0xEE, 0x11, 0x22, 0x33, 0x44, 0x55,
                             0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD};
    trace::Text("ORV_VerifyPIN begin, hApplication=%x, ulPINType=%x, szPIN=%s", 0x1234u, 1u,
                trace::Secret(pin));
    trace::SecretData(key);
    trace::TraceHook(key, 2);  // public bytes are recorded in hex
    trace::Text("ORV_VerifyPIN end ok");
    ::unsetenv("ORV_TRACE_FILE");
    trace::Reopen();

    const std::string text = test::ReadAll(file);
    EXPECT_NE(text.find("ORV_VerifyPIN begin, hApplication=1234, ulPINType=1, szPIN=***"),
              std::string::npos);
    EXPECT_NE(text.find("data(16): ***"), std::string::npos);
    EXPECT_NE(text.find("data(2): C0 FF"), std::string::npos);
    EXPECT_EQ(text.find(pin), std::string::npos);
    EXPECT_EQ(text.find("C0 FF EE"), std::string::npos);
#if !defined(_WIN32)  // Windows keeps who may read a file in its access list, not mode bits
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
#endif
}

#if !defined(_WIN32)
// A link at the trace path could send the lines into a file of someone else's choosing.
TEST(TraceRecording, ALinkAtTheTracePathIsNotFollowed) {
    test::TempDir dir;
    const auto victim = dir.Write("victim", "untouched\n");
    std::filesystem::create_symlink(victim, dir.path() / "trace.log");
    ::setenv("ORV_TRACE_FILE", (dir.path() / "trace.log").c_str(), 1);
    trace::Reopen();
    trace::Text("ORV_EnumDev begin");
    EXPECT_FALSE(trace::Enabled());
    ::unsetenv("ORV_TRACE_FILE");
    trace::Reopen();
    EXPECT_EQ(test::ReadAll(victim), "untouched\n");
}
#endif

TEST(TraceRecording, DiscardsByDefault) {
    ::unsetenv("ORV_TRACE_FILE");
    // The configuration is reset along with the variable, so a setting left by an earlier test
    // cannot turn recording on.
    config::Reset();
    trace::Reopen();
    EXPECT_FALSE(trace::Enabled());
}

}  // namespace
}  // namespace orv
