// Key files as the asymmetric engines use them: finding the file a command names, the right to
// use it, its components in the store, and the OpenSSL key built from them.
#pragma once

#include "vcard/engine.h"
#include "vcard/keys.h"

namespace orv::vcard {

// Kinds of key file: the CreateFile P2 that made them.
namespace key_kind {
inline constexpr uint8_t kRsaPublic = 0x10;
inline constexpr uint8_t kRsaPrivate = 0x11;
inline constexpr uint8_t kSm2Public = 0x18;
inline constexpr uint8_t kSm2Private = 0x19;
}  // namespace key_kind

// The selected file, which must be a key file of the kind given: 69 86 when no file is selected,
// 69 81 when it is something else.
Node SelectedKeyFile(Context& ctx, uint8_t kind);
// The key file 00 xx among the current directory's children (xx the low byte that P1 or P2
// carries): 6A 82 when there is none, 69 81 when it is of another kind.
Node KeyFileInCurrentDf(Context& ctx, uint8_t fid_low, uint8_t kind);
// Generating, writing or using a container's keys needs the user PIN of the application that
// holds them: 69 82 otherwise.
void RequireKeyRight(Context& ctx, const Node& key_file);
// Whether an RSA key file was made for a 2048-bit key (byte s of its creation data is 01).
bool IsRsa2048File(const Node& key_file);

// The components a key file holds (none when it was never written). A content that is not a
// key's stored form is a damaged store.
KeyParts LoadKeyParts(Context& ctx, const Node& key_file);
// The components of the key file's pair (the public key file 00 xx of a private one 00 xx+1,
// and the other way round); none when it has no pair or the pair was never written.
KeyParts PartnerKeyParts(Context& ctx, const Node& key_file);
// Replaces the key file's components, and forgets what the session parsed from them.
void StoreKeyParts(Context& ctx, const Node& key_file, const KeyParts& parts);

// Writing a container's key pair (PendingPair, vcard/keys.h). The public key file 00 xx pairs
// with the private key file 00 xx+1 of the same directory.
//
// The public components a public key file shows this session: those this session's writes left
// when it is writing that file's pair, the stored ones otherwise. Other sessions see the stored
// ones until the pair is stored whole.
KeyParts PublicHalfInSession(Context& ctx, const Node& public_file);
// Holds the public key file's new components with the session, in place of what the store has,
// until the private half of its pair is whole. A public key file without a private partner takes
// them at once. A pair held for other files is dropped.
void HoldPublicHalf(Context& ctx, const Node& public_file, KeyParts parts);
// Adds one component of the private half. Once the components `whole` are all written, the
// private half and, when this session wrote it, the public half are stored in this command: 6A
// 80 when the public half (the one written, or else the stored one) does not belong to the
// private half (`match`), and the pair is dropped, leaving the stored pair as it was. Without
// any public half the private half is stored alone.
void HoldPrivateHalf(Context& ctx, const Node& private_file, uint8_t number, ByteView value,
                     std::initializer_list<uint8_t> whole,
                     bool (*match)(const KeyParts& pub, const KeyParts& priv));
// Forgets a pair held for either file (a key generation replaces both halves at once).
void DropHeldPair(Context& ctx, const Node& a, const Node& b);

// The OpenSSL key of one use that the components form, from the session's cache while they are
// unchanged. `numbers` are the components that the key is made of; a key that lacks one of them
// answers 6A 88 (no key there), one whose components form no key 69 85.
Pkey CachedKey(Context& ctx, int64_t slot, KeyCache::Use use, const KeyParts& parts,
               std::initializer_list<uint8_t> numbers);

// Bytes in the reverse order: RSA numbers travel least-significant byte first.
SecureBytes Reversed(ByteView bytes);

}  // namespace orv::vcard
