// The token library's status values in words, and the check every token call goes through.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "orv/skf.h"
#include "tools/orvtool/output.h"

namespace orv::tool {

// Short words for a status value ("application not found"); `retries` completes the PIN ones.
std::string StatusWords(ULONG status, std::optional<ULONG> retries = std::nullopt);

// Words a command puts in place of the general ones, for the statuses whose meaning depends on
// what was asked (SAR_FILEERR from opening a container means "container not found").
using StatusContext = std::map<ULONG, std::string>;

// Throws Failure("<what>: <words>") unless status is SAR_OK.
void Check(ULONG status, const std::string& what, const StatusContext& context = {});

// "3 tries left", "1 try left", "no tries left".
std::string TriesWords(ULONG n);

}  // namespace orv::tool
