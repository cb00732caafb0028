// Why no token is listed, as the reader driver tells it. The token library reports only that a
// listing failed or came back empty; orvtool then loads libORV_Reader.so itself, through its
// public interface (orv/reader.h), lists the readers and powers their cards, and names the cause:
// a driver that does not load, no PC/SC service, a card another program holds, no card.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orv::tool {

// The driver's non-zero results that orvtool tells apart.
enum class ReaderResult : int32_t {
    kNoReader = 2,     // no reader of that name
    kNoCard = 3,       // the reader holds no card, or the card does not answer
    kUnavailable = 7,  // the reader system cannot be reached (no pcsc-lite, no pcscd, no store)
    kCardRefused = 8,  // the card or reader broke off the exchange
    kCardBusy = 10,    // another program holds the card
};

// One line: what keeps the driver from offering a token, or nullopt when its readers hold
// cards that answer (the token library then refused them, or listed them meanwhile). `backend`
// is the settings' [reader] backend ("pcsc" or "virtual"), which decides what "cannot be
// reached" means.
std::optional<std::string> ReaderTrouble(const std::string& backend);

}  // namespace orv::tool
