// Arbitrary commands to an admitted virtual card, with the token application selected: the
// card must answer each with a status word and at most 256 data bytes, never crash, and stay
// usable for the next session.
//
// Input: a stream of commands, each LEN BYTES[LEN]. One card lives for the whole run, in a
// temporary store; its tree grows with what the inputs create, as a real card's would.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "frame/temp_dir.h"
#include "vcard/card.h"
#include "vcard/credentials.h"

namespace {

using orv::Bytes;
using orv::ByteView;
using namespace orv::vcard;

struct Fixture {
    orv::test::TempDir dir;  // outlives the card, which keeps its store open
    std::unique_ptr<VirtualCard> card;
    orv::SecureBytes modulePrivate;
    Bytes certificate;

    Fixture() {
        auto ca = GenerateSm2KeyPair();
        auto module = GenerateSm2KeyPair();
        if (!ca || !module) std::abort();
        Bytes moduleId(kModuleIdSize, 0x11);
        auto cert = MakeModuleCertificate(ca->private_key, moduleId, module->public_key);
        if (!cert) std::abort();
        certificate = *cert;
        modulePrivate = module->private_key;
        Personalisation values = Personalisation::Random();
        values.reader_ca_public_key = ca->public_key;
        values.token_device_key = orv::SecureBytes(Bytes(16, 0x42));
        auto opened = VirtualCard::Create(dir.path() / "card.db", values);
        if (!opened.card) std::abort();
        card = std::move(opened.card);
    }

    // Power-on, admission with the module's signature of a fresh challenge, token selected.
    bool StartSession() {
        if (card->PowerOn().empty()) return false;
        auto challenge = card->Transmit(Bytes{0x00, 0x84, 0x00, 0x00, 0x10});
        if (challenge.response.sw != 0x9000) return false;
        auto signature = SignChallenge(modulePrivate, challenge.response.data);
        if (!signature) return false;
        Bytes admit = {0x80, 0x4A, 0x00, 0x00, 0xD6};
        admit.insert(admit.end(), certificate.begin(), certificate.end());
        admit.insert(admit.end(), signature->begin(), signature->end());
        if (card->Transmit(admit).response.sw != 0x9000) return false;
        Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x06};
        select.insert(select.end(), kTokenAid.begin(), kTokenAid.end());
        return card->Transmit(select).response.sw == 0x9000;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    if (!fixture.StartSession()) std::abort();  // an earlier input broke the card
    size_t pos = 0;
    while (pos < size) {
        size_t len = data[pos++];
        if (len > size - pos) len = size - pos;
        auto result = fixture.card->Transmit(ByteView(data + pos, len));
        pos += len;
        if (result.link == Link::kOk && result.response.data.size() > 256) std::abort();
        if (result.link != Link::kOk) break;
    }
    fixture.card->PowerOff();
    return 0;
}
