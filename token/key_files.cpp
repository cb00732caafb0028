#include "token/key_files.h"

#include "cardcmd/filesystem.h"
#include "token/directory.h"
#include "token/external_auth.h"

namespace orv::token {

SelectedContainer::SelectedContainer(frame::DeviceHandle dev, const frame::ContainerRecord& record)
    : dev_(dev), selected_(SelectRecordDirectory(dev, record.name)) {}

SelectedContainer::~SelectedContainer() {
    if (!selected_) return;
    try {
        cardcmd::SelectParent(dev_);
    } catch (...) {
        // A scope that ends must not throw; the export has its status already.
    }
}

bool SelectKeyFile(frame::DeviceHandle dev, uint16_t fid) {
    return cardcmd::SelectChildEf(dev, fid).ok();
}

int32_t EnsureKeyFiles(frame::DeviceHandle dev, const KeyFileSet& files) {
    if (ExternalAuthDes(dev) != 0) return -1;
    for (size_t i = 0; i < files.fids.size(); ++i) {
        const uint16_t fid = files.fids[i];
        if (SelectKeyFile(dev, fid)) continue;
        const bool privateKey = i % 2 == 1;
        if (!cardcmd::CreateFile(dev, privateKey ? files.privateKind : files.publicKind,
                                 cardcmd::KeyFileData(fid, privateKey, files.size))
                 .ok())
            return -1;
    }
    return 0;
}

}  // namespace orv::token
