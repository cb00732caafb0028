// orvtool's JSON writer: every control byte of a text leaves as an escape, so that any strict
// reader takes back the same text, whatever names and labels a token holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/json_reader.h"
#include "tools/orvtool/output.h"

namespace orv::tool {
namespace {

using test::JsonReader;

class ControlByte : public ::testing::TestWithParam<int> {};

TEST_P(ControlByte, IsEscapedInValuesAndKeys) {
    const std::string text = std::string("a") + static_cast<char>(GetParam()) + "b";
    Json value = Json::MakeObject();
    value.Set(text, text);
    const std::string dumped = value.Dump();
    for (char c : dumped) {
        if (c == '\n') continue;  // the writer's own line breaks
        EXPECT_GE(static_cast<unsigned char>(c), 0x20) << dumped;
    }
    auto back = JsonReader::Parse(dumped);
    ASSERT_TRUE(back) << dumped;
    ASSERT_EQ(back->keys.size(), 1u);
    EXPECT_EQ(back->keys[0], text);
    EXPECT_EQ(back->values[0].text, text);
}

INSTANTIATE_TEST_SUITE_P(AllBelowSpace, ControlByte, ::testing::Range(0x00, 0x20),
                         [](const ::testing::TestParamInfo<int>& row) {
                             char name[8];
                             std::snprintf(name, sizeof name, "x%02X", row.param);
                             return std::string(name);
                         });

// The forms are fixed, for readers that compare text: the short escapes JSON names, and
// \u00xx in lower case for the others.
TEST(JsonText, EscapesHaveTheirFixedForm) {
    const std::pair<std::string, std::string> rows[] = {
        {std::string(1, '\x1f'), R"("\u001f")"},
        {std::string(1, '\0'), R"("\u0000")"},
        {"\x01", R"("\u0001")"},
        {"\n", R"("\n")"},
        {"\t", R"("\t")"},
        {"\r", R"("\r")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\x7f", "\"\x7f\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},
    };
    for (const auto& [text, dumped] : rows)
        EXPECT_EQ(Json(text).Dump(), dumped) << dumped;
}

}  // namespace
}  // namespace orv::tool
