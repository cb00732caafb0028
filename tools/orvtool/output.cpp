#include "tools/orvtool/output.h"

#include <cstdio>

namespace orv::tool {
namespace {

void Quote(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void NewLine(std::string& out, int indent, int depth) {
    out += '\n';
    out.append(static_cast<size_t>(indent * depth), ' ');
}

}  // namespace

// Existing keys are not looked up, so setting one twice prints it twice. On a value that is
// neither null nor an object, std::get throws std::bad_variant_access.
Json& Json::Set(std::string key, Json value) {
    if (std::holds_alternative<std::nullptr_t>(value_)) value_ = Object{};
    std::get<Object>(value_).emplace_back(std::move(key), std::move(value));
    return *this;
}

Json& Json::Push(Json value) {
    if (std::holds_alternative<std::nullptr_t>(value_)) value_ = Array{};
    std::get<Array>(value_).push_back(std::move(value));
    return *this;
}

std::string Json::Dump(int indent) const {
    std::string out;
    DumpTo(out, indent, 0);
    return out;
}

// The opening bracket goes wherever the output stands, members one level deeper, the closing
// bracket back at `depth`. With indent 2, an object holding a = 1 prints as three lines, the
// middle one indented by two spaces.
void Json::DumpTo(std::string& out, int indent, int depth) const {
    if (std::holds_alternative<std::nullptr_t>(value_)) {
        out += "null";
    } else if (const bool* b = std::get_if<bool>(&value_)) {
        out += *b ? "true" : "false";
    } else if (const int64_t* n = std::get_if<int64_t>(&value_)) {
        out += std::to_string(*n);
    } else if (const std::string* s = std::get_if<std::string>(&value_)) {
        Quote(out, *s);
    } else if (const Array* a = std::get_if<Array>(&value_)) {
        if (a->empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (size_t i = 0; i < a->size(); ++i) {
            if (i != 0) out += ',';
            NewLine(out, indent, depth + 1);
            (*a)[i].DumpTo(out, indent, depth + 1);
        }
        NewLine(out, indent, depth);
        out += ']';
    } else {
        const Object& o = std::get<Object>(value_);
        if (o.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        for (size_t i = 0; i < o.size(); ++i) {
            if (i != 0) out += ',';
            NewLine(out, indent, depth + 1);
            Quote(out, o[i].first);
            out += ": ";
            o[i].second.DumpTo(out, indent, depth + 1);
        }
        NewLine(out, indent, depth);
        out += '}';
    }
}

std::string Hex(ByteView bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

// `length` counts bytes, not digits. The size check comes first because the loop indexes up to 2 *
// length - 1. As an example, "a7" gives 10 * 16 + 7 = 167.
bool ParseHex(const std::string& text, size_t length, SecureBytes& out) {
    auto value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() != 2 * length) return false;
    SecureBytes bytes(length);
    for (size_t i = 0; i < length; ++i) {
        int hi = value(text[2 * i]);
        int lo = value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    out = std::move(bytes);
    return true;
}

bool ParseHexTrimmed(std::string_view text, size_t length, SecureBytes& out) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    // ParseHex takes a std::string, so the digits are copied here; the copy is wiped whether or
    // not parsing succeeded, since it may hold a secret.
    std::string core(text);
    const bool ok = ParseHex(core, length, out);
    Wipe(core.data(), core.size());
    return ok;
}

std::string FieldText(const char* field, size_t size) {
    size_t n = 0;
    while (n < size && field[n] != '\0')
        ++n;
    return std::string(field, n);
}

void PrintJson(const Json& value) {
    std::printf("%s\n", value.Dump().c_str());
}

void PrintNames(const Output& output, const char* ownerKey, const std::string& owner,
                const char* listKey, const std::vector<std::string>& names,
                const std::string& none) {
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set(ownerKey, owner);
        Json list{Json::Array{}};
        for (const std::string& n : names)
            list.Push(n);
        result.Set(listKey, std::move(list));
        PrintJson(result);
        return;
    }
    if (names.empty()) {
        std::printf("%s\n", none.c_str());
        return;
    }
    for (const std::string& n : names)
        std::printf("%s\n", n.c_str());
}

}  // namespace orv::tool
