#include "vcard/card.h"

namespace orv::vcard {

class VirtualCard::Impl {};

Personalisation Personalisation::Random() {
    return {};
}
OpenResult VirtualCard::Create(const std::filesystem::path&, const Personalisation&) {
    return {nullptr, "not built yet"};
}
OpenResult VirtualCard::Open(const std::filesystem::path&) {
    return {nullptr, "not built yet"};
}
VirtualCard::VirtualCard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VirtualCard::~VirtualCard() = default;
Bytes VirtualCard::Atr() const {
    return {};
}
Bytes VirtualCard::PowerOn() {
    return {};
}
Bytes VirtualCard::Reset() {
    return {};
}
void VirtualCard::PowerOff() {}
bool VirtualCard::Powered() const {
    return false;
}
TransmitResult VirtualCard::Transmit(ByteView) {
    return {Link::kNoPower, {}};
}
bool VirtualCard::StorePresent() const {
    return false;
}
const std::filesystem::path& VirtualCard::StorePath() const {
    static const std::filesystem::path none;
    return none;
}
CardInfo VirtualCard::Info() const {
    return {};
}
void VirtualCard::SetTestOptions(TestOptions) {}

}  // namespace orv::vcard
