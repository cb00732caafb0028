// What the token lists: its devices (with the reason when none is listed), and the names of
// applications, files and containers.
#pragma once

#include <string>
#include <vector>

#include "orv/skf.h"
#include "tools/orvtool/token_session.h"

#include "base/name_list.h"

namespace orv::tool {

// Device names listed by ORV_EnumDev; Failure with a hint when nothing can be listed.
std::vector<std::string> ListDevices();
// Why no token is listed: the settings' problem, or no reader holds one.
std::string NoTokenHint();

// Name lists (split with SplitNameList of base/name_list.h) of the enumerations.
std::vector<std::string> ApplicationNames(Device& device);
std::vector<std::string> FileNames(Application& app);
std::vector<std::string> ContainerNames(Application& app);

}  // namespace orv::tool
