// The driver's C entry points, for the shared-library copy of the scripted driver
// (libORV_Reader.so in its own directory), forwarding to its instance.
#include "orv/reader.h"
#include "support/scripted_driver.h"

using orv::test::ScriptedDriver;

extern "C" {

// C linkage keeps the name unmangled, which the dlsym lookup in FromLibrary depends on.
ORV_READER_EXPORT ScriptedDriver* ScriptedDriver_Instance() {
    return &ScriptedDriver::Instance();
}

// Callers find these functions by name at run time, so a renamed one would still compile and fail
// only when bound. Omit and SetLoadFails have no effect on this path, as they act only in the
// in-process loader.
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_ListReaders(uint32_t present,
                                                                    ReaderRecord* readers,
                                                                    uint32_t* count) {
    return ScriptedDriver::Instance().ListReaders(present, readers, count);
}
// Logs the call under the short name and reports success without handing back data.
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_GetInfo(void) {
    return ScriptedDriver::Instance().Unused("GetInfo");
}
// atrLen carries the capacity in and the reported length out. A scripted power-on failure is
// returned before the capacity is looked at.
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_CardPowerOn(ReaderRecord* reader,
                                                                    uint8_t* atr,
                                                                    uint32_t* atrLen) {
    return ScriptedDriver::Instance().CardPowerOn(reader, atr, atrLen);
}
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_CardPowerOff(void) {
    return ScriptedDriver::Instance().Unused("CardPowerOff");
}
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_GetStatus(void) {
    return ScriptedDriver::Instance().Unused("GetStatus");
}
// On success the handle is the one fixed when the reader was added, so connecting twice gives the
// same value.
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_Connect(ReaderRecord* reader,
                                                                uint32_t* handle) {
    return ScriptedDriver::Instance().Connect(reader, handle);
}
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_DisConnect(uint32_t handle) {
    return ScriptedDriver::Instance().DisConnect(handle);
}
// responseLen is the capacity on entry. On return it may be larger than that, because it holds the
// reply's full or scripted length, so it does not tell how many bytes were written.
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_Transmit(uint32_t handle,
                                                                 const uint8_t* command,
                                                                 uint16_t commandLen,
                                                                 uint8_t* response,
                                                                 uint32_t* responseLen) {
    return ScriptedDriver::Instance().Transmit(handle, command, commandLen, response, responseLen);
}
// A scripted failure result comes first, then -1 if outLen is null or the area is too small.
ORV_READER_EXPORT int32_t ORV_READER_API
ORV_ICC_Reader_ESAM_ComputeAuthenticateData(ReaderRecord* reader, const uint8_t* challenge,
                                            uint32_t challengeLen, uint8_t* out, uint32_t* outLen) {
    return ScriptedDriver::Instance().ComputeAuthenticateData(reader, challenge, challengeLen, out,
                                                              outLen);
}
// The length returned is the true certificate size, as no override exists for it.
ORV_READER_EXPORT int32_t ORV_READER_API ORV_ICC_Reader_ESAM_ExportCert(ReaderRecord* reader,
                                                                        uint8_t* out,
                                                                        uint32_t* outLen) {
    return ScriptedDriver::Instance().ExportCert(reader, out, outLen);
}

}  // extern "C"
