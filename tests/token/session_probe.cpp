// token_session_probe: one long-lived application on the token library, driven a line at a time
// by scripts/test-pcsc.sh while the card and pcscd come and go under it. Each command on standard
// input prints one line: "<command> ok" or "<command> error 0x<result>".
//   open    list the present devices and connect to the first
//   info    ORV_GetDevInfo on the open device
//   random  ORV_GenRandom of 8 bytes on the open device
//   close   ORV_DisConnectDev
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "orv/skf.h"

namespace {

ULONG Open(DEVHANDLE& dev) {
    ULONG size = 0;
    if (ULONG r = ORV_EnumDev(TRUE, nullptr, &size); r != SAR_OK) return r;
    if (size <= 1) return SAR_FAIL;  // no device listed
    std::vector<char> names(size);
    if (ULONG r = ORV_EnumDev(TRUE, names.data(), &size); r != SAR_OK) return r;
    return ORV_ConnectDev(names.data(), &dev);
}

}  // namespace

int main() {
    DEVHANDLE dev = nullptr;
    std::string command;
    while (std::getline(std::cin, command)) {
        ULONG r = SAR_FAIL;
        if (command == "open") {
            r = Open(dev);
        } else if (command == "info") {
            DEVINFO info{};
            r = ORV_GetDevInfo(dev, &info);
        } else if (command == "random") {
            BYTE bytes[8] = {};
            r = ORV_GenRandom(dev, bytes, sizeof bytes);
        } else if (command == "close") {
            r = ORV_DisConnectDev(dev);
            dev = nullptr;
        } else if (command == "quit") {
            break;
        }
        if (r == SAR_OK)
            std::printf("%s ok\n", command.c_str());
        else
            std::printf("%s error 0x%08lX\n", command.c_str(), static_cast<unsigned long>(r));
        std::fflush(stdout);
    }
    if (dev != nullptr) ORV_DisConnectDev(dev);
    return 0;
}
