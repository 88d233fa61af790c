// Which library does which cryptographic job, and why; the SHA-256 calls.
//
//   SHA-256   every digest of a package and its manifest (the entries'
//             data, the key ids), on the device and in the host tools:
//             OpenSSL's libcrypto, its low-level SHA256_Init/Update/Final
//             (crypto.cpp).  Its ARM assembler has a NEON path for the
//             Cortex-A7/A8/A9 class and an ARMv8 SHA-2 path for a
//             Cortex-A53 running 32-bit code; OPENSSL_cpuid_setup, a
//             constructor linked in with it, picks one at start-up from
//             the kernel's hardware capabilities (getauxval), also in the
//             static updater.  About 8 KB in that program.  Never EVP: it
//             brings OpenSSL's providers along, about 2 MB.  libsodium's
//             SHA-256 is portable C, several times slower: on the reader
//             the check of a 400 MiB package would take longer than
//             writing it.
//   Ed25519   the signatures of manifests, keys made and signed with by
//             pkgtool: libsodium (signature.cpp).  Small, one
//             implementation, no start-up needed.
//   Proof     the writer's proof that it copies the checked bytes: SHA-256
//             again.  The check keeps SHA-256's chaining value at every
//             256 KiB of an entry's data (and the digest at its end); the
//             writer hashes each block it reads on from the value before it
//             and compares with the next.  A card that serves other bytes
//             would need a second preimage of SHA-256's compression, so no
//             key is needed and the check hashes every byte once (a keyed
//             Poly1305 tag per block cost a second pass of its own).
//   Compares  of digests: libsodium's constant-time crypto_verify.
//
// The SHA-256 state is kept opaque here, so that OpenSSL's header (and the
// deprecation of its low-level calls in 3.0) stays in crypto.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum { SHA256_BYTES = 32 };

struct Sha256 {
    // OpenSSL's SHA256_CTX (112 bytes), checked in crypto.cpp.
    alignas(8) unsigned char state[128];
};

void sha256_init(Sha256* s);
void sha256_update(Sha256* s, const void* data, size_t length);
void sha256_final(Sha256* s, unsigned char digest[SHA256_BYTES]);
// The chaining value after a whole number of 64-byte blocks, and a state
// resumed from one after `hashed` bytes (a multiple of 64; 0: a fresh state,
// `value` not read).  For the writer's proof (manifest.h).
void sha256_chain_value(const Sha256* s, unsigned char value[SHA256_BYTES]);
void sha256_resume(Sha256* s, const unsigned char value[SHA256_BYTES], uint64_t hashed);
// The digest of what can be read from `from`, a copy of it written to `to`
// on the way (-1: none), reading no further than `most` bytes and one more
// (-1: to its end).  The bytes read, or -1 when a read or write fails.
long long sha256_of_file(int from, int to, long long most, unsigned char digest[SHA256_BYTES]);
// The digest of `length` bytes in one call.
void sha256(const void* data, size_t length, unsigned char digest[SHA256_BYTES]);
