// The ids and labels the caller gave the card's objects, kept in one file of the application so
// that every process and every machine sees the same ones. The card stores no attributes beside
// its containers and files; an object without an entry shows the id and label derived from them.
//
// The file "pkcs11-ids" is made readable by anyone and writable by the user. It holds text: the
// line "orv-pkcs11-ids 1", then one line per object with an entry
//     <kind> <name> <id> <label> [hidden]
// fields separated by one blank, the names and values in lower-case hex, "-" for a value left as
// derived. <kind> is cert-sign, cert-exch, pub-sign, pub-exch, priv-sign, priv-exch (a container's
// objects, <name> the container's) or file (<name> the file's); "hidden" marks a public key that
// was destroyed while its private key stays. The line "pin 75736572 - - unset" says that the user
// PIN has not been set since C_InitToken made the application. NUL bytes fill the file after the
// last line (it is made larger than its text, so that most changes write it in place). Lines not
// understood are skipped; entries of objects the card no longer has are dropped at the next write.
#pragma once

#include <map>
#include <string>

#include "pkcs11/module.h"

namespace orv::p11 {

inline constexpr const char* kMetaFile = "pkcs11-ids";
// The entry whose `hidden` says that C_InitToken left the user PIN unset.
inline constexpr const char* kUserPinUnset = "pin:user";

std::map<std::string, ObjectMeta> ParseMeta(const Bytes& text);
std::string FormatMeta(const std::map<std::string, ObjectMeta>& meta);

// Reads token.meta and token.metaSize from the card (empty when there is no such file).
void ReadMeta(const Edge& edge, Token& token);
// Writes `next` to the card (making the file, or a larger one, when needed) and, when that
// worked, makes it token.meta. Entries of objects no longer on the card are left out.
CK_RV WriteMeta(const Edge& edge, Token& token, std::map<std::string, ObjectMeta> next);
// Whether writing `next` needs a new file: the card has none and `next` has entries.
bool MetaNeedsFile(const Token& token, const std::map<std::string, ObjectMeta>& next);

// Gives the entry of the card object `o` (its source, container and use, or file) the id and
// label asked for; a value equal to the derived one needs none. Null leaves it as it is.
void NoteIdAndLabel(std::map<std::string, ObjectMeta>& meta, const Object& o, const Bytes* id,
                    const Bytes* label);
// CKR_DEVICE_MEMORY when `more` new containers or files, and the metadata file when `next`
// needs one, would not be listed beside the application's containers and files.
CK_RV CheckRoom(const Token& token, size_t more, const std::map<std::string, ObjectMeta>& next);

// Whether C_InitToken left the user PIN unset: from token.meta once read, else from the file.
bool UserPinUnset(const Edge& edge, const Token& token);

// Sets the object's CKA_ID and CKA_LABEL as its entry says; false when it is hidden.
bool ApplyMeta(const Token& token, Object& o);

}  // namespace orv::p11
