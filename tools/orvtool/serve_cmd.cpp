// orvtool vcard serve: puts one virtual card behind pcscd, through vsmartcard's virtual reader
// driver (vpcd), so that every PC/SC program (and the driver's "pcsc" backend) can use it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "frame/config.h"
#include "reader/virtual_readers.h"
#include "tools/orvtool/commands.h"
#include "tools/orvtool/vcard_setup.h"
#include "vcard/vpcd_server.h"

namespace orv::tool {
namespace {

namespace fs = std::filesystem;

struct ServeArgs {
    std::string dir;
    uint32_t card = 0;
    std::string host = vcard::vpcd::kDefaultHost;
    uint16_t port = vcard::vpcd::kDefaultPort;
};

// The write end of the pipe that SIGINT and SIGTERM wake the server through: the server looks
// at it only between frames, so a command under way is finished and committed whole first.
int g_stopWrite = -1;

extern "C" void OnStopSignal(int) {
    const int saved = errno;
    const char byte = 1;
    if (g_stopWrite >= 0 && ::write(g_stopWrite, &byte, 1) < 0) {
        // Nothing to do: the pipe already holds a byte, which is all it takes.
    }
    errno = saved;
}

// Installs the stop handlers for its lifetime; the pipe's read end is what Serve watches.
class StopSignals {
  public:
    StopSignals() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            throw Failure(std::string("cannot make the stop pipe: ") + std::strerror(errno));
        g_stopWrite = fds_[1];
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &oldInt_);
        ::sigaction(SIGTERM, &action, &oldTerm_);
        // A reader that goes away mid-answer is a failed write, not the end of the process.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &oldPipe_);
    }
    ~StopSignals() {
        ::sigaction(SIGINT, &oldInt_, nullptr);
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
        ::sigaction(SIGPIPE, &oldPipe_, nullptr);
        g_stopWrite = -1;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int read_end() const { return fds_[0]; }

  private:
    int fds_[2] = {-1, -1};
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
    struct sigaction oldPipe_ {};
};

fs::path CardFile(const ServeArgs& args) {
    const std::string file = reader::VirtualCardFile(args.card);
    if (!args.dir.empty()) return fs::path(args.dir) / file;
    if (!config::Usable()) throw Failure("cannot use the settings: " + config::StatusText());
    const std::string store = config::ReaderStore();
    if (store.empty()) throw Failure("no store directory: give --dir, or set [reader] store");
    return fs::path(store) / file;
}

void Say(const std::string& line) {
    std::fprintf(stderr, "orvtool vcard serve: %s\n", line.c_str());
    std::fflush(stderr);
}

void RunServe(const ServeArgs& args) {
    const fs::path file = CardFile(args);
    std::error_code ec;
    if (!fs::exists(file, ec))
        throw Failure("no card at " + file.string() + " (make one with: orvtool vcard init)");
    vcard::OpenResult opened = vcard::VirtualCard::Open(file);
    if (!opened.card) throw Failure(opened.error);
    vcard::VirtualCard& card = *opened.card;

    StopSignals stop;
    vcard::vpcd::ServeOptions options;
    options.host = args.host;
    options.port = args.port;
    options.stop_fd = stop.read_end();
    options.log = Say;
    Say("serving " + file.string() + " (serial " + SerialText(card.Info().serial) +
        ") to vpcd at " + args.host + ":" + std::to_string(args.port) + "; stop with Ctrl-C");
    switch (vcard::vpcd::Serve(card, options)) {
        case vcard::vpcd::Outcome::kStopped:
            Say("stopped");
            return;
        case vcard::vpcd::Outcome::kCardGone:
            throw Failure("the card " + file.string() +
                          " went away (its store was removed or failed)");
        case vcard::vpcd::Outcome::kBadAddress:
            throw Failure("cannot find the host " + args.host);
    }
}

}  // namespace

void AddServeCommand(CLI::App& app, const Output& output, Action& run) {
    (void)output;  // the command's output is its log on stderr
    CLI::App* vcard = app.get_subcommand("vcard");
    auto args = std::make_shared<ServeArgs>();
    CLI::App* serve = vcard->add_subcommand(
        "serve", "Put one virtual card behind pcscd, through vsmartcard's vpcd reader driver");
    serve->footer(
        "Connects to vpcd (the reader driver of the vsmartcard-vpcd package, which pcscd loads and "
        "which listens on port 35963 for its first reader, 35964 for its second) and answers for "
        "the card until stopped with SIGINT or SIGTERM; when vpcd goes away (pcscd restarting) it "
        "keeps trying to reach it again. Only the host it is told to reach is contacted; it "
        "listens "
        "on no port itself. The card's store stays the card: other programs may use the same card "
        "through the virtual readers meanwhile.");
    serve
        ->add_option("--dir", args->dir,
                     "Directory that holds the cards (as given to vcard init --dir); default: the "
                     "settings' store directory")
        ->type_name("DIR");
    serve->add_option("--card", args->card, "Which card of the directory: N for cardN.db")
        ->check(CLI::Range(0u, kMaxReaders - 1))
        ->type_name("N")
        ->default_val(0);
    serve->add_option("--host", args->host, "Where vpcd listens")
        ->type_name("HOST")
        ->default_val(vcard::vpcd::kDefaultHost);
    serve->add_option("--port", args->port, "vpcd's port for the reader that shall hold the card")
        ->check(CLI::Range(1, 65535))
        ->type_name("PORT")
        ->default_val(vcard::vpcd::kDefaultPort);
    serve->callback([&run, args] { run = [args] { RunServe(*args); }; });
}

}  // namespace orv::tool
