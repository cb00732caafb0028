#include "tools/orvtool/key_choice.h"

#include <cstring>

#include "tools/orvtool/blob_numbers.h"
#include "tools/orvtool/contents.h"
#include "tools/orvtool/key_files.h"
#include "tools/orvtool/status.h"

namespace orv::tool {
using namespace blob;

std::optional<PublicKey> ContainerPublicKey(Container& container, bool sign) {
    const std::string what = std::string("cannot read the ") + KeyUse(sign) + " public key of \"" +
                             container.name() + "\"";
    ULONG len = 0;
    Check(ORV_ExportPublicKey(container.handle(), sign ? TRUE : FALSE, nullptr, &len), what);
    PublicKey key;
    key.sm2 = len == sizeof(ECCPUBLICKEYBLOB);
    if (!key.sm2 && len != sizeof(RSAPUBLICKEYBLOB))
        throw Failure(what + ": the token reports a blob of " + std::to_string(len) + " bytes");
    ULONG got = len;
    BYTE* area = key.sm2 ? reinterpret_cast<BYTE*>(&key.ecc) : reinterpret_cast<BYTE*>(&key.rsa);
    const ULONG status = ORV_ExportPublicKey(container.handle(), sign ? TRUE : FALSE, area, &got);
    // The key file cannot be read when the container holds no key of that kind.
    if (status == SAR_FAIL) return std::nullopt;
    Check(status, what);
    if (key.sm2) {
        static constexpr uint8_t kZero[2 * kField] = {};
        if (std::memcmp(key.ecc.XCoordinate + kFieldAt, kZero, kField) == 0 &&
            std::memcmp(key.ecc.YCoordinate + kFieldAt, kZero, kField) == 0)
            return std::nullopt;
        return key;
    }
    // A key file made for a key but never given one reads as zeros.
    if (key.rsa.BitLen != 1024 && key.rsa.BitLen != 2048)
        throw Failure(what + ": the token reports " + std::to_string(key.rsa.BitLen) + " bits");
    if (key.modulus()[0] == 0) return std::nullopt;
    return key;
}

void AddKeyChoice(CLI::App* cmd, KeyChoice& choice, bool file, bool exchange) {
    CLI::Option* app = cmd->add_option("--app", choice.token.app,
                                       "Application of the container (see 'orvtool app list')")
                           ->type_name("NAME");
    CLI::Option* container =
        cmd->add_option("--container", choice.container, "Container of the key")->type_name("NAME");
    CLI::Option* use = exchange ? cmd->add_flag("--exchange", choice.exchange,
                                                "The container's exchange key instead of its "
                                                "signing key")
                                : nullptr;
    if (file) {
        container->needs(app);
        CLI::Option* pubkey =
            cmd->add_option("--pubkey", choice.pubkey,
                            "Public key file (PEM or DER SubjectPublicKeyInfo) instead of a "
                            "container")
                ->type_name("FILE")
                ->excludes(container)
                ->excludes(app);
        if (use != nullptr) pubkey->excludes(use);
    } else {
        app->required();
        container->required();
    }
    cmd->add_option("--device", choice.token.device,
                    "Token to use, by its name in 'orvtool list' (default: the first listed)")
        ->type_name("NAME");
}

void RequireKeyChoice(const KeyChoice& choice) {
    if (choice.container.empty() && choice.pubkey.empty())
        throw Failure("name the key: --app APP --container NAME, or --pubkey FILE", 2);
}

PublicKey ChosenPublicKey(KeyChoice& choice, Device& device) {
    if (!choice.pubkey.empty()) return ReadPublicKey(ReadInput(choice.pubkey));
    Application app(device, choice.token.app);
    Container container(app, choice.container);
    const bool sign = !choice.exchange;
    auto key = ContainerPublicKey(container, sign);
    if (!key)
        throw Failure("no " + std::string(KeyUse(sign)) + " key pair in \"" + choice.container +
                      "\"");
    return *key;
}

}  // namespace orv::tool
