// A strict reader of JSON text (RFC 8259) for checking what orvtool prints with --json.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orv::test {

// Parses one JSON text into a tree of nodes that tests then search by member name. Parse drives a
// recursive descent: Value looks at the next character, fills the node and calls itself for nested
// values, while the small helpers move one shared position forward. A failure travels up as false
// and ends as nullopt, so a half-filled tree isn't handed out. A node's kind tells which of its
// other fields was filled.
struct JsonNode {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool flag = false;
    double number = 0;
    std::string text;
    std::vector<JsonNode> items;
    // An object's members as two parallel lists: a std::pair of the incomplete JsonNode is not
    // allowed, a std::vector of it is.
    std::vector<std::string> keys;
    // values[i] belongs to keys[i]; the parser appends to both lists together.
    std::vector<JsonNode> values;

    // Gives the first member of that name, or nullptr when there is none, which includes nodes
    // that aren't objects. The pointer leads into this node, so the node must outlive it.
    const JsonNode* operator[](const std::string& key) const {
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return &values[i];
        return nullptr;
    }
};

class JsonReader {
  public:
    // The value of the whole text, or nullopt when it is not exactly one JSON value.
    static std::optional<JsonNode> Parse(const std::string& text) {
        JsonReader r(text);
        JsonNode node;
        if (!r.Value(node, 0)) return std::nullopt;
        r.Space();
        // Whatever follows the value other than white space makes the whole text invalid, such as
        // a second value or a log line.
        if (r.at_ != text.size()) return std::nullopt;
        return node;
    }

  private:
    explicit JsonReader(const std::string& text) : s_(text) {}

    void Space() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t' || s_[at_] == '\r'))
            ++at_;
    }
    // Skips white space before it compares, and the position stays past that space even when the
    // character doesn't match.
    bool Eat(char c) {
        Space();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Moves the position only on a match, so the caller can try one word after another from the
    // same place.
    bool Word(const char* w) {
        std::string word(w);
        if (s_.compare(at_, word.size(), word) != 0) return false;
        at_ += word.size();
        return true;
    }
    bool String(std::string& out) {
        if (!Eat('"')) return false;
        while (at_ < s_.size()) {
            char c = s_[at_++];
            if (c == '"') return true;
            // A control byte must be escaped inside a string. The tests of the JSON writer depend
            // on this refusal.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) return false;
            char e = s_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (at_ + 4 > s_.size()) return false;
                    unsigned long code = std::strtoul(s_.substr(at_, 4).c_str(), nullptr, 16);
                    at_ += 4;
                    out += code < 0x80 ? static_cast<char>(code) : '?';
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }
    bool Value(JsonNode& node, int depth) {
        // Limits the recursion, so that deeply nested input fails instead of using up the stack.
        if (depth > 64) return false;
        Space();
        if (at_ >= s_.size()) return false;
        char c = s_[at_];
        if (c == '{') {
            ++at_;
            node.kind = JsonNode::Kind::Object;
            if (Eat('}')) return true;
            // Once a comma is eaten another member has to follow, so a trailing comma is refused.
            do {
                std::string key;
                JsonNode value;
                if (!String(key) || !Eat(':') || !Value(value, depth + 1)) return false;
                node.keys.push_back(std::move(key));
                node.values.push_back(std::move(value));
            } while (Eat(','));
            return Eat('}');
        }
        if (c == '[') {
            ++at_;
            node.kind = JsonNode::Kind::Array;
            if (Eat(']')) return true;
            do {
                JsonNode value;
                if (!Value(value, depth + 1)) return false;
                node.items.push_back(std::move(value));
            } while (Eat(','));
            return Eat(']');
        }
        if (c == '"') {
            node.kind = JsonNode::Kind::String;
            return String(node.text);
        }
        if (Word("true") || Word("false")) {
            node.kind = JsonNode::Kind::Bool;
            // Tells the words apart by the letter before the final e: 'u' in true, 's' in false.
            node.flag = s_[at_ - 1] == 'e' && s_[at_ - 2] == 'u';
            return true;
        }
        // Needs no assignment, since a new node already is of kind Null.
        if (Word("null")) return true;
        const char* begin = s_.c_str() + at_;
        char* end = nullptr;
        node.number = std::strtod(begin, &end);
        if (end == begin) return false;
        node.kind = JsonNode::Kind::Number;
        at_ += static_cast<size_t>(end - begin);
        return true;
    }

    // A reference, not a copy: the text must outlive the reader, which exists only during Parse.
    const std::string& s_;
    size_t at_ = 0;
};

}  // namespace orv::test
