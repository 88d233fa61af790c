// Ed25519 keys and the signature check of a package's manifest.
//
// Keys are exchanged in the PEM forms OpenSSL writes for Ed25519: a public
// key as SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----", 44 DER bytes),
// a private key as PKCS#8 ("-----BEGIN PRIVATE KEY-----", 48 DER bytes).
// Both DER forms are a fixed prefix and the 32 key bytes; nothing else is
// taken.
#pragma once

#include <stddef.h>

#include "firmware/manifest.h"
#include "firmware/trust_record.h"
#include "platform/paths.h"  // TRUSTED_KEYS_FILE

enum {
    ED25519_KEY_SIZE = 32,
    TRUSTED_KEYS_MAX = 16,
    // A key file larger than this is not a list of keys.
    TRUSTED_KEYS_FILE_MAX = 64 * 1024,
    KEY_ID_TEXT_SIZE = 2 * PACKAGE_KEY_ID_SIZE + 1,
};

struct TrustedKey {
    unsigned char key[ED25519_KEY_SIZE];
    unsigned char id[PACKAGE_KEY_ID_SIZE];
};

struct TrustedKeys {
    int count;
    TrustedKey key[TRUSTED_KEYS_MAX];
};

// Call once before any other function here (libsodium's start-up).  0, or
// -1 when the library cannot start.
int crypto_start(void);

// The first 8 bytes of SHA-256 of the public key, and as 16 hex digits.
void key_id_of(const unsigned char key[ED25519_KEY_SIZE], unsigned char id[PACKAGE_KEY_ID_SIZE]);
const char* key_id_text(const unsigned char id[PACKAGE_KEY_ID_SIZE], char out[KEY_ID_TEXT_SIZE]);

// Key texts are read as OpenSSL reads PEM: text before, between and after
// the blocks is passed over, and so are blocks of other kinds; blanks
// around lines and CR LF line ends do not matter.  A block of the kind
// asked for that is damaged refuses the whole text.
enum {
    PEM_TOO_MANY_KEYS = -2,  // pem_public_keys: more than TRUSTED_KEYS_MAX in all
    PEM_ENCRYPTED = -2,      // pem_private_key: the key is encrypted (PKCS#8)
};
// Adds every public key of `text` to `keys`.  The number added; -1 when a
// public key in it is damaged or no Ed25519 key, or it holds none at all;
// PEM_TOO_MANY_KEYS when `keys` cannot take them all.
int pem_public_keys(const char* text, size_t length, TrustedKeys* keys);
// The one private key of `text` into `seed`.  1; -1 when it holds no
// Ed25519 private key, or more than one; PEM_ENCRYPTED when its one key is
// encrypted.
int pem_private_key(const char* text, size_t length, unsigned char seed[ED25519_KEY_SIZE]);
// The PEM texts of a public key and of a private key (its seed), each
// ending with a line end.  1, or -1 when `size` is too small.
int pem_public_key_text(const unsigned char key[ED25519_KEY_SIZE], char* out, size_t size);
int pem_private_key_text(const unsigned char seed[ED25519_KEY_SIZE], char* out, size_t size);

// Adds the public key of a key body (the base64 between a PEM key's
// lines).  1, or -1 when it is not an Ed25519 public key.
int trusted_key_add(const char* base64, size_t length, TrustedKeys* keys);

// This device's trusted keys: those compiled in, then those of
// TRUSTED_KEYS_FILE (under the sandbox root) when it exists.  The number of
// keys (0: none); -1 with `reason` when the key file exists but cannot be
// read or holds anything but public keys: then no package may be taken.
int trusted_keys_load(TrustedKeys* keys, char reason[REASON_SIZE]);

// The signature slots of `manifest` against `keys`.  A signature by a key
// that `record` (NULL: none) or the manifest itself revokes counts as no
// signature: a package cannot be taken by a key it revokes.  1 with the
// good key's id in `keyId`: one slot holds a good signature of a trusted,
// unrevoked key.  -1 with `reason`: no slot is filled, a slot is damaged
// (half empty), a trusted key's signature does not verify, or only unknown
// or revoked keys signed.
int manifest_signature_check(const PackageManifest& manifest, const TrustedKeys& keys,
                             const TrustRecord* record, char keyId[KEY_ID_TEXT_SIZE],
                             char reason[REASON_SIZE]);

// Whether `manifest` itself revokes the key of `id`.
bool manifest_revokes(const PackageManifest& manifest, const unsigned char id[PACKAGE_KEY_ID_SIZE]);
