// Binding the device layer to the in-process scripted driver (not part of the shared-library
// copy, which the device layer loads by itself).
#include "support/scripted_driver.h"

namespace orv::test {

// --- in-process binding ---

namespace {
// Only the address is used: Load hands it out and Resolve compares against it, while the value is
// never read.
int library_token;  // the "library handle" of the in-process driver

// The loader deals in plain addresses, so each entry is a free function that looks the instance up
// when called.
int32_t ORV_READER_API ListReadersEntry(uint32_t p, ReaderRecord* r, uint32_t* c) {
    return ScriptedDriver::Instance().ListReaders(p, r, c);
}
int32_t ORV_READER_API GetInfoEntry() {
    return ScriptedDriver::Instance().Unused("GetInfo");
}
int32_t ORV_READER_API PowerOnEntry(ReaderRecord* r, uint8_t* atr, uint32_t* len) {
    return ScriptedDriver::Instance().CardPowerOn(r, atr, len);
}
int32_t ORV_READER_API PowerOffEntry() {
    return ScriptedDriver::Instance().Unused("CardPowerOff");
}
int32_t ORV_READER_API GetStatusEntry() {
    return ScriptedDriver::Instance().Unused("GetStatus");
}
int32_t ORV_READER_API ConnectEntry(ReaderRecord* r, uint32_t* h) {
    return ScriptedDriver::Instance().Connect(r, h);
}
int32_t ORV_READER_API DisConnectEntry(uint32_t h) {
    return ScriptedDriver::Instance().DisConnect(h);
}
int32_t ORV_READER_API TransmitEntry(uint32_t h, const uint8_t* c, uint16_t n, uint8_t* r,
                                     uint32_t* len) {
    return ScriptedDriver::Instance().Transmit(h, c, n, r, len);
}
int32_t ORV_READER_API AuthEntry(ReaderRecord* r, const uint8_t* c, uint32_t n, uint8_t* o,
                                 uint32_t* len) {
    return ScriptedDriver::Instance().ComputeAuthenticateData(r, c, n, o, len);
}
int32_t ORV_READER_API CertEntry(ReaderRecord* r, uint8_t* o, uint32_t* len) {
    return ScriptedDriver::Instance().ExportCert(r, o, len);
}
}  // namespace

// The name is ignored. A load made to fail returns before the counter, so LoadCount counts
// successful loads only.
void* ScriptedDriver::Load(const char* /*name*/) {
    ScriptedDriver& d = Instance();
    if (d.loadFails_) return nullptr;
    ++d.loads_;
    return &library_token;
}

// The omitted set is checked with the full exported name: omitting "ORV_ICC_Reader_Connect" hides
// that function, while omitting "Connect" hides nothing. Unknown names also give null.
void* ScriptedDriver::Resolve(void* library, const char* name) {
    ScriptedDriver& d = Instance();
    if (library != &library_token || d.omitted_.count(name) != 0) return nullptr;
    const std::string_view n(name);
    if (n == "ORV_ICC_Reader_ListReaders") return reinterpret_cast<void*>(&ListReadersEntry);
    if (n == "ORV_ICC_Reader_GetInfo") return reinterpret_cast<void*>(&GetInfoEntry);
    if (n == "ORV_ICC_Reader_CardPowerOn") return reinterpret_cast<void*>(&PowerOnEntry);
    if (n == "ORV_ICC_Reader_CardPowerOff") return reinterpret_cast<void*>(&PowerOffEntry);
    if (n == "ORV_ICC_Reader_GetStatus") return reinterpret_cast<void*>(&GetStatusEntry);
    if (n == "ORV_ICC_Reader_Connect") return reinterpret_cast<void*>(&ConnectEntry);
    if (n == "ORV_ICC_Reader_DisConnect") return reinterpret_cast<void*>(&DisConnectEntry);
    if (n == "ORV_ICC_Reader_Transmit") return reinterpret_cast<void*>(&TransmitEntry);
    if (n == "ORV_ICC_Reader_ESAM_ComputeAuthenticateData")
        return reinterpret_cast<void*>(&AuthEntry);
    if (n == "ORV_ICC_Reader_ESAM_ExportCert") return reinterpret_cast<void*>(&CertEntry);
    return nullptr;
}

// Nothing is freed, because the handle is the address of a static variable.
void ScriptedDriver::Unload(void* /*library*/) {
    ScriptedDriver& d = Instance();
    ++d.unloads_;
}

link::DriverLoader ScriptedDriver::InProcessLoader() {
    return {&Load, &Resolve, &Unload};
}

namespace {
const link::DriverLoader& InProcess() {
    static const link::DriverLoader loader = ScriptedDriver::InProcessLoader();
    return loader;
}
}  // namespace

ScopedScriptedDriver::ScopedScriptedDriver() {
    link::ResetDeviceState();
    ScriptedDriver::Instance().Reset();
    link::SetDriverLoader(&InProcess());
}

ScopedScriptedDriver::~ScopedScriptedDriver() {
    link::ResetDeviceState();
    ScriptedDriver::Instance().Reset();
}

}  // namespace orv::test
