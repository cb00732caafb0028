// What the driver asks of a family of readers: list them, power a card, open a connection and
// carry commands over it. The driver's exports translate between these and the C interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/secure.h"

namespace orv::reader {

// Why an operation failed. Every non-zero result of the driver is one of these; a transmit
// that fails reports 0xFF00 + the code, which callers take as a transport failure.
enum class Error : int32_t {
    None = 0,
    BadArgument = 1,   // null pointer, empty command, capacity of zero where bytes are due
    NoReader = 2,      // no reader of that name
    NoCard = 3,        // the reader holds no card, or the card does not answer
    AreaTooSmall = 4,  // the caller's area cannot take the answer; nothing was written
    NoConnection = 5,  // the handle is not (or no longer) an open connection
    NoModule = 6,      // the security module's key or certificate is not configured
    Unavailable = 7,   // the reader system cannot be reached (no pcsc-lite or pcscd, no store)
    CardRefused = 8,   // the card or reader refused or broke off the exchange
    Internal = 9,      // anything unexpected
    CardBusy = 10,     // another program held the card past the wait (vcard::kBusyWait): try later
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

// pcsc-lite's run-time name, as its library package installs it.
inline constexpr const char* kPcscLibrary = "libpcsclite.so.1";

// Null when the backend cannot be made (the reason traced). pcsc-lite is loaded from
// `pcscLibrary`, and only when the PC/SC backend is the one configured; only tests name another
// file.
std::unique_ptr<Backend> MakeVirtualBackend();
std::unique_ptr<Backend> MakePcscBackend(const std::string& pcscLibrary = kPcscLibrary);
// The backend the settings name ([reader] backend).
std::unique_ptr<Backend> MakeConfiguredBackend(const std::string& pcscLibrary = kPcscLibrary);

}  // namespace orv::reader
