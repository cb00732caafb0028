// The token library faked at the module's edge: a model of readers, cards, applications with
// their two PINs, containers with key pairs and certificates, and files, behind an Edge whose
// functions act on it. Tests set the model up, run the module's C_ functions and look at what
// the model holds afterwards. It also counts the calls, the handles still open and any two
// calls that ran at the same time (the token library allows one caller at a time).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkcs11/edge.h"

namespace orv::test {

using Bytes = std::vector<uint8_t>;

struct FakeKeyPair {
    Bytes publicBlob;  // RSAPUBLICKEYBLOB or ECCPUBLICKEYBLOB bytes; empty: no such pair
    Bytes certificate;
};

struct FakeContainer {
    explicit FakeContainer(std::string n = "") : name(std::move(n)) {}
    std::string name;
    ULONG type = CONTAINER_TYPE_EMPTY;
    FakeKeyPair sign, exchange;
};

struct FakeFile {
    std::string name;
    Bytes data;
    ULONG readRights = SECURE_ANYONE_ACCOUNT;
    ULONG writeRights = SECURE_USER_ACCOUNT;
};

struct FakePin {
    std::string value;
    ULONG max = 5;
    ULONG left = 5;
    bool verified = false;
};

struct FakeApp {
    explicit FakeApp(std::string n = "") : name(std::move(n)) {}
    std::string name;
    FakePin user{"1234"};
    FakePin admin{"admin#1"};
    std::vector<FakeContainer> containers;
    std::vector<FakeFile> files;

    FakeContainer* Container(const std::string& n);
    FakeFile* File(const std::string& n);
};

struct FakeDevice {
    std::string reader;
    bool present = true;
    DEVINFO info{};
    std::vector<FakeApp> apps;
    // Device authentication: SM4-ECB under the key of the last GenRandom's 8 bytes and 8 zero
    // bytes; it lets DeleteApplication and CreateApplication through.
    Bytes deviceKey = Bytes(16, 0x11);
    Bytes challenge;
    bool authenticated = false;

    FakeApp* App(const std::string& n);
};

class FakeCard {
  public:
    static FakeCard& Get();
    // An empty model: no readers, no failures, counters at zero.
    void Reset();

    // A reader holding a card with the given label and serial number.
    FakeDevice& AddDevice(const std::string& reader, const std::string& label = "ORV Token",
                          const std::string& serial = "0123456789ABCDEF0123");
    FakeDevice* Device(const std::string& reader);

    std::vector<FakeDevice> devices;
    // Export name -> the status it returns instead of doing its work ("GenRSAKeyPair").
    std::map<std::string, ULONG> failures;
    // Export name -> how many calls fail before it works again (unset: every call).
    std::map<std::string, int> failuresLeft;
    // Export name -> how often it was called.
    std::map<std::string, int> calls;
    // Handles handed out and not yet closed, by kind ("dev", "app", "con").
    std::map<std::string, int> open;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    uint8_t nextRandom = 0;  // GenRandom gives 0, 1, 2, ...
    // CreateFile gives every file the card's own rights (anyone reads, the user writes), as the
    // token library sends none.
    bool cardSetsRights = false;
    // The token library's own way: outputs written whole, the caller's size not looked at.
    bool uncheckedSizes = false;
    // Runs once, right after a length query of this export ("EnumContainer"): another program
    // changing the card between the two calls.
    std::map<std::string, std::function<void()>> afterLengthQuery;
};

// An Edge whose functions act on FakeCard::Get(); exports the module does not use stay null.
const p11::Edge& FakeEdge();

// Public key blobs as the card writes them: big numbers right-aligned in their fields.
Bytes RsaBlob(const Bytes& modulus, const Bytes& exponent);
Bytes EccBlob(const Bytes& x, const Bytes& y);

}  // namespace orv::test
