// The public headers declare exactly the exports of each library's list, in ordinal order.
// (Sizes and offsets of the blobs are static assertions inside the headers themselves.)
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "orv/mngr.h"
#include "orv/reader.h"
#include "orv/skf.h"
#include "support/param_print.h"

namespace {

ORV_PRINT_PARAMS_BY_NAME

// The block-cipher parameters travel by value; a pointer here would break every caller's ABI.
static_assert(std::is_same_v<decltype(ORV_EncryptInit), ULONG DEVAPI(HANDLE, BLOCKCIPHERPARAM)>);
static_assert(std::is_same_v<decltype(ORV_DecryptInit), ULONG DEVAPI(HANDLE, BLOCKCIPHERPARAM)>);
// The capabilities that ORV_GetDevInfo reports are ORs of these identifiers.
static_assert((SGD_SM1_ECB | SGD_SM1_CBC | SGD_SSF33_ECB | SGD_SSF33_CBC | SGD_SM4_ECB |
               SGD_SM4_CBC) == 0x00000703u);
static_assert((SGD_RSA | SGD_SM2_1) == 0x00030100u);

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "ordinal name" lines; '#' lines are comments.
std::vector<std::string> ListedNames(const std::string& path) {
    std::vector<std::string> names;
    std::istringstream in(ReadText(path));
    const std::regex line_re(R"(^\s*[0-9]+\s+([A-Za-z_0-9]+))");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, line_re)) names.push_back(m[1]);
    return names;
}

std::vector<std::string> DeclaredNames(const std::string& header, const std::string& prefix) {
    const std::string text = ReadText(header);
    const std::regex decl_re(prefix + R"(\s+([A-Za-z_0-9]+)\s*\()");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), decl_re);
         it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

struct Interface {
    const char* header;       // under include/orv/
    const char* exportList;   // under exports/
    const char* declaration;  // what precedes each exported name
};

void PrintTo(const Interface& row, std::ostream* os) {
    *os << row.header;
}

class HeaderDeclarations : public ::testing::TestWithParam<Interface> {};

TEST_P(HeaderDeclarations, MatchTheExportListInOrdinalOrder) {
    const Interface& p = GetParam();
    const std::string root = ORV_SOURCE_DIR;
    const auto listed = ListedNames(root + "/exports/" + p.exportList);
    const auto declared = DeclaredNames(root + "/include/orv/" + p.header, p.declaration);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(declared, listed);
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, HeaderDeclarations,
    ::testing::Values(Interface{"skf.h", "JV_ICC_ORV.txt", R"(ORV_EXPORT\s+ULONG\s+DEVAPI)"},
                      Interface{"mngr.h", "JV_ICC_MNGR.txt", R"(ORV_EXPORT\s+ULONG\s+DEVAPI)"},
                      Interface{"reader.h", "ORV_Reader.txt",
                                R"(ORV_READER_EXPORT\s+int32_t\s+ORV_READER_API)"}),
    [](const ::testing::TestParamInfo<Interface>& row) {
        std::string name = row.param.exportList;
        return name.substr(0, name.find('.'));
    });

}  // namespace
