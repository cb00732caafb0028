// The trace hook every export calls on entry and exit. By default it discards everything; the
// [trace] file setting (or ORV_TRACE_FILE for quick debugging) records it to a file. Values that
// are secrets are wrapped in Secret(...) where they are traced and recorded as "***".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace orv::trace {

// Marks a traced value as a secret: it is never formatted, only "***" is recorded.
template <class T>
struct SecretValue {
    const T& value;
};
template <class T>
SecretValue<T> Secret(const T& value) {
    return {value};
}

// One formatted argument, already reduced to a printable form.
struct Arg {
    enum class Kind { Signed, Unsigned, Text, Pointer, Hidden } kind;
    long long s = 0;
    unsigned long long u = 0;
    const char* text = nullptr;
    const void* ptr = nullptr;
    size_t textLength = std::string_view::npos;  // npos: text is NUL-terminated
};

bool Enabled();
void Record(std::string_view line);
// Formats a printf-style text with its arguments; every conversion takes the next argument.
std::string Format(std::string_view fmt, std::span<const Arg> args);

template <class T>
Arg MakeArg(const T& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        return {Arg::Kind::Text, 0, 0, v, nullptr};
    } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
        return {Arg::Kind::Text, 0, 0, v.data(), nullptr, v.size()};  // a view need not end in NUL
    } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
        return {Arg::Kind::Pointer, 0, reinterpret_cast<uintptr_t>(v), nullptr, v};
    } else if constexpr (std::is_enum_v<D>) {
        return {Arg::Kind::Unsigned, 0, static_cast<unsigned long long>(v), nullptr, nullptr};
    } else if constexpr (std::is_signed_v<D>) {
        return {Arg::Kind::Signed, static_cast<long long>(v), 0, nullptr, nullptr};
    } else {
        static_assert(std::is_unsigned_v<D>, "trace arguments are numbers, text or pointers");
        return {Arg::Kind::Unsigned, 0, static_cast<unsigned long long>(v), nullptr, nullptr};
    }
}
template <class T>
Arg MakeArg(const SecretValue<T>&) {
    return {Arg::Kind::Hidden, 0, 0, nullptr, nullptr};
}
template <size_t N>
Arg MakeArg(const char (&v)[N]) {
    return {Arg::Kind::Text, 0, 0, v, nullptr};
}

// The text form of the hook: "ORV_VerifyPIN begin, hApplication=%x, szPIN=%s".
template <class... A>
void Text(std::string_view fmt, const A&... args) {
    if (!Enabled()) return;
    const Arg list[] = {MakeArg(args)..., Arg{Arg::Kind::Hidden}};
    Record(Format(fmt, std::span<const Arg>(list, sizeof...(A))));
}

// The buffer form: raw command or response bytes.
void Data(std::span<const uint8_t> bytes);
// The buffer form for bytes that carry a secret (PIN blocks, authentication data): only the
// count is recorded.
void SecretData(std::span<const uint8_t> bytes);

// The hook under its interface name, in both forms: a format text with its values, or a buffer
// and its count. Text() and Data() are the same calls.
template <class... A>
void TraceHook(std::string_view fmt, const A&... args) {
    Text(fmt, args...);
}
inline void TraceHook(const void* buffer, size_t count) {
    Data({static_cast<const uint8_t*>(buffer), count});
}

// Re-reads where traces go (after the configuration changed); tests use it.
void Reopen();

}  // namespace orv::trace
