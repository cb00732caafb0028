// The deliverable itself: libJV_ICC_ORV.so loaded like an application loads it, its device
// exports resolved by name, and the reader driver it loads in turn being the scripted one.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "orv/skf.h"
#include "support/scripted_driver.h"

namespace orv {
namespace {

using test::ScriptedDriver;

// Holds the scripted driver and the token library side by side. The driver must be the instance
// from the shared library, because that is the one the token library talks to.
class TokenLibrary : public testing::Test {
  protected:
    void SetUp() override {
        driver_ = ScriptedDriver::FromLibrary();
        ASSERT_NE(driver_, nullptr) << "scripted libORV_Reader.so not on LD_LIBRARY_PATH";
        driver_->Reset();
        // RTLD_NOW makes an unresolved symbol fail here, with a text from dlerror, and not at some
        // later call. RTLD_LOCAL keeps the exports out of the global scope, so they are reached
        // through dlsym.
        library_ = dlopen(ORV_TOKEN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
    }
    void TearDown() override {
        // TearDown also runs after a fatal failure in SetUp, when either pointer may still be
        // null.
        if (library_ != nullptr) dlclose(library_);
        if (driver_ != nullptr) driver_->Reset();
    }
    template <class Fn>
    Fn* Export(const char* name) {
        // The type comes from the public header through decltype, as dlsym returns only an
        // address. A missing name does not stop the test here, so the caller must check the
        // pointer before calling it.
        auto* fn = reinterpret_cast<Fn*>(dlsym(library_, name));
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }
    ScriptedDriver* driver_ = nullptr;
    void* library_ = nullptr;
};

TEST_F(TokenLibrary, EnumConnectStateDisconnect) {
    auto* enumDev = Export<decltype(ORV_EnumDev)>("ORV_EnumDev");
    auto* getDevState = Export<decltype(ORV_GetDevState)>("ORV_GetDevState");
    auto* connectDev = Export<decltype(ORV_ConnectDev)>("ORV_ConnectDev");
    auto* disConnectDev = Export<decltype(ORV_DisConnectDev)>("ORV_DisConnectDev");
    ASSERT_TRUE(enumDev && getDevState && connectDev && disConnectDev);

    driver_->AddReader(test::ScriptedReader{"Token 7", ScriptedDriver::MarkedAtr(), 0, 0, 0x77});
    char names[16] = {};
    ULONG size = sizeof(names);
    ASSERT_EQ(enumDev(TRUE, names, &size), SAR_OK);
    // Seven characters of "Token 7", the zero that ends the name and the zero that ends the list.
    ASSERT_EQ(size, 9u);
    EXPECT_EQ(std::string(names, size), std::string("Token 7\0\0", 9));

    ULONG state = 0;
    EXPECT_EQ(getDevState(names, &state), SAR_OK);
    EXPECT_EQ(state, DEV_PRESENT_STATE);

    driver_->ExpectOpenSequence();
    // The list buffer serves as the device name, since its first entry ends at its own zero.
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(connectDev(names, &dev), SAR_OK) << driver_->Verify();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(dev), 0x77u);
    driver_->ExpectCloseSequence();
    EXPECT_EQ(disConnectDev(dev), SAR_OK);
    EXPECT_EQ(driver_->Verify(), "");
}

}  // namespace
}  // namespace orv
