// orvtool vcard init | info, run as a user runs them, with the cards checked through the driver.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <toml++/toml.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "frame/temp_dir.h"
#include "reader/loaded_driver.h"
#include "tools/json_reader.h"
#include "tools/run_tool.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Windows keeps who may use a file in its access list; the mode bits it shows say nothing.
#if defined(_WIN32)
constexpr bool kModesKept = false;
#else
constexpr bool kModesKept = true;
#endif

// Only the permission bits are kept, so a directory whose st_mode is 040700 gives 0700. A path
// that cannot be read gives 0, which matches none of the modes the tests expect, so a missing file
// fails the comparison.
unsigned Mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.string().c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Takes two digits at a time in either case: "00aB" gives 0x00, 0xAB. An odd last digit is
// dropped, and text that does not start with a hex digit makes std::stoul throw. Writing the bound
// as i + 1 < size also keeps an empty string from wrapping around.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Counts newline characters, not pieces of text: "orvtool: x\n" is 1, but the same text without
// its newline is 0. A test that expects 1 therefore also demands that the message ends its line.
size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Device authentication as the token library computes it: byte i of SM4(K, c | 00 x 8) XOR
// byte i + 8, with c the card's 8-byte challenge.
Bytes DeviceCryptogram(const Bytes& key, const Bytes& challenge) {
    // The zeroed second half is the 00 x 8 of the formula. The caller must pass a challenge of at
    // least 8 bytes and a 16-byte key, since neither size is checked here.
    uint8_t block[16] = {};
    std::memcpy(block, challenge.data(), 8);
    uint8_t out[32];
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // Exactly one 16-byte block goes in with padding off, so this call yields the whole result and
    // no final call is needed.
    EVP_EncryptUpdate(ctx, out, &len, block, 16);
    EVP_CIPHER_CTX_free(ctx);
    Bytes cryptogram(8);
    // Folds the 16 bytes into 8: byte 0 is out[0] ^ out[8], byte 7 is out[7] ^ out[15].
    for (size_t i = 0; i < 8; ++i)
        cryptogram[i] = out[i] ^ out[i + 8];
    return cryptogram;
}

// GoogleTest builds a new fixture for each test, so each starts with its own temp_ and no cards.
// The fixture does not create Dir(): the tool does, or a test that needs it beforehand. The usual
// order is to run init, load the driver on the settings it wrote, list the readers and admit each
// one before sending it commands.
class OrvtoolTest : public ::testing::Test {
  protected:
    fs::path Dir() const { return temp_.path() / "cards"; }
    fs::path Config() const { return Dir() / "orv.conf"; }
    // For runs that take no --dir, such as vcard info, and so need the variable to find the
    // settings.
    std::map<std::string, std::string> Env() const { return {{"ORV_CONFIG", Config().string()}}; }

    // The extra options go last, so they belong to init, while --json stands before the
    // subcommand. The result is not checked here because some tests expect a refusal.
    ToolRun Init(std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--json", "vcard", "init", "--dir", Dir().string()};
        args.insert(args.end(), more.begin(), more.end());
        return RunTool(args);
    }

    // The driver, reading the settings that orvtool wrote.
    std::unique_ptr<LoadedDriver> Driver() {
        ::setenv("ORV_CONFIG", Config().c_str(), 1);
        // The variable is set before the library is loaded so that it is in place whenever the
        // settings are read. It stays set in this process, and RunTool copies the process
        // environment, so later runs in the same process inherit it unless their own env replaces
        // or removes it.
        auto driver = std::make_unique<LoadedDriver>(ORV_READER_LIBRARY);
        EXPECT_TRUE(driver->ok());
        return driver;
    }

    // Connects to reader `index` and admits the driver's security module.
    uint32_t Admitted(LoadedDriver& driver, ReaderRecord& reader) {
        // Power on, connect and admit must come in this order, as admission needs the handle from
        // Connect. GoogleTest's ASSERT macros work only in functions returning void, so a failure
        // here is recorded and the test goes on.
        uint8_t atr[32];
        uint32_t atrLen = sizeof atr;
        EXPECT_EQ(driver.CardPowerOn(&reader, atr, &atrLen), 0);
        uint32_t handle = 0;
        EXPECT_EQ(driver.Connect(&reader, &handle), 0);
        EXPECT_EQ(Admit(driver, reader, handle), 0);
        return handle;
    }

    // Asks for a fresh 8-byte challenge on each call, then sends back the cryptogram computed from
    // it, so the function can be called again with another key. Returns the first non-zero result,
    // or 0 when the card accepts the key.
    int32_t DeviceAuthenticate(LoadedDriver& driver, uint32_t handle, const Bytes& key) {
        Bytes challenge;
        if (int32_t rc = driver.Send(handle, {0x00, 0x84, 0x00, 0x00, 0x08}, &challenge); rc != 0)
            return rc;
        Bytes command = {0x00, 0x82, 0x00, 0x00, 0x08};
        Bytes cryptogram = DeviceCryptogram(key, challenge);
        // The header's last byte, 08, is the length of the data, so exactly the 8 cryptogram bytes
        // must follow it.
        command.insert(command.end(), cryptogram.begin(), cryptogram.end());
        return driver.Send(handle, command);
    }

    // Outlives the drivers, which are locals of the test bodies and so are destroyed before the
    // fixture's members.
    TempDir temp_;
};

TEST_F(OrvtoolTest, InitMakesCardsThatTheDriverListsAndAdmits) {
    ToolRun run = RunTool({"vcard", "init", "--dir", Dir().string(), "--readers", "2"});
    ASSERT_EQ(run.code, 0) << run.err;
#if defined(_WIN32)  // cmd's form, PowerShell's beside it
    const std::string line = "set ORV_CONFIG=" + Config().string() + "\n";
    EXPECT_NE(run.out.find("$env:ORV_CONFIG=\"" + Config().string() + "\""), std::string::npos)
        << run.out;
#else
    const std::string line = "export ORV_CONFIG=" + Config().string() + "\n";
#endif
    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
    if (kModesKept) {
        EXPECT_EQ(Mode(Config()), 0600u);
        EXPECT_EQ(Mode(Dir()), 0700u);
    }
    for (const char* card : {"card0.db", "card1.db"})
        EXPECT_TRUE(fs::exists(Dir() / card));

    auto driver = Driver();
    auto readers = driver->List();
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_STREQ(readers[0].name, "ORV Virtual Reader 0");
    EXPECT_STREQ(readers[1].name, "ORV Virtual Reader 1");
    for (ReaderRecord& reader : readers)
        Admitted(*driver, reader);
}

TEST_F(OrvtoolTest, InitFormatsTheTokenApplicationWithThePrintedDeviceKey) {
    ToolRun run = Init();
    ASSERT_EQ(run.code, 0) << run.err;
    auto json = JsonReader::Parse(run.out);
    ASSERT_TRUE(json) << run.out;
    const JsonNode* key = (*json)["device_key"];
    // The null test comes first so that a missing key is reported instead of dereferenced. 32 hex
    // digits are the 16 bytes that SM4 needs.
    ASSERT_TRUE(key != nullptr && key->text.size() == 32) << run.out;
    auto settings = toml::parse_file(Config().string());
    EXPECT_EQ(settings["vcard"]["device_key"].value_or(std::string()), key->text);

    auto driver = Driver();
    auto readers = driver->List();
    ASSERT_EQ(readers.size(), 1u);
    uint32_t handle = Admitted(*driver, readers[0]);
    // The label file beside DDF1: "VARN" and 60 zero bytes, as a stored object.
    ASSERT_EQ(driver->Send(handle, {0x00, 0xA4, 0x03, 0x00, 0x00}), 0);
    // The select before this one moved up to the parent directory; this one picks file EF01 there
    // by its two-byte identifier.
    ASSERT_EQ(driver->Send(handle, {0x00, 0xA4, 0x02, 0x00, 0x02, 0xEF, 0x01}), 0);
    Bytes label;
    // 0x42 is 66 bytes: a two-byte length, 00 40, and the 64 bytes it announces.
    ASSERT_EQ(driver->Send(handle, {0x00, 0xB0, 0x00, 0x00, 0x42}, &label), 0);
    Bytes expected = {0x00, 0x40, 'V', 'A', 'R', 'N'};
    // Six bytes are set above, so this appends 60 zeros to reach 66.
    expected.resize(0x42, 0);
    EXPECT_EQ(label, expected);

    // Selects by name, with the 6 name bytes after the length 06. The label's selects moved away
    // from the application, so this must come before the device authentication.
    ASSERT_EQ(
        driver->Send(handle, {0x00, 0xA4, 0x04, 0x00, 0x06, 0xA0, 0x00, 0x00, 0x00, 0x30, 0x01}),
        0);
    EXPECT_EQ(DeviceAuthenticate(*driver, handle, FromHex(key->text)), 0);
    // One flipped bit shows that the card really checks the key and does not accept just any
    // cryptogram.
    Bytes wrong = FromHex(key->text);
    wrong[0] ^= 1;
    EXPECT_NE(DeviceAuthenticate(*driver, handle, wrong), 0);
}

TEST_F(OrvtoolTest, GivenDeviceKeyIsUsedAndNotPrinted) {
    const std::string given = "00112233445566778899AABBCCDDEEFF";
    ToolRun run = RunTool({"vcard", "init", "--dir", Dir().string(), "--device-key", given});
    ASSERT_EQ(run.code, 0) << run.err;
    // The first 20 characters are digits only, so this finds the key whether it is printed in
    // upper or lower case.
    EXPECT_EQ(run.out.find("00112233445566778899"), std::string::npos);
    EXPECT_EQ(run.out.find("00112233445566778899aabb"), std::string::npos);
    auto driver = Driver();
    auto readers = driver->List();
    ASSERT_EQ(readers.size(), 1u);
    uint32_t handle = Admitted(*driver, readers[0]);
    EXPECT_EQ(DeviceAuthenticate(*driver, handle, FromHex(given)), 0);
}

TEST_F(OrvtoolTest, BlankCardsHaveNoLabelAndNoDeviceKeySetting) {
    ToolRun run = Init({"--blank"});
    ASSERT_EQ(run.code, 0) << run.err;
    auto json = JsonReader::Parse(run.out);
    ASSERT_TRUE(json);
    // The lookup gives a null pointer for a member that is not there, so this checks that the name
    // is absent, not merely empty.
    EXPECT_EQ((*json)["device_key"], nullptr);
    auto settings = toml::parse_file(Config().string());
    EXPECT_FALSE(settings["vcard"]["device_key"]);
    auto driver = Driver();
    auto readers = driver->List();
    ASSERT_EQ(readers.size(), 1u);
    // A blank card must still admit the security module; only the formatted content is absent.
    uint32_t handle = Admitted(*driver, readers[0]);
    EXPECT_NE(driver->Send(handle, {0x00, 0xA4, 0x02, 0x00, 0x02, 0xEF, 0x01}), 0);
}

TEST_F(OrvtoolTest, RefusesToReplaceCardsUnlessForced) {
    ASSERT_EQ(Init().code, 0);
    // Both files are kept whole, so that the refused run can be shown to have changed no byte of
    // either.
    const std::string before = ReadAll(Dir() / "card0.db");
    const std::string settings = ReadAll(Config());

    ToolRun refused = Init();
    EXPECT_NE(refused.code, 0);
    EXPECT_EQ(Lines(refused.err), 1u) << refused.err;
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadAll(Dir() / "card0.db"), before);
    EXPECT_EQ(ReadAll(Config()), settings);
    // The reason names no key of the settings.
    std::smatch m;
    // Each pass takes the next quoted run of 16 or more lowercase hex digits, looks for it in the
    // message, and goes on with the text after the match.
    for (std::string rest = settings; std::regex_search(rest, m, std::regex("\"([0-9a-f]{16,})\""));
         rest = m.suffix())
        EXPECT_EQ(refused.err.find(m[1].str()), std::string::npos);

    ToolRun forced = Init({"--force"});
    ASSERT_EQ(forced.code, 0) << forced.err;
    // A forced run must write new settings, and admission below shows that they fit the new cards.
    EXPECT_NE(ReadAll(Config()), settings);
    auto driver = Driver();
    auto readers = driver->List();
    ASSERT_EQ(readers.size(), 1u);
    Admitted(*driver, readers[0]);
}

TEST_F(OrvtoolTest, InitKeepsTheOtherSettingsOfAnExistingFile) {
    // The stream below can create the file but not its directory.
    fs::create_directories(Dir());
    {
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before init reads it.
        std::ofstream(Config()) << "[trace]\nfile = \"/tmp/orv-trace.log\"\n"
                                   "[reader]\nbackend = \"pcsc\"\n";
    }
    // Succeeds without --force: a settings file alone, with no cards beside it, is no reason to
    // refuse.
    ASSERT_EQ(Init().code, 0);
    if (kModesKept) {
        // The stream above asked for no particular mode, so 0600 has to come from init.
        EXPECT_EQ(Mode(Config()), 0600u);
    }
    auto settings = toml::parse_file(Config().string());
    EXPECT_EQ(settings["trace"]["file"].value_or(std::string()), "/tmp/orv-trace.log");
    // The new cards are virtual: the driver is pointed back at them.
    EXPECT_EQ(settings["reader"]["backend"].value_or(std::string()), "virtual");
}

TEST_F(OrvtoolTest, WithoutDirTheFilesGoWhereTheLibrariesLook) {
    struct Case {
        const char* what;
        bool xdg;
    };
    for (Case c : {Case{"XDG directories", true}, Case{"HOME defaults", false}}) {
        SCOPED_TRACE(c.what);
        TempDir home;
        std::map<std::string, std::string> env = {{"HOME", (home.path() / "h").string()},
                                                  {"ORV_CONFIG", ""}};
        fs::path data = home.path() / "h" / ".local" / "share";
        fs::path conf = home.path() / "h" / ".config";
        if (c.xdg) {
            data = home.path() / "data";
            conf = home.path() / "conf";
            env["XDG_DATA_HOME"] = data.string();
            env["XDG_CONFIG_HOME"] = conf.string();
        } else {
            env["XDG_DATA_HOME"] = "";
            env["XDG_CONFIG_HOME"] = "";
        }
        ToolRun run = RunTool({"vcard", "init"}, env);
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out.find("ORV_CONFIG="), std::string::npos);
        EXPECT_TRUE(fs::exists(data / "orv" / "card0.db"));
        if (kModesKept) {
            EXPECT_EQ(Mode(data / "orv"), 0700u);
            EXPECT_EQ(Mode(conf / "orv"), 0700u);
            EXPECT_EQ(Mode(conf / "orv" / "orv.conf"), 0600u);
        }
        ToolRun info = RunTool({"vcard", "info", "--json"}, env);
        EXPECT_EQ(info.code, 0) << info.err;
        auto json = JsonReader::Parse(info.out);
        ASSERT_TRUE(json) << info.out;
        EXPECT_EQ((*json)["config"]->text, (conf / "orv" / "orv.conf").string());
    }
}

TEST_F(OrvtoolTest, InfoJsonDescribesEachCard) {
    ToolRun made = Init({"--readers", "2"});
    ASSERT_EQ(made.code, 0) << made.err;
    // Kept so that the serials init reported can be compared with those info reads from the cards.
    auto init = JsonReader::Parse(made.out);
    ASSERT_TRUE(init);

    ToolRun run = RunTool({"vcard", "info", "--json"}, Env());
    ASSERT_EQ(run.code, 0) << run.err;
    auto json = JsonReader::Parse(run.out);
    ASSERT_TRUE(json) << run.out;
    const JsonNode* cards = (*json)["cards"];
    ASSERT_TRUE(cards != nullptr && cards->items.size() == 2u);
    for (size_t i = 0; i < 2; ++i) {
        const JsonNode& card = cards->items[i];
        EXPECT_EQ(card["reader"]->text, "ORV Virtual Reader " + std::to_string(i));
        EXPECT_TRUE(card["present"]->flag);
        EXPECT_EQ(card["serial"]->text, (*init)["cards"]->items[i]["serial"]->text);
        EXPECT_EQ(card["capacity"]->number, 65535);
        EXPECT_LT(card["free_space"]->number, 65535);  // formatting took some space
        // A card may list several instances; one of the right kind is enough.
        bool token = false;
        for (const JsonNode& instance : card["instances"]->items)
            token = token || instance["kind"]->text == "token application";
        EXPECT_TRUE(token);
    }

    // With one card gone, info must fail with a one-line reason and yet print JSON that lists both
    // readers, the second as not present.
    fs::remove(Dir() / "card1.db");
    ToolRun missing = RunTool({"vcard", "info", "--json"}, Env());
    EXPECT_NE(missing.code, 0);
    EXPECT_EQ(Lines(missing.err), 1u);
    json = JsonReader::Parse(missing.out);
    ASSERT_TRUE(json) << missing.out;
    EXPECT_TRUE((*json)["cards"]->items[0]["present"]->flag);
    EXPECT_FALSE((*json)["cards"]->items[1]["present"]->flag);
}

TEST_F(OrvtoolTest, BadCommandLinesFailWithOneLineReason) {
    // Valid by itself, so the last case can fail only because --blank and --device-key are given
    // together.
    const std::string key(32, 'a');
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"vcard"},
        {"vcard", "frobnicate"},
        {"vcard", "init", "--readers", "0"},
        {"vcard", "init", "--readers", "65"},
        {"vcard", "init", "--device-key", "1234"},
        {"vcard", "init", "--device-key", std::string(32, 'g')},
        {"vcard", "init", "--blank", "--device-key", key},
    };
    for (const auto& args : cases) {
        std::vector<std::string> full = args;
        // The cases of more than two words are the init ones. They get Dir() so that a run which
        // wrongly went ahead would leave its card where the check below looks.
        if (!full.empty() && full.size() > 2) full.insert(full.end(), {"--dir", Dir().string()});
        ToolRun run = RunTool(full, Env());
        std::string line;
        for (const auto& a : full)
            line += a + " ";
        // Code 2 means a command line that is wrong in itself; the well-formed commands further
        // down, whose settings file is missing, give 1.
        EXPECT_EQ(run.code, 2) << line << "\n" << run.err;
        EXPECT_EQ(Lines(run.err), 1u) << line << "\n" << run.err;
        // rfind with position 0 can match only at the start, so this tests the prefix.
        EXPECT_EQ(run.err.rfind("orvtool: ", 0), 0u) << run.err;
        EXPECT_FALSE(fs::exists(Dir() / "card0.db")) << line;
    }
    ToolRun noSettings = RunTool({"vcard", "info"}, {{"ORV_CONFIG", (Dir() / "none").string()}});
    EXPECT_EQ(noSettings.code, 1);
    EXPECT_EQ(Lines(noSettings.err), 1u) << noSettings.err;
    // Named on the command line, a file that cannot be read is an error too.
    ToolRun named = RunTool({"--config", (Dir() / "none").string(), "vcard", "info"});
    EXPECT_EQ(named.code, 1);
    EXPECT_EQ(named.out, "");
    EXPECT_NE(named.err.find("cannot read the settings file"), std::string::npos) << named.err;
}

// A new card has admitted its reader's module once already: a command that only reads (here
// the first opening of the token) leaves every byte of the card's file and log as they were.
TEST_F(OrvtoolTest, FirstOpeningOfANewCardWritesNothing) {
    ASSERT_EQ(Init().code, 0);
    const auto bytes = [this](const char* name) {
        std::ifstream in(Dir() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string card = bytes("card0.db"), log = bytes("card0.db-wal");
    const ToolRun run = RunTool({"--json", "info"}, Env());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(bytes("card0.db"), card);
    EXPECT_EQ(bytes("card0.db-wal"), log);
}

// OpenSSL's configuration has no say in orvtool: one that makes another provider's algorithms
// the default (none of them SM2, SM3 or SM4 here) leaves the token commands working.
TEST_F(OrvtoolTest, OpenSslConfigurationIsNotRead) {
#ifdef _WIN32
    GTEST_SKIP() << "each DLL carries its own OpenSSL, which reads the configuration as that of "
                    "any program does";
#endif
    ASSERT_EQ(Init().code, 0);
    const fs::path conf = temp_.Write("openssl.cnf",
                                      "openssl_conf = init\n[init]\nalg_section = algs\n"
                                      "[algs]\ndefault_properties = \"fips=yes\"\n");
    auto env = Env();
    env["OPENSSL_CONF"] = conf.string();
    const ToolRun run = RunTool({"--json", "info"}, env);
    EXPECT_EQ(run.code, 0) << run.err;
}

// A word that names no command of its group is refused, --help or not, and the group's
// commands are named.
TEST_F(OrvtoolTest, UnknownCommandsAreErrorsWithOrWithoutHelp) {
    const std::vector<std::vector<std::string>> cases = {
        {"frobnicate"},
        {"frobnicate", "--help"},
        {"vcard", "frobnicate"},
        {"vcard", "frobnicate", "--help"},
        {"--json", "vcard", "frobnicate", "-h"},
        {"--config", "orv.conf", "vcard", "frobnicate", "--help"},
    };
    for (const auto& args : cases) {
        ToolRun run = RunTool(args, Env());
        EXPECT_EQ(run.code, 2) << args.back() << "\n" << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("unknown command \"frobnicate\""), std::string::npos) << run.err;
        EXPECT_EQ(Lines(run.err), 1u) << run.err;
    }
    ToolRun vcard = RunTool({"vcard", "frobnicate", "--help"}, Env());
    EXPECT_NE(vcard.err.find("init, info"), std::string::npos) << vcard.err;
    // An option's value that happens to look like a word is no command.
    EXPECT_EQ(RunTool({"--config", "frobnicate", "vcard", "--help"}, Env()).code, 0);
}

// Each command that the overall help lists is found by its name, after orvtool's own options
// too (a command line registers its command's group alone).
TEST_F(OrvtoolTest, EveryListedCommandIsFoundByItsName) {
    const ToolRun all = RunTool({"--help"});
    ASSERT_EQ(all.code, 0) << all.err;
    std::vector<std::string> names;
    const size_t list = all.out.find("Subcommands:\n");
    ASSERT_NE(list, std::string::npos) << all.out;
    std::istringstream lines(all.out.substr(list + 13));
    for (std::string line; std::getline(lines, line) && !line.empty();)
        if (line.starts_with("  ") && line[2] != ' ')
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
    ASSERT_GE(names.size(), 2u) << all.out;
    const std::vector<std::vector<std::string>> before = {{}, {"--json"}, {"--config", "orv.conf"}};
    for (const std::string& name : names) {
        for (std::vector<std::string> args : before) {
            args.insert(args.end(), {name, "--help"});
            const ToolRun run = RunTool(args, Env());
            EXPECT_EQ(run.code, 0) << name << "\n" << run.err;
            EXPECT_NE(run.out.find("Usage: orvtool " + name), std::string::npos) << name << run.out;
        }
    }
}

TEST_F(OrvtoolTest, VersionIsTheProjectVersion) {
    ToolRun run = RunTool({"--version"});
    EXPECT_EQ(run.code, 0) << run.err;
    // Compares the whole output, so any extra text fails. The std::string comes first so that +
    // joins strings.
    EXPECT_EQ(run.out, std::string("orvtool ") + ORV_PROJECT_VERSION + "\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(OrvtoolTest, HelpNamesEveryOption) {
    ToolRun run = RunTool({"vcard", "init", "--help"});
    EXPECT_EQ(run.code, 0);
    for (const char* option : {"--dir", "--readers", "--blank", "--device-key", "--force"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace orv::test
