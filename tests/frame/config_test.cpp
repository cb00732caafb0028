#include "frame/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "frame/temp_dir.h"

namespace orv::config {
namespace {

namespace fs = std::filesystem;
// The four modes are 0600, 0644, 0640 and 0604, so reading by the group and by others is tested
// both together and apart.
constexpr auto kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
constexpr auto kWorldReadable = kOwnerOnly | fs::perms::group_read | fs::perms::others_read;
constexpr auto kGroupReadable = kOwnerOnly | fs::perms::group_read;
constexpr auto kOthersReadable = kOwnerOnly | fs::perms::others_read;

// Holds each key the module knows, so it also serves as the file whose keys must be withheld when
// its mode is too open. Keys are quoted hex, two digits to a byte, while the reader count is a
// bare number.
const std::string kGood = R"(
[token]
external_auth_key = "0123456789abcdef"
pin_install_key = "00112233445566778899AABBCCDDEEFF"
[management]
issuer_mac_key = "404142434445464748494A4B4C4D4E4F"
initial_device_key = "505152535455565758595A5B5C5D5E5F"
host_challenge = "1122334455667788"
[reader]
backend = "pcsc"
store = "/var/lib/orv"
readers = 3
module_cert = "ORVC"
)";

class ConfigFile : public ::testing::Test {
  protected:
    // The variable goes first and the settings after it, so that neither the path nor the keys of
    // one test reach the next. The directory is a member and is still there while this runs.
    void TearDown() override {
        ::unsetenv("ORV_CONFIG");
        Reset();
    }
    // Setting the variable is not enough, since settings that are already loaded would stay; Reset
    // makes the next query look at the new file.
    void Use(const fs::path& file) {
        ::setenv("ORV_CONFIG", file.c_str(), 1);
        Reset();
    }
    test::TempDir dir_;
};

TEST_F(ConfigFile, ReadsEveryDocumentedSetting) {
    Use(dir_.Write("orv.conf", kGood));
    ASSERT_TRUE(Usable()) << StatusText();
    auto auth = GetKey(Key::ExternalAuth);
    // Stops the test when the key is absent, because the next line dereferences it.
    ASSERT_TRUE(auth);
    EXPECT_EQ(Bytes(auth->begin(), auth->end()),
              (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(GetKey(Key::PinInstall)->size(), 16u);
    EXPECT_EQ(GetKey(Key::IssuerMac)->size(), 16u);
    EXPECT_EQ(GetKey(Key::InitialDevice)->size(), 16u);
    EXPECT_EQ(GetKey(Key::HostChallenge)->size(), 8u);
    EXPECT_EQ(ReaderBackend(), "pcsc");
    EXPECT_EQ(ReaderStore(), "/var/lib/orv");
    EXPECT_EQ(ReaderCount(), 3u);
    EXPECT_EQ(GetText("reader", "module_cert"), "ORVC");
    // GetText also returns a setting written as a number, in its text form.
    EXPECT_EQ(GetText("reader", "readers"), "3");
    EXPECT_FALSE(TraceFile());
}

TEST_F(ConfigFile, AbsentSettingsHaveNoBuiltInValue) {
    Use(dir_.Write("orv.conf", "[reader]\nreaders = 2\n"));
    // Missing keys are not an error: the file stays usable, and each key is simply absent. The
    // backend, in contrast, falls back to "virtual".
    ASSERT_TRUE(Usable());
    for (Key k : {Key::ExternalAuth, Key::PinInstall, Key::IssuerMac, Key::InitialDevice,
                  Key::HostChallenge})
        EXPECT_FALSE(GetKey(k)) << Describe(k).name;
    EXPECT_EQ(ReaderBackend(), "virtual");
    EXPECT_EQ(ReaderCount(), 2u);
}

// Each broken file is reported in one line that names the file and the problem, never a key's
// value, and no key is handed out from it.
TEST_F(ConfigFile, BrokenFilesAreReportedClearly) {
    // The name doubles as the file name, which is how the loop can check that the message names
    // the file.
    struct Case {
        const char* name;
        std::string text;
        fs::perms perms;
        const char* expect;
    };
    const Case cases[] = {
        {"malformed", "[token\nexternal_auth_key = 1", kOwnerOnly, "line 1"},
        {"short-key", "[token]\nexternal_auth_key = \"0123456789ABCD\"\n", kOwnerOnly,
         "[token] external_auth_key must be 16 hex digits (8 bytes)"},
        {"non-hex", "[token]\npin_install_key = \"0011223344556677889900AABBCCDDZZ\"\n", kOwnerOnly,
         "[token] pin_install_key must be 32 hex digits"},
        {"number-key", "[management]\nhost_challenge = 12\n", kOwnerOnly,
         "[management] host_challenge must be text"},
#if !defined(_WIN32)  // Windows keeps who may read a file in its access list, not mode bits
        {"world-readable", kGood, kWorldReadable, "others than its owner can read it (mode 0644)"},
        {"group-readable", kGood, kGroupReadable, "others than its owner can read it (mode 0640)"},
        // The host challenge is kept like a key, though its name does not say so.
        {"challenge-only", "[management]\nhost_challenge = \"1122334455667788\"\n", kOthersReadable,
         "others than its owner can read it (mode 0604)"},
#endif
        {"bad-backend", "[reader]\nbackend = \"usb\"\n", kOwnerOnly, "[reader] backend must be"},
        {"bad-count", "[reader]\nreaders = 0\n", kOwnerOnly, "[reader] readers must be"},
    };
    for (const auto& c : cases) {
        Use(dir_.Write(c.name, c.text, c.perms));
        EXPECT_FALSE(Usable()) << c.name;
        EXPECT_NE(StatusText().find(c.expect), std::string::npos) << c.name << ": " << StatusText();
        EXPECT_NE(StatusText().find(c.name), std::string::npos) << "names the file";
        // Both kGood and the short key contain these digits, so a message that quoted the key
        // would be caught here.
        EXPECT_EQ(StatusText().find("0123456789"), std::string::npos) << "quotes no key";
        // The world-readable and group-readable cases hold valid values for both keys, and even
        // those are withheld.
        EXPECT_FALSE(GetKey(Key::ExternalAuth));
        EXPECT_FALSE(GetKey(Key::HostChallenge));
    }
}

TEST_F(ConfigFile, NamedFileThatDoesNotExistIsAnError) {
    // A file named through the variable must exist; its absence is reported and not covered by
    // defaults.
    Use(dir_.path() / "absent.conf");
    EXPECT_FALSE(Usable());
    EXPECT_NE(StatusText().find("absent.conf: cannot be read"), std::string::npos);
}

TEST_F(ConfigFile, WorldReadableFileWithoutKeysIsFine) {
    // The mode matters only when the file holds a key or the host challenge. The same 0644 that is
    // refused for kGood is accepted here.
    Use(dir_.Write("orv.conf", "[reader]\nreaders = 4\n", kWorldReadable));
    EXPECT_TRUE(Usable()) << StatusText();
    EXPECT_EQ(ReaderCount(), 4u);
}

TEST_F(ConfigFile, FoundUnderXdgConfigHomeWithoutVariable) {
    fs::create_directories(dir_.path() / "orv");
    dir_.Write("orv/orv.conf", "[reader]\nreaders = 5\n");
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    ::unsetenv("ORV_CONFIG");
    Reset();
    EXPECT_EQ(Source(), (dir_.path() / "orv" / "orv.conf").string());
    EXPECT_EQ(ReaderCount(), 5u);
    if (old)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

#if !defined(_WIN32)
// The file decides the store, the backend and the trace file, so whoever else can change it, or
// the directory it sits in, could choose them: such a file is refused whether it holds keys or
// not. A link that leads to a file the user alone controls is fine.
TEST_F(ConfigFile, OnlyAFileItsOwnerAloneControlsIsTrusted) {
    constexpr auto kRw = fs::perms::owner_read | fs::perms::owner_write;
    const std::string kNoKeys = "[reader]\nstore = \"/tmp/elsewhere\"\n";
    struct Case {
        const char* name;
        std::string text;
        fs::perms file;
        fs::perms directory;
        const char* expect;  // null: trusted
    };
    const Case cases[] = {
        {"owner-only", kGood, kRw, fs::perms::owner_all, nullptr},
        {"readable-no-keys", kNoKeys, kWorldReadable, fs::perms::owner_all, nullptr},
        {"others-write-keys", kGood, kRw | fs::perms::others_write, fs::perms::owner_all,
         "others than its owner can change it (mode 0602)"},
        {"group-write-keys", kGood, kRw | fs::perms::group_write, fs::perms::owner_all,
         "(mode 0620)"},
        {"both-write-no-keys", kNoKeys, kRw | fs::perms::group_write | fs::perms::others_write,
         fs::perms::owner_all, "(mode 0622)"},
        {"open-directory", kNoKeys, kRw, fs::perms::all, "can be changed by others (mode 0777)"},
        {"sticky-directory", kNoKeys, kRw, fs::perms::all | fs::perms::sticky_bit,
         "can be changed by others (mode 1777)"},
        {"group-directory", kGood, kRw, fs::perms::owner_all | fs::perms::group_all,
         "can be changed by others (mode 0770)"},
    };
    for (const auto& c : cases) {
        const fs::path sub = dir_.path() / c.name;
        fs::create_directory(sub);
        const fs::path file = sub / "orv.conf";
        dir_.Write(fs::path(c.name) / "orv.conf", c.text, c.file);
        fs::permissions(sub, c.directory);
        Use(file);
        if (c.expect == nullptr) {
            EXPECT_TRUE(Usable()) << c.name << ": " << StatusText();
        } else {
            EXPECT_FALSE(Usable()) << c.name;
            EXPECT_NE(StatusText().find(c.expect), std::string::npos)
                << c.name << ": " << StatusText();
            EXPECT_NE(ReaderStore(), "/tmp/elsewhere") << c.name << ": nothing of it is used";
            EXPECT_FALSE(GetKey(Key::ExternalAuth)) << c.name;
        }
        fs::permissions(sub, fs::perms::owner_all);
    }
}

TEST_F(ConfigFile, ALinkMayLeadToATrustedFile) {
    const fs::path open = dir_.path() / "open";
    fs::create_directory(open);
    const fs::path target = dir_.Write("orv.conf", kGood);
    fs::create_symlink(target, open / "link.conf");
    fs::permissions(open, fs::perms::all);
    Use(open / "link.conf");
    EXPECT_TRUE(Usable()) << StatusText();
    EXPECT_TRUE(GetKey(Key::ExternalAuth));
    fs::permissions(open, fs::perms::owner_all);
}

// Only root can give a file away; run as root, the file of another user is refused.
TEST_F(ConfigFile, AFileOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    const fs::path file = dir_.Write("orv.conf", "[reader]\nreaders = 2\n");
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    Use(file);
    EXPECT_FALSE(Usable());
    EXPECT_NE(StatusText().find("belongs to another user (uid 65534)"), std::string::npos)
        << StatusText();
}
#endif

TEST_F(ConfigFile, TextReplacesSettingsOnlyWhenValid) {
    Use(dir_.Write("orv.conf", kGood));
    // One byte where eight are needed, so the text is refused and the settings from kGood stay in
    // force.
    EXPECT_FALSE(SetFromText("[token]\nexternal_auth_key = \"00\"\n"));
    EXPECT_NE(StatusText().find("settings not replaced"), std::string::npos);
    EXPECT_TRUE(GetKey(Key::ExternalAuth)) << "old settings kept";
    EXPECT_TRUE(SetFromText("[token]\nexternal_auth_key = \"FFFFFFFFFFFFFFFF\"\n"));
    EXPECT_EQ(Source(), "(text)");
    EXPECT_EQ((*GetKey(Key::ExternalAuth))[0], 0xFF);
    // The new text replaces the old settings and is not merged with them: the PIN key from kGood
    // is gone.
    EXPECT_FALSE(GetKey(Key::PinInstall));
}

}  // namespace
}  // namespace orv::config
