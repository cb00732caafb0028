// orvtool issuer ... run as an issuer runs it, on virtual cards that orvtool vcard init made:
// every command against the card, each change checked by what the card accepts afterwards, the
// exit status of mistakes and refusals, and no key in anything the tool prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>

#include "frame/temp_dir.h"
#include "tools/json_reader.h"
#include "tools/run_tool.h"

namespace orv::test {
namespace {

const std::string kNewMasterKey = "00112233445566778899AABBCCDDEEF0";
const std::string kDeviceKey1 = "A0A1A2A3A4A5A6A7A8A9AAABACADAE01";
const std::string kDeviceKey2 = "B0B1B2B3B4B5B6B7B8B9BABBBCBDBE02";
// The key a logical device gets in place of its first one. It differs from both device keys, so
// acceptance of either can be told apart.
const std::string kRekeyed = "5A5B5C5D5E5F60616263646566676869";
const std::string kOperatorKey = "C0FFEE0123456789ABCDEF0123456789";

// Brings tool output and keys to one case, so that a key printed as A0A1 is also found when the
// text searched for is a0a1.
std::string Lower(std::string text) {
    // The character goes through unsigned char because std::tolower is undefined for the negative
    // values a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Test data whose byte i is (i * 13 + n) mod 256. The length is part of the sum, so data of
// different sizes differ from the first byte: Bytes(128) starts with 0x80 and Bytes(129) with
// 0x81. Old contents left on the card can't pass for the new.
std::string Bytes(size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<char>(i * 13 + n);
    return data;
}

class IssuerCommands : public ::testing::Test {
  protected:
    // An ASSERT that fails here keeps the test body from running, so the tests may rely on both
    // keys being set.
    void SetUp() override {
        // RunTool is called directly and not through Tool, whose search for keys needs masterKey_
        // and initialKey_. They are still empty here, and an empty text is found in every output.
        ToolRun run = RunTool({"vcard", "init", "--dir", (temp_.path() / "cards").string()}, Env());
        ASSERT_EQ(run.code, 0) << run.err;
        std::ifstream in(temp_.path() / "cards" / "orv.conf");
        std::stringstream text;
        text << in.rdbuf();
        // The text needs a name and must outlive the matches: std::smatch holds iterators into it,
        // not copies.
        const std::string settings = text.str();
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(settings, m, std::regex("issuer_master_key = '([0-9a-fA-F]{32})'")));
        // Copied out at once, since the next search overwrites m.
        masterKey_ = m[1];
        ASSERT_TRUE(
            std::regex_search(settings, m, std::regex("initial_device_key = '([0-9a-fA-F]{32})'")));
        initialKey_ = m[1];
    }

    // The environment for one run, in three layers where a later one wins: the cards' own
    // settings, then blanks for three key variables, then what the test asks for. The blanks keep
    // keys from the developer's shell out of the run. They have to come before the extras, or they
    // would wipe a key that a test passes on purpose.
    std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> env = CardsEnv(temp_.path());
        for (const char* name : {"ORV_ISSUER_KEY", "ORV_NEW_ISSUER_KEY", "ORV_NEW_DEVICE_KEY"})
            env[name] = "";
        for (auto& [name, value] : extra)
            env[name] = value;
        return env;
    }
    // Every run is checked for keys in what it prints.
    ToolRun Tool(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& extra = {}) {
        ToolRun run = RunTool(args, Env(extra), std::string());
        const std::string printed = Lower(run.out + run.err);
        // Standard output and standard error are searched together for each of the seven keys,
        // whichever of them the command used. The check is an EXPECT, so the run is still returned
        // and the caller's own checks follow.
        for (const std::string& key : {masterKey_, initialKey_, kNewMasterKey, kDeviceKey1,
                                       kDeviceKey2, kRekeyed, kOperatorKey})
            EXPECT_EQ(printed.find(Lower(key)), std::string::npos)
                << "a key appears in the output of " << args.back();
        return run;
    }
    // For runs that must succeed. A failure is recorded but doesn't stop the test, and the output
    // is returned regardless, so callers that parse it have to assert the result themselves.
    std::string Ok(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& extra = {}) {
        ToolRun run = Tool(args, extra);
        EXPECT_EQ(run.code, 0) << args.back() << ": " << run.err;
        return run.out;
    }
    // For commands that the tool or the card turns down: status 1 and a reason containing the
    // given text. Wrong usage ends with status 2 and is covered by the table of mistakes.
    void Refused(const std::vector<std::string>& args, const std::string& reason,
                 const std::map<std::string, std::string>& extra = {}) {
        ToolRun run = Tool(args, extra);
        EXPECT_EQ(run.code, 1) << run.err;
        EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
        // Exactly one line break means that the reason is a single line, with no usage text or
        // second message after it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    // Writes the text just as given, so the caller decides whether a line break follows the key.
    // The tests also use it for configuration data.
    std::string KeyFile(const std::string& name, const std::string& text) {
        return temp_.Write(name, text).string();
    }
    // The configuration data the card holds now.
    std::string StoredConfig() {
        const std::string out = (temp_.path() / "config.out").string();
        // Going through Ok makes a failed read show up as a failure of its own, not just as data
        // that differ.
        Ok({"issuer", "config", "read", "--out", out});
        std::ifstream in(out, std::ios::binary);
        std::stringstream data;
        data << in.rdbuf();
        return data.str();
    }

    TempDir temp_;
    // The key the first cards were made with. It isn't updated when a test changes the master key
    // or makes new cards, and the tests use it afterwards as the old key.
    std::string masterKey_;
    // The device key from the settings. A new logical device must not accept it once it was
    // created with a key of its own.
    std::string initialKey_;
};

// Checks the listing and the information record, both as text and as JSON.
TEST_F(IssuerCommands, ListAndInformationRecord) {
    EXPECT_NE(Ok({"issuer", "list"}).find("ORV Virtual Reader 0"), std::string::npos);
    std::optional<JsonNode> list = JsonReader::Parse(Ok({"--json", "issuer", "list"}));
    ASSERT_TRUE(list);
    // A lookup gives a null pointer for a missing member, so presence is asserted before the
    // pointer is followed.
    ASSERT_TRUE((*list)["cards"]);
    ASSERT_EQ((*list)["cards"]->items.size(), 1u);

    std::optional<JsonNode> info = JsonReader::Parse(Ok({"--json", "issuer", "info"}));
    ASSERT_TRUE(info);
    ASSERT_TRUE((*info)["serial_number"] && (*info)["manufacturer"] && (*info)["card"]);
    EXPECT_EQ((*info)["manufacturer"]->text, "VARN");
    EXPECT_EQ((*info)["serial_number"]->text.size(), 14u);
    // The same card as the token interface sees it.
    std::optional<JsonNode> token = JsonReader::Parse(Ok({"--json", "info"}));
    ASSERT_TRUE(token && (*token)["serial_number"]);
    // The issuer commands and the plain info command must report the same serial number, which
    // shows that both reach the same card.
    EXPECT_EQ((*info)["serial_number"]->text, (*token)["serial_number"]->text);
    EXPECT_NE(Ok({"issuer", "info"}).find("Serial number:"), std::string::npos);
}

TEST_F(IssuerCommands, ConfigurationDataOfEveryPieceBoundaryComeBack) {
    // Empty data, a single byte, both sides of a 128-byte boundary, and 2046 bytes, the longest
    // the tool accepts.
    for (size_t n : {0, 1, 128, 129, 2046}) {
        const std::string data = Bytes(n);
        Ok({"issuer", "config", "write", "--in", KeyFile("data", data)});
        EXPECT_EQ(StoredConfig(), data) << n;
        // To standard output, and as hex with --json.
        EXPECT_EQ(Ok({"issuer", "config", "read"}), data) << n;
        std::optional<JsonNode> json =
            JsonReader::Parse(Ok({"--json", "issuer", "config", "read"}));
        ASSERT_TRUE(json && (*json)["length"] && (*json)["data"]);
        // The reader holds numbers as double, which is exact for lengths this small.
        EXPECT_EQ((*json)["length"]->number, static_cast<double>(n));
        // Two hex digits stand for one byte, so 129 bytes give 258 characters. The digits
        // themselves aren't compared here.
        EXPECT_EQ((*json)["data"]->text.size(), 2 * n);
    }
    // Three bytes after 2046: the read below must give the new length and no tail of the longer
    // data. The digits mix upper and lower case on purpose.
    Ok({"issuer", "config", "write", "--hex", "01ab7F"});
    EXPECT_EQ(StoredConfig(), std::string("\x01\xab\x7f", 3));
    // More than the file holds is refused before the card is touched; the data stay.
    Refused({"issuer", "config", "write", "--in", KeyFile("big", Bytes(2047))}, "at most 2046");
    EXPECT_EQ(StoredConfig(), std::string("\x01\xab\x7f", 3));
}

// Follows the master key through several changes, with the key coming from the settings, an
// option, a file and the environment. The steps build on each other, because each accepted change
// decides which key the next one has to present.
TEST_F(IssuerCommands, MasterKeyChangeTakesTheNewKeyAndRefusesTheOld) {
    std::string wrong = masterKey_;
    // Changes the first digit only. The result is still 32 hex digits, so the tool accepts its
    // form and the refusal has to come from the key being the wrong one.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    Refused({"issuer", "change-mk", "--issuer-key-hex", wrong, "--new-key-hex", kNewMasterKey},
            "cannot change the issuer master key");
    // The old key of the settings still works after the refusal; a key file (with its newline)
    // carries the new one.
    Ok({"issuer", "change-mk", "--new-key-file", KeyFile("new.key", kNewMasterKey + "\n")});
    // The settings' key is the old one now: refused, for a change and a device alike.
    Refused({"issuer", "change-mk", "--new-key-hex", masterKey_},
            "cannot change the issuer master key");
    Refused({"issuer", "device", "create", "1", "--device-key-hex", kDeviceKey1},
            "cannot create logical device 1");
    // The new key from the environment; back to the old one, given as 16 raw bytes.
    std::string raw;
    // Turns 32 digits into 16 bytes, two digits at a time: "A0" becomes the byte 0xA0. The key
    // file below thus holds the raw form and not hex text.
    for (size_t i = 0; i < 32; i += 2)
        raw.push_back(static_cast<char>(std::stoi(masterKey_.substr(i, 2), nullptr, 16)));
    Ok({"issuer", "change-mk", "--new-key-file", KeyFile("raw.key", raw)},
       {{"ORV_ISSUER_KEY", kNewMasterKey}});
    // A change made with the settings' key says that they hold the old one now.
    std::optional<JsonNode> json =
        JsonReader::Parse(Ok({"--json", "issuer", "change-mk", "--new-key-hex", masterKey_}));
    // The new key given here equals the one the card already holds. The flag therefore says that
    // the change was made with the settings' key, not that the two values differ.
    ASSERT_TRUE(json && (*json)["settings_key_outdated"]);
    EXPECT_TRUE((*json)["settings_key_outdated"]->flag);
}

TEST_F(IssuerCommands, LogicalDevicesAreCreatedRekeyedAndDeleted) {
    const std::pair<std::string, std::string> devices[] = {{"1", kDeviceKey1}, {"2", kDeviceKey2}};
    for (const auto& [n, key] : devices) {
        // The key file has no line break here, unlike the one in the master key test, so both
        // forms are covered.
        Ok({"issuer", "device", "create", n, "--device-key-file", KeyFile("dev" + n, key)});
        // Creating a device that exists is refused even with its own key, so a repeated command
        // can't replace a device in use.
        Refused({"issuer", "device", "create", n, "--device-key-hex", key},
                "cannot create logical device " + n);
        // The device takes its own key, not the initial one, and the new key after a change.
        Refused({"issuer", "device", "rekey", n, "--device-key-hex", initialKey_,
                 "--new-device-key-hex", kRekeyed},
                "cannot change the key of logical device " + n);
        // The current device key comes from the environment this time, the new one from an option.
        Ok({"issuer", "device", "rekey", n, "--new-device-key-hex", kRekeyed},
           {{"ORV_DEVICE_KEY", key}});
        // The first key no longer counts as the current one. Had this run succeeded, it would have
        // put that key back.
        Refused(
            {"issuer", "device", "rekey", n, "--device-key-hex", key, "--new-device-key-hex", key},
            "cannot change the key of logical device " + n);
    }
    EXPECT_NE(Ok({"vcard", "info"}).find("A0 00 00 00 30 03  logical device"), std::string::npos);
    std::string wrong = masterKey_;
    // Only the last digit changes here, where the master key test changes the first, so a
    // comparison that stops early would show in one of them.
    wrong[31] = wrong[31] == '0' ? '1' : '0';
    Refused({"issuer", "device", "delete", "2", "--issuer-key-hex", wrong},
            "cannot delete logical device 2");
    std::optional<JsonNode> gone =
        JsonReader::Parse(Ok({"--json", "issuer", "device", "delete", "2"}));
    ASSERT_TRUE(gone && (*gone)["deleted"]);
    // Deletes with the master key from the environment, while the deletion of device 2 above used
    // the settings' key.
    Ok({"issuer", "device", "delete", "1"}, {{"ORV_ISSUER_KEY", masterKey_}});
    EXPECT_EQ(Ok({"vcard", "info"}).find("logical device"), std::string::npos);
    // kRekeyed was device 1's valid key until the deletion, so the refusal shows that the device
    // is gone.
    Refused({"issuer", "device", "rekey", "1", "--device-key-hex", kRekeyed, "--new-device-key-hex",
             kDeviceKey1},
            "cannot change the key of logical device 1");
}

TEST_F(IssuerCommands, InitMakesCardsWithTheOperatorsMasterKey) {
    const std::string cards = (temp_.path() / "cards").string();
    // A key file that holds no key stops init before the old cards go.
    Refused({"vcard", "init", "--dir", cards, "--force", "--issuer-master-key-file", "/dev/null"},
            "must hold 16 bytes or 32 hex digits");
    // Succeeds only if the refused init left both the old cards and the settings with their key in
    // place.
    Ok({"issuer", "device", "create", "1", "--device-key-hex", kDeviceKey1});

    const std::string file = KeyFile("operator.key", kOperatorKey + "\n");
    Ok({"vcard", "init", "--dir", cards, "--force", "--issuer-master-key-file", file});
    // The new cards take the operator's key, from the file and from the settings, and refuse
    // the key the old cards had.
    Refused({"issuer", "device", "create", "1", "--issuer-key-hex", masterKey_, "--device-key-hex",
             kDeviceKey1},
            "cannot create logical device 1");
    // Device 1 was already created on the old cards, so creating it again also shows that --force
    // replaced them.
    Ok({"issuer", "device", "create", "1", "--issuer-key-file", file, "--device-key-hex",
        kDeviceKey1});
    // No key is named here, so this one comes from the settings: init must have written the
    // operator's key there.
    Ok({"issuer", "device", "delete", "1"});
}

TEST_F(IssuerCommands, DemoStoresAndReadsAnIssuerBlockAndPutsTheOldDataBack) {
    // Data of the test's own, so that the last check can tell whether the demo put them back.
    Ok({"issuer", "config", "write", "--hex", "c0ffee"});
    std::optional<JsonNode> demo = JsonReader::Parse(Ok({"--json", "demo"}));
    ASSERT_TRUE(demo && (*demo)["ok"] && (*demo)["steps"]);
    EXPECT_TRUE((*demo)["ok"]->flag);
    bool information = false;
    bool configuration = false;
    for (const JsonNode& step : (*demo)["steps"]->items) {
        EXPECT_TRUE(step["ok"]->flag) << step["step"]->text << ": " << step["detail"]->text;
        // The two texts may be found in different steps, so each flag keeps its value once set and
        // both are checked after the loop.
        information = information ||
                      step["step"]->text.find("information as its issuer") != std::string::npos;
        configuration = configuration || step["detail"]->text.find(
                                             "issuer block written by "
                                             "the orvtool demo") != std::string::npos;
    }
    EXPECT_TRUE(information && configuration);
    EXPECT_EQ(StoredConfig(), "\xc0\xff\xee");
}

// One row of the table: a command line, the variables it runs with, and how it must fail.
struct Mistake {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // 2 for a command line that is wrong in itself, 1 when a key, a file or the card is at fault.
    int code;
    const char* reason;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// bytes of the struct.
void PrintTo(const Mistake& m, std::ostream* os) {
    *os << m.name;
}

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test beside the one IssuerCommands derives from.
class IssuerMistakes : public IssuerCommands, public ::testing::WithParamInterface<Mistake> {};

TEST_P(IssuerMistakes, GiveOneLineReasonsAndTheirExitStatus) {
    const Mistake& m = GetParam();
    // Uses Tool directly because Refused insists on status 1 and many rows expect 2.
    ToolRun run = Tool(m.args, m.env);
    EXPECT_EQ(run.code, m.code) << run.err;
    EXPECT_NE(run.err.find(m.reason), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // Lower case after "orvtool: " and after the name of the option or argument at fault.
    std::string rest = run.err.substr(std::min(run.err.size(), std::string("orvtool: ").size()));
    // Drops a leading name such as "--hex: ", which shows by its colon coming before the first
    // space. A colon later in the sentence is left alone.
    if (const size_t colon = rest.find(": "); colon != std::string::npos && colon < rest.find(' '))
        rest = rest.substr(colon + 2);
    // A capital followed by a small letter, as in "Cannot", fails; "ORV_ISSUER_KEY" passes because
    // its second letter is a capital too.
    EXPECT_TRUE(rest.size() > 1 && !(std::isupper(static_cast<unsigned char>(rest[0])) &&
                                     std::islower(static_cast<unsigned char>(rest[1]))))
        << run.err;
}

// The same fault has a different status depending on where the key came from: a malformed key in
// an option ends with 2, one in a variable or file with 1. The rows also fix the ranges of device
// numbers, 1 to 2 for create and 1 to 4 for delete.
INSTANTIATE_TEST_SUITE_P(
    Rows, IssuerMistakes,
    ::testing::Values(
        Mistake{"NoSubcommand", {"issuer"}, {}, 2, "name a command"},
        Mistake{"DeviceThree",
                {"issuer", "device", "create", "3", "--device-key-hex", kDeviceKey1},
                {},
                2,
                "a logical device number is 1 to 2"},
        Mistake{"DeleteZero",
                {"issuer", "device", "delete", "0"},
                {},
                2,
                "a logical device number is 1 to 4"},
        Mistake{"NoNumber", {"issuer", "device", "delete"}, {}, 2, "number"},
        Mistake{"ShortKeyHex",
                {"issuer", "change-mk", "--new-key-hex", "0011"},
                {},
                2,
                "must be 32 hex digits"},
        Mistake{"NoConfigData", {"issuer", "config", "write"}, {}, 2, "needs --in FILE or --hex"},
        Mistake{"TwoConfigSources",
                {"issuer", "config", "write", "--in", "-", "--hex", "00"},
                {},
                2,
                "excludes"},
        Mistake{"OddHex", {"issuer", "config", "write", "--hex", "abc"}, {}, 2, "hex digits"},
        Mistake{"BadKeyVariable",
                {"issuer", "device", "delete", "1"},
                {{"ORV_ISSUER_KEY", "0011zz"}},
                1,
                "ORV_ISSUER_KEY must be 32 hex digits"},
        Mistake{"MissingKeyFile",
                {"issuer", "device", "delete", "1", "--issuer-key-file", "/no/such/key"},
                {},
                1,
                "cannot read the issuer master key file"},
        Mistake{"EmptyKeyFile",
                {"issuer", "device", "delete", "1", "--issuer-key-file", "/dev/null"},
                {},
                1,
                "must hold 16 bytes or 32 hex digits"},
        Mistake{
            "NoSuchCard", {"issuer", "info", "--card", "Other"}, {}, 1, "no managed card named"},
        Mistake{"NoSuchDevice",
                {"issuer", "device", "delete", "2"},
                {},
                1,
                "cannot delete logical device 2"}),
    [](const ::testing::TestParamInfo<Mistake>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace orv::test
