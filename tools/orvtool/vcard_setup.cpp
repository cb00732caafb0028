#include "tools/orvtool/vcard_setup.h"

#include <openssl/rand.h>

#include <toml++/toml.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "frame/os.h"
#include "reader/virtual_readers.h"
#include "tools/orvtool/output.h"
#include "vcard/card.h"
#include "vcard/credentials.h"

namespace orv::tool {
namespace {

namespace fs = std::filesystem;

// The readers that the token library's list (ORV_EnumDev) holds.
constexpr uint32_t kListedReaders = 6;

std::string Env(const char* name) {
    // getenv gives null for an unset variable; folding that into an empty string makes unset and
    // empty mean the same to the callers.
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

fs::path Home() {
    std::string home = Env("HOME");
    if (home.empty())
        throw Failure("HOME is not set, so there is no default place for the cards; use --dir DIR");
    return home;
}

// Where the cards and the settings go.
void Locate(const InitRequest& request, fs::path& store, fs::path& config) {
    std::error_code ec;
    if (request.dir) {
        fs::path dir = fs::absolute(*request.dir, ec);
        if (ec) throw Failure("cannot use --dir " + request.dir->string() + ": " + ec.message());
        store = dir.lexically_normal();
        config = store / "orv.conf";
        return;
    }
    std::string data = Env("XDG_DATA_HOME");
#if defined(_WIN32)
    // Without HOME (and XDG_* that MSYS shells may set), both under %APPDATA%\orv, where the
    // libraries look.
    if (std::string appData = Env("APPDATA");
        data.empty() && Env("XDG_CONFIG_HOME").empty() && Env("HOME").empty() && !appData.empty()) {
        store = fs::path(appData) / "orv";
        config = store / "orv.conf";
        return;
    }
#endif
    store = data.empty() ? Home() / ".local" / "share" / "orv" : fs::path(data) / "orv";
    std::string conf = Env("XDG_CONFIG_HOME");
    config = (conf.empty() ? Home() / ".config" : fs::path(conf)) / "orv" / "orv.conf";
}

// Makes dir (and its missing parents); the directory itself, when new, is the owner's only.
void MakeOwnerDirectory(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) {
        // Whoever else can change the directory could swap the settings or the cards in it.
        if (std::string foreign = os::ForeignDirectory(dir); !foreign.empty())
            throw Failure("refusing " + dir.string() + ": " + foreign +
                          "; use a directory of your own (a new one is made owner-only)");
        return;
    }
    if (fs::exists(dir, ec)) throw Failure(dir.string() + " exists but is not a directory");
    if (dir.has_parent_path()) {
        fs::create_directories(dir.parent_path(), ec);
        if (ec)
            throw Failure("cannot make the directory " + dir.parent_path().string() + ": " +
                          ec.message());
    }
    if (std::string why; !os::MakeOwnerOnlyDirectory(dir, &why))
        throw Failure("cannot make the directory " + dir.string() + ": " + why);
}

// The card files in a store directory: card<n>.db, with SQLite's side files.
std::vector<fs::path> CardFiles(const fs::path& store) {
    static const std::regex kCard(R"(card[0-9]+\.db(-journal|-wal|-shm)?)");
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec))
        if (std::regex_match(it->path().filename().string(), kCard)) files.push_back(it->path());
    // Directory iteration has no defined order; sorting makes the file that InitCards names in its
    // refusal the same on each run.
    std::sort(files.begin(), files.end());
    return files;
}

void RandomBytes(uint8_t* out, size_t size) {
    // RAND_bytes returns 1 only on success, so both 0 and negative results count as failure.
    if (RAND_bytes(out, static_cast<int>(size)) != 1)
        throw Failure("the system's random generator failed");
}

SecureBytes RandomKey(size_t size) {
    SecureBytes key(size);
    RandomBytes(key.data(), key.size());
    return key;
}

// A device key that formatting can install again: ORV_FormatCard takes the key as text, so a
// zero byte would cut it short. Zero bytes are drawn again.
SecureBytes RandomDeviceKey(size_t size) {
    SecureBytes key = RandomKey(size);
    // Only the byte that is zero is drawn again, and as often as needed, which leaves each byte
    // evenly spread over 1 to 255.
    for (size_t i = 0; i < key.size(); ++i)
        while (key[i] == 0)
            RandomBytes(&key[i], 1);
    return key;
}

// The settings file as it stands, so that settings of other parts survive.
toml::table ReadExisting(const fs::path& config) {
    std::error_code ec;
    // No file yet is the normal first run and gives an empty table. A file that does not parse
    // stops the run instead, while the old cards are still in place.
    if (!fs::exists(config, ec)) return {};
    try {
        return toml::parse_file(config.string());
    } catch (const toml::parse_error& e) {
        throw Failure(config.string() + ": line " + std::to_string(e.source().begin.line) + ": " +
                      std::string(e.description()) +
                      "; mend or remove the file, then run this again");
    }
}

toml::table& Section(toml::table& table, const char* name) {
    // A missing entry, or one of this name that is not a table, becomes an empty table. An
    // existing table is kept, so keys that InitCards does not set stay in it.
    if (!table[name].is_table()) table.insert_or_assign(name, toml::table{});
    return *table[name].as_table();
}

// Writes text to path with owner-only permissions, replacing any old file in one step.
void WriteOwnerOnly(const fs::path& path, const std::string& text) {
    if (std::string why; !os::WriteOwnerOnlyFile(path, text, &why)) throw Failure(why);
}

// Overwrites every text value of the settings (keys among them) before the table goes away.
void WipeTexts(toml::table& table) {
    // for_each hands each value over with its concrete type, so the branch is chosen at compile
    // time; nested tables are handled by recursion.
    table.for_each([](auto& node) {
        if constexpr (toml::is_string<decltype(node)>) {
            Wipe(node.get().data(), node.get().size());
        } else if constexpr (toml::is_table<decltype(node)>) {
            WipeTexts(node);
        }
    });
}

// Wipes the settings table on every path out of InitCards.
class TableWiper {
  public:
    // Keeps a reference, so the table must outlive this object: declare it after the table, as
    // InitCards does, and it is destroyed first.
    explicit TableWiper(toml::table& table) : table_(table) {}
    ~TableWiper() { WipeTexts(table_); }
    TableWiper(const TableWiper&) = delete;
    TableWiper& operator=(const TableWiper&) = delete;

  private:
    toml::table& table_;
};

std::string ConfigText(toml::table& table) {
    std::ostringstream out;
    // toml++ drops comments when it parses, so this heading is written anew each time and does not
    // pile up over repeated runs.
    out << "# Settings of the orv libraries and reader driver, written by orvtool vcard init.\n"
           "# They hold keys: keep this file readable by its owner only (chmod 600).\n\n"
        << table << "\n";
    return out.str();
}

// Admits the reader's module to a new card once, as every opening does: the card remembers the
// module's certificate from then on, so that the first program to open it writes nothing.
bool AdmitModule(vcard::VirtualCard& card, ByteView module_key, ByteView certificate) {
    if (card.PowerOn().empty()) return false;
    static constexpr uint8_t kGetChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x10};
    const vcard::TransmitResult challenge = card.Transmit(kGetChallenge);
    if (challenge.link != vcard::Link::kOk || challenge.response.sw != 0x9000 ||
        challenge.response.data.size() != 16)
        return false;
    const auto signature = vcard::SignChallenge(module_key, challenge.response.data,
                                                vcard::CertificateKey(certificate));
    if (!signature) return false;
    Bytes apdu = {0x80, 0x4A, 0x00, 0x00, 0xD6};
    apdu.insert(apdu.end(), certificate.begin(), certificate.end());
    apdu.insert(apdu.end(), signature->begin(), signature->end());
    const vcard::TransmitResult admitted = card.Transmit(apdu);
    card.PowerOff();
    return admitted.link == vcard::Link::kOk && admitted.response.sw == 0x9000;
}

}  // namespace

SecureBytes ReadKeyFile(const std::string& path, const std::string& what) {
    constexpr size_t kKeySize = 16;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read the " + what + " file " + path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The wiper is given the buffer's address and size, so text must not grow or be reassigned
    // from here on.
    ScopedWipe wipeText(text.data(), text.size());
    SecureBytes key;
    // Exactly 16 bytes are taken as the raw key, whatever they contain. Other sizes are tried as
    // hex: 32 digits and a newline make 33 bytes and go that way.
    if (text.size() == kKeySize) {
        key = SecureBytes(kKeySize);
        std::memcpy(key.data(), text.data(), kKeySize);
        return key;
    }
    const bool ok = ParseHexTrimmed(text, kKeySize, key);
    if (!ok)
        throw Failure("the " + what + " file " + path +
                      " must hold 16 bytes or 32 hex digits (the 16-byte key)");
    return key;
}

std::string SerialText(const std::array<uint8_t, 6>& serial) {
    auto half = [&](size_t at) {
        // Three bytes, high one first, make a number up to 16777215, which can have eight digits;
        // the remainder keeps it to seven. 01 02 03 gives 66051 and so "0066051", while FF FF FF
        // gives "6777215".
        uint32_t n = uint32_t{serial[at]} << 16 | uint32_t{serial[at + 1]} << 8 | serial[at + 2];
        char digits[16];
        std::snprintf(digits, sizeof digits, "%07u", n % 10000000u);
        return std::string(digits);
    };
    return half(0) + half(3);
}

InitOutcome InitCards(const InitRequest& request) {
    if (request.readers < 1 || request.readers > kMaxReaders)
        throw Failure("--readers must be from 1 to " + std::to_string(kMaxReaders));
    // A card behind a reader that the list leaves out could never be reached.
    if (request.readers > kListedReaders)
        throw Failure("--readers " + std::to_string(request.readers) +
                      ": the token library lists at most " + std::to_string(kListedReaders) +
                      " readers, so the cards after those could never be used");
    InitOutcome outcome;
    Locate(request, outcome.store, outcome.config);

    MakeOwnerDirectory(outcome.store);
    MakeOwnerDirectory(outcome.config.parent_path());
    std::vector<fs::path> existing = CardFiles(outcome.store);
    if (!existing.empty() && !request.force)
        throw Failure(outcome.store.string() + " already holds virtual cards (" +
                      existing.front().filename().string() +
                      "); add --force to replace them, which loses their keys and contents");
    toml::table settings = ReadExisting(outcome.config);
    TableWiper wipeSettings(settings);

    // One set of keys for all the cards: the libraries' settings hold one value of each.
    vcard::Personalisation shared = vcard::Personalisation::Random();
    if (request.issuer_master_key) shared.issuer_master_key = *request.issuer_master_key;
    if (shared.host_key.size() != 8 || shared.pin_install_key.size() != 16 ||
        shared.issuer_master_key.size() != 16 || shared.issuer_mac_key.size() != 16 ||
        shared.initial_device_key.size() != 16)
        throw Failure("the virtual card could not draw its keys");
    std::optional<vcard::Sm2KeyPair> ca = vcard::GenerateSm2KeyPair();
    std::optional<vcard::Sm2KeyPair> module = vcard::GenerateSm2KeyPair();
    if (!ca || !module) throw Failure("cannot make the reader's SM2 keys");
    Bytes moduleId(vcard::kModuleIdSize);
    RandomBytes(moduleId.data(), moduleId.size());
    std::optional<Bytes> certificate =
        vcard::MakeModuleCertificate(ca->private_key.view(), moduleId, module->public_key);
    if (!certificate || certificate->size() != vcard::kCertificateSize)
        throw Failure("cannot make the reader module's certificate");
    shared.reader_ca_public_key = ca->public_key;
    ca->private_key.clear();  // the cards hold the CA's public key; its private key is not kept
    if (!request.blank) {
        outcome.device_key =
            request.device_key ? *request.device_key : RandomDeviceKey(kDeviceKeySize);
        outcome.device_key_generated = !request.device_key;
        shared.token_device_key = *outcome.device_key;
    }
    SecureBytes hostChallenge = RandomKey(8);

    for (const fs::path& file : existing) {
        std::error_code ec;
        if (!fs::remove(file, ec) && ec)
            throw Failure("cannot remove the old card " + file.string() + ": " + ec.message());
    }
    outcome.replaced = existing.size();

    std::set<std::array<uint8_t, 6>> serials;
    for (uint32_t i = 0; i < request.readers; ++i) {
        vcard::Personalisation values = shared;
        do {
            RandomBytes(values.serial.data(), values.serial.size());
        } while (!serials.insert(values.serial).second);
        MadeCard card{reader::VirtualReaderName(i), outcome.store / reader::VirtualCardFile(i),
                      values.serial};
        vcard::OpenResult made = vcard::VirtualCard::Create(card.store, values);
        std::string why;
        if (!made.card) why = made.error.empty() ? "the card could not be made" : made.error;
        const fs::path path = card.store;
        if (made.card) {
            outcome.cards.push_back(std::move(card));  // made: removed with the others below
            if (!AdmitModule(*made.card, module->private_key.view(), *certificate))
                why = "it does not admit the reader's module";
            made.card.reset();
        }
        if (!why.empty()) {
            for (const MadeCard& done : outcome.cards) {
                std::error_code ec;
                for (const char* side : {"", "-wal", "-shm"})
                    fs::remove(done.store.string() + side, ec);
            }
            throw Failure("cannot make the card " + path.string() + ": " + why);
        }
    }

    toml::table& token = Section(settings, "token");
    token.insert_or_assign("external_auth_key", Hex(shared.host_key));
    token.insert_or_assign("pin_install_key", Hex(shared.pin_install_key));
    toml::table& management = Section(settings, "management");
    management.insert_or_assign("issuer_mac_key", Hex(shared.issuer_mac_key));
    management.insert_or_assign("initial_device_key", Hex(shared.initial_device_key));
    management.insert_or_assign("host_challenge", Hex(hostChallenge));
    toml::table& readerSection = Section(settings, "reader");
    readerSection.insert_or_assign("backend", "virtual");
    readerSection.insert_or_assign("store", outcome.store.string());
    readerSection.insert_or_assign("readers", static_cast<int64_t>(request.readers));
    readerSection.insert_or_assign("module_key", Hex(module->private_key));
    readerSection.insert_or_assign("module_cert", Hex(*certificate));
    toml::table& tool = Section(settings, "vcard");
    tool.insert_or_assign("issuer_master_key", Hex(shared.issuer_master_key));
    if (outcome.device_key)
        tool.insert_or_assign("device_key", Hex(*outcome.device_key));
    else
        tool.erase("device_key");

    std::string text = ConfigText(settings);
    ScopedWipe wipeText(text.data(), text.size());
    WriteOwnerOnly(outcome.config, text);
    return outcome;
}

}  // namespace orv::tool
