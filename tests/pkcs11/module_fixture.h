// The module in process with the token library faked at its edge: a fixture that initialises
// it over a FakeCard model the test sets up, and the calls the tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11/fake_edge.h"
#include "pkcs11/functions.h"
#include "pkcs11/module.h"

namespace orv::test {

class ModuleTest : public ::testing::Test {
  protected:
    static constexpr const char* kUserPin = "1234";
    static constexpr const char* kSoPin = "admin#1";

    // The model before C_Initialize: by default one reader holding a card with one application.
    virtual void Populate() {
        FakeCard::Get().AddDevice("Reader A").apps.push_back(FakeApp{"APP1"});
    }

    void SetUp() override {
        FakeCard::Get().Reset();
        Populate();
        p11::UseEdge(&FakeEdge());
        f_ = p11::FunctionList();
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    }

    void TearDown() override {
        EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
        // The module closes every device, application and container it opened.
        for (const auto& [kind, count] : FakeCard::Get().open)
            EXPECT_EQ(count, 0) << kind << " handles left open";
        EXPECT_FALSE(FakeCard::Get().overlapped) << "two calls into the token library overlapped";
        p11::UseEdge(nullptr);
    }

    FakeApp& App(size_t device = 0, size_t app = 0) {
        return FakeCard::Get().devices.at(device).apps.at(app);
    }

    std::vector<CK_SLOT_ID> Slots(CK_BBOOL present = CK_TRUE) {
        CK_ULONG n = 0;
        EXPECT_EQ(f_->C_GetSlotList(present, nullptr, &n), CKR_OK);
        std::vector<CK_SLOT_ID> ids(n);
        // An empty list has nothing to fetch, and a null data() would only ask for the length
        // again.
        if (n != 0) {
            EXPECT_EQ(f_->C_GetSlotList(present, ids.data(), &n), CKR_OK);
        }
        ids.resize(n);
        return ids;
    }

    CK_SESSION_HANDLE Open(bool rw = true, size_t slotIndex = 0) {
        std::vector<CK_SLOT_ID> slots = Slots();
        // The index counts the slots that hold a token; one out of range fails the test and gives
        // CK_INVALID_HANDLE rather than a read past the list.
        EXPECT_GT(slots.size(), slotIndex);
        if (slots.size() <= slotIndex) return CK_INVALID_HANDLE;
        CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
        const CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
        EXPECT_EQ(f_->C_OpenSession(slots[slotIndex], flags, nullptr, nullptr, &s), CKR_OK);
        return s;
    }

    // What another process sees: the module started again over the same card, a read-write
    // session of the first slot with the user logged in.
    CK_SESSION_HANDLE Restart() {
        EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
        EXPECT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        const CK_SESSION_HANDLE s = Open();
        EXPECT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
        return s;
    }

    CK_RV Login(CK_SESSION_HANDLE s, CK_USER_TYPE user, const std::string& pin) {
        // C_Login takes a pointer to non-const characters, so the PIN is copied first.
        std::string text = pin;
        return f_->C_Login(s, user, reinterpret_cast<CK_UTF8CHAR*>(text.data()), text.size());
    }

    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> t = {}) {
        std::vector<CK_OBJECT_HANDLE> all;
        EXPECT_EQ(f_->C_FindObjectsInit(s, t.empty() ? nullptr : t.data(), t.size()), CKR_OK);
        CK_OBJECT_HANDLE batch[3];
        CK_ULONG n = 0;
        // A full batch may have more behind it: seven objects come as 3, 3, 1 and six as 3, 3, 0.
        do {
            EXPECT_EQ(f_->C_FindObjects(s, batch, 3, &n), CKR_OK);
            all.insert(all.end(), batch, batch + n);
        } while (n == 3);
        EXPECT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
        return all;
    }

    // One attribute's value; empty and a test failure when it cannot be read.
    Bytes Attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        EXPECT_EQ(f_->C_GetAttributeValue(s, o, &a, 1), CKR_OK) << "attribute " << type;
        // CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG, so it must not become a buffer size.
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
        Bytes value(a.ulValueLen);
        a.pValue = value.data();
        EXPECT_EQ(f_->C_GetAttributeValue(s, o, &a, 1), CKR_OK) << "attribute " << type;
        return value;
    }
    CK_ULONG Ulong(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        Bytes b = Attr(s, o, type);
        CK_ULONG v = CK_UNAVAILABLE_INFORMATION;
        // A value of another size leaves CK_UNAVAILABLE_INFORMATION instead of a partly filled
        // number.
        if (b.size() == sizeof v) std::memcpy(&v, b.data(), sizeof v);
        return v;
    }
    bool Bool(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        Bytes b = Attr(s, o, type);
        // When the module refuses an attribute this is false too, but Attr has then already failed
        // the test, so EXPECT_FALSE cannot hide it.
        return b.size() == 1 && b[0] == CK_TRUE;
    }

    CK_FUNCTION_LIST* f_ = nullptr;
};

// Template entries over values that outlive the call.
inline CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t len) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(len)};
}
template <class T>
CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const T& value) {
    // The length is the size of T itself, 1 for a CK_BBOOL, so a Bytes or a string needs the
    // three-argument form.
    return Attribute(type, &value, sizeof value);
}

inline Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace orv::test
