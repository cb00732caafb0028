// Applications on a virtual token through the public interface: made with both PINs after
// device authentication, listed, opened, closed and deleted, and refused while the device is
// not authenticated.
#include <string>
#include <vector>

#include "token/virtual_token.h"

namespace orv::test {
namespace {

// The interface takes non-const strings. The cast is valid only as long as the callee does not
// write, since string literals are passed.
char* Str(const char* s) {
    return const_cast<char*>(s);
}

class ApplicationE2e : public VirtualToken {
  protected:
    // Both PINs are fixed, so a later test can verify the user PIN of an application made here.
    ULONG Create(const char* name, HAPPLICATION* h) {
        return ORV_CreateApplication(dev_, Str(name), Str("admin#1"), 5, Str("user#1"), 3, 0, h);
    }
    // Closes the handle on success so that only the application on the token remains. A refused
    // creation returns its status and leaves nothing to close.
    ULONG CreateAndClose(const char* name) {
        HAPPLICATION h = nullptr;
        const ULONG r = Create(name, &h);
        if (r == SAR_OK) {
            EXPECT_EQ(ORV_CloseApplication(h), SAR_OK);
        }
        return r;
    }
    // The name list in one string, zero bytes shown as '|'; "" for an empty token.
    std::string Names() {
        // The first call, with a null list, asks for the size; the second fills the buffer. Bytes
        // it leaves unwritten would show up as '#'.
        ULONG size = 0;
        EXPECT_EQ(ORV_EnumApplication(dev_, nullptr, &size), SAR_OK);
        if (size == 0) return "";
        std::vector<char> list(size, '#');
        EXPECT_EQ(ORV_EnumApplication(dev_, list.data(), &size), SAR_OK);
        // The size is now the one set by the second call, which can be smaller than the first
        // answer.
        std::string text(list.data(), size);
        for (char& c : text)
            if (c == '\0') c = '|';
        return text;
    }
};

TEST_F(ApplicationE2e, AFreshTokenHasNone) {
    // Starts at 99 so that the zero must come from the call.
    ULONG size = 99;
    EXPECT_EQ(ORV_EnumApplication(dev_, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 0u);
}

TEST_F(ApplicationE2e, CreatingNeedsDeviceAuthentication) {
    HAPPLICATION h = nullptr;
    EXPECT_EQ(Create("APP", &h), SAR_FAIL);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(Names(), "");
    ASSERT_EQ(Authenticate(), SAR_OK);
    ASSERT_EQ(Create("APP", &h), SAR_OK);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(ORV_CloseApplication(h), SAR_OK);
    EXPECT_EQ(Names(), "APP||");
}

TEST_F(ApplicationE2e, CreateListOpenCloseDelete) {
    ASSERT_EQ(Authenticate(), SAR_OK);
    for (const char* name : {"A", "BC", "THIRD-APPLICATION"})
        ASSERT_EQ(CreateAndClose(name), SAR_OK) << name;
    EXPECT_EQ(Names(), "A|BC|THIRD-APPLICATION||");
    ULONG size = 0;
    ASSERT_EQ(ORV_EnumApplication(dev_, nullptr, &size), SAR_OK);
    // Each name counts with its zero byte: 2, 3 and 18, plus 2 at the end, 25 in all. The list
    // read above has only 24 characters, so the size query may ask for more than is filled.
    EXPECT_EQ(size, 2u + 3 + 18 + 2);

    EXPECT_EQ(CreateAndClose("BC"), SAR_APPLICATION_EXISTS);
    HAPPLICATION first = nullptr;
    HAPPLICATION second = nullptr;
    ASSERT_EQ(ORV_OpenApplication(dev_, Str("BC"), &first), SAR_OK);
    ASSERT_EQ(ORV_OpenApplication(dev_, Str("BC"), &second), SAR_OK);
    // Opening twice gives two independent handles, each closed separately.
    EXPECT_NE(first, second);
    EXPECT_EQ(ORV_CloseApplication(first), SAR_OK);
    EXPECT_EQ(ORV_CloseApplication(second), SAR_OK);
    EXPECT_EQ(ORV_CloseApplication(second), SAR_OK);  // closed already: nothing happens

    HAPPLICATION missing = nullptr;
    EXPECT_EQ(ORV_OpenApplication(dev_, Str("NONE"), &missing), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(missing, nullptr);

    ASSERT_EQ(ORV_DeleteApplication(dev_, Str("BC")), SAR_OK);
    // Deleting a missing application reports the general failure, while opening one has a status
    // of its own.
    EXPECT_EQ(ORV_DeleteApplication(dev_, Str("BC")), SAR_FAIL);
    EXPECT_EQ(ORV_OpenApplication(dev_, Str("BC"), &missing), SAR_APPLICATION_NOT_EXISTS);
    // A gap in the numbers: the next application goes above the highest one.
    ASSERT_EQ(CreateAndClose("FOURTH"), SAR_OK);
    // FOURTH comes last and does not take the place BC left.
    EXPECT_EQ(Names(), "A|THIRD-APPLICATION|FOURTH||");
}

TEST_F(ApplicationE2e, DeletingNeedsDeviceAuthentication) {
    ASSERT_EQ(Authenticate(), SAR_OK);
    HAPPLICATION h = nullptr;
    ASSERT_EQ(Create("KEEP", &h), SAR_OK);
    // Clearing the security state drops the device authentication too.
    ASSERT_EQ(ORV_ClearSecureState(h), SAR_OK);
    EXPECT_EQ(ORV_DeleteApplication(dev_, Str("KEEP")), SAR_FAIL);
    EXPECT_EQ(CreateAndClose("OTHER"), SAR_FAIL);
    EXPECT_EQ(Names(), "KEEP||");
    ASSERT_EQ(Authenticate(), SAR_OK);
    EXPECT_EQ(ORV_DeleteApplication(dev_, Str("KEEP")), SAR_OK);
    // The handle still closes normally after its application has been deleted.
    EXPECT_EQ(ORV_CloseApplication(h), SAR_OK);
    EXPECT_EQ(Names(), "");
}

TEST_F(ApplicationE2e, ApplicationsOutliveTheConnection) {
    ASSERT_EQ(Authenticate(), SAR_OK);
    ASSERT_EQ(CreateAndClose("STAYS"), SAR_OK);
    ASSERT_EQ(ORV_DisConnectDev(dev_), SAR_OK);
    // Cleared first, so a failed reconnect does not leave the old handle behind.
    dev_ = nullptr;
    ASSERT_EQ(ORV_ConnectDev(name_.data(), &dev_), SAR_OK);
    EXPECT_EQ(Names(), "STAYS||");
    HAPPLICATION h = nullptr;
    ASSERT_EQ(ORV_OpenApplication(dev_, Str("STAYS"), &h), SAR_OK);
    ULONG retries = 0;
    // The PIN set at creation still works over the new connection, without another call to
    // Authenticate.
    EXPECT_EQ(ORV_VerifyPIN(h, 1, Str("user#1"), &retries), SAR_OK);
    EXPECT_EQ(ORV_CloseApplication(h), SAR_OK);
}

}  // namespace
}  // namespace orv::test
