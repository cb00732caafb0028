// The backend the settings choose. Only the PC/SC backend loads pcsc-lite, so the virtual
// readers run where the library is not installed.
#include "reader/backend.h"
#include "frame/config.h"
#include "frame/trace.h"

namespace orv::reader {

std::unique_ptr<Backend> MakeConfiguredBackend(const std::string& pcscLibrary) {
    const std::string kind = config::ReaderBackend();
    std::unique_ptr<Backend> backend =
        kind == "pcsc" ? MakePcscBackend(pcscLibrary) : MakeVirtualBackend();
    if (!backend)
        trace::Text("ORV_Reader: no %s backend (configuration %s: %s)", kind, config::Source(),
                    config::StatusText());
    return backend;
}

}  // namespace orv::reader
