// A virtual token with one application "APP" made after device authentication, its user PIN
// not yet verified: the starting point of the file and container tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "token/virtual_token.h"

namespace orv::test {

inline char* Str(const char* s) {
    return const_cast<char*>(s);
}

class ApplicationToken : public VirtualToken {
  protected:
    static constexpr const char* kUserPin = "user#1";

    void SetUp() override {
        VirtualToken::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Authenticate(), SAR_OK);
        ASSERT_EQ(
            ORV_CreateApplication(dev_, Str("APP"), Str("admin#1"), 5, Str(kUserPin), 5, 0, &app_),
            SAR_OK);
    }
    void TearDown() override {
        if (app_ != nullptr) ORV_CloseApplication(app_);
        VirtualToken::TearDown();
    }

    ULONG VerifyUser() {
        ULONG retries = 0;
        return ORV_VerifyPIN(app_, USER_TYPE, Str(kUserPin), &retries);
    }

    // A name list as one string, zero bytes shown as '|'; "" when the size is 0.
    template <class Enum>
    std::string Names(Enum enumerate) {
        ULONG size = 0;
        EXPECT_EQ(enumerate(nullptr, &size), SAR_OK);
        if (size == 0) return "";
        std::vector<char> list(size, '#');
        EXPECT_EQ(enumerate(list.data(), &size), SAR_OK);
        std::string text(list.data(), size);
        for (char& c : text)
            if (c == '\0') c = '|';
        return text;
    }

    // Distinct bytes, so that a misplaced piece shows.
    static std::vector<BYTE> Pattern(size_t n, unsigned seed) {
        std::vector<BYTE> out(n);
        for (size_t i = 0; i < n; ++i)
            out[i] = static_cast<BYTE>((i * 7 + seed + i / 251) & 0xFF);
        return out;
    }

    HAPPLICATION app_ = nullptr;
};

}  // namespace orv::test
