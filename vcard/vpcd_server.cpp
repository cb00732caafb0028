// The vpcd card server: frames in, the card's answers out, and the reconnecting loop around it.
#include "vcard/vpcd_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace orv::vcard::vpcd {
namespace {

constexpr uint8_t kControlPowerOff = 0x00;
constexpr uint8_t kControlPowerOn = 0x01;
constexpr uint8_t kControlReset = 0x02;
constexpr uint8_t kControlAtr = 0x04;

// The largest frame body the two-byte length can announce.
constexpr size_t kMaxFrame = 0xFFFF;
// A frame that began arrives whole within this, or the reader is taken for broken: vpcd writes
// each frame with one call.
constexpr int kRestOfFrameMs = 10000;
// How long reaching vpcd may take before the attempt counts as failed.
constexpr int kConnectMs = 5000;
// Commands answered while another program holds the card's store past its wait: the command was
// not carried out, and the card has no more precise word for it.
constexpr uint16_t kSwNoDiagnosis = 0x6F00;

enum class Ready { kYes, kStop, kTimeout, kError };

// Waits until `fd` has `events` or `stop_fd` becomes readable; timeout_ms < 0 waits forever.
Ready WaitFor(int fd, short events, int stop_fd, int timeout_ms) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const nfds_t count = stop_fd >= 0 ? 2 : 1;
    for (;;) {
        const int n = ::poll(fds, count, timeout_ms);
        if (n < 0 && errno == EINTR) continue;  // a signal's handler writes to stop_fd
        if (n < 0) return Ready::kError;
        if (n == 0) return Ready::kTimeout;
        if (count == 2 && fds[1].revents != 0) return Ready::kStop;
        return Ready::kYes;
    }
}

bool StopRequested(int stop_fd) {
    if (stop_fd < 0) return false;
    pollfd fd = {stop_fd, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
}

enum class Read { kDone, kClosed, kStop, kFailed };

// vpcd writes a frame's length and its body with two calls, and Nagle holds the body back until
// the length is acknowledged: acknowledging at once (the kernel drops the setting again after a
// while, so it is renewed on every read) saves a delayed acknowledgement, some 40 ms, on every
// command. Not a TCP socket (a test's socket pair): nothing to do.
void AcknowledgeAtOnce(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Reads exactly `size` bytes. Only before the first byte of a frame (`atFrameStart`) may the wait
// be unbounded and a stop or a closed connection be clean.
Read ReadExact(int fd, uint8_t* into, size_t size, int stop_fd, bool atFrameStart) {
    size_t got = 0;
    while (got < size) {
        const bool clean = atFrameStart && got == 0;
        const Ready ready = WaitFor(fd, POLLIN, clean ? stop_fd : -1, clean ? -1 : kRestOfFrameMs);
        if (ready == Ready::kStop) return Read::kStop;
        if (ready != Ready::kYes) return Read::kFailed;
        const ssize_t n = ::recv(fd, into + got, size - got, 0);
        AcknowledgeAtOnce(fd);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n == 0) return clean ? Read::kClosed : Read::kFailed;
        if (n < 0) return Read::kFailed;
        got += static_cast<size_t>(n);
    }
    return Read::kDone;
}

// Sends `body`, then the status word when one is given, as one frame.
bool SendFrame(int fd, ByteView body, std::optional<uint16_t> sw = std::nullopt) {
    const size_t size = body.size() + (sw ? 2 : 0);
    if (size > kMaxFrame) return false;
    SecureBytes frame(2 + size);  // responses may carry key material
    frame[0] = static_cast<uint8_t>(size >> 8);
    frame[1] = static_cast<uint8_t>(size);
    if (!body.empty()) std::memcpy(frame.data() + 2, body.data(), body.size());
    if (sw) {
        frame[2 + body.size()] = static_cast<uint8_t>(*sw >> 8);
        frame[3 + body.size()] = static_cast<uint8_t>(*sw);
    }
    size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Answers one command APDU; an end when the connection cannot go on.
std::optional<End> Answer(int fd, VirtualCard& card, ByteView command, const Log& log) {
    // pcscd powers a card before it sends commands; one that is not powered had its session
    // cut, and carrying on would run commands against a session nobody started.
    if (!card.Powered()) return End::kMalformed;
    TransmitResult result = card.Transmit(command);
    ScopedWipe wipe(result.response.data.data(), result.response.data.size());
    switch (result.link) {
        case Link::kOk:
            break;
        case Link::kNoPower:
            return End::kMalformed;
        case Link::kCardGone:
            return End::kCardGone;
        case Link::kBusy:
            if (log) log("the card's store is held by another program; command refused");
            result.response.sw = kSwNoDiagnosis;
            result.response.data.clear();
            break;
    }
    if (!SendFrame(fd, result.response.data, result.response.sw)) return End::kIoError;
    return std::nullopt;
}

std::string Endpoint(const ServeOptions& options) {
    const bool ipv6 = options.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(options.port);
}

// Connects to vpcd; -1 with `why` set when it cannot be reached (or `unresolvable` when the host
// name does not resolve, which trying again will not mend).
int Connect(const ServeOptions& options, std::string& why, bool& unresolvable, bool& stopped) {
    unresolvable = false;
    stopped = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options.port);
    const int rc = ::getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        why = ::gai_strerror(rc);
        unresolvable = rc == EAI_NONAME;
        return -1;
    }
    int fd = -1;
    why = "no address";
    for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
        fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      at->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        int err = 0;
        if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                const Ready ready = WaitFor(fd, POLLOUT, options.stop_fd, kConnectMs);
                socklen_t len = sizeof err;
                if (ready == Ready::kStop) {
                    stopped = true;
                    err = EINTR;
                } else if (ready == Ready::kTimeout) {
                    err = ETIMEDOUT;
                } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                    err = errno;
                }
            }
        }
        if (err != 0) {
            why = std::strerror(err);
            ::close(fd);
            fd = -1;
            if (stopped) break;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) return -1;
    // Blocking from here on (reads and writes wait through poll); each frame is one small
    // write, so Nagle's delay would only slow every exchange.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Waits `wait` unless stopped first; true when stopped.
bool Pause(std::chrono::milliseconds wait, int stop_fd) {
    if (stop_fd < 0) {
        ::usleep(static_cast<useconds_t>(wait.count() * 1000));
        return false;
    }
    pollfd fd = {stop_fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&fd, 1, static_cast<int>(wait.count()));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

}  // namespace

Request Classify(ByteView frame) {
    if (frame.size() == 1) {
        switch (frame[0]) {
            case kControlPowerOff:
                return Request::kPowerOff;
            case kControlPowerOn:
                return Request::kPowerOn;
            case kControlReset:
                return Request::kReset;
            case kControlAtr:
                return Request::kAtr;
            default:
                return Request::kMalformed;
        }
    }
    // An APDU has its four header bytes. Past the short form's longest, only the extended form
    // (a zero byte after the header, then a two-byte length) can be a command; its own lengths
    // are the card's to judge, as it judges every command's.
    if (frame.size() < 4) return Request::kMalformed;
    const bool extended = frame.size() >= 7 && frame[4] == 0x00;
    if (frame.size() > kMaxShortApdu && !extended) return Request::kMalformed;
    return Request::kCommand;
}

const char* Describe(End end) {
    switch (end) {
        case End::kPeerClosed:
            return "vpcd closed the connection";
        case End::kMalformed:
            return "vpcd sent a frame that no reader sends";
        case End::kIoError:
            return "the connection failed";
        case End::kStopped:
            return "stopped";
        case End::kCardGone:
            return "the card's store is gone";
    }
    return "unknown";
}

End ServeConnection(int fd, VirtualCard& card, int stop_fd, const Log& log) {
    // Commands carry PIN cryptograms and key material: the buffer is wiped when it is dropped.
    SecureBytes body(kMaxFrame);
    End end = End::kIoError;
    for (;;) {
        uint8_t length[2];
        Read read = ReadExact(fd, length, sizeof length, stop_fd, true);
        if (read == Read::kStop) {
            end = End::kStopped;
            break;
        }
        if (read == Read::kClosed) {
            end = End::kPeerClosed;
            break;
        }
        if (read != Read::kDone) break;
        const size_t size = static_cast<size_t>(length[0] << 8 | length[1]);
        if (size == 0) {
            end = End::kMalformed;
            break;
        }
        if (ReadExact(fd, body.data(), size, stop_fd, false) != Read::kDone) break;
        const ByteView frame(body.data(), size);

        std::optional<End> stop;
        switch (Classify(frame)) {
            case Request::kPowerOff:
                card.PowerOff();
                break;
            case Request::kPowerOn:
                if (card.PowerOn().empty()) stop = End::kCardGone;
                break;
            case Request::kReset:
                if (card.Reset().empty()) stop = End::kCardGone;
                break;
            case Request::kAtr:
                if (!card.StorePresent())
                    stop = End::kCardGone;
                else if (!SendFrame(fd, card.Atr()))
                    stop = End::kIoError;
                break;
            case Request::kCommand:
                stop = Answer(fd, card, frame, log);
                break;
            case Request::kMalformed:
                stop = End::kMalformed;
                break;
        }
        Wipe(body.data(), size);
        if (stop) {
            end = *stop;
            break;
        }
    }
    // Out of the reader: the session ends as at a power cut.
    card.PowerOff();
    return end;
}

Outcome Serve(VirtualCard& card, const ServeOptions& options) {
    auto say = [&](const std::string& line) {
        if (options.log) options.log(line);
    };
    const std::string where = Endpoint(options);
    std::chrono::milliseconds wait = options.first_wait;
    bool toldUnreachable = false;
    for (;;) {
        if (StopRequested(options.stop_fd)) return Outcome::kStopped;
        std::string why;
        bool unresolvable = false;
        bool stopped = false;
        const int fd = Connect(options, why, unresolvable, stopped);
        if (stopped) return Outcome::kStopped;
        if (fd >= 0) {
            say("connected to vpcd at " + where);
            toldUnreachable = false;
            const End end = ServeConnection(fd, card, options.stop_fd, options.log);
            ::close(fd);
            if (end == End::kStopped) return Outcome::kStopped;
            say(std::string("connection to vpcd at ") + where + " ended: " + Describe(end));
            if (end == End::kCardGone) return Outcome::kCardGone;
            wait = options.first_wait;
        } else if (unresolvable) {
            say("cannot find vpcd's host " + options.host + ": " + why);
            return Outcome::kBadAddress;
        } else if (!toldUnreachable) {
            say("cannot reach vpcd at " + where + " (" + why + "); trying again until it answers");
            toldUnreachable = true;
        }
        if (Pause(wait, options.stop_fd)) return Outcome::kStopped;
        if (fd < 0) wait = std::min(wait * 2, options.max_wait);
    }
}

}  // namespace orv::vcard::vpcd
