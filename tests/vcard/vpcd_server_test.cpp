// The vpcd card server, with the test playing vpcd: over a socket pair for the frames, and over a
// loopback listener for reaching vpcd, losing it and reaching it again.
#include "vcard/vpcd_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "vcard/card_fixture.h"

namespace orv::vcard::test {
namespace {

using vpcd::End;

// Long enough for any slow machine; a server that answers nothing fails the test, not hangs it.
constexpr int kAnswerMs = 20000;

Bytes Frame(ByteView body) {
    Bytes frame = {static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

class Pipe {
  public:
    Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
    ~Pipe() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int read_end() const { return fds_[0]; }
    void Signal() { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }

  private:
    int fds_[2] = {-1, -1};
};

// The reader's side of one connection.
class Reader {
  public:
    explicit Reader(int fd) : fd_(fd) {}
    ~Reader() { Close(); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void SendRaw(ByteView bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void Send(ByteView body) { SendRaw(Frame(body)); }
    void Control(uint8_t code) { Send(Bytes{code}); }

    // One frame from the card, or nothing when the connection closed (or stayed silent).
    std::optional<Bytes> Receive() {
        uint8_t length[2];
        if (!ReadExact(length, 2)) return std::nullopt;
        Bytes body(static_cast<size_t>(length[0] << 8 | length[1]));
        if (!ReadExact(body.data(), body.size())) return std::nullopt;
        return body;
    }
    // True when the card closed its end without sending anything more.
    bool SeesClose() {
        uint8_t byte;
        pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, kAnswerMs) != 1) return false;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }
    // A command's response: data, then the status word.
    Response Command(std::string_view hex) {
        Send(Hex(hex));
        std::optional<Bytes> answer = Receive();
        if (!answer || answer->size() < 2) return {{}, 0};
        Response r;
        r.sw = static_cast<uint16_t>((*answer)[answer->size() - 2] << 8 | answer->back());
        r.data.assign(answer->begin(), answer->end() - 2);
        return r;
    }

  private:
    bool ReadExact(uint8_t* into, size_t size) {
        for (size_t got = 0; got < size;) {
            pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, kAnswerMs) != 1) return false;
            const ssize_t n = ::recv(fd_, into + got, size - got, 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }
    int fd_;
};

// A card served on one end of a socket pair, by a card object of its own (as the serving
// process has), with the test's Reader on the other end.
class ServedCard : public CardTest {
  protected:
    void SetUp() override {
        CardTest::SetUp();
        auto opened = VirtualCard::Open(store_);
        ASSERT_TRUE(opened.card) << opened.error;
        served_ = std::move(opened.card);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        reader_.emplace(fds[0]);
        serverFd_ = fds[1];
        end_ = std::async(std::launch::async, [this] {
            return vpcd::ServeConnection(serverFd_, *served_, stop_.read_end());
        });
    }
    void TearDown() override {
        reader_->Close();  // ends the service if a test left it running
        if (end_.valid()) end_.wait();
        if (serverFd_ >= 0) ::close(serverFd_);
    }

    // How the service ended (it must end).
    End Ended() {
        EXPECT_EQ(end_.wait_for(std::chrono::milliseconds(kAnswerMs)), std::future_status::ready);
        return end_.get();
    }

    // The service ended as `expected`, and once its socket is closed (as the serving process
    // does) the reader finds nothing was answered before.
    void ExpectClosedWithoutAnswer(End expected) {
        EXPECT_EQ(Ended(), expected);
        ::close(serverFd_);
        serverFd_ = -1;
        EXPECT_TRUE(reader_->SeesClose());
    }

    // Reader admission over the wire, as the driver's security module performs it.
    void AdmitOverTheWire() {
        ASSERT_EQ(reader_->Command("00 A4 04 00 06 A0 00 00 00 30 01").sw, kOk);
        ASSERT_EQ(reader_->Command("80 FB 00 00 00").sw, kOk);
        const Response challenge = reader_->Command("00 84 00 00 10");
        ASSERT_EQ(challenge.sw, kOk);
        const Bytes signature = Sm2SignDigest(module_, Sm3(challenge.data));
        const Bytes admit = Cat({Hex("80 4A 00 00 D6"), certificate_, signature});
        reader_->Send(admit);
        std::optional<Bytes> answer = reader_->Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(ToHex(*answer), "9000");
    }

    std::unique_ptr<VirtualCard> served_;
    std::optional<Reader> reader_;
    int serverFd_ = -1;
    Pipe stop_;
    std::future<End> end_;
};

TEST_F(ServedCard, AnswersTheAtrAndCommandsOncePowered) {
    reader_->Control(0x04);
    std::optional<Bytes> atr = reader_->Receive();
    ASSERT_TRUE(atr);
    EXPECT_EQ(*atr, served_->Atr());

    reader_->Control(0x01);
    const Response selected = reader_->Command("00 A4 04 00 06 A0 00 00 00 30 01");
    EXPECT_EQ(selected.sw, kOk);
    const Response challenge = reader_->Command("00 84 00 00 08");
    EXPECT_EQ(challenge.sw, kOk);
    EXPECT_EQ(challenge.data.size(), 8u);

    reader_->Close();
    EXPECT_EQ(Ended(), End::kPeerClosed);
    EXPECT_FALSE(served_->Powered()) << "a card out of its reader has no session";
}

// What the reader sends between two sessions; each must forget the first one's admission.
struct SessionBreak {
    const char* name;
    Bytes controls;
};
void PrintTo(const SessionBreak& c, std::ostream* os) {
    *os << c.name;
}

class SessionBreaks : public ServedCard, public ::testing::WithParamInterface<SessionBreak> {};

TEST_P(SessionBreaks, ForgetTheSessionAsThePowerCycleDoes) {
    reader_->Control(0x01);
    ASSERT_NO_FATAL_FAILURE(AdmitOverTheWire());
    // The serial number is served to an admitted reader only.
    const Response serial = reader_->Command("80 FB 00 01 00");
    ASSERT_EQ(serial.sw, kOk);
    EXPECT_EQ(serial.data.size(), 6u);

    for (uint8_t control : GetParam().controls) {
        reader_->Control(control);
        if (control == 0x04) {
            EXPECT_EQ(reader_->Receive(), served_->Atr());  // the only control answered
        }
    }
    EXPECT_EQ(reader_->Command("80 FB 00 01 00").sw, 0x6982);
    ASSERT_NO_FATAL_FAILURE(AdmitOverTheWire());
    EXPECT_EQ(reader_->Command("80 FB 00 01 00").sw, kOk);
}

INSTANTIATE_TEST_SUITE_P(Frames, SessionBreaks,
                         ::testing::Values(SessionBreak{"Reset", {0x02}},
                                           SessionBreak{"PowerOffOn", {0x00, 0x01}},
                                           SessionBreak{"AtrRequestThenReset", {0x04, 0x02}}),
                         [](const auto& row) { return std::string(row.param.name); });

// Bytes no reader sends: the connection is closed, nothing is answered, and the card is
// served again on the next connection as before.
struct BadFrame {
    const char* name;
    Bytes bytes;  // as they go on the wire, length included
    End end;
};
void PrintTo(const BadFrame& c, std::ostream* os) {
    *os << c.name;
}

Bytes ShortApduOf(size_t size) {
    Bytes apdu = Hex("00 D6 00 00 FF");
    apdu.resize(size, 0x5A);
    return apdu;
}

class BadFrames : public ServedCard, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(BadFrames, CloseTheConnectionWithoutAnAnswer) {
    reader_->Control(0x01);
    ASSERT_EQ(reader_->Command("00 A4 04 00 06 A0 00 00 00 30 01").sw, kOk);
    reader_->SendRaw(GetParam().bytes);
    if (GetParam().end == End::kIoError) {
        reader_->Close();  // the frame never completes
        EXPECT_EQ(Ended(), End::kIoError);
    } else {
        ExpectClosedWithoutAnswer(GetParam().end);
    }
    EXPECT_FALSE(served_->Powered());

    // The card itself is as it was: a new connection is served.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Reader again(fds[0]);
    auto end =
        std::async(std::launch::async, [&] { return vpcd::ServeConnection(fds[1], *served_, -1); });
    again.Control(0x01);
    EXPECT_EQ(again.Command("00 A4 04 00 06 A0 00 00 00 30 01").sw, kOk);
    again.Close();
    EXPECT_EQ(end.get(), End::kPeerClosed);
    ::close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrames,
    ::testing::Values(BadFrame{"Empty", Hex("00 00"), End::kMalformed},
                      BadFrame{"TwoBytes", Frame(Hex("00 A4")), End::kMalformed},
                      BadFrame{"ThreeBytes", Frame(Hex("00 A4 04")), End::kMalformed},
                      BadFrame{"UnknownControl03", Frame(Hex("03")), End::kMalformed},
                      BadFrame{"UnknownControlFF", Frame(Hex("FF")), End::kMalformed},
                      BadFrame{"ShortApduOneByteTooLong", Frame(ShortApduOf(262)), End::kMalformed},
                      BadFrame{"LongestFrameNotExtended", Frame(ShortApduOf(0xFFFF)),
                               End::kMalformed},
                      BadFrame{"StopsHalfWay", Hex("00 0A 00 A4 04 00"), End::kIoError}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ServedCard, TheLongestShortApduAndExtendedOnesReachTheCard) {
    reader_->Control(0x01);
    ASSERT_EQ(reader_->Command("00 A4 04 00 06 A0 00 00 00 30 01").sw, kOk);
    // The card judges these by their own lengths; each is answered, none closes the connection.
    const Bytes apdus[] = {ShortApduOf(vpcd::kMaxShortApdu), Hex("00 B0 00 00 00 01 00"),
                           Cat({Hex("00 D6 00 00 00 01 2C"), Bytes(300, 0x11)})};
    for (const Bytes& apdu : apdus) {
        reader_->Send(apdu);
        std::optional<Bytes> answer = reader_->Receive();
        ASSERT_TRUE(answer) << "frame of " << apdu.size() << " bytes";
        EXPECT_GE(answer->size(), 2u);
    }
}

TEST_F(ServedCard, ACommandBeforePowerOnClosesTheConnection) {
    // pcscd powers the card before any command; one without power has no session to run in.
    reader_->Send(Hex("00 A4 04 00 06 A0 00 00 00 30 01"));
    ExpectClosedWithoutAnswer(End::kMalformed);
}

TEST_F(ServedCard, StopsBetweenFramesWhenAsked) {
    reader_->Control(0x01);
    ASSERT_EQ(reader_->Command("00 A4 04 00 06 A0 00 00 00 30 01").sw, kOk);
    stop_.Signal();
    EXPECT_EQ(Ended(), End::kStopped);
    EXPECT_FALSE(served_->Powered());
}

TEST_F(ServedCard, AStoreTakenAwayEndsTheService) {
    reader_->Control(0x01);
    ASSERT_EQ(reader_->Command("00 A4 04 00 06 A0 00 00 00 30 01").sw, kOk);
    std::filesystem::remove(store_);
    // vpcd's presence poll: the ATR request finds no card.
    reader_->Control(0x04);
    ExpectClosedWithoutAnswer(End::kCardGone);
}

// Serve reaching vpcd over loopback TCP: the test's socket is bound but not yet listening, so
// the first attempts are refused; once it listens the card comes, and after the test drops the
// connection the card comes back by itself.
TEST_F(CardTest, ServeReachesVpcdWhenItListensAndAgainAfterItGoes) {
    card_.reset();
    auto opened = VirtualCard::Open(store_);
    ASSERT_TRUE(opened.card) << opened.error;

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    Pipe stop;
    std::mutex mutex;
    std::vector<std::string> lines;
    vpcd::ServeOptions options;
    options.port = ntohs(address.sin_port);
    options.first_wait = std::chrono::milliseconds(10);
    options.max_wait = std::chrono::milliseconds(40);
    options.stop_fd = stop.read_end();
    options.log = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    };
    auto outcome =
        std::async(std::launch::async, [&] { return vpcd::Serve(*opened.card, options); });

    // Refused attempts are logged once, however many there are.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lock(mutex);
            if (!lines.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(::listen(listener, 1), 0);
    auto accept = [&] {
        pollfd p = {listener, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, kAnswerMs), 1);
        return std::make_unique<Reader>(::accept(listener, nullptr, nullptr));
    };
    auto atrOf = [&](Reader& reader) {
        reader.Control(0x04);
        return reader.Receive();
    };
    std::unique_ptr<Reader> first = accept();
    EXPECT_EQ(atrOf(*first), opened.card->Atr());
    first.reset();  // vpcd goes away
    std::unique_ptr<Reader> second = accept();
    EXPECT_EQ(atrOf(*second), opened.card->Atr());
    // Stopped while connected: the end of the service is not a lost connection.
    stop.Signal();
    ASSERT_EQ(outcome.wait_for(std::chrono::milliseconds(kAnswerMs)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), vpcd::Outcome::kStopped);
    second.reset();
    ::close(listener);

    const std::string where = "127.0.0.1:" + std::to_string(options.port);
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].find("cannot reach vpcd at " + where), 0u) << lines[0];
    EXPECT_EQ(lines[1], "connected to vpcd at " + where);
    EXPECT_EQ(lines[2], "connection to vpcd at " + where + " ended: vpcd closed the connection");
    EXPECT_EQ(lines[3], "connected to vpcd at " + where);
}

}  // namespace
}  // namespace orv::vcard::test
