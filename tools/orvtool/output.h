// What every orvtool command shares: the --json switch, a small JSON value to print, and the
// error that ends a command with a one-line reason.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/secure.h"

namespace orv::tool {

// Thrown by a command: main prints "orvtool: <reason>" and exits with `code`.
class Failure : public std::runtime_error {
  public:
    explicit Failure(const std::string& reason, int code = 1)
        : std::runtime_error(reason), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

// A JSON value. Objects keep their members in insertion order.
class Json {
  public:
    using Array = std::vector<Json>;
    using Object = std::vector<std::pair<std::string, Json>>;

    Json() : value_(nullptr) {}
    Json(bool b) : value_(b) {}
    Json(int64_t n) : value_(n) {}
    Json(uint32_t n) : value_(static_cast<int64_t>(n)) {}
    // The token interface's ULONG (unsigned long where long has 32 bits, as on Windows).
    Json(unsigned long n) : value_(static_cast<int64_t>(n)) {}
    Json(int n) : value_(static_cast<int64_t>(n)) {}
    Json(std::string s) : value_(std::move(s)) {}
    Json(const char* s) : value_(std::string(s)) {}
    Json(Array a) : value_(std::move(a)) {}

    static Json MakeObject() { return Json(Object{}); }
    // Adds a member to an object (and makes the value an object if it was null).
    Json& Set(std::string key, Json value);
    // Appends to an array (and makes the value an array if it was null).
    Json& Push(Json value);

    std::string Dump(int indent = 2) const;

  private:
    explicit Json(Object o) : value_(std::move(o)) {}
    void DumpTo(std::string& out, int indent, int depth) const;

    std::variant<std::nullptr_t, bool, int64_t, std::string, Array, Object> value_;
};

// Output settings every command sees.
struct Output {
    bool json = false;
};

// Lower-case hex of bytes.
std::string Hex(ByteView bytes);
// Bytes of hex text (either case), or false when the text is not hex of the given length.
bool ParseHex(const std::string& text, size_t length, SecureBytes& out);
// The same with the blanks around the digits (a file's closing newline) set aside.
bool ParseHexTrimmed(std::string_view text, size_t length, SecureBytes& out);

// Text of a fixed-size field that may lack its NUL.
std::string FieldText(const char* field, size_t size);

// Prints a value as JSON on standard output.
void PrintJson(const Json& value);
// A listing: one name a line, `none` when there are none, or for --json an object of the owner
// ({ownerKey: owner, listKey: [names]}).
void PrintNames(const Output& output, const char* ownerKey, const std::string& owner,
                const char* listKey, const std::vector<std::string>& names,
                const std::string& none);

}  // namespace orv::tool
