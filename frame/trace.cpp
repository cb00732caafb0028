#include "frame/trace.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "frame/config.h"
#include "frame/os.h"

namespace orv::trace {
namespace {

struct Sink {
    // Tells "not looked up yet" from "looked up, no file": fd is -1 in both cases.
    bool resolved = false;
    int fd = -1;
};

Sink& TheSink() {
    static Sink sink;
    return sink;
}

// Where traces go: ORV_TRACE_FILE (quick debugging) wins over the [trace] file setting.
std::optional<std::string> TargetPath() {
    if (const char* env = os::SecureEnv("ORV_TRACE_FILE"); env != nullptr && *env != '\0')
        return std::string(env);
    return config::TraceFile();
}

void Resolve(Sink& sink) {
    // Set before the lookup, so a missing path or a failed open is remembered and not retried on
    // every traced call.
    sink.resolved = true;
    auto path = TargetPath();
    if (!path || path->empty()) return;
    // Owner-only: traces name devices, files and applications of the user.
    sink.fd = os::OpenAppend(*path);
}

// The caller's conversion is rebuilt from checked pieces (flags, width, precision, conversion).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void AppendNumber(std::string& out, std::string_view spec, char conv, const Arg& a) {
    // Format() passes at most 15 characters of spec, so the longest result, with %, ll, the
    // conversion and the NUL, takes 20 bytes. Spec "08" with 'X' gives "%08llX".
    char fmt[32];
    char buf[128];
    // Every number is printed through the long long form of the caller's conversion.
    std::snprintf(fmt, sizeof fmt, "%%%.*sll%c", static_cast<int>(spec.size()), spec.data(), conv);
    // The casts below keep the argument's type in step with the conversion. An int of -1 under %x
    // was widened by MakeArg, so it prints as sixteen f's.
    const bool isSigned = conv == 'd' || conv == 'i';
    if (a.kind == Arg::Kind::Signed) {
        if (isSigned)
            std::snprintf(buf, sizeof buf, fmt, a.s);
        else
            std::snprintf(buf, sizeof buf, fmt, static_cast<unsigned long long>(a.s));
    } else {
        if (isSigned)
            std::snprintf(buf, sizeof buf, fmt, static_cast<long long>(a.u));
        else
            std::snprintf(buf, sizeof buf, fmt, a.u);
    }
    out += buf;
}
#pragma GCC diagnostic pop

void AppendText(std::string& out, const Arg& a) {
    if (a.text == nullptr)
        out += "(null)";
    else if (a.textLength == std::string_view::npos)
        out += a.text;
    else
        out.append(a.text, a.textLength);
}

void AppendArg(std::string& out, std::string_view spec, char conv, const Arg& a) {
    // Tested before any conversion, so no format letter can bring out a hidden value.
    if (a.kind == Arg::Kind::Hidden) {
        out += "***";
        return;
    }
    if (conv == 's') {
        if (a.kind == Arg::Kind::Text) {
            AppendText(out, a);
        } else {
            // A number under %s prints in plain decimal; its width and flags are dropped.
            AppendNumber(out, "", a.kind == Arg::Kind::Signed ? 'd' : 'u', a);
        }
        return;
    }
    if (conv == 'p') {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%llx", a.u);
        out += buf;
        return;
    }
    if (conv == 'c') {
        out += static_cast<char>(a.kind == Arg::Kind::Signed ? a.s : static_cast<long long>(a.u));
        return;
    }
    // Text under a numeric conversion still prints as text, since its number fields hold only 0.
    if (a.kind == Arg::Kind::Text) {
        AppendText(out, a);
        return;
    }
    AppendNumber(out, spec, conv, a);
}

bool IsFlagOrWidth(char c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '.' || (c >= '0' && c <= '9');
}

}  // namespace

bool Enabled() {
    Sink& sink = TheSink();
    if (!sink.resolved) Resolve(sink);
    return sink.fd >= 0;
}

void Record(std::string_view line) {
    Sink& sink = TheSink();
    // Enabled() may open the file here, so fd is read only after it.
    if (!Enabled()) return;
    std::string text = "[" + std::to_string(os::ProcessId()) + "] ";
    text.append(line);
    text.push_back('\n');
    // One write per line keeps lines of several processes apart in an O_APPEND file.
    (void)os::WriteOnce(sink.fd, text);
}

std::string Format(std::string_view fmt, std::span<const Arg> args) {
    std::string out;
    out.reserve(fmt.size() + 32);
    size_t next = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < fmt.size() && IsFlagOrWidth(fmt[j]))
            ++j;
        // For "%-08lx" the spec is "-08"; the l is skipped below, because AppendNumber adds its
        // own ll.
        const std::string_view spec = fmt.substr(i + 1, j - i - 1);
        while (j < fmt.size() && (fmt[j] == 'l' || fmt[j] == 'h' || fmt[j] == 'z'))
            ++j;
        // A conversion cut off by the end of the text, as in "50%", is copied unchanged.
        if (j >= fmt.size()) {
            out.append(fmt.substr(i));
            break;
        }
        const char conv = fmt[j];
        if (next < args.size())
            AppendArg(out, spec.size() < 16 ? spec : std::string_view(), conv, args[next++]);
        else
            out += "(missing)";
        i = j;
    }
    return out;
}

void Data(std::span<const uint8_t> bytes) {
    if (!Enabled()) return;
    static const char kHex[] = "0123456789ABCDEF";
    std::string line = "data(" + std::to_string(bytes.size()) + "):";
    for (uint8_t b : bytes) {
        line.push_back(' ');
        line.push_back(kHex[b >> 4]);
        line.push_back(kHex[b & 15]);
    }
    Record(line);
}

void SecretData(std::span<const uint8_t> bytes) {
    if (!Enabled()) return;
    Record("data(" + std::to_string(bytes.size()) + "): ***");
}

void Reopen() {
    Sink& sink = TheSink();
    os::CloseFile(sink.fd);
    sink.fd = -1;
    sink.resolved = false;
}

}  // namespace orv::trace
