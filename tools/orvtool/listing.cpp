#include "tools/orvtool/listing.h"

#include <algorithm>

#include "tools/orvtool/reader_probe.h"
#include "tools/orvtool/settings.h"
#include "tools/orvtool/status.h"

namespace orv::tool {

namespace {

// What is wrong with the settings the token library read ("/path: no such file"), if anything.
std::optional<std::string> SettingsProblem() {
    ULONG len = 0;
    if (ORV_ExtGetConfigStatus(nullptr, &len) != SAR_OK || len == 0) return std::nullopt;
    std::vector<char> text(size_t{len} + 1, '\0');
    if (ORV_ExtGetConfigStatus(text.data(), &len) != SAR_OK) return std::nullopt;
    std::string status = text.data();
    // "<file>: <file>: cannot be read": name the file once.
    const size_t colon = status.find(": ");
    if (colon != std::string::npos &&
        status.compare(colon + 2, colon + 2, status.substr(0, colon) + ": ") == 0)
        status.erase(0, colon + 2);
    const std::string okEnd = ": ok";
    if (status.size() >= okEnd.size() &&
        status.compare(status.size() - okEnd.size(), okEnd.size(), okEnd) == 0)
        return std::nullopt;
    return status;
}

}  // namespace

std::vector<std::string> ListDevices() {
    ULONG size = 0;
    if (ORV_EnumDev(TRUE, nullptr, &size) != SAR_OK) {
        if (auto problem = SettingsProblem())
            throw Failure("cannot use the settings (" + *problem +
                          "): make a virtual token with 'orvtool vcard init', or set ORV_CONFIG");
        if (auto trouble = ReaderTrouble(settings::ReaderBackend()))
            throw Failure("cannot list the tokens: " + *trouble);
        throw Failure(
            "cannot list the tokens: the token library's listing failed, though the "
            "reader driver lists readers whose cards answer");
    }
    if (size == 0) return {};
    // Room for one more listing than asked: a reader may appear between the two calls.
    std::vector<char> list(size_t{size} + 256, '\0');
    ULONG got = static_cast<ULONG>(std::min<size_t>(list.size(), UINT32_MAX));
    Check(ORV_EnumDev(TRUE, list.data(), &got), "cannot list the tokens");
    return orv::SplitNameList(list, got);
}

std::string NoTokenHint() {
    if (auto problem = SettingsProblem())
        return "the settings cannot be used (" + *problem +
               "): make a virtual token with 'orvtool vcard init', or set ORV_CONFIG";
    if (auto trouble = ReaderTrouble(settings::ReaderBackend())) return *trouble;
    return "no reader holds a token of this kind (make a virtual one with 'orvtool vcard init')";
}

namespace {

template <class Enum, class Handle>
std::vector<std::string> Names(Enum* enumerate, Handle handle, const std::string& what,
                               const StatusContext& context = {}) {
    ULONG size = 0;
    Check(enumerate(handle, nullptr, &size), "cannot list the " + what, context);
    if (size == 0) return {};
    std::vector<char> list(size_t{size} + 1, '\0');
    ULONG got = size;
    Check(enumerate(handle, list.data(), &got), "cannot list the " + what, context);
    return orv::SplitNameList(list, std::min(got, size));
}

}  // namespace

std::vector<std::string> ApplicationNames(Device& device) {
    return Names(ORV_EnumApplication, device.handle(), "applications");
}

std::vector<std::string> FileNames(Application& app) {
    return Names(ORV_EnumFiles, app.handle(), "files");
}

std::vector<std::string> ContainerNames(Application& app) {
    return Names(ORV_EnumContainer, app.handle(), "containers");
}

}  // namespace orv::tool
