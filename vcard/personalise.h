// Personalisation of a new card's store (inside the store's open transaction).
#pragma once

#include <string>

#include "vcard/card.h"
#include "vcard/store.h"

namespace orv::vcard {

// Why the values cannot make a card, or empty when they can.
std::string CheckPersonalisation(const Personalisation& values);
// Writes the card-wide values and the issuer security domain, the management application (with
// its configuration file EF02) and the token application (blank, or as formatting leaves it).
void Personalise(Store& store, const Personalisation& values);

}  // namespace orv::vcard
