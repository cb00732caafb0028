// One parser for the provider's URIs; see uri.h for the grammar.
#include "provider/uri.h"

#include <cstdint>

namespace orv::prov {
namespace {

constexpr std::string_view kScheme = "orv:";

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value with its %XX escapes decoded; false on a broken escape or a NUL byte.
bool Decode(std::string_view in, SecureBytes& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(in[i]);
        if (in[i] == '%') {
            if (i + 2 >= in.size()) return false;
            const int hi = HexDigit(in[i + 1]);
            const int lo = HexDigit(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            b = static_cast<uint8_t>(hi * 16 + lo);
            i += 2;
        }
        if (b == 0) return false;
        const uint8_t one[1] = {b};
        out.append(ByteView(one, 1));
    }
    return true;
}

std::string Text(const SecureBytes& b) {
    return std::string(b.begin(), b.end());
}

bool Fail(std::string* error, std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
}

bool PathAttribute(std::string_view name, const SecureBytes& value, Uri& uri, std::string* error) {
    const std::string v = Text(value);
    if (name == "token") {
        uri.token = v;
    } else if (name == "app") {
        uri.app = v;
    } else if (name == "container") {
        uri.container = v;
    } else if (name == "object") {
        if (v == "sign")
            uri.pair = KeyPair::kSign;
        else if (v == "exch")
            uri.pair = KeyPair::kExchange;
        else
            return Fail(error, "object must be sign or exch, not \"" + v + "\"");
    } else if (name == "type") {
        if (v == "private")
            uri.type = ObjectType::kPrivate;
        else if (v == "public")
            uri.type = ObjectType::kPublic;
        else if (v == "cert")
            uri.type = ObjectType::kCert;
        else
            return Fail(error, "type must be private, public or cert, not \"" + v + "\"");
    } else {
        return Fail(error, "unknown attribute \"" + std::string(name) + "\"");
    }
    return true;
}

// Calls `each(name, value)` for every name=value of a list split at `sep`.
template <typename F>
bool ForEachAttribute(std::string_view list, char sep, std::string* error, F each) {
    while (!list.empty()) {
        const size_t end = list.find(sep);
        const std::string_view item = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0)
            return Fail(error, "an attribute without a name or value");
        SecureBytes value;
        if (!Decode(item.substr(eq + 1), value))
            return Fail(error, "a broken %-escape in attribute \"" +
                                   std::string(item.substr(0, eq)) + "\"");
        if (!each(item.substr(0, eq), value)) return false;
    }
    return true;
}

void Encode(std::string& out, std::string_view v) {
    static const char kHex[] = "0123456789ABCDEF";
    for (const char c : v) {
        const auto b = static_cast<uint8_t>(c);
        if (b <= 0x20 || b >= 0x7F || c == '%' || c == ';' || c == '?' || c == '&' || c == '=') {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
}

}  // namespace

std::optional<Uri> ParseUri(std::string_view text, std::string* error) {
    if (text.size() < kScheme.size() || text.substr(0, kScheme.size()) != kScheme) {
        Fail(error, "not an orv: URI");
        return std::nullopt;
    }
    text.remove_prefix(kScheme.size());
    const size_t q = text.find('?');
    const std::string_view path = text.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? "" : text.substr(q + 1);
    Uri uri;
    if (!ForEachAttribute(path, ';', error, [&](std::string_view n, const SecureBytes& v) {
            return PathAttribute(n, v, uri, error);
        }))
        return std::nullopt;
    if (!ForEachAttribute(query, '&', error, [&](std::string_view n, const SecureBytes& v) {
            if (n == "pin-value") uri.pinValue = v;
            if (n == "pin-source") uri.pinSource = Text(v);
            return true;
        }))
        return std::nullopt;
    if (!uri.pinValue.empty() && !uri.pinSource.empty()) {
        Fail(error, "pin-value and pin-source together");
        return std::nullopt;
    }
    if (uri.pinSource.rfind("file:", 0) == 0) uri.pinSource.erase(0, 5);
    if (uri.container.empty()) {
        Fail(error, "no container");
        return std::nullopt;
    }
    return uri;
}

std::string FormatUri(const Uri& uri) {
    std::string out(kScheme);
    auto add = [&out](std::string_view name, std::string_view value) {
        if (value.empty()) return;
        if (out.size() > kScheme.size()) out += ';';
        out += name;
        out += '=';
        Encode(out, value);
    };
    add("token", uri.token);
    add("app", uri.app);
    add("container", uri.container);
    add("object", uri.pair == KeyPair::kSign ? "sign" : "exch");
    switch (uri.type) {
        case ObjectType::kPrivate:
            add("type", "private");
            break;
        case ObjectType::kPublic:
            add("type", "public");
            break;
        case ObjectType::kCert:
            add("type", "cert");
            break;
        case ObjectType::kAny:
            break;
    }
    return out;
}

}  // namespace orv::prov
