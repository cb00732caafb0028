// What the driver asks of a family of readers: list them, power a card, open a connection and
// carry commands over it. The driver's exports translate between these and the C interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/secure.h"
#include "frame/os.h"
#include "orv/reader.h"

namespace orv::reader {

// Why an operation failed. Every non-zero result of the driver is one of these; a transmit
// that fails reports 0xFF00 + the code, which callers take as a transport failure.
enum class Error : int32_t {
    // The driver's published results (orv/reader.h), which callers tell apart.
    None = ORV_READER_OK,
    BadArgument = ORV_READER_E_BAD_ARGUMENT,
    NoReader = ORV_READER_E_NO_READER,
    NoCard = ORV_READER_E_NO_CARD,
    AreaTooSmall = ORV_READER_E_AREA_TOO_SMALL,
    NoConnection = ORV_READER_E_NO_CONNECTION,
    NoModule = ORV_READER_E_NO_MODULE,
    Unavailable = ORV_READER_E_UNAVAILABLE,
    CardRefused = ORV_READER_E_CARD_REFUSED,
    Internal = ORV_READER_E_INTERNAL,
    CardBusy = ORV_READER_E_CARD_BUSY,  // held past vcard::kBusyWait
};

inline int32_t Code(Error e) {
    return static_cast<int32_t>(e);
}

// One open connection to a card; closing it is destroying it.
class Connection {
  public:
    virtual ~Connection() = default;
    // Sends one command APDU; on success `data` holds the response bytes without the status
    // word and `sw` the status word.
    virtual Error Transmit(ByteView command, Bytes& data, uint16_t& sw) = 0;
};

class Backend {
  public:
    virtual ~Backend() = default;
    // The names of the readers in a stable order; presentOnly leaves out those without a card.
    virtual Error List(bool presentOnly, std::vector<std::string>& names) = 0;
    // Powers the named reader's card and gives its answer-to-reset.
    virtual Error PowerOn(std::string_view reader, Bytes& atr) = 0;
    // Opens a connection to the named reader's card.
    virtual Error Connect(std::string_view reader, std::unique_ptr<Connection>& connection) = 0;
};

// pcsc-lite's run-time name, as its library package installs it (winscard.dll on Windows).
using os::kPcscLibrary;

// Null when the backend cannot be made (the reason traced). pcsc-lite is loaded from
// `pcscLibrary`, and only when the PC/SC backend is the one configured; only tests name another
// file.
std::unique_ptr<Backend> MakeVirtualBackend();
std::unique_ptr<Backend> MakePcscBackend(const std::string& pcscLibrary = kPcscLibrary);
// The backend the settings name ([reader] backend).
std::unique_ptr<Backend> MakeConfiguredBackend(const std::string& pcscLibrary = kPcscLibrary);

}  // namespace orv::reader
