// The driver's exports over its PC/SC backend, with a stand-in for pcsc-lite (fake_pcsclite.cpp)
// whose readers the test names. The stand-in is loaded first by path; it carries pcsc-lite's
// soname, so the driver's own load of libpcsclite.so.1 gives it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/temp_dir.h"
#include "reader/loaded_driver.h"

namespace orv::test {
namespace {

class PcscDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_ = ::dlopen(ORV_FAKE_PCSC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(fake_, nullptr) << ::dlerror();
        void* found = ::dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_NOLOAD);
        ASSERT_EQ(found, fake_) << "pcsc-lite itself is loaded in this process";
        ::dlclose(found);
        setReaders_ = reinterpret_cast<SetReaders>(::dlsym(fake_, "OrvFakePcscSetReaders"));
        listCalls_ = reinterpret_cast<ListCalls>(::dlsym(fake_, "OrvFakePcscListCalls"));
        ASSERT_TRUE(setReaders_ && listCalls_);
        dir_.Write("orv.conf", "[reader]\nbackend = \"pcsc\"\n");
        ::setenv("ORV_CONFIG", (dir_.path() / "orv.conf").c_str(), 1);
    }
    void TearDown() override {
        if (fake_ != nullptr) ::dlclose(fake_);
    }

    void Readers(const std::vector<std::string>& names) {
        std::vector<const char*> texts;
        for (const std::string& n : names)
            texts.push_back(n.c_str());
        setReaders_(texts.data(), texts.size());
    }

    std::unique_ptr<LoadedDriver> Load() {
        auto driver = std::make_unique<LoadedDriver>(ORV_READER_LIBRARY);
        EXPECT_TRUE(driver->ok());
        return driver;
    }

    using SetReaders = void (*)(const char* const*, size_t);
    using ListCalls = long (*)();
    void* fake_ = nullptr;
    SetReaders setReaders_ = nullptr;
    ListCalls listCalls_ = nullptr;
    TempDir dir_;
};

// A record has room for 255 characters and the NUL: a name of 256 is left out, and the readers
// after it are still listed.
TEST_F(PcscDriverTest, NamesUpTo255CharactersAreListedNulTerminated) {
    const std::string longest(255, 'a');
    Readers({std::string(256, 'b'), longest, "Reader C"});
    auto driver = Load();
    for (uint32_t present : {0u, 1u}) {
        SCOPED_TRACE(present);
        std::vector<ReaderRecord> records(6);
        std::memset(records.data(), 0xA5, records.size() * sizeof(ReaderRecord));
        uint32_t count = static_cast<uint32_t>(records.size());
        const long calls = listCalls_();
        ASSERT_EQ(driver->ListReaders(present, records.data(), &count), 0);
        EXPECT_GT(listCalls_(), calls) << "the stand-in was not asked";
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(std::string(records[0].name, longest.size()), longest);
        EXPECT_EQ(records[0].name[longest.size()], '\0');
        EXPECT_STREQ(records[1].name, "Reader C");
        // The listed record addresses its reader.
        uint8_t atr[32];
        uint32_t atrLen = sizeof atr;
        EXPECT_EQ(driver->CardPowerOn(&records[0], atr, &atrLen), 0);
        EXPECT_EQ(atrLen, 4u);
    }
}

}  // namespace
}  // namespace orv::test
