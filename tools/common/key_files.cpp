/*
 * Loads keys, signatures and manifests from files and writes one signature slot of a package in
 * place. The key and signature readers share one bounded whole-file read and then judge the
 * content. To store a signature, the order is read_manifest, choose_slot, write_slot, since both
 * the slot index and the file offset depend on the manifest. The file readers hand their complaint
 * back as text; cli_arguments_with_keys reports it and returns an exit status.
 */
#include "tools/common/key_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "firmware/package_info.h"
#include "platform/platform.h"
#include "tools/common/package_check.h"

int read_small_file(const std::string& path, size_t limit, std::string* text,
                           std::string* error)
{
    struct stat st;
    int notRegular;
    int fd = open_regular_file(path.c_str(), &st, &notRegular);
    // Two kinds of failure are told apart: errno explains a failed open, while a wrong file type
    // or too large a size gets the message that names the limit.
    if (fd < 0 && !notRegular) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return -1;
    }
    if (fd < 0 || (size_t)st.st_size > limit) {
        if (fd >= 0)
            close(fd);
        *error = "cannot read " + path + ": not a regular file of at most " +
                 std::to_string(limit) + " bytes";
        return -1;
    }
    text->assign((size_t)st.st_size, '\0');
    ssize_t got = read(fd, &(*text)[0], text->size());
    // Saved because close may overwrite errno before the message is built.
    int saved = errno;
    close(fd);
    if (got != (ssize_t)text->size()) {
        *error = "cannot read " + path + ": " + (got < 0 ? strerror(saved) : "it changed while being read");
        return -1;
    }
    return 0;
}

int read_private_key(const std::string& path, KeyPair* key, std::string* error)
{
    std::string text;
    if (read_small_file(path, TRUSTED_KEYS_FILE_MAX, &text, error) != 0)
        return -1;
    unsigned char seed[ED25519_KEY_SIZE];
    int rc = pem_private_key(text.data(), text.size(), seed);
    // Wiped before rc is examined, so the refusals below leave no PEM text in this buffer. An
    // optimiser may drop a plain memset of memory that is not read again; sodium_memzero is made
    // to withstand that.
    sodium_memzero(&text[0], text.size());
    if (rc == PEM_ENCRYPTED) {
        *error = path + " holds an encrypted private key: decrypt it first (openssl pkey -in " + path +
                 " -out PLAIN.key asks for its passphrase) and give PLAIN.key";
        return -1;
    }
    if (rc < 0) {
        *error = path + " is not an Ed25519 private key (PEM, PKCS#8)";
        return -1;
    }
    *key = key_pair_of_seed(seed);
    sodium_memzero(seed, sizeof seed);
    return 0;
}

int read_public_keys(const std::string& path, TrustedKeys* keys, std::string* error, std::string* bytes)
{
    std::string text;
    if (read_small_file(path, TRUSTED_KEYS_FILE_MAX, &text, error) != 0)
        return -1;
    if (bytes != NULL)
        *bytes = text;
    // Keys add up across files, so the count so far is kept to explain a full table: with 3
    // already loaded, the message says that 3 came from the files before.
    int before = keys->count;
    int rc = pem_public_keys(text.data(), text.size(), keys);
    if (rc == PEM_TOO_MANY_KEYS) {
        *error = path + " holds too many keys (at most " + std::to_string(TRUSTED_KEYS_MAX) +
                 (before > 0 ? " in all, " + std::to_string(before) + " of them in the key files before it)"
                             : ")");
        return -1;
    }
    if (rc < 0) {
        *error = path + " holds something other than Ed25519 public keys (PEM)";
        return -1;
    }
    return 0;
}

int read_keys_given(const std::vector<std::string>& paths, TrustedKeys* keys, std::string* error)
{
    // Starting from zero discards keys left from an earlier use, even when no path is given.
    keys->count = 0;
    if (crypto_start() < 0) {
        *error = "libsodium cannot start";
        return -1;
    }
    for (const std::string& path : paths)
        if (read_public_keys(path, keys, error) != 0)
            return -1;
    return 0;
}

int cli_arguments_with_keys(const CliArgTable& table, int argc, char** argv, CliArgs* args,
                            TrustedKeys* keys)
{
    // Taken out before the table's split, which keeps one value an option.
    std::string error;
    std::vector<std::string> pubs;
    if (cli_take_values(&argc, argv, "--pub", &pubs, &error) != 0)
        return cli_usage_error(table.who, table.usage, error);
    int status = cli_arguments(table, argc, argv, args);
    if (status != CLI_GO_ON)
        return status;
    // Key files are opened only once the other arguments are accepted, so --help works even beside
    // an unreadable --pub file. A usage error ends with status 2, a bad key file with 1.
    if (read_keys_given(pubs, keys, &error) != 0)
        return cli_failure(table.who, error);
    return CLI_GO_ON;
}

int read_signature(const std::string& path, unsigned char signature[PACKAGE_SIGNATURE_SIZE],
                   std::string* error)
{
    std::string bytes;
    // The limit lies above 64, so a file of 65 bytes reaches the size test below, whose message
    // gives its real length.
    if (read_small_file(path, 4096, &bytes, error) != 0)
        return -1;
    if (bytes.size() != PACKAGE_SIGNATURE_SIZE) {
        *error = path + " is not a raw Ed25519 signature (64 bytes; it has " +
                 std::to_string(bytes.size()) + ")";
        return -1;
    }
    memcpy(signature, bytes.data(), PACKAGE_SIGNATURE_SIZE);
    return 0;
}

int read_manifest(const std::string& path, PackageManifest* manifest, std::string* error)
{
    FILE* file = open_package_file(path, error);
    if (file == NULL)
        return -1;
    char reason[REASON_SIZE];
    int rc = manifest_read(file, manifest, reason);
    fclose(file);
    if (rc < 0) {
        *error = path + ": " + reason;
        return -1;
    }
    if (rc == 0) {
        *error = path + " carries no manifest (pkgtool create writes one)";
        return -1;
    }
    return 0;
}

bool slot_empty(const PackageManifestSlot& slot)
{
    static const PackageManifestSlot EMPTY = {};
    return memcmp(&slot, &EMPTY, sizeof slot) == 0;
}

int choose_slot(const PackageManifest& manifest, const unsigned char keyId[PACKAGE_KEY_ID_SIZE],
                int requested, std::string* error)
{
    int slots = (int)manifest.head.slots;
    if (requested > 0) {
        if (requested > slots) {
            *error = "the package has " + std::to_string(slots) + " signature slots, no slot " +
                     std::to_string(requested);
            return -1;
        }
        // From the user's count to an index: --slot 2 gives 1.
        return requested - 1;
    }
    // The key is looked for in all slots before an empty one is considered: with slot 0 empty and
    // slot 1 holding this key, the result is 1, so signing again replaces the old signature and
    // adds no second one.
    for (int s = 0; s < slots; ++s)
        if (memcmp(manifest.slots[s].keyId, keyId, PACKAGE_KEY_ID_SIZE) == 0)
            return s;
    for (int s = 0; s < slots; ++s)
        if (slot_empty(manifest.slots[s]))
            return s;
    *error = "every signature slot of the package is filled; give --slot N to replace one";
    return -1;
}

int write_slot(const std::string& path, const PackageManifest& manifest, int slot,
               const unsigned char keyId[PACKAGE_KEY_ID_SIZE],
               const unsigned char signature[PACKAGE_SIGNATURE_SIZE], std::string* error)
{
    unsigned char bytes[sizeof(PackageManifestSlot)];
    memcpy(bytes, keyId, PACKAGE_KEY_ID_SIZE);
    memcpy(bytes + PACKAGE_KEY_ID_SIZE, signature, PACKAGE_SIGNATURE_SIZE);
    int fd = open(path.c_str(), O_WRONLY);
    // The slots follow the signed part, so slot 2 starts two slot sizes past signedSize. The
    // manifest must therefore have been read from this same file.
    off_t at = (off_t)(manifest.signedSize + (size_t)slot * sizeof(PackageManifestSlot));
    if (fd < 0 || pwrite(fd, bytes, sizeof bytes, at) != (ssize_t)sizeof bytes || fsync(fd) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    if (close(fd) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

int parse_slot(const std::string& text, int* slot)
{
    // A single digit is required, so "0", "12" and an empty text are refused. The result still
    // counts from 1, as choose_slot expects in `requested`.
    if (text.size() != 1 || text[0] < '1' || text[0] > '0' + PACKAGE_MANIFEST_MAX_SLOTS)
        return -1;
    *slot = text[0] - '0';
    return 0;
}
