// orvtool's token commands run as a user runs them, on a virtual token that orvtool vcard init
// made in a temporary directory: list, info, label, applications, PINs, files through the
// standard streams, certificates checked against OpenSSL, and the demo from a clean state.
// On Windows, <windows.h> (which the POSIX stand-ins below bring) first: it names some of
// OpenSSL's types as constants, which OpenSSL's headers take back only when they come after it.
#if defined(_WIN32)
#include <windows.h>
#endif

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "frame/temp_dir.h"
#include "tools/json_reader.h"
#include "tools/orvtool/reader_probe.h"
#include "tools/run_tool.h"
#include "tools/token_fixture.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate made by OpenSSL: its DER and PEM forms.
struct TestCertificate {
    // Raw bytes, zeros included, kept in a std::string so that they can go in as a command's input
    // and be compared with its output as they are.
    std::string der;
    std::string pem;
    std::string not_before;  // as OpenSSL reads them, in ISO 8601 UTC
    std::string not_after;
};

// Turns an OpenSSL time into text such as "2031-02-03T04:05:06Z": 20 characters, so the 32-byte
// buffer holds it with its end mark. A time that OpenSSL cannot convert gives an empty string,
// which the certificate test rules out with a check of its own.
std::string TimeText(const ASN1_TIME* time) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(time, &tm) != 1) return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Builds the certificate field by field, signs it, and then encodes the one signed object twice,
// as DER and as PEM, so both forms hold the same certificate. The key is new on every call, so two
// calls give different bytes: a test has to keep one result and compare with that.
TestCertificate MakeCertificate() {
    TestCertificate made;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    // The tool is expected to show this serial number as the text "1a2b3c": hex, in lower case,
    // without a prefix.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x1A2B3C);
    // X509_gmtime_adj sets a time to now plus an offset in seconds: valid from this moment, and on
    // the next line until one hour later.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    // The first -1 lets OpenSSL measure the string, the second appends the entry at the end of the
    // name, and 0 puts it in a relative name of its own.
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("token test"), -1, -1, 0);
    // An issuer other than the subject, so that the two cannot be mixed up unseen.
    X509_NAME* issuer = X509_NAME_new();
    // O goes in before CN. The tool prints the name from its last entry to its first, so the test
    // expects "CN=issuer,O=Test CA"; swapping these two calls would change that text.
    X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("issuer"), -1, -1, 0);
    // The certificate takes a copy of the name, so the original is still owned here and is freed
    // on the next line.
    X509_set_issuer_name(cert, issuer);
    X509_NAME_free(issuer);
    // Both times are read back from the certificate instead of being worked out again, so a second
    // that passes during the test cannot make the expected text differ.
    made.not_before = TimeText(X509_get0_notBefore(cert));
    made.not_after = TimeText(X509_get0_notAfter(cert));
    // The public key is part of what the signature covers, so it has to be set before the signing,
    // as do the names, the dates and the serial number above.
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself and returns its length; the
    // buffer must then go back through OPENSSL_free.
    int len = i2d_X509(cert, &der);
    made.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* text = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied out before BIO_free
    // releases it. It has no end mark to rely on, hence the explicit length.
    long textLen = BIO_get_mem_data(bio, &text);
    made.pem.assign(text, static_cast<size_t>(textLen));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return made;
}

// DER of the first certificate of PEM text, as OpenSSL reads it.
std::string PemToDer(const std::string& pem) {
    // The BIO reads straight from the string's memory without a copy, so `pem` has to outlive it;
    // it does, as the BIO is freed two lines down.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Text without a readable certificate gives an empty string, which can't equal the DER of a
    // real one, so the caller's comparison fails instead of crashing.
    if (cert == nullptr) return {};
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

class TokenCommands : public VirtualTokenTest {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(MakeToken(false)); }

    std::optional<JsonNode> Json(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"--json"};
        all.insert(all.end(), args.begin(), args.end());
        ToolRun run = Tool(all);
        EXPECT_EQ(run.code, 0) << run.err;
        return JsonReader::Parse(run.out);
    }
    void CreateApp(const std::string& name = "app1") const {
        ToolRun run = Tool({"app", "create", name, "--pin", kUserPin, "--admin-pin", kAdminPin});
        ASSERT_EQ(run.code, 0) << run.err;
    }
};

TEST_F(TokenCommands, ListAndInfoDescribeTheVirtualToken) {
    auto list = Json({"list"});
    ASSERT_TRUE(list);
    const JsonNode* devices = (*list)["devices"];
    ASSERT_TRUE(devices != nullptr && devices->items.size() == 1);
    EXPECT_EQ(devices->items[0].text, "ORV Virtual Reader 0");

    auto info = Json({"info", "--device", "ORV Virtual Reader 0"});
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["label"]->text, "VARN");
    EXPECT_EQ((*info)["serial_number"]->text.size(), 14u);
    EXPECT_EQ((*info)["device_auth"]->text, "SM4-ECB");
    EXPECT_GT((*info)["total_space"]->number, 0);
    EXPECT_LE((*info)["free_space"]->number, (*info)["total_space"]->number);
    // The card's digests apart from the ones the library computes on the host (digest -a sha1).
    auto names = [](const JsonNode* values) {
        std::string joined;
        for (const JsonNode& n : values->items)
            joined += n.text + ",";
        return joined;
    };
    EXPECT_EQ(names((*info)["hash"]), "SM3,");
    EXPECT_EQ(names((*info)["library_hash"]), "SM3,SHA-1,");
    EXPECT_NE(Tool({"info"}).out.find("SM3 on the card; SM3, SHA-1 in the token library"),
              std::string::npos);

    ToolRun unknown = Tool({"info", "--device", "No Such Reader"});
    EXPECT_NE(unknown.code, 0);
    EXPECT_NE(unknown.err.find("no token named \"No Such Reader\""), std::string::npos)
        << unknown.err;
}

TEST_F(TokenCommands, InfoShowsTheFreeSpaceThatAFileTakes) {
    CreateApp();
    struct Space {
        double total = 0;
        double free = 0;
    };
    auto space = [&] {
        auto info = Json({"info"});
        EXPECT_TRUE(info && (*info)["total_space"] != nullptr && (*info)["free_space"] != nullptr);
        return info ? Space{(*info)["total_space"]->number, (*info)["free_space"]->number}
                    : Space{};
    };
    const Space before = space();
    constexpr int kSize = 1000;
    ASSERT_EQ(Tool({"file", "create", "f", "--app", "app1", "--size", std::to_string(kSize),
                    "--pin", kUserPin})
                  .code,
              0);
    ASSERT_EQ(
        Tool({"file", "write", "f", "--app", "app1", "--pin", kUserPin}, std::string(kSize, 'w'))
            .code,
        0);
    const Space after = space();
    EXPECT_EQ(after.total, before.total);
    EXPECT_LT(after.free, after.total);
    // The file's bytes are taken from the free space (with some room for its header).
    EXPECT_LE(after.free + kSize, before.free);
}

// Tries the limit from both sides: 32 characters are taken, 33 are refused. A shorter label is set
// in between, so that the last check can tell a refusal that left the label alone from one that
// cut the text to 32 and stored it.
TEST_F(TokenCommands, LabelIsSetAndShownAndBoundedTo32Characters) {
    const std::string longest(32, 'L');
    ASSERT_EQ(Tool({"label", longest}).code, 0);
    EXPECT_EQ(Tool({"label"}).out, longest + "\n");
    ASSERT_EQ(Tool({"label", "Test token"}).code, 0);
    auto shown = Json({"label"});
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["label"]->text, "Test token");

    ToolRun tooLong = Tool({"label", longest + "L"});
    EXPECT_NE(tooLong.code, 0);
    EXPECT_NE(tooLong.err.find("1 to 32"), std::string::npos) << tooLong.err;
    EXPECT_EQ(Tool({"label"}).out, "Test token\n");
}

TEST_F(TokenCommands, ApplicationsAreCreatedListedAndDeleted) {
    CreateApp("app1");
    CreateApp("second");
    auto list = Json({"app", "list"});
    ASSERT_TRUE(list);
    const JsonNode* apps = (*list)["applications"];
    ASSERT_TRUE(apps != nullptr && apps->items.size() == 2);
    EXPECT_EQ(apps->items[0].text, "app1");
    EXPECT_EQ(apps->items[1].text, "second");

    ToolRun again = Tool({"app", "create", "app1", "--pin", kUserPin, "--admin-pin", kAdminPin});
    EXPECT_NE(again.code, 0);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;

    // Without the right device key the token refuses the creation.
    ToolRun wrongKey = Tool({"app", "create", "third", "--pin", kUserPin, "--admin-pin", kAdminPin,
                             "--device-key", std::string(32, '0')});
    EXPECT_NE(wrongKey.code, 0);
    EXPECT_NE(wrongKey.err.find("device key"), std::string::npos) << wrongKey.err;

    ASSERT_EQ(Tool({"app", "delete", "app1"}).code, 0);
    list = Json({"app", "list"});
    ASSERT_TRUE(list);
    ASSERT_EQ((*list)["applications"]->items.size(), 1u);
    EXPECT_EQ((*list)["applications"]->items[0].text, "second");
}

TEST_F(TokenCommands, PinVerifyCountsWrongTriesAndNeverShowsThePin) {
    CreateApp();
    ToolRun wrong = Tool({"--json", "pin", "verify", "--app", "app1", "--pin", "999999"});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_NE(wrong.err.find("wrong PIN, 9 tries left"), std::string::npos) << wrong.err;
    auto result = JsonReader::Parse(wrong.out);
    ASSERT_TRUE(result) << wrong.out;
    EXPECT_FALSE((*result)["verified"]->flag);
    EXPECT_EQ((*result)["tries_left"]->number, 9);

    auto info = Json({"pin", "info", "--app", "app1"});
    ASSERT_TRUE(info);
    EXPECT_EQ((*(*info)["user"])["tries_left"]->number, 9);
    EXPECT_EQ((*(*info)["admin"])["tries_left"]->number, 10);
    // The token's default-PIN flag is 1 whatever the PIN is, so it is not shown as a fact.
    for (const char* who : {"user", "admin"})
        EXPECT_EQ((*(*info)[who])["default"], nullptr) << who;

    // The right PIN, from the environment as a script passes it.
    ToolRun right = RunTool(
        {"pin", "verify", "--app", "app1"},
        [&] {
            auto env = Env();
            env["ORV_PIN"] = kUserPin;
            return env;
        }(),
        "");
    EXPECT_EQ(right.code, 0) << right.err;
    ToolRun admin = Tool({"pin", "verify", "--admin", "--app", "app1", "--pin", kAdminPin});
    EXPECT_EQ(admin.code, 0) << admin.err;
    for (const ToolRun* run : {&wrong, &right, &admin}) {
        EXPECT_EQ(run->out.find(kUserPin), std::string::npos);
        EXPECT_EQ(run->err.find(kUserPin), std::string::npos);
        EXPECT_EQ(run->out.find(kAdminPin), std::string::npos);
    }
    info = Json({"pin", "info", "--app", "app1"});
    ASSERT_TRUE(info);
    EXPECT_EQ((*(*info)["user"])["tries_left"]->number, 10);
}

TEST_F(TokenCommands, PinChangeAndUnblock) {
    ToolRun run = Tool({"app", "create", "app1", "--pin", kUserPin, "--admin-pin", kAdminPin,
                        "--user-retries", "2"});
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(Tool({"pin", "change", "--app", "app1", "--pin", kUserPin, "--new-pin", "1111"}).code,
              0);
    EXPECT_EQ(Tool({"pin", "verify", "--app", "app1", "--pin", kUserPin}).code, 1);
    ToolRun blocked = Tool({"pin", "verify", "--app", "app1", "--pin", kUserPin});
    EXPECT_NE(blocked.err.find("blocked"), std::string::npos) << blocked.err;
    EXPECT_EQ(Tool({"pin", "verify", "--app", "app1", "--pin", "1111"}).code, 1);

    ASSERT_EQ(
        Tool({"pin", "unblock", "--app", "app1", "--admin-pin", kAdminPin, "--new-pin", "2222"})
            .code,
        0);
    EXPECT_EQ(Tool({"pin", "verify", "--app", "app1", "--pin", "2222"}).code, 0);
}

TEST_F(TokenCommands, FileContentsRoundTripThroughTheStandardStreams) {
    CreateApp();
    // Sizes around the 240-byte pieces the library moves, with every byte value.
    for (size_t size : {1u, 239u, 240u, 241u, 481u, 1000u}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>((i * 7 + size) & 0xFF);
        const std::string name = "f" + std::to_string(size);
        ToolRun write =
            Tool({"file", "write", name, "--app", "app1", "--pin", kUserPin, "--create"}, data);
        ASSERT_EQ(write.code, 0) << size << ": " << write.err;
        ToolRun read = Tool({"file", "read", name, "--app", "app1"});
        ASSERT_EQ(read.code, 0) << read.err;
        EXPECT_EQ(read.out, data) << size;
    }
    auto info = Json({"file", "info", "f241", "--app", "app1"});
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["size"]->number, 241);

    // The card keeps names of up to 64 bytes, longer than the library's information record.
    const std::string longName(64, 'n');
    ASSERT_EQ(
        Tool({"file", "write", longName, "--app", "app1", "--pin", kUserPin, "--create"}, "long")
            .code,
        0);
    EXPECT_EQ(Tool({"file", "read", longName, "--app", "app1"}).out, "long");
    EXPECT_NE(Tool({"file", "list", "--app", "app1"}).out.find(longName), std::string::npos);
    ASSERT_EQ(Tool({"file", "delete", longName, "--app", "app1", "--pin", kUserPin}).code, 0);

    // Part of a file, and data that do not fit.
    ToolRun part = Tool({"file", "read", "f240", "--app", "app1", "--offset", "2", "--size", "3"});
    EXPECT_EQ(part.out.size(), 3u);
    ToolRun tooMuch = Tool({"file", "write", "f1", "--app", "app1", "--pin", kUserPin}, "xy");
    EXPECT_NE(tooMuch.code, 0);
    EXPECT_NE(tooMuch.err.find("do not fit"), std::string::npos) << tooMuch.err;

    ASSERT_EQ(Tool({"file", "delete", "f1", "--app", "app1", "--pin", kUserPin}).code, 0);
    auto list = Json({"file", "list", "--app", "app1"});
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["files"]->items.size(), 5u);
    ToolRun missing = Tool({"file", "read", "f1", "--app", "app1"});
    EXPECT_NE(missing.code, 0);
    EXPECT_NE(missing.err.find("no file \"f1\""), std::string::npos) << missing.err;
}

// A file cannot grow on the card: --resize makes it again, larger, with its contents and rights.
TEST_F(TokenCommands, FilesGrowWithResize) {
    CreateApp();
    const std::vector<std::string> at = {"--app", "app1", "--pin", kUserPin};
    auto with = [&at](std::vector<std::string> args) {
        args.insert(args.end(), at.begin(), at.end());
        return args;
    };
    ASSERT_EQ(Tool(with({"file", "write", "f", "--create"}), "abcd").code, 0);
    auto before = Json({"file", "info", "f", "--app", "app1"});
    ToolRun tooLong = Tool(with({"file", "write", "f", "--offset", "2"}), "XYZW");
    EXPECT_EQ(tooLong.code, 1);
    EXPECT_NE(tooLong.err.find("--resize"), std::string::npos) << tooLong.err;
    ToolRun write =
        Tool(with({"--json", "file", "write", "f", "--offset", "2", "--resize"}), "XYZW");
    ASSERT_EQ(write.code, 0) << write.err;
    auto result = JsonReader::Parse(write.out);
    ASSERT_TRUE(result && (*result)["resized"]);
    EXPECT_TRUE((*result)["resized"]->flag);
    EXPECT_EQ(Tool({"file", "read", "f", "--app", "app1"}).out, "abXYZW");
    auto after = Json({"file", "info", "f", "--app", "app1"});
    ASSERT_TRUE(before && after);
    EXPECT_EQ((*after)["size"]->number, 6);
    for (const char* rights : {"read_rights", "write_rights"})
        EXPECT_EQ((*after)[rights]->number, (*before)[rights]->number) << rights;
    // Data that fit leave the file as it is.
    ToolRun inside = Tool(with({"--json", "file", "write", "f", "--resize"}), "1");
    ASSERT_EQ(inside.code, 0) << inside.err;
    EXPECT_NE(inside.out.find("\"resized\": false"), std::string::npos) << inside.out;
    EXPECT_EQ(Tool({"file", "read", "f", "--app", "app1"}).out, "1bXYZW");
}

// What a command acts on goes by the option that names it everywhere (--app, --container,
// --file) as well as by its old place on the line.
TEST_F(TokenCommands, NamesGoByTheirOptionAsByPosition) {
    ASSERT_EQ(
        Tool({"app", "create", "--app", "app1", "--pin", kUserPin, "--admin-pin", kAdminPin}).code,
        0);
    const std::vector<std::string> pin = {"--app", "app1", "--pin", kUserPin};
    auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    ASSERT_EQ(Tool(with({"container", "create", "--container", "byoption"}, pin)).code, 0);
    ASSERT_EQ(Tool(with({"container", "create", "byplace"}, pin)).code, 0);
    for (const char* name : {"byoption", "byplace"}) {
        auto info = Json({"container", "info", "--app", "app1", "--container", name});
        ASSERT_TRUE(info);
        EXPECT_EQ((*info)["container"]->text, name);
        EXPECT_EQ(Tool({"container", "info", "--app", "app1", name}).code, 0);
    }
    ASSERT_EQ(Tool(with({"file", "write", "--file", "notes", "--create"}, pin), "text").code, 0);
    EXPECT_EQ(Tool({"file", "read", "notes", "--app", "app1"}).out, "text");
    EXPECT_EQ(Tool({"file", "read", "--file", "notes", "--app", "app1"}).out, "text");
    ASSERT_EQ(Tool(with({"container", "delete", "--container", "byoption"}, pin)).code, 0);
    ASSERT_EQ(Tool(with({"file", "delete", "--file", "notes"}, pin)).code, 0);
    ASSERT_EQ(Tool({"app", "delete", "--app", "app1"}).code, 0);
    auto apps = Json({"app", "list"});
    ASSERT_TRUE(apps);
    EXPECT_TRUE((*apps)["applications"]->items.empty());
}

TEST_F(TokenCommands, CertificatesGoInAsPemOrDerAndComeOutAsDerOrPem) {
    CreateApp();
    ASSERT_EQ(Tool({"container", "create", "keys", "--app", "app1", "--pin", kUserPin}).code, 0);
    auto containers = Json({"container", "list", "--app", "app1"});
    ASSERT_TRUE(containers);
    ASSERT_EQ((*containers)["containers"]->items.size(), 1u);

    const TestCertificate cert = MakeCertificate();
    const std::vector<std::string> where = {"--app", "app1", "--container", "keys"};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), where.begin(), where.end());
        return args;
    };
    // PEM in through standard input, DER out: the bytes OpenSSL encoded.
    ToolRun in = Tool(with({"cert", "import", "--pin", kUserPin}), cert.pem);
    ASSERT_EQ(in.code, 0) << in.err;
    ToolRun der = Tool(with({"cert", "export", "--der"}));
    ASSERT_EQ(der.code, 0) << der.err;
    EXPECT_EQ(der.out, cert.der);

    // DER in as the exchange certificate, PEM out: OpenSSL reads back the same certificate.
    ToolRun inDer = Tool(with({"cert", "import", "--exchange", "--pin", kUserPin}), cert.der);
    ASSERT_EQ(inDer.code, 0) << inDer.err;
    ToolRun pem = Tool(with({"cert", "export", "--exchange"}));
    ASSERT_EQ(pem.code, 0) << pem.err;
    EXPECT_EQ(PemToDer(pem.out), cert.der);

    // The same through files.
    const fs::path derFile = temp_.path() / "cert.der";
    const fs::path pemFile = temp_.path() / "cert.pem";
    ASSERT_EQ(Tool(with({"cert", "export", "--der", "-o", derFile.string()})).code, 0);
    ASSERT_EQ(Tool(with({"cert", "export", "--out", pemFile.string()})).code, 0);
    EXPECT_EQ(ReadAll(derFile), cert.der);
    EXPECT_EQ(PemToDer(ReadAll(pemFile)), cert.der);
    ASSERT_EQ(Tool(with({"cert", "import", "--pin", kUserPin, "--in", derFile.string()})).code, 0);

    auto info = Json({"container", "info", "keys", "--app", "app1"});
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["sign_certificate"]->number, static_cast<double>(cert.der.size()));
    ASSERT_NE((*info)["key_type"], nullptr) << "no key type code";
    EXPECT_EQ((*info)["key_type"]->number, 0);  // CONTAINER_TYPE_EMPTY
    EXPECT_EQ((*info)["key_type_name"]->text, "none");

    // --json gives the certificate's values one by one, as OpenSSL reads them.
    auto described = Json(with({"cert", "export", "--der", "-o", derFile.string()}));
    ASSERT_TRUE(described);
    const std::pair<const char*, std::string> fields[] = {
        {"subject", "CN=token test"},    {"issuer", "CN=issuer,O=Test CA"}, {"serial", "1a2b3c"},
        {"not_before", cert.not_before}, {"not_after", cert.not_after},
    };
    for (const auto& [key, value] : fields) {
        const JsonNode* node = (*described)[key];
        ASSERT_NE(node, nullptr) << key;
        EXPECT_EQ(node->text, value) << key;
    }
    EXPECT_FALSE(cert.not_before.empty());

    ToolRun junk = Tool(with({"cert", "import", "--pin", kUserPin}), "not a certificate");
    EXPECT_NE(junk.code, 0);
    EXPECT_NE(junk.err.find("neither a PEM nor a DER certificate"), std::string::npos) << junk.err;
}

// A reason starts in lower case: "orvtool: --size: value 0 ...", not "Value 0 ...". A word in
// capitals (PIN, SM4) may start it.
bool StartsLowerCase(const std::string& err) {
    const std::string prefix = "orvtool: ";
    // rfind with position 0 looks only at the very start, so this asks whether the text begins
    // with the prefix. A message without the program's name fails at once.
    if (err.rfind(prefix, 0) != 0) return false;
    // From "orvtool: --size: value 0 not in range" this leaves "--size: value 0 not in range". Its
    // first ": " is at 6, before the first space at 7, so the option is cut off and "value 0 not
    // in range" is judged. In "--app is required" there is no ": ", so nothing is cut, and the
    // leading dash passes as it is not a capital.
    std::string rest = err.substr(prefix.size());
    // After an option's name the reason proper begins.
    if (!rest.empty() && rest[0] == '-' && rest.find(": ") < rest.find(' '))
        rest = rest.substr(rest.find(": ") + 2);
    // Only a capital followed by a small letter is refused: "Value" fails, "PIN" passes. A reason
    // of one character or none passes too.
    return !(rest.size() > 1 && std::isupper(static_cast<unsigned char>(rest[0])) &&
             std::islower(static_cast<unsigned char>(rest[1])));
}

// One row of the table below: a command the tool must refuse, the exit status it must end with,
// and a part of the message it must print.
struct Refusal {
    const char* name;
    std::vector<std::string> args;
    int code;  // 2: a mistake on the command line, found before the token is touched
    // Only looked for inside standard error, so a row can name the part that matters and leave the
    // rest of the wording free.
    const char* reason;
};

// GoogleTest finds this by the type's namespace and uses it to show a row by its name in failure
// messages; it must stay in the same namespace as Refusal.
void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

// Joins the token fixture with the table's rows. Even rows refused for their command line get a
// token, so a missing token can't be the reason for their failure.
class TokenRefusals : public TokenCommands, public ::testing::WithParamInterface<Refusal> {};

// Runs each row's command once and checks the status, the reason, that standard error holds
// exactly one line, and how the reason begins.
TEST_P(TokenRefusals, GiveOneLineReasonsAndTheirExitStatus) {
    const Refusal& r = GetParam();
    ToolRun run = Tool(r.args);
    EXPECT_EQ(run.code, r.code) << run.err;
    EXPECT_NE(run.err.find(r.reason), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(StartsLowerCase(run.err)) << run.err;
}

// One character more than the 16 a PIN may have.
const std::string kLong17(17, '1');

INSTANTIATE_TEST_SUITE_P(
    Rows, TokenRefusals,
    ::testing::Values(
        Refusal{"FormatWithoutYes", {"format"}, 2, "add --yes"},
        Refusal{"EmptyLabel", {"label", ""}, 2, "1 to 32"},
        Refusal{"LongLabel", {"label", std::string(33, 'L')}, 2, "1 to 32"},
        Refusal{"UnknownApplication",
                {"pin", "verify", "--app", "nowhere", "--pin", "1234"},
                1,
                "application not found"},
        Refusal{"FileSizeZero",
                {"file", "create", "x", "--app", "a", "--size", "0", "--pin", "1"},
                2,
                "--size: value 0 not in range 1 to 65471"},
        Refusal{"FileSizeTooLarge",
                {"file", "create", "x", "--app", "a", "--size", "65472", "--pin", "1"},
                2,
                "not in range"},
        Refusal{"FileNameTooLong",
                {"file", "info", std::string(65, 'f'), "--app", "a"},
                2,
                "a file name has 1 to 64 characters"},
        Refusal{"ContainerNameEmpty",
                {"container", "info", "", "--app", "a"},
                2,
                "a container name has 1 to 255"},
        Refusal{"ApplicationNameTooLong",
                {"app", "delete", std::string(256, 'a')},
                2,
                "an application name has 1 to 255"},
        Refusal{"AdminRetries20",
                {"app", "create", "a", "--pin", "1", "--admin-pin", "2", "--admin-retries", "20"},
                2,
                "not in range 1 to 15"},
        Refusal{"PinTooLong",
                {"pin", "verify", "--app", "a", "--pin", kLong17},
                2,
                "1 to 16 characters"},
        Refusal{"EmptyNewPin",
                {"pin", "change", "--app", "a", "--pin", "1234", "--new-pin", ""},
                2,
                "--new-pin: a PIN cannot be empty"},
        Refusal{"EmptyAdminPin",
                {"pin", "unblock", "--app", "a", "--admin-pin", "", "--new-pin", "1"},
                2,
                "--admin-pin: a PIN cannot be empty"},
        Refusal{"ShortDeviceKey",
                {"app", "create", "a", "--pin", "1", "--admin-pin", "2", "--device-key", "12"},
                2,
                "32 hex digits"},
        Refusal{"UnknownOption", {"list", "--frobnicate"}, 2, "--frobnicate"},
        Refusal{"MissingApp", {"file", "list"}, 2, "--app is required"},
        Refusal{"ContainerUnnamed",
                {"container", "info", "--app", "a"},
                2,
                "--container NAME (or NAME) is required"},
        Refusal{"ContainerNamedTwice",
                {"container", "info", "c", "--container", "c", "--app", "a"},
                2,
                "excludes"},
        Refusal{"FileNameByOptionTooLong",
                {"file", "info", "--file", std::string(65, 'f'), "--app", "a"},
                2,
                "a file name has 1 to 64 characters"}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

TEST_F(TokenCommands, FormatEmptiesTheToken) {
    CreateApp();
    ASSERT_EQ(Tool({"label", "before"}).code, 0);
    ToolRun run = Tool({"format", "--yes"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(Tool({"label"}).out, "VARN\n");
    auto list = Json({"app", "list"});
    ASSERT_TRUE(list);
    EXPECT_TRUE((*list)["applications"]->items.empty());
    // The device key stays the one of the settings: applications can be made again.
    CreateApp();
}

TEST_F(TokenCommands, BlockedPinIsReportedAsBlockedWithTheWayToUnblockIt) {
    ToolRun made = Tool({"app", "create", "app1", "--pin", kUserPin, "--admin-pin", kAdminPin,
                         "--user-retries", "2"});
    ASSERT_EQ(made.code, 0) << made.err;
    auto pinState = [&](const char* which) {
        auto info = Json({"pin", "info", "--app", "app1"});
        EXPECT_TRUE(info && (*info)[which] != nullptr);
        return info ? *(*info)[which] : JsonNode{};
    };
    JsonNode user = pinState("user");
    EXPECT_EQ(user["tries_left"]->number, 2);
    EXPECT_FALSE(user["blocked"]->flag);

    ToolRun first = Tool({"pin", "verify", "--app", "app1", "--pin", "999999"});
    EXPECT_NE(first.err.find("wrong PIN, 1 try left"), std::string::npos) << first.err;
    ToolRun last = Tool({"pin", "verify", "--app", "app1", "--pin", "999999"});
    EXPECT_EQ(last.code, 1);
    EXPECT_NE(last.err.find("now blocked"), std::string::npos) << last.err;
    user = pinState("user");
    EXPECT_EQ(user["tries_left"]->number, 0);
    EXPECT_TRUE(user["blocked"]->flag);
    EXPECT_FALSE(pinState("admin")["blocked"]->flag);

    // The right PIN now: blocked, not wrong, and how to get out of it.
    const std::vector<std::vector<std::string>> rightPin = {
        {"pin", "verify", "--app", "app1", "--pin", kUserPin},
        {"file", "create", "f", "--app", "app1", "--size", "8", "--pin", kUserPin},
    };
    for (const auto& args : rightPin) {
        ToolRun run = Tool(args);
        EXPECT_EQ(run.code, 1) << args[0];
        EXPECT_EQ(run.err.find("wrong PIN"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("is blocked"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("orvtool pin unblock --app app1"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("administrator PIN"), std::string::npos) << run.err;
    }
    ToolRun json = Tool({"--json", "pin", "verify", "--app", "app1", "--pin", kUserPin});
    auto result = JsonReader::Parse(json.out);
    ASSERT_TRUE(result) << json.out;
    EXPECT_FALSE((*result)["verified"]->flag);
    EXPECT_TRUE((*result)["blocked"]->flag);

    ASSERT_EQ(
        Tool({"pin", "unblock", "--app", "app1", "--admin-pin", kAdminPin, "--new-pin", "2222"})
            .code,
        0);
    user = pinState("user");
    EXPECT_FALSE(user["blocked"]->flag);
    EXPECT_EQ(user["tries_left"]->number, 2);
}

TEST_F(TokenCommands, FileInfoNamesTheAccessRights) {
    CreateApp();
    ASSERT_EQ(Tool({"file", "create", "f", "--app", "app1", "--size", "8", "--pin", kUserPin}).code,
              0);
    // The card lets everyone read an application's files and the user write them (0xFF, 0x10).
    auto info = Json({"file", "info", "f", "--app", "app1"});
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["read_rights"]->number, 0xFF);
    EXPECT_EQ((*info)["read_rights_name"]->text, "everyone");
    EXPECT_EQ((*info)["write_rights"]->number, 0x10);
    EXPECT_EQ((*info)["write_rights_name"]->text, "user");
    ToolRun text = Tool({"file", "info", "f", "--app", "app1"});
    EXPECT_NE(text.out.find("everyone"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("user"), std::string::npos) << text.out;
}

// Formatting can't be undone, so the help must not use the phrase about erasing the first listed
// token, and must mention --device.
TEST_F(TokenCommands, FormatHelpSaysWhichTokenItErases) {
    ToolRun help = Tool({"format", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.find("Erase the first listed token"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--device"), std::string::npos) << help.out;
    // Another token than the first is refused, not formatted in its stead.
    ToolRun other = Tool({"format", "--yes", "--device", "ORV Virtual Reader 9"});
    EXPECT_EQ(other.code, 1);
    EXPECT_NE(other.err.find("only the first listed token"), std::string::npos) << other.err;
}

// Settings named with --config that cannot be read stop every command; with no settings at all,
// the listing says how to make a virtual card.
TEST(TokenSettings, UnreadableNamedSettingsAreAnError) {
    TempDir temp;
    // The content is in order, so a failure with this file can come only from its permissions,
    // which the next line takes away.
    const fs::path locked = temp.Write("locked.conf", "[reader]\nbackend = \"virtual\"\n");
    fs::permissions(locked, fs::perms::none);
    struct Row {
        const char* what;
        fs::path file;
    };
    // A directory is there and can be opened, yet is no file to read settings from; it needs the
    // same message as a path that does not exist.
    std::vector<Row> rows = {{"missing file", temp.path() / "none.conf"},
                             {"directory", temp.path()}};
    // root reads any file.
    if (::geteuid() != 0) rows.push_back({"unreadable file", locked});
    // HOME is the empty temporary directory's path, so the home of whoever runs the tests plays no
    // part.
    const std::map<std::string, std::string> env = {
        {"ORV_CONFIG", ""}, {"HOME", temp.path().string()}, {"XDG_CONFIG_HOME", ""}};
    for (const Row& row : rows) {
        for (const char* command : {"list", "info"}) {
            SCOPED_TRACE(std::string(row.what) + ", " + command);
            ToolRun run = RunTool({"--config", row.file.string(), command}, env);
            EXPECT_EQ(run.code, 1);
            // With an error, nothing may reach standard output, where a script would take it for a
            // listing.
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err.find("cannot read the settings file " + row.file.string()),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
    }

    // The same environment without --config: having no settings is not an error, so the status is
    // 0 and the advice comes on standard output.
    ToolRun plain = RunTool({"list"}, env);
    EXPECT_EQ(plain.code, 0) << plain.err;
    EXPECT_NE(plain.out.find("orvtool vcard init"), std::string::npos) << plain.out;
    ToolRun json = RunTool({"--json", "list"}, env);
    EXPECT_EQ(json.code, 0) << json.err;
    auto result = JsonReader::Parse(json.out);
    ASSERT_TRUE(result) << json.out;
    // The list must be present and empty, with the advice in a field of its own, so a script can
    // loop over the devices without a special case.
    EXPECT_TRUE((*result)["devices"]->items.empty());
    ASSERT_NE((*result)["hint"], nullptr) << json.out;
    EXPECT_NE((*result)["hint"]->text.find("orvtool vcard init"), std::string::npos);
}

// When no token can be listed, the reason is the real one, not always the driver's path.
struct ListingTrouble {
    const char* name;
    // Sets the scene in `dir` (the virtual cards are in dir/cards) and gives the environment.
    std::map<std::string, std::string> (*scene)(const fs::path& dir);
    // Searched in standard error if the listing fails, or in the JSON hint if it succeeds.
    const char* reason;
    bool json;  // the listing succeeds, empty, with the reason as its hint
};

void PrintTo(const ListingTrouble& t, std::ostream* os) {
    *os << t.name;
}

// Puts a text file under the driver's file name in a directory that the loader searches early. The
// loader finds it and fails to load it, which must be reported differently from a driver that is
// not there.
std::map<std::string, std::string> BrokenDriverFile(const fs::path& dir) {
    fs::create_directories(dir / "lib");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the tool runs.
    std::ofstream(dir / "lib" / "libORV_Reader.so") << "not a library";
    return {{"LD_LIBRARY_PATH", (dir / "lib").string()}};
}

// Uses a real library that loads without trouble but is the token library under the driver's name.
// The tool therefore has to look at what it loaded, not just at whether loading worked.
std::map<std::string, std::string> NotTheDriver(const fs::path& dir) {
    fs::create_directories(dir / "lib");
    fs::copy_file(ORV_TOKEN_LIBRARY, dir / "lib" / "libORV_Reader.so");
    return {{"LD_LIBRARY_PATH", (dir / "lib").string()}};
}

// Chooses the PC/SC backend through a settings file of its own, named by ORV_CONFIG, in place of
// the fixture's virtual one.
std::map<std::string, std::string> NoPcscService(const fs::path& dir) {
    const fs::path conf = dir / "pcsc.conf";
    std::ofstream(conf) << "[reader]\nbackend = \"pcsc\"\n";
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
    // pcsc-lite's clients reach pcscd through this socket: none is there.
    return {{"ORV_CONFIG", conf.string()},
            {"PCSCLITE_CSOCK_NAME", (dir / "no-pcscd.comm").string()}};
}

// Takes away the card that the fixture made and leaves the rest of the setup alone, so there is
// nothing to change in the environment. The readers work and are empty, which is why this scene is
// a successful listing and not an error.
std::map<std::string, std::string> NoCardFile(const fs::path& dir) {
    fs::remove(dir / "cards" / "card0.db");
    return {};
}

// Joins the token fixture with the table of scenes. The order matters: SetUp has made a working
// token before a scene spoils it, so the scene is the only cause of the trouble.
class ListingTroubles : public TokenCommands,
                        public ::testing::WithParamInterface<ListingTrouble> {};

TEST_P(ListingTroubles, NameTheirCause) {
    const ListingTrouble& t = GetParam();
#if defined(_WIN32)
    // Windows loads the driver from the program's own directory before any search path, and
    // its PC/SC is winscard.dll, not pcsc-lite with its socket.
    if (std::string(t.name) != "NoCard") GTEST_SKIP() << "a scene of Linux's loader and pcsc-lite";
#endif
    // A scene's values replace those of the fixture with the same name; all others stay.
    std::map<std::string, std::string> env = Env();
    for (const auto& [name, value] : t.scene(temp_.path()))
        env[name] = value;
    ToolRun run = t.json ? RunTool({"--json", "list"}, env) : RunTool({"list"}, env);
    // From here on both kinds of row are checked alike: the reason is standard error, or the hint
    // if the listing is expected to succeed.
    std::string reason = run.err;
    if (t.json) {
        EXPECT_EQ(run.code, 0) << run.err;
        auto result = JsonReader::Parse(run.out);
        ASSERT_TRUE(result && (*result)["hint"] != nullptr) << run.out;
        reason = (*result)["hint"]->text;
    } else {
        EXPECT_EQ(run.code, 1) << run.out;
    }
    EXPECT_NE(reason.find(t.reason), std::string::npos) << reason;
    // The driver was found every time: its path is not the trouble.
    EXPECT_EQ(reason.find("LD_LIBRARY_PATH"), std::string::npos) << reason;
}

// The first three scenes make the command fail with status 1. NoCard alone runs with --json and
// expects status 0 with a hint.
INSTANTIATE_TEST_SUITE_P(
    Rows, ListingTroubles,
    ::testing::Values(ListingTrouble{"BrokenDriverFile", BrokenDriverFile,
                                     "the reader driver does not load", false},
                      ListingTrouble{"NotTheDriver", NotTheDriver, "is not the orv reader driver",
                                     false},
                      ListingTrouble{"NoPcscService", NoPcscService, "pcsc", false},
                      ListingTrouble{"NoCard", NoCardFile, "no virtual reader holds a card", true}),
    [](const ::testing::TestParamInfo<ListingTrouble>& row) {
        return std::string(row.param.name);
    });

// Another program in the middle of a transaction on the card: the driver gives up after its
// wait, and the listing says who has the card instead of blaming the driver's path.
TEST_F(TokenCommands, BusyCardIsNamedAsInUse) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((temp_.path() / "cards" / "card0.db").string().c_str(), &db,
                              SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    // Exclusive locking mode: with the card's write-ahead log a plain write lock keeps only the
    // writers out.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT 1 FROM meta",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ToolRun run = Tool({"--json", "list"});
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(run.code, 0) << run.err;
    auto result = JsonReader::Parse(run.out);
    ASSERT_TRUE(result && (*result)["hint"] != nullptr) << run.out;
    EXPECT_NE((*result)["hint"]->text.find("ORV Virtual Reader 0 is in use by another program"),
              std::string::npos)
        << (*result)["hint"]->text;
    // Once it is free the token is listed again.
    auto list = Json({"list"});
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["devices"]->items.size(), 1u);
}

TEST(TokenDemo, RunsFromACleanStateAndLeavesNothingBehind) {
    TempDir home;
    const fs::path tmp = home.path() / "tmp";
    fs::create_directory(tmp);
    const std::map<std::string, std::string> env = {{"ORV_CONFIG", ""},
                                                    {"HOME", home.path().string()},
                                                    {"XDG_CONFIG_HOME", ""},
                                                    {"TMPDIR", tmp.string()},
                                                    {"ORV_DEVICE_KEY", ""}};
    ToolRun run = RunTool({"demo"}, env, "");
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("steps worked"), std::string::npos) << run.out;
    // The token's signature, checked by OpenSSL in the demo, and the key to check it with.
    EXPECT_NE(run.out.find("Verifying the signature with OpenSSL"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("-----BEGIN PUBLIC KEY-----"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary token was left behind";
    EXPECT_FALSE(fs::exists(home.path() / ".config" / "orv")) << "the demo wrote settings";

    ToolRun json = RunTool({"--json", "demo"}, env, "");
    ASSERT_EQ(json.code, 0) << json.err;
    auto result = JsonReader::Parse(json.out);
    ASSERT_TRUE(result) << json.out;
    EXPECT_TRUE((*result)["ok"]->flag);
    EXPECT_TRUE((*result)["temporary_token"]->flag);
    for (const JsonNode& step : (*result)["steps"]->items)
        EXPECT_TRUE(step["ok"]->flag) << step["step"]->text;
}

}  // namespace
}  // namespace orv::test
