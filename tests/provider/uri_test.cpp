// The provider's URI parser: what each attribute means, the escapes, and every malformed URI
// refused with a reason.
#include <gtest/gtest.h>

#include <string>

#include "provider/uri.h"

namespace orv::prov {
namespace {

struct Good {
    const char* text;
    const char* token;
    const char* app;
    const char* container;
    KeyPair pair;
    ObjectType type;
    const char* pin;
    const char* pinSource;
};

class UriGood : public ::testing::TestWithParam<Good> {};

TEST_P(UriGood, ReadsEveryAttribute) {
    const Good& g = GetParam();
    std::string why;
    auto uri = ParseUri(g.text, &why);
    ASSERT_TRUE(uri) << g.text << ": " << why;
    EXPECT_EQ(uri->token, g.token);
    EXPECT_EQ(uri->app, g.app);
    EXPECT_EQ(uri->container, g.container);
    EXPECT_EQ(uri->pair, g.pair);
    EXPECT_EQ(uri->type, g.type);
    EXPECT_EQ(std::string(uri->pinValue.begin(), uri->pinValue.end()), g.pin);
    EXPECT_EQ(uri->pinSource, g.pinSource);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UriGood,
    ::testing::Values(
        Good{"orv:container=c1", "", "", "c1", KeyPair::kSign, ObjectType::kAny, "", ""},
        Good{"orv:token=ORV0001;app=app1;container=c1;object=exch;type=private", "ORV0001", "app1",
             "c1", KeyPair::kExchange, ObjectType::kPrivate, "", ""},
        // Order does not matter; empty items are skipped.
        Good{"orv:type=cert;;container=c1;object=sign;", "", "", "c1", KeyPair::kSign,
             ObjectType::kCert, "", ""},
        Good{"orv:container=c1;type=public", "", "", "c1", KeyPair::kSign, ObjectType::kPublic, "",
             ""},
        // Escapes: a label with a space and a ';', a container with '%'.
        Good{"orv:token=my%20token%3Bx;container=100%25", "my token;x", "", "100%", KeyPair::kSign,
             ObjectType::kAny, "", ""},
        Good{"orv:container=c1?pin-value=12%2634", "", "", "c1", KeyPair::kSign, ObjectType::kAny,
             "12&34", ""},
        // pin-source as a file: URI or a path; unknown query attributes are ignored.
        Good{"orv:container=c1?pin-source=file:/run/pin&module-name=x", "", "", "c1",
             KeyPair::kSign, ObjectType::kAny, "", "/run/pin"},
        Good{"orv:container=c1?pin-source=/run/pin", "", "", "c1", KeyPair::kSign, ObjectType::kAny,
             "", "/run/pin"}));

struct Bad {
    const char* text;
    const char* reason;  // a part of the reason given
};

class UriBad : public ::testing::TestWithParam<Bad> {};

TEST_P(UriBad, IsRefusedWithItsReason) {
    const Bad& b = GetParam();
    std::string why;
    EXPECT_FALSE(ParseUri(b.text, &why)) << b.text;
    EXPECT_NE(why.find(b.reason), std::string::npos) << b.text << ": " << why;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UriBad,
    ::testing::Values(Bad{"pkcs11:container=c1", "not an orv: URI"}, Bad{"", "not an orv: URI"},
                      Bad{"orv:", "no container"}, Bad{"orv:app=a1", "no container"},
                      Bad{"orv:container=c1;object=both", "object must be"},
                      Bad{"orv:container=c1;type=secret", "type must be"},
                      Bad{"orv:container=c1;contianer=c2", "unknown attribute \"contianer\""},
                      Bad{"orv:container=c1;app", "without a name or value"},
                      Bad{"orv:=x;container=c1", "without a name or value"},
                      Bad{"orv:container=c%4", "broken %-escape"},
                      Bad{"orv:container=c%zz", "broken %-escape"},
                      Bad{"orv:container=c%00", "broken %-escape"},
                      Bad{"orv:container=c1?pin-value=1234&pin-source=/f", "together"}));

// A PIN never shows in the reason for refusing a URI.
TEST(Uri, ReasonsHoldNoPin) {
    std::string why;
    EXPECT_FALSE(ParseUri("orv:container=c1?pin-value=987654&pin-source=/f", &why));
    EXPECT_EQ(why.find("987654"), std::string::npos);
    EXPECT_FALSE(ParseUri("orv:pin=987654;container=c1", &why));
    EXPECT_EQ(why.find("987654"), std::string::npos);
}

// What FormatUri writes (as orvtool prints it) reads back the same.
TEST(Uri, FormatReadsBack) {
    Uri u;
    u.token = "label with;odd=chars";
    u.app = "app1";
    u.container = "c%1";
    u.pair = KeyPair::kExchange;
    u.type = ObjectType::kCert;
    const std::string text = FormatUri(u);
    EXPECT_EQ(text,
              "orv:token=label%20with%3Bodd%3Dchars;app=app1;container=c%251;object=exch;"
              "type=cert");
    auto back = ParseUri(text, nullptr);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->token, u.token);
    EXPECT_EQ(back->container, u.container);
    EXPECT_EQ(back->pair, u.pair);
    EXPECT_EQ(back->type, u.type);
}

}  // namespace
}  // namespace orv::prov
