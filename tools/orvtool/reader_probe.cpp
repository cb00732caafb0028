#include "tools/orvtool/reader_probe.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#define ORV_READER_NO_PROTOTYPES
#include "orv/reader.h"
#include "orv/skf.h"
#include "tools/orvtool/platform.h"

namespace orv::tool {
namespace {

// The name the token library loads the driver by, so that both find the same file.
const std::string kDriver = platform::LibraryFileName("ORV_Reader");
const char* const kPcscLite = platform::kPcscLibrary;
constexpr uint32_t kMaxReaders = 64;

// The driver returns plain integers and ReaderResult is a scoped enum, so the two compare only
// through a cast.
bool Is(int32_t result, ReaderResult what) {
    return result == static_cast<int32_t>(what);
}

// The driver as the token library finds it: the copy it holds, else the first file of that name
// on LD_LIBRARY_PATH or beside the token library, else the system's search.
class LoadedDriver {
  public:
    LoadedDriver() : library_(platform::Library::Held(kDriver)) {
        if (!library_.loaded()) {
            std::string path = Candidate();
            library_ = platform::Library::Open(path.empty() ? kDriver : path);
        }
    }

    bool loaded() const { return library_.loaded(); }
    const std::string& error() const { return library_.error(); }

    template <class Fn>
    Fn Find(const char* name) const {
        return reinterpret_cast<Fn>(library_.Symbol(name));
    }

    // The file that was loaded.
    std::string Path() const {
        std::string path = library_.Path();
        return path.empty() ? kDriver : path;
    }

  private:
    static std::string Candidate() {
        namespace fs = std::filesystem;
        std::vector<fs::path> dirs;
        if (const char* env = std::getenv(platform::kLibraryPathVariable); env != nullptr) {
            std::string list = env;
            for (size_t at = 0; at <= list.size();) {
                size_t end = list.find(platform::kPathListSeparator, at);
                if (end == std::string::npos) end = list.size();
                dirs.emplace_back(end > at ? list.substr(at, end - at) : ".");
                at = end + 1;
            }
        }
        if (fs::path beside =
                platform::DirectoryOfCode(reinterpret_cast<const void*>(&ORV_EnumDev));
            !beside.empty())
            dirs.push_back(beside);
        for (const fs::path& dir : dirs) {
            std::error_code ec;
            if (fs::exists(dir / kDriver, ec)) return (dir / kDriver).string();
        }
        return {};
    }

    platform::Library library_;
};

bool PcscLiteLoads() {
    return platform::Library::Open(kPcscLite).loaded();
}

std::string Unreachable(const std::string& backend) {
    if (backend == "pcsc") {
        if (!PcscLiteLoads())
            return std::string("pcsc-lite is not installed (") + kPcscLite +
                   " does not load), and the settings' [reader] backend is \"pcsc\"";
        return "no PC/SC service, or it has no reader: start pcscd and plug in a reader (the "
               "settings' [reader] backend is \"pcsc\")";
    }
    return "the virtual readers have no store directory: set [reader] store in the settings, or "
           "HOME";
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names)
        text += (text.empty() ? "" : ", ") + n;
    return text;
}

// The NUL-terminated name of a record, never read past its field.
std::string RecordName(const ReaderRecord& record) {
    // A field filled to its end without a NUL yields an empty name, which ReaderTrouble skips.
    size_t n = 0;
    while (n < sizeof record.name && record.name[n] != '\0')
        ++n;
    return n == sizeof record.name ? std::string() : std::string(record.name, n);
}

}  // namespace

std::optional<std::string> ReaderTrouble(const std::string& backend) {
    LoadedDriver driver;
    if (!driver.loaded()) {
        if (driver.error().find("cannot open shared object file") != std::string::npos)
            return std::string("cannot reach the reader driver ") + kDriver +
                   ": put its directory on LD_LIBRARY_PATH (" + driver.error() + ")";
        return std::string("the reader driver does not load: ") + driver.error();
    }
    auto list = driver.Find<PFN_ORV_ICC_Reader_ListReaders>("ORV_ICC_Reader_ListReaders");
    auto powerOn = driver.Find<PFN_ORV_ICC_Reader_CardPowerOn>("ORV_ICC_Reader_CardPowerOn");
    if (list == nullptr || powerOn == nullptr)
        return driver.Path() +
               " is not the orv reader driver: it lacks ORV_ICC_Reader_ListReaders or "
               "ORV_ICC_Reader_CardPowerOn";

    std::vector<ReaderRecord> records(kMaxReaders);
    uint32_t count = kMaxReaders;
    const int32_t listed = list(0, records.data(), &count);
    if (Is(listed, ReaderResult::kUnavailable)) return Unreachable(backend);
    if (Is(listed, ReaderResult::kCardBusy))
        return "the reader is in use by another program: try again when it is done";
    if (listed != 0)
        return "the reader driver cannot list the readers (result " + std::to_string(listed) + ")";
    if (count == 0) return "the reader driver finds no reader: plug one in";
    if (count > kMaxReaders) count = kMaxReaders;

    std::vector<std::string> busy, empty, failed;
    bool answered = false;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string name = RecordName(records[i]);
        if (name.empty()) continue;
        uint8_t atr[64] = {};
        uint32_t atrLen = sizeof atr;
        const int32_t powered = powerOn(&records[i], atr, &atrLen);
        if (powered == 0)
            answered = true;
        else if (Is(powered, ReaderResult::kCardBusy))
            busy.push_back(name);
        else if (Is(powered, ReaderResult::kNoCard) || Is(powered, ReaderResult::kNoReader))
            empty.push_back(name);
        else
            failed.push_back(name + " (result " + std::to_string(powered) + ")");
    }
    if (!busy.empty())
        return "the card in " + Joined(busy) +
               " is in use by another program: try again when it is done";
    if (answered) return std::nullopt;
    if (!failed.empty()) return "the reader driver cannot power the card in " + Joined(failed);
    if (backend == "pcsc") return "no reader holds a card (" + Joined(empty) + ")";
    return "no virtual reader holds a card (make one with 'orvtool vcard init')";
}

std::optional<std::string> CardTrouble(const std::string& reader) {
    LoadedDriver driver;
    if (!driver.loaded()) return std::nullopt;
    auto list = driver.Find<PFN_ORV_ICC_Reader_ListReaders>("ORV_ICC_Reader_ListReaders");
    auto powerOn = driver.Find<PFN_ORV_ICC_Reader_CardPowerOn>("ORV_ICC_Reader_CardPowerOn");
    if (list == nullptr || powerOn == nullptr) return std::nullopt;
    std::vector<ReaderRecord> records(kMaxReaders);
    uint32_t count = kMaxReaders;
    if (list(0, records.data(), &count) != 0) return std::nullopt;
    if (count > kMaxReaders) count = kMaxReaders;
    for (uint32_t i = 0; i < count; ++i) {
        if (RecordName(records[i]) != reader) continue;
        uint8_t atr[64] = {};
        uint32_t atrLen = sizeof atr;
        const int32_t powered = powerOn(&records[i], atr, &atrLen);
        if (Is(powered, ReaderResult::kNoCard) || Is(powered, ReaderResult::kNoReader))
            return "the reader " + reader +
                   " has no card any more (it was taken out, or the program serving it stopped)";
        if (Is(powered, ReaderResult::kCardBusy))
            return "the card in " + reader +
                   " is in use by another program: try again when it "
                   "is done";
        if (powered != 0) return "the card in " + reader + " does not answer";
        return std::nullopt;
    }
    return "the reader " + reader + " went away";
}

}  // namespace orv::tool
