#include "reader/security_module.h"

#include "frame/config.h"
#include "frame/trace.h"
#include "vcard/credentials.h"

namespace orv::reader {

Error ModuleCertificate(Bytes& certificate) {
    auto cert = config::GetHex("reader", "module_cert", kModuleCertificateSize);
    if (!cert) {
        // The size is cast because %u expects an unsigned int, while size_t may be wider.
        trace::Text("ORV_Reader: setting [reader] module_cert missing or not %u bytes (%s)",
                    static_cast<unsigned>(kModuleCertificateSize), config::StatusText());
        return Error::NoModule;
    }
    certificate.assign(cert->begin(), cert->end());
    return Error::None;
}

Error ModuleAuthenticate(ByteView challenge, Bytes& answer) {
    auto key = config::GetHex("reader", "module_key", vcard::kSm2PrivateKeySize);
    if (!key) {
        trace::Text("ORV_Reader: setting [reader] module_key missing or not %u bytes (%s)",
                    static_cast<unsigned>(vcard::kSm2PrivateKeySize), config::StatusText());
        return Error::NoModule;
    }
    // The module's public key, which the signature needs, is in its certificate.
    const auto cert = config::GetHex("reader", "module_cert", kModuleCertificateSize);
    auto signature = vcard::SignChallenge(key->view(), challenge,
                                          cert ? vcard::CertificateKey(cert->view()) : ByteView());
    if (!signature || signature->size() != kModuleAuthenticationSize) {
        trace::Text("ORV_Reader: the security module could not sign (bad module_key?)");
        return Error::NoModule;
    }
    answer = std::move(*signature);
    return Error::None;
}

}  // namespace orv::reader
