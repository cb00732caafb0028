// Making a new card: the values of personalisation and the instances every card starts with.
#include "vcard/personalise.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vcard/credentials.h"
#include "vcard/engine.h"

namespace orv::vcard {
namespace {

// Builds the store of a new card from one set of values, which may be drawn at random. Personalise
// checks nothing itself, so its values must already have passed CheckPersonalisation. It first
// stores the card-wide values under fixed names, then adds the instances and their nodes from the
// top down, because a child node needs the id that AddNode returned for its parent.
constexpr uint16_t kConfigFid = 0xEF02;
constexpr uint16_t kLabelFid = 0xEF01;
constexpr uint16_t kLabelFileSize = 80;

// Exactly n bytes, high byte first: Be(65535, 4) gives 00 00 FF FF. Higher bytes of v that do not
// fit are dropped. n must not exceed 4, since a larger one would shift a 32-bit value by 32 or
// more.
Bytes Be(uint32_t v, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

Node MakeNode(int64_t instance, std::optional<int64_t> parent, NodeKind kind, uint16_t fid,
              uint32_t size) {
    Node n;
    n.instance = instance;
    n.parent = parent;
    n.kind = kind;
    n.fid = fid;
    n.size = size;
    // A binary file is charged for its content, so the 80-byte label file costs kFileOverhead +
    // 80. Any kind not named here falls through to the flat directory cost.
    n.cost = kind == NodeKind::kBinary ? kFileOverhead + size
             : kind == NodeKind::kTop  ? 0
                                       : kDirectoryCost;
    return n;
}

}  // namespace

// Stops at the first value that does not fit, so one message may hide others. A missing token
// device key passes, because Personalise then leaves the token application blank.
std::string CheckPersonalisation(const Personalisation& v) {
    if (v.host_key.size() != 8) return "the host key must be 8 bytes";
    if (v.pin_install_key.size() != 16) return "the PIN-install key must be 16 bytes";
    if (v.issuer_master_key.size() != 16) return "the issuer master key must be 16 bytes";
    if (v.issuer_mac_key.size() != 16) return "the issuer MAC key must be 16 bytes";
    if (v.initial_device_key.size() != 16) return "the initial device key must be 16 bytes";
    if (v.token_device_key && v.token_device_key->size() != 16)
        return "the token device key must be 16 bytes";
    if (!Sm2PublicKeyValid(v.reader_ca_public_key))
        return "the reader CA public key must be 64 bytes (X | Y)";
    if (v.capacity == 0 || v.capacity > 65535) return "the capacity must be 1 to 65535 bytes";
    return {};
}

// Sets the serial and five keys; the fields not assigned here keep the defaults of
// Personalisation.
Personalisation Personalisation::Random() {
    Personalisation p;
    auto random = [](size_t n) {
        SecureBytes b(n);
        // Going on without random bytes would give the card predictable keys.
        if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) std::abort();
        return b;
    };
    const SecureBytes serial = random(6);
    std::copy(serial.begin(), serial.end(), p.serial.begin());
    p.host_key = random(8);
    p.pin_install_key = random(16);
    p.issuer_master_key = random(16);
    p.issuer_mac_key = random(16);
    p.initial_device_key = random(16);
    return p;
}

void Personalise(Store& store, const Personalisation& v) {
    store.SetMeta("serial", v.serial);
    // The commands in security.cpp look up host_key, pin_install_key and reader_ca_public_key by
    // these exact names, so a renamed entry makes them refuse.
    store.SetMeta("host_key", v.host_key);
    store.SetMeta("pin_install_key", v.pin_install_key);
    store.SetMeta("issuer_master_key", v.issuer_master_key);
    store.SetMeta("issuer_mac_key", v.issuer_mac_key);
    store.SetMeta("initial_device_key", v.initial_device_key);
    store.SetMeta("reader_ca_public_key", v.reader_ca_public_key);
    store.SetMeta("capacity", Be(v.capacity, 4));
    store.SetMeta("config_file_size", Be(v.config_file_size, 2));
    store.SetMeta("isd_key_version", Bytes{0x01});
    store.SetMeta("isd_sequence_counter", Bytes{0x00, 0x00});

    store.AddInstance({}, static_cast<uint8_t>(InstanceKind::kIssuerDomain));
    const int64_t mgmt =
        store.AddInstance(kManagementAid, static_cast<uint8_t>(InstanceKind::kManagement));
    // A top node has no parent, so its device key is the last one ExternalAuthenticate reaches
    // when it searches upwards.
    const int64_t mgmt_top =
        store.AddNode(MakeNode(mgmt, std::nullopt, NodeKind::kTop, 0, 0), {}, v.initial_device_key);
    store.AddNode(MakeNode(mgmt, mgmt_top, NodeKind::kBinary, kConfigFid, v.config_file_size),
                  Bytes(v.config_file_size, 0), {});
    const int64_t token = store.AddInstance(kTokenAid, static_cast<uint8_t>(InstanceKind::kToken));
    const int64_t token_top = store.AddNode(MakeNode(token, std::nullopt, NodeKind::kTop, 0, 0), {},
                                            v.initial_device_key);
    if (v.token_device_key) {
        // As formatting leaves it: MF, then DDF1 and DDF2, each with the device key and the
        // label file holding the stored object "VARN" and 60 zero bytes.
        const int64_t mf =
            store.AddNode(MakeNode(token, token_top, NodeKind::kMf, 0x3F00, 0), {}, {});
        Bytes label(kLabelFileSize, 0);
        // The object's length: 4 letters and 60 zero bytes. With the two bytes before it, it fills
        // 66 of the 80 bytes.
        label[1] = 64;
        std::memcpy(label.data() + 2, "VARN", 4);
        for (uint16_t fid : {uint16_t{0xDDF1}, uint16_t{0xDDF2}}) {
            // Its own key ends the upward search at the DDF, while the MF, which has none, falls
            // back to the top node's initial device key.
            const int64_t ddf = store.AddNode(MakeNode(token, mf, NodeKind::kFormatDf, fid, 0), {},
                                              *v.token_device_key);
            store.AddNode(MakeNode(token, ddf, NodeKind::kBinary, kLabelFid, kLabelFileSize), label,
                          {});
        }
    }
}

}  // namespace orv::vcard
