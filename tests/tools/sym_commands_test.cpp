// orvtool's session-key encryption and decryption, its digests and MACs, run as a user runs them on
// a virtual token that orvtool vcard init made, with every result checked by OpenSSL: in this
// process, and through the openssl command line where a user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>

#include "frame/temp_dir.h"
#include "tools/json_reader.h"
#include "tools/openssl_side.h"
#include "tools/run_tool.h"
#include "tools/token_fixture.h"
#include "vcard/engine_support.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

const std::string kDefaultId = "1234567812345678";

// ---- OpenSSL, on its own ---------------------------------------------------------------------

std::string Random(size_t n) {
    std::string out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
    return out;
}

// OpenSSL's SM4 with PKCS#7 padding, or none; "(failed)" when OpenSSL refuses.
std::string Sm4(bool encrypt, bool cbc, bool pad, const std::string& key, const std::string& iv,
                const std::string& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(in.size() + 32, '\0');
    int n = 0;
    int tail = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const bool ok = EVP_CipherInit_ex(ctx, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, U(key),
                                      cbc ? U(iv) : nullptr, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(ctx, o, &n, U(in), static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, o + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return "(failed)";
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

std::string Pem(EVP_PKEY* key, bool priv) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (priv)
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PUBKEY(bio, key);
    char* text = nullptr;
    const long len = BIO_get_mem_data(bio, &text);
    std::string out(text, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

// PKCS#1 v1.5 for RSA, GM/T 0009 DER for SM2, as openssl pkeyutl does it.
std::string Crypt(EVP_PKEY* key, bool encrypt, const std::string& in) {
    return test::Crypt(key, encrypt, EVP_PKEY_is_a(key, "RSA") ? RSA_PKCS1_PADDING : 0, in);
}

// An SM2 signature of e (raw r || s) verified by OpenSSL over the message with the identity:
// OpenSSL computes Z itself.
bool VerifySm2Message(EVP_PKEY* key, const std::string& id, const std::string& msg,
                      const std::string& raw) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(U(raw), 32, nullptr), BN_bin2bn(U(raw) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, der, static_cast<size_t>(derLen), U(msg), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    return ok;
}

// ---- The fixture -----------------------------------------------------------------------------

class SymCommands : public VirtualTokenTest {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(MakeToken()); }

    std::string Ok(const std::vector<std::string>& args, const std::string& input = {}) const {
        ToolRun run = Tool(args, input);
        EXPECT_EQ(run.code, 0) << args[0] << ": " << run.err;
        return run.out;
    }
    static std::vector<std::string> In(const std::string& container,
                                       std::vector<std::string> args) {
        args.insert(args.end(), {"--app", "app1", "--container", container, "--pin", kUserPin});
        return args;
    }
    // A container with a signing key pair of `type` made on the token; its public key PEM.
    std::string Generate(const std::string& container, const std::string& type,
                         bool exchange = false) const {
        Ok({"container", "create", container, "--app", "app1", "--pin", kUserPin});
        std::vector<std::string> args = {"key", "gen", "--type", type};
        if (exchange) args.push_back("--exchange");
        return Ok(In(container, args));
    }
    std::string File(const std::string& name, const std::string& content) {
        return temp_.Write(name, content).string();
    }
};

// ---- SM4 with a plain session key, against OpenSSL ---------------------------------------

struct Sm4Row {
    const char* name;
    bool cbc;
    bool pad;
    size_t length;
};

void PrintTo(const Sm4Row& row, std::ostream* os) {
    *os << row.name;
}

class Sm4Commands : public SymCommands, public ::testing::WithParamInterface<Sm4Row> {};

TEST_P(Sm4Commands, EncryptAndDecryptAgreeWithOpenSsl) {
    const Sm4Row& row = GetParam();
    const std::string key = Random(16);
    const std::string iv = Random(16);
    const std::string plain = Random(row.length);
    std::vector<std::string> args = {"--cipher", row.cbc ? "sm4-cbc" : "sm4-ecb"};
    // The key in hex; the IV from a file of its 16 bytes.
    args.insert(args.end(), {"--key", HexOf(key)});
    if (row.cbc) args.insert(args.end(), {"--iv", File("iv", iv)});
    if (!row.pad) args.push_back("--no-pad");

    std::vector<std::string> enc = {"encrypt"};
    enc.insert(enc.end(), args.begin(), args.end());
    const std::string cipher = Ok(enc, plain);
    EXPECT_EQ(cipher, Sm4(true, row.cbc, row.pad, key, iv, plain));

    // OpenSSL's ciphertext, decrypted by the token; the key now from a file of hex text.
    std::vector<std::string> dec = {"decrypt"};
    for (size_t i = 0; i < args.size(); ++i)
        dec.push_back(i > 0 && args[i - 1] == "--key" ? File("key.hex", HexOf(key) + "\n")
                                                      : args[i]);
    EXPECT_EQ(Ok(dec, Sm4(true, row.cbc, row.pad, key, iv, plain)), plain);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Sm4Commands,
    ::testing::Values(Sm4Row{"EcbPadEmpty", false, true, 0}, Sm4Row{"EcbPad1", false, true, 1},
                      Sm4Row{"EcbPad16", false, true, 16}, Sm4Row{"EcbNoPad16", false, false, 16},
                      Sm4Row{"EcbNoPad208", false, false, 208}, Sm4Row{"CbcPad15", true, true, 15},
                      Sm4Row{"CbcPad17", true, true, 17}, Sm4Row{"CbcPad209", true, true, 209},
                      Sm4Row{"CbcNoPad4096", true, false, 4096},
                      // Across the pieces the tool hands to each update.
                      Sm4Row{"CbcPadPieces", true, true, 3 * 65536 + 5},
                      Sm4Row{"EcbNoPadPieces", false, false, 65536 + 16 * 7}),
    [](const ::testing::TestParamInfo<Sm4Row>& row) { return std::string(row.param.name); });

// What a user runs: files in and out, and openssl enc on the other side both ways.
TEST_F(SymCommands, Sm4CbcFilesMatchTheOpensslCommandLine) {
    if (std::system("openssl enc -sm4-cbc -help >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this openssl has no SM4";
    const std::string key = HexOf(Random(16));
    const std::string iv = HexOf(Random(16));
    const std::string plain = Random(5000);
    const std::string in = File("plain", plain);
    Ok({"encrypt", "--cipher", "sm4-cbc", "--key", key, "--iv", iv, "-i", in, "-o",
        Path("cipher")});
    const std::string cmd = "openssl enc -d -sm4-cbc -K " + key + " -iv " + iv + " -in " +
                            Path("cipher") + " -out " + Path("back");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(ReadAll(Path("back")), plain);

    const std::string cmd2 =
        "openssl enc -sm4-cbc -K " + key + " -iv " + iv + " -in " + in + " -out " + Path("cipher2");
    ASSERT_EQ(std::system(cmd2.c_str()), 0);
    EXPECT_EQ(
        Ok({"decrypt", "--cipher", "sm4-cbc", "--key", key, "--iv", iv, "-i", Path("cipher2")}),
        plain);
}

// orvtool with its standard error on a terminal of its own (standard input and output files): what
// the terminal showed, and the exit code.
struct TerminalRun {
    int code = -1;
    std::string terminal;
};
TerminalRun RunWithTerminalStderr(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env,
                                  const std::string& in, const std::string& out) {
    int master = -1;
    int slave = -1;
    TerminalRun result;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
    std::vector<std::string> argText = {ORVTOOL_PROGRAM};
    argText.insert(argText.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [name, value] : env)
            value.empty() ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value.c_str(), 1);
        const int inFd = ::open(in.c_str(), O_RDONLY);
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (inFd < 0 || outFd < 0) ::_exit(126);
        ::dup2(inFd, 0);
        ::dup2(outFd, 1);
        ::dup2(slave, 2);
        ::close(master);
        std::vector<char*> argv;
        for (auto& a : argText)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(slave);
    char chunk[4096];
    ssize_t n = 0;
    // The terminal reads as EIO once the child and every copy of the slave are gone.
    while ((n = ::read(master, chunk, sizeof chunk)) > 0)
        result.terminal.append(chunk, static_cast<size_t>(n));
    ::close(master);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.code = WEXITSTATUS(status);
    return result;
}

// Above 1 MiB a person at a terminal sees a bar that ends at 100% on a line of its own; a file
// or pipe on standard error gets nothing, and small inputs never draw one.
TEST_F(SymCommands, ProgressBarOnlyOnATerminalAndOnlyForLargeInputs) {
    const std::string rawKey = Random(16);
    const std::string key = HexOf(rawKey);
    const std::string plain = Random(1536 * 1024);
    const std::string big = File("big", plain);
    const std::vector<std::string> args = {"encrypt", "--cipher", "sm4-ecb", "--key", key};
    TerminalRun shown = RunWithTerminalStderr(args, Env(), big, Path("big.out"));
    EXPECT_EQ(shown.code, 0) << shown.terminal;
    EXPECT_NE(shown.terminal.find("\rencrypting ["), std::string::npos) << shown.terminal;
    EXPECT_NE(shown.terminal.find("] 100%"), std::string::npos) << shown.terminal;
    ASSERT_FALSE(shown.terminal.empty());
    EXPECT_EQ(shown.terminal.back(), '\n');
    EXPECT_EQ(ReadAll(Path("big.out")), Sm4(true, false, true, rawKey, "", plain));

    const std::string small = File("small", Random(1024 * 1024));
    EXPECT_EQ(RunWithTerminalStderr(args, Env(), small, Path("small.out")).terminal, "");
    const ToolRun piped = RunTool(
        {"encrypt", "--cipher", "sm4-ecb", "--key", key, "-i", big, "-o", Path("piped.out")},
        Env());
    EXPECT_EQ(piped.code, 0);
    EXPECT_EQ(piped.err, "");
}

// --json: the result's bytes in hex when they go to standard output.
TEST_F(SymCommands, JsonResultsCarryTheBytesInHex) {
    const std::string key = Random(16);
    const std::string plain = Random(40);
    auto enc = JsonReader::Parse(
        Ok({"--json", "encrypt", "--cipher", "sm4-ecb", "--key", HexOf(key)}, plain));
    ASSERT_TRUE(enc && (*enc)["ciphertext_hex"] && (*enc)["size"]);
    EXPECT_EQ((*enc)["ciphertext_hex"]->text, HexOf(Sm4(true, false, true, key, "", plain)));
    EXPECT_EQ((*enc)["size"]->number, 48);
    auto dgst = JsonReader::Parse(Ok({"--json", "digest", "-a", "sha1"}, plain));
    ASSERT_TRUE(dgst && (*dgst)["digest_hex"]);
    EXPECT_EQ((*dgst)["digest_hex"]->text, HexOf(Digest(EVP_sha1(), plain)));
}

// ---- Wrapped session keys -------------------------------------------------------------------

struct WrapRow {
    const char* type;  // the container's key pairs
};

void PrintTo(const WrapRow& row, std::ostream* os) {
    *os << row.type;
}

class WrappedKeys : public SymCommands, public ::testing::WithParamInterface<WrapRow> {};

// A key that OpenSSL wraps for the container's exchange key decrypts OpenSSL's ciphertext; the
// same blob, changed, unwraps to nothing.
TEST_P(WrappedKeys, KeyWrappedByOpensslForTheExchangeKeyDecrypts) {
    const std::string type = GetParam().type;
    Pkey exchange;
    if (type == "sm2") {
        exchange = ReadPublic(Generate("c", "sm2", true));
    } else {
        // An RSA exchange pair comes from elsewhere, under the signing key.
        Generate("c", type);
        exchange = NewKey(type);
        Ok(In("c", {"key", "import"}), Pem(exchange.get(), true));
    }
    ASSERT_TRUE(exchange);
    const std::string key = Random(16);
    const std::string iv = Random(16);
    std::string wrapped = Crypt(exchange.get(), true, key);
    const std::string plain = Random(1000);
    const std::string cipher = Sm4(true, true, true, key, iv, plain);
    const std::string in = File("cipher", cipher);
    EXPECT_EQ(Ok(In("c", {"decrypt", "--cipher", "sm4-cbc", "--iv", HexOf(iv), "--wrapped",
                          File("wrapped", wrapped), "-i", in})),
              plain);

    wrapped[wrapped.size() - 1] ^= 0x01;
    ToolRun bad = Tool(In("c", {"decrypt", "--cipher", "sm4-cbc", "--iv", HexOf(iv), "--wrapped",
                                File("wrapped2", wrapped), "-i", in}));
    EXPECT_EQ(bad.code, 1) << bad.err;
}

// A fresh key made on the token and wrapped for OpenSSL's public key: OpenSSL recovers it with
// the private key and decrypts the token's ciphertext with it.
TEST_P(WrappedKeys, FreshKeyWrappedForAPublicKeyIsRecoveredByOpenssl) {
    const std::string type = GetParam().type;
    Generate("c", type);
    Pkey peer = NewKey(type);
    const std::string plain = Random(777);
    const std::string cipher =
        Ok(In("c", {"encrypt", "--cipher", "sm4-ecb", "--wrap-for",
                    File("peer.pem", Pem(peer.get(), false)), "--wrapped-out", Path("wrapped")}),
           plain);
    const std::string key = Crypt(peer.get(), false, ReadAll(Path("wrapped")));
    ASSERT_EQ(key.size(), 16u);
    EXPECT_EQ(Sm4(false, false, true, key, "", cipher), plain);
}

INSTANTIATE_TEST_SUITE_P(Rows, WrappedKeys,
                         ::testing::Values(WrapRow{"sm2"}, WrapRow{"rsa1024"}, WrapRow{"rsa2048"}),
                         [](const ::testing::TestParamInfo<WrapRow>& row) {
                             return std::string(row.param.type);
                         });

// ---- Digests -------------------------------------------------------------------------------

TEST_F(SymCommands, DigestsAgreeWithOpenssl) {
    // Above 1 MiB, where a terminal would see a bar: a pipe sees nothing on standard error.
    for (size_t length : {0u, 1u, 64u, 70000u, 2u * 1024 * 1024 + 3}) {
        SCOPED_TRACE(length);
        const std::string data = Random(length);
        ToolRun sm3 = Tool({"digest"}, data);
        EXPECT_EQ(sm3.code, 0) << sm3.err;
        EXPECT_EQ(sm3.out, HexOf(Digest(EVP_sm3(), data)) + "\n");
        EXPECT_EQ(sm3.err, "");
        EXPECT_EQ(Ok({"digest", "-a", "sha1"}, data), HexOf(Digest(EVP_sha1(), data)) + "\n");
    }
    if (std::system("openssl dgst -sm3 /dev/null >/dev/null 2>&1") != 0) return;
    const std::string file = File("data", Random(3000));
    const std::string cmd = "openssl dgst -sm3 -r " + file + " > " + Path("dgst");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(Ok({"digest", "-i", file}).substr(0, 64), ReadAll(Path("dgst")).substr(0, 64));
}

// With the signer's key and identity the digest is e, which the token signs as it is: OpenSSL's
// SM2 verification over the message with that identity accepts it.
TEST_F(SymCommands, Sm3WithIdentityIsWhatSm2Signs) {
    const std::string pem = Generate("s", "sm2");
    Pkey pub = ReadPublic(pem);
    ASSERT_TRUE(pub);
    const std::string message = Random(500);
    const std::string pubFile = File("s.pem", pem);
    for (const std::string id : {"", "alice@example"}) {
        SCOPED_TRACE(id);
        std::vector<std::string> args = {"digest", "--pubkey", pubFile};
        if (!id.empty()) args.insert(args.end(), {"--id", id});
        const std::string hex = Ok(args, message);
        ASSERT_EQ(hex.size(), 65u);
        std::string e;
        for (size_t i = 0; i < 64; i += 2)
            e += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        const std::string sig = Ok(In("s", {"sign", "--hash", "none", "--format", "raw"}), e);
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_TRUE(
            VerifySm2Message(pub.get(), id.empty() ? "1234567812345678" : id, message, sig));
        EXPECT_FALSE(VerifySm2Message(pub.get(), "another", message, sig));
    }
}

// ---- MACs ----------------------------------------------------------------------------------

// The MAC is the last block of OpenSSL's SM4-CBC over the same input: padded or whole blocks,
// the IV given (in hex or a file) or zeros, across the pieces the tool hands to each update.
TEST_F(SymCommands, MacIsTheLastBlockOfOpensslsSm4Cbc) {
    struct Row {
        bool pad;
        bool iv;
        size_t length;
    };
    const std::string key = Random(16);
    for (const Row& row :
         {Row{true, true, 0}, Row{true, true, 100}, Row{true, false, 33}, Row{false, true, 64},
          Row{true, true, 2 * 65536 + 5}, Row{false, false, 65536 + 16}}) {
        SCOPED_TRACE(std::to_string(row.length) + (row.pad ? " padded" : " whole blocks"));
        const std::string iv = row.iv ? Random(16) : std::string(16, '\0');
        const std::string data = Random(row.length);
        std::vector<std::string> args = {"mac", "--key", HexOf(key), "-i", File("data", data)};
        if (row.iv)
            args.insert(args.end(), {"--iv", row.length % 2 == 0 ? HexOf(iv) : File("iv", iv)});
        if (!row.pad) args.push_back("--no-pad");
        const std::string cipher = Sm4(true, true, row.pad, key, iv, data);
        ASSERT_GE(cipher.size(), 16u);
        EXPECT_EQ(Ok(args), HexOf(cipher.substr(cipher.size() - 16)) + "\n");
    }
    auto json = JsonReader::Parse(Ok({"--json", "mac", "--key", HexOf(key)}, "abc"));
    ASSERT_TRUE(json && (*json)["mac_hex"] && (*json)["size"]);
    const std::string cipher = Sm4(true, true, true, key, std::string(16, '\0'), "abc");
    EXPECT_EQ((*json)["mac_hex"]->text, HexOf(cipher));
    EXPECT_EQ((*json)["size"]->number, 3);
}

// ---- Refusals -------------------------------------------------------------------------------

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int code;
    const char* words;  // in the one line on standard error
};

void PrintTo(const Refusal& row, std::ostream* os) {
    *os << row.name;
}

class SymRefusals : public SymCommands, public ::testing::WithParamInterface<Refusal> {};

const std::string kKey = "00112233445566778899aabbccddeeff";

TEST_P(SymRefusals, ExitWithOneLine) {
    const Refusal& row = GetParam();
    ToolRun run = Tool(row.args, row.input);
    EXPECT_EQ(run.code, row.code) << run.err;
    EXPECT_NE(run.err.find(row.words), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_EQ(run.out, "");
    // No key reaches a message.
    EXPECT_EQ(run.err.find(kKey), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SymRefusals,
    ::testing::Values(
        Refusal{"CbcWithoutIv",
                {"encrypt", "--cipher", "sm4-cbc", "--key", kKey},
                "x",
                2,
                "needs --iv"},
        Refusal{"EcbWithIv",
                {"encrypt", "--cipher", "sm4-ecb", "--key", kKey, "--iv", kKey},
                "x",
                2,
                "no --iv"},
        Refusal{"ShortKey",
                {"encrypt", "--cipher", "sm4-ecb", "--key", "0011"},
                "x",
                2,
                "32 hex digits"},
        Refusal{"KeyWithoutCipher", {"encrypt", "--key", kKey}, "x", 2, "--cipher"},
        Refusal{"NoSessionKey", {"decrypt", "--cipher", "sm4-ecb"}, "x", 2, "--key"},
        Refusal{
            "OtherCipher", {"encrypt", "--cipher", "sm1-ecb", "--key", kKey}, "x", 2, "--cipher"},
        Refusal{"WrapForWithoutOut",
                {"encrypt", "--cipher", "sm4-ecb", "--wrap-for", "p.pem"},
                "x",
                2,
                "--wrapped-out"},
        Refusal{"WrappedWithoutContainer",
                {"decrypt", "--cipher", "sm4-ecb", "--wrapped", "w"},
                "x",
                2,
                "--container"},
        Refusal{"DecryptWithoutKey", {"decrypt"}, "x", 2, "--container"},
        Refusal{"RawWithCipher",
                {"encrypt", "--cipher", "sm4-ecb", "--key", kKey, "--raw"},
                "x",
                2,
                "--raw"},
        Refusal{"DigestIdWithoutKey", {"digest", "--id", "alice"}, "x", 2, "--pubkey"},
        Refusal{"DigestOtherAlgorithm", {"digest", "-a", "md5"}, "x", 2, "--algorithm"},
        Refusal{"MacWithoutKey", {"mac"}, "x", 2, "--key"},
        Refusal{"MacShortKey", {"mac", "--key", "0011"}, "x", 2, "32 hex digits"},
        Refusal{"MacNoPadPartBlock",
                {"mac", "--key", kKey, "--no-pad"},
                std::string(17, 'a'),
                1,
                "16-byte blocks"},
        Refusal{"NoPadPartBlock",
                {"encrypt", "--cipher", "sm4-ecb", "--key", kKey, "--no-pad"},
                std::string(17, 'a'),
                1,
                "16-byte blocks"},
        Refusal{"PaddedCipherPartBlock",
                {"decrypt", "--cipher", "sm4-ecb", "--key", kKey},
                std::string(20, 'a'),
                1,
                "16-byte blocks"},
        Refusal{"EmptyPaddedCipher",
                {"decrypt", "--cipher", "sm4-ecb", "--key", kKey},
                "",
                1,
                "16-byte blocks"},
        // Random blocks under another key almost never end in valid padding; this one does not.
        Refusal{"BadPadding",
                {"decrypt", "--cipher", "sm4-ecb", "--key", kKey},
                Sm4(true, false, false, std::string(16, '\x11'), "", std::string(15, 'x') + "\x07"),
                1,
                "padding"}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

// A wrapped key for a container with no exchange key pair fails with its reason.
TEST_F(SymCommands, WrappedKeyWithoutExchangePairFails) {
    Generate("c", "sm2");
    ToolRun run = Tool(
        In("c", {"decrypt", "--cipher", "sm4-ecb", "--wrapped", File("w", std::string(200, 'w'))}),
        std::string(16, 'c'));
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("no exchange key pair"), std::string::npos) << run.err;
}

// ---- Key agreement -----------------------------------------------------------------------------

// The check value that both sides' keys gave, from the one line of a successful agreement.
std::string CheckValueOf(const ToolRun& run) {
    const size_t at = run.out.find("check value ");
    if (run.code != 0 || at == std::string::npos) return {};
    return run.out.substr(at + 12, 8);
}

TEST_F(SymCommands, TwoContainersAgreeInEitherRole) {
    Generate("a", "sm2");
    Generate("b", "sm2");
    std::vector<std::string> seen;
    for (const bool answer : {false, true}) {
        for (const auto& [id, peerId] : std::vector<std::pair<std::string, std::string>>{
                 {"", ""},
                 {"alice@example.org", "bob"},
                 {std::string(32, 'A'), std::string(64, 'B')}}) {
            SCOPED_TRACE(id + "/" + peerId + (answer ? " answering" : " starting"));
            std::vector<std::string> args = In("a", {"agree", "--peer-container", "b"});
            // The identities go with the roles: the starting side's has at most 32 bytes.
            if (!id.empty())
                args.insert(args.end(),
                            {"--id", answer ? peerId : id, "--peer-id", answer ? id : peerId});
            if (answer) args.push_back("--answer");
            const ToolRun run = Tool(args);
            EXPECT_EQ(run.code, 0) << run.err;
            const std::string check = CheckValueOf(run);
            EXPECT_EQ(check.size(), 8u) << run.out;
            EXPECT_NE(run.out.find(answer ? "\"b\" (starting)" : "\"a\" (starting)"),
                      std::string::npos)
                << run.out;
            // Every agreement has temporary key pairs of its own, and so its own key.
            for (const std::string& earlier : seen)
                EXPECT_NE(check, earlier);
            seen.push_back(check);
        }
    }
}

TEST(SymCommandsTwoTokens, ContainersOnTwoTokensAgree) {
    TempDir temp;
    const auto env = CardsEnv(temp.path());
    ToolRun run = RunTool({"vcard", "init", "--dir", (temp.path() / "cards").string(), "--readers",
                           "2", "--device-key", kDeviceKey},
                          env);
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string devices[] = {"ORV Virtual Reader 0", "ORV Virtual Reader 1"};
    for (const std::string& device : devices) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"app", "create", "app1", "--admin-pin", kAdminPin},
              std::vector<std::string>{"container", "create", "c", "--app", "app1"},
              std::vector<std::string>{"key", "gen", "--type", "sm2", "--app", "app1",
                                       "--container", "c"}}) {
            std::vector<std::string> line = args;
            line.insert(line.end(), {"--device", device, "--pin", kUserPin});
            run = RunTool(line, env, "");
            ASSERT_EQ(run.code, 0) << args[0] << ": " << run.err;
        }
    }
    run = RunTool({"agree", "--app", "app1", "--container", "c", "--device", devices[0],
                   "--peer-container", "c", "--peer-device", devices[1], "--pin", kUserPin},
                  env, "");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(CheckValueOf(run).size(), 8u) << run.out;
}

// A peer off the token, computed here with OpenSSL from the standard's formulas: its keys go to
// orvtool as PEM files, orvtool's temporary key comes back as PEM, and the check value orvtool
// prints must be SM4-ECB of a zero block under the key the peer derived on its own.
class PeerAgreement : public SymCommands {
  protected:
    static std::string CheckValueOfKey(const Bytes& key) {
        const std::string k(key.begin(), key.end());
        return HexOf(Sm4(true, false, false, k, "", std::string(16, '\0')).substr(0, 4));
    }
    static Bytes XyOfPem(const std::string& pem) {
        Pkey key = ReadPublic(pem);
        uint8_t point[65] = {};
        size_t n = 0;
        if (!key ||
            EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                            &n) != 1 ||
            n != 65)
            return {};
        return Bytes(point + 1, point + 65);
    }
    std::string PemFile(const std::string& name, const vcard::test::Sm2Key& key) {
        return File(name, Pem(key.key.get(), false));
    }
};

TEST_F(PeerAgreement, TokenAndSoftwarePeerDeriveOneKeyInEitherRole) {
    const Bytes tokenXy = XyOfPem(Generate("a", "sm2"));
    ASSERT_EQ(tokenXy.size(), 64u);
    const std::string tokenId = "token@example.org";
    const std::string peerId = "peer";
    const Bytes tokenIdBytes(tokenId.begin(), tokenId.end());
    const Bytes peerIdBytes(peerId.begin(), peerId.end());
    for (const bool answer : {false, true}) {
        SCOPED_TRACE(answer ? "token answers" : "token starts");
        const auto peerStatic = vcard::test::NewSm2Key();
        const auto peerTemp = vcard::test::NewSm2Key();
        std::vector<std::string> args =
            In("a",
               {"--json", "agree", "--peer-pubkey", PemFile("peer.pem", peerStatic), "--peer-temp",
                PemFile("peer-temp.pem", peerTemp), "--id", tokenId, "--peer-id", peerId});
        if (answer) args.push_back("--answer");
        const ToolRun run = Tool(args);
        ASSERT_EQ(run.code, 0) << run.err;
        auto json = JsonReader::Parse(run.out);
        ASSERT_TRUE(json && (*json)["temp_public_key_pem"] && (*json)["check_value"]) << run.out;
        EXPECT_EQ((*json)["role"]->text, answer ? "answering" : "starting");
        const Bytes tokenTemp = XyOfPem((*json)["temp_public_key_pem"]->text);
        ASSERT_EQ(tokenTemp.size(), 64u);
        const Bytes key = vcard::test::Sm2Agree(answer, peerStatic, peerTemp, peerIdBytes, tokenXy,
                                                tokenTemp, tokenIdBytes, 16);
        EXPECT_EQ((*json)["check_value"]->text, CheckValueOfKey(key));
    }
}

// Starting without the peer's temporary key: ours goes out first, the peer's is read from
// standard input up to its END line.
TEST_F(PeerAgreement, StartingSideReadsThePeersTemporaryKeyFromInput) {
    const Bytes tokenXy = XyOfPem(Generate("a", "sm2"));
    const auto peerStatic = vcard::test::NewSm2Key();
    const auto peerTemp = vcard::test::NewSm2Key();
    const std::string ours = Path("ours.pem");
    const ToolRun run = Tool(
        In("a", {"agree", "--peer-pubkey", PemFile("peer.pem", peerStatic), "--temp-out", ours}),
        Pem(peerTemp.key.get(), false) + "trailing text never read\n");
    ASSERT_EQ(run.code, 0) << run.err;
    std::ifstream in(ours);
    const std::string oursPem((std::istreambuf_iterator<char>(in)), {});
    const Bytes tokenTemp = XyOfPem(oursPem);
    ASSERT_EQ(tokenTemp.size(), 64u) << oursPem;
    const Bytes id(kDefaultId.begin(), kDefaultId.end());
    const Bytes key =
        vcard::test::Sm2Agree(false, peerStatic, peerTemp, id, tokenXy, tokenTemp, id, 16);
    EXPECT_NE(run.out.find("(starting) agreed on an SM4 key with the peer's key; check value " +
                           CheckValueOfKey(key)),
              std::string::npos)
        << run.out;
}

TEST_F(PeerAgreement, Refusals) {
    Generate("a", "sm2");
    Generate("r", "rsa1024");
    const std::string peer = PemFile("peer.pem", vcard::test::NewSm2Key());
    const std::string rsa = File("rsa.pem", Pem(NewKey("rsa1024").get(), false));
    struct Row {
        std::vector<std::string> args;
        int code;
        const char* words;
    };
    const Row rows[] = {
        {In("a", {"agree", "--peer-pubkey", peer, "--answer"}), 2, "needs --peer-temp"},
        {In("a", {"agree", "--peer-pubkey", peer, "--peer-container", "r"}), 2, "off the token"},
        {In("a", {"--json", "agree", "--peer-pubkey", peer}), 2, "--temp-out"},
        {In("a", {"agree", "--peer-container", "r", "--peer-temp", peer}), 2, "--peer-pubkey"},
        {In("a", {"agree", "--peer-pubkey", rsa, "--peer-temp", peer}), 1, "not an SM2"},
        {In("a", {"agree", "--peer-pubkey", peer, "--peer-temp", Path("none.pem")}), 1, "none.pem"},
        {In("r", {"agree", "--peer-pubkey", peer, "--peer-temp", peer}), 1,
         "no SM2 key pair in \"r\""},
        {In("a", {"agree", "--peer-pubkey", peer, "--answer", "--peer-temp", peer, "--peer-id",
                  std::string(33, 'x')}),
         2, "identity"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words);
        const ToolRun run = Tool(row.args, "");
        EXPECT_EQ(run.code, row.code) << run.err;
        EXPECT_NE(run.err.find(row.words), std::string::npos) << run.err;
    }
    // A temporary key on input that is no key: a clear failure once ours is out.
    const ToolRun run = Tool(
        In("a", {"agree", "--peer-pubkey", peer, "--temp-out", Path("ours.pem")}), "not a key\n");
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("standard input"), std::string::npos) << run.err;
}

TEST_F(SymCommands, AgreementRefusals) {
    Generate("a", "sm2");
    Generate("r", "rsa1024");
    struct Row {
        std::vector<std::string> args;
        int code;
        const char* words;
    };
    const Row rows[] = {
        {In("a", {"agree", "--peer-container", "a"}), 2, "another container"},
        {In("a", {"agree"}), 2, "--peer-container"},
        {In("a", {"agree", "--peer-container", "r", "--id", std::string(33, 'x')}), 2, "identity"},
        {In("a", {"agree", "--peer-container", "r"}), 1, "no SM2 key pair in \"r\""},
        {In("a", {"agree", "--peer-container", "nobody"}), 1, "nobody"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words);
        const ToolRun run = Tool(row.args);
        EXPECT_EQ(run.code, row.code) << run.err;
        EXPECT_NE(run.err.find(row.words), std::string::npos) << run.err;
    }
}

// ---- The demo -------------------------------------------------------------------------------

// The demo's session-key act on the token it finds: the token encrypts with a key that OpenSSL
// wrapped for it, and OpenSSL's decryption gives the file back (the demo fails otherwise).
TEST_F(SymCommands, DemoEncryptsOnTheTokenAndOpensslDecrypts) {
    auto demo = JsonReader::Parse(Ok({"--json", "demo"}));
    ASSERT_TRUE(demo && (*demo)["ok"] && (*demo)["steps"]);
    EXPECT_TRUE((*demo)["ok"]->flag);
    std::vector<std::string> titles;
    for (const JsonNode& step : (*demo)["steps"]->items) {
        EXPECT_TRUE(step["ok"]->flag) << step["step"]->text << ": " << step["detail"]->text;
        titles.push_back(step["step"]->text);
    }
    const std::vector<std::string> act = {
        "Generating an exchange key pair on the token", "Wrapping a session key for the token",
        "Encrypting a file on the token", "Decrypting the file with OpenSSL"};
    auto at = std::search(titles.begin(), titles.end(), act.begin(), act.end());
    EXPECT_NE(at, titles.end());
}

}  // namespace
}  // namespace orv::test
