// The metadata file of an application: the callers' CKA_ID and CKA_LABEL of its objects.
#include "pkcs11/object_meta.h"

#include <algorithm>
#include <sstream>

#include "pkcs11/card_objects.h"

namespace orv::p11 {

namespace {

constexpr const char* kHeader = "orv-pkcs11-ids 1";
constexpr ULONG kMinMetaSize = 1024;

// Identity() prefixes and the kinds the file names them by.
constexpr std::pair<const char*, const char*> kKinds[] = {
    {"cert:sign:", "cert-sign"}, {"cert:exch:", "cert-exch"},
    {"pub:sign:", "pub-sign"},   {"pub:exch:", "pub-exch"},
    {"priv:sign:", "priv-sign"}, {"priv:exch:", "priv-exch"},
    {"file:", "file"},           {"pin:", "pin"}};

std::string Hex(const Bytes& b) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

bool Unhex(const std::string& text, Bytes& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (char c : {text[i], text[i + 1]}) {
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else
                return false;
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

bool OptionalHex(const std::string& text, std::optional<Bytes>& out) {
    if (text == "-") return true;
    Bytes b;
    if (!Unhex(text, b)) return false;
    out = std::move(b);
    return true;
}

// Whether the card still has the object an entry is about.
bool StillThere(const Token& token, const std::string& identity) {
    for (const auto& [prefix, kind] : kKinds) {
        const std::string p = prefix;
        if (identity.compare(0, p.size(), p) != 0) continue;
        const std::string name = identity.substr(p.size());
        if (p == "pin:") return true;
        return p == "file:" ? token.fileNames.count(name) != 0
                            : token.containerNames.count(name) != 0;
    }
    return false;
}

}  // namespace

std::map<std::string, ObjectMeta> ParseMeta(const Bytes& text) {
    std::map<std::string, ObjectMeta> meta;
    const auto end = std::find(text.begin(), text.end(), uint8_t{0});
    std::istringstream in(std::string(text.begin(), end));
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return meta;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, name, id, label, flag;
        if (!(fields >> kind >> name >> id >> label)) continue;
        fields >> flag;
        const auto k = std::find_if(std::begin(kKinds), std::end(kKinds),
                                    [&](const auto& p) { return kind == p.second; });
        Bytes nameBytes;
        ObjectMeta m;
        if (k == std::end(kKinds) || !Unhex(name, nameBytes) || nameBytes.empty() ||
            !OptionalHex(id, m.id) || !OptionalHex(label, m.label))
            continue;
        m.hidden = flag == "hidden" || flag == "unset";
        if (!m.Empty())
            meta[k->first + std::string(nameBytes.begin(), nameBytes.end())] = std::move(m);
    }
    return meta;
}

std::string FormatMeta(const std::map<std::string, ObjectMeta>& meta) {
    std::string out = std::string(kHeader) + "\n";
    for (const auto& [identity, m] : meta) {
        if (m.Empty()) continue;
        for (const auto& [prefix, kind] : kKinds) {
            const std::string p = prefix;
            if (identity.compare(0, p.size(), p) != 0) continue;
            const std::string name = identity.substr(p.size());
            out += std::string(kind) + " " + Hex(Bytes(name.begin(), name.end())) + " " +
                   (m.id ? Hex(*m.id) : "-") + " " + (m.label ? Hex(*m.label) : "-") +
                   (!m.hidden     ? ""
                    : p == "pin:" ? " unset"
                                  : " hidden") +
                   "\n";
            break;
        }
    }
    return out;
}

void ReadMeta(const Edge& edge, Token& token) {
    token.meta.clear();
    token.metaSize = 0;
    if (token.fileNames.count(kMetaFile) == 0) return;
    Bytes data;
    if (ReadFileValue(edge, token.happ, kMetaFile, data) != CKR_OK) return;
    token.metaSize = static_cast<ULONG>(data.size());
    token.meta = ParseMeta(data);
}

bool MetaNeedsFile(const Token& token, const std::map<std::string, ObjectMeta>& next) {
    if (token.fileNames.count(kMetaFile) != 0) return false;
    return std::any_of(next.begin(), next.end(), [](const auto& e) { return !e.second.Empty(); });
}

CK_RV WriteMeta(const Edge& edge, Token& token, std::map<std::string, ObjectMeta> next) {
    for (auto it = next.begin(); it != next.end();) {
        if (it->second.Empty() || !StillThere(token, it->first))
            it = next.erase(it);
        else
            ++it;
    }
    if (next.empty() && token.fileNames.count(kMetaFile) == 0) {
        token.meta.clear();
        return CKR_OK;
    }
    const std::string text = FormatMeta(next);
    Bytes data(text.begin(), text.end());
    data.push_back(0);  // the end of the text in a file that may be larger
    std::string name = kMetaFile;
    const bool exists = token.fileNames.count(kMetaFile) != 0;
    if (!exists || data.size() > token.metaSize) {
        if (!exists && token.containerNames.size() + token.fileNames.size() >= kMaxEntries)
            return CKR_DEVICE_MEMORY;
        // A card file keeps the size it was made with: a larger text needs a larger file.
        if (exists) {
            if (ULONG r = edge.DeleteFile(token.happ, name.data()); r != SAR_OK) return FromSar(r);
            token.fileNames.erase(kMetaFile);
            token.metaSize = 0;
        }
        const ULONG size = std::max<ULONG>(kMinMetaSize, static_cast<ULONG>(data.size() * 2));
        if (ULONG r = edge.CreateFile(token.happ, name.data(), size, SECURE_ANYONE_ACCOUNT,
                                      SECURE_USER_ACCOUNT);
            r != SAR_OK)
            return FromSar(r);
        token.fileNames.insert(kMetaFile);
        token.metaSize = size;
    }
    if (ULONG r = edge.WriteFile(token.happ, name.data(), 0, data.data(),
                                 static_cast<ULONG>(data.size()));
        r != SAR_OK)
        return FromSar(r);
    token.meta = std::move(next);
    return CKR_OK;
}

void NoteIdAndLabel(std::map<std::string, ObjectMeta>& meta, const Object& o, const Bytes* id,
                    const Bytes* label) {
    ObjectMeta& m = meta[Identity(o)];
    const bool file = o.source == Source::File;
    const std::string name = file ? o.file : o.container;
    if (id != nullptr) {
        if (!file && *id == KeyPairId(o.container, o.use))
            m.id.reset();
        else
            m.id = *id;
    }
    if (label != nullptr) {
        if (*label == Bytes(name.begin(), name.end()))
            m.label.reset();
        else
            m.label = *label;
    }
}

CK_RV CheckRoom(const Token& token, size_t more, const std::map<std::string, ObjectMeta>& next) {
    const size_t listed = token.containerNames.size() + token.fileNames.size();
    const size_t wanted = more + (MetaNeedsFile(token, next) ? 1 : 0);
    return listed + wanted > kMaxEntries ? CKR_DEVICE_MEMORY : CKR_OK;
}

bool UserPinUnset(const Edge& edge, const Token& token) {
    const std::map<std::string, ObjectMeta>* meta = &token.meta;
    std::map<std::string, ObjectMeta> read;
    if (!token.objectsRead) {
        Bytes data;
        if (ReadFileValue(edge, token.happ, kMetaFile, data) == CKR_OK) read = ParseMeta(data);
        meta = &read;
    }
    auto it = meta->find(kUserPinUnset);
    return it != meta->end() && it->second.hidden;
}

bool ApplyMeta(const Token& token, Object& o) {
    auto it = token.meta.find(Identity(o));
    if (it == token.meta.end()) return true;
    if (it->second.hidden) return false;
    if (it->second.id) o.SetBytes(CKA_ID, *it->second.id);
    if (it->second.label) o.SetBytes(CKA_LABEL, *it->second.label);
    return true;
}

}  // namespace orv::p11
