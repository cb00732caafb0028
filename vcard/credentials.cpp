#include "vcard/credentials.h"

namespace orv::vcard {

std::optional<Sm2KeyPair> GenerateSm2KeyPair() {
    return std::nullopt;
}
std::optional<Bytes> Sm2PublicKeyOf(ByteView) {
    return std::nullopt;
}
std::optional<Bytes> Sm2SignDigest(ByteView, ByteView) {
    return std::nullopt;
}
bool Sm2VerifyDigest(ByteView, ByteView, ByteView) {
    return false;
}
Bytes Sm3(ByteView) {
    return {};
}
std::optional<Bytes> MakeModuleCertificate(ByteView, ByteView, ByteView) {
    return std::nullopt;
}
std::optional<Bytes> SignChallenge(ByteView, ByteView) {
    return std::nullopt;
}
AdmissionCheck CheckAdmission(ByteView, ByteView, ByteView, ByteView) {
    return AdmissionCheck::kMalformed;
}

}  // namespace orv::vcard
