// Random bytes from the card, eight at a time.
#include <algorithm>
#include <array>

#include "cardcmd/access.h"
#include "token/support.h"

namespace {

using orv::frame::ToDevice;
using orv::token::DeviceHandle;
using orv::token::Exit;
using orv::token::Guard;
namespace cardcmd = orv::cardcmd;
namespace trace = orv::trace;

constexpr size_t kChallengeLength = 8;

// One 8-byte challenge into `dest`; a card that answers with fewer bytes gave none.
bool Challenge(DeviceHandle dev, std::span<uint8_t, kChallengeLength> dest) {
    return cardcmd::GetChallenge(dev, kChallengeLength, dest).okWith(kChallengeLength);
}

}  // namespace

extern "C" ORV_EXPORT ULONG DEVAPI ORV_GenRandom(DEVHANDLE hDev, BYTE* pbRandom,
                                                 ULONG ulRandomLen) {
    return Guard("ORV_GenRandom", SAR_FAIL, [&]() -> ULONG {
        const DeviceHandle dev = orv::token::OpenDevice(hDev);
        trace::Text("ORV_GenRandom begin, hDev=%x, ulRandomLen=%x", ToDevice(hDev), ulRandomLen);
        // This export tests its device handle before its buffer.
        if (dev == 0) return Exit("ORV_GenRandom", "err0", SAR_INVALIDHANDLEERR);
        if (pbRandom == nullptr) return Exit("ORV_GenRandom", "err1", SAR_INVALIDPARAMERR);
        // Whole challenges go straight into the caller's buffer; bytes delivered before a
        // failure stay there.
        size_t done = 0;
        for (; ulRandomLen - done >= kChallengeLength; done += kChallengeLength)
            if (!Challenge(dev,
                           std::span<uint8_t, kChallengeLength>(pbRandom + done, kChallengeLength)))
                return Exit("ORV_GenRandom", "err2", SAR_GENRANDERR);
        if (done < ulRandomLen) {
            std::array<uint8_t, kChallengeLength> scratch{};
            if (!Challenge(dev, scratch)) return Exit("ORV_GenRandom", "err2", SAR_GENRANDERR);
            std::copy_n(scratch.begin(), ulRandomLen - done, pbRandom + done);
        }
        return Exit("ORV_GenRandom", "ok", SAR_OK);
    });
}
