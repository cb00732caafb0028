// Why no token is listed, as the reader driver tells it. The token library reports only that a
// listing failed or came back empty; orvtool then loads libORV_Reader.so itself, through its
// public interface (orv/reader.h), lists the readers and powers their cards, and names the cause:
// a driver that does not load, no PC/SC service, a card another program holds, no card.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orv/reader.h"

namespace orv::tool {

// The driver's non-zero results that orvtool tells apart.
enum class ReaderResult : int32_t {
    kNoReader = ORV_READER_E_NO_READER,
    kNoCard = ORV_READER_E_NO_CARD,
    kUnavailable = ORV_READER_E_UNAVAILABLE,
    kCardRefused = ORV_READER_E_CARD_REFUSED,
    kCardBusy = ORV_READER_E_CARD_BUSY,
};

// One line: what keeps the driver from offering a token, or nullopt when its readers hold
// cards that answer (the token library then refused them, or listed them meanwhile). `backend`
// is the settings' [reader] backend ("pcsc" or "virtual"), which decides what "cannot be
// reached" means.
std::optional<std::string> ReaderTrouble(const std::string& backend);

// One line on what keeps the card of one listed reader from answering (no card in it any more,
// the reader gone, the card in use), or nullopt when it answers: the cause of a token that was
// listed and then refused ("the card went away" when vcard serve stopped a moment ago).
std::optional<std::string> CardTrouble(const std::string& reader);

}  // namespace orv::tool
