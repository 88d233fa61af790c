// pkgtool keygen: a new Ed25519 key pair for signing packages, in the PEM
// forms OpenSSL reads and writes.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <sodium.h>

#include "tools/common/cli.h"
#include "fixtures/package_signing.h"
#include "tools/pkgtool/commands.h"

// Makes an Ed25519 key pair and writes it as two new PEM files. pkgtool_keygen first refuses a
// NAME for which either file exists, then makes the pair and has write_new_file create the private
// key file and after it the public one. If the second cannot be written, the first is removed
// again, so that a failed run does not leave half a pair.
static const char WHO[] = "pkgtool keygen";

void pkgtool_keygen_usage(FILE* out)
{
    fprintf(out,
            "usage: pkgtool keygen NAME\n\n"
            "Makes a new Ed25519 key pair: NAME.key, the private key (PKCS#8 PEM,\n"
            "readable by its owner only; keep it off the update cards), and NAME.pub,\n"
            "the public key (SubjectPublicKeyInfo PEM) that devices trust.  These are\n"
            "the forms `openssl genpkey -algorithm ed25519` and `openssl pkey -pubout`\n"
            "write, so either tool's keys serve the other.  Prints the key id, the\n"
            "first 8 bytes of SHA-256 of the public key, as packages name it.\n"
            "Existing files are never overwritten.\n");
}

// Writes `text` to a new file of `mode`.  0, or -1 with *error.
static int write_new_file(const std::string& path, const char* text, mode_t mode,
                          std::string* error)
{
    // O_EXCL makes the open fail if anything has the name, even a symbolic link, so a file that
    // appears after the caller's lstat check is not overwritten either.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + strerror(errno);
        return -1;
    }
    size_t length = strlen(text);
    // open's mode is cut down by the umask: 0644 under umask 077 would give 0600. fchmod sets the
    // exact mode before any text is written. A short write counts as a failure too.
    bool ok = fchmod(fd, mode) == 0 && write(fd, text, length) == (ssize_t)length && fsync(fd) == 0;
    // Kept because close and unlink below may change errno.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        // The exclusive open created this file, so removing it cannot lose an earlier one.
        unlink(path.c_str());
        *error = "cannot write " + path + ": " + strerror(saved);
        return -1;
    }
    return 0;
}

static const CliArgTable ARGUMENTS = {WHO, pkgtool_keygen_usage, {}, {}, 1, 1, "no NAME given",
                                      "one NAME at a time"};

int pkgtool_keygen(int argc, char** argv)
{
    CliArgs args;
    int status = cli_arguments(ARGUMENTS, argc, argv, &args);
    if (status != CLI_GO_ON)
        return status;
    std::string error;
    if (args.positional[0].empty())
        return cli_usage_error(WHO, pkgtool_keygen_usage, "NAME is empty");
    if (crypto_start() < 0)
        return cli_failure(WHO, "libsodium cannot start");

    const std::string& name = args.positional[0];
    std::string keyPath = name + ".key", pubPath = name + ".pub";
    for (const std::string& path : {keyPath, pubPath}) {
        struct stat st;
        // lstat rather than stat, so that a symbolic link pointing nowhere also counts as
        // existing.
        if (lstat(path.c_str(), &st) == 0)
            return cli_failure(WHO, path + " exists already: choose another NAME");
    }

    KeyPair key = key_pair_new();
    char privateText[256], publicText[256];
    pem_private_key_text(key.seed, privateText, sizeof privateText);
    pem_public_key_text(key.pub, publicText, sizeof publicText);
    int rc = write_new_file(keyPath, privateText, 0600, &error);
    // Wiped before rc is looked at, so the failure path clears the secret too. Unlike a plain
    // memset, sodium_memzero is not optimised away.
    sodium_memzero(privateText, sizeof privateText);
    sodium_memzero(key.seed, sizeof key.seed);
    if (rc != 0)
        return cli_failure(WHO, error);
    if (write_new_file(pubPath, publicText, 0644, &error) != 0) {
        // A leftover private key file would also make the next try with the same NAME fail at the
        // lstat check.
        unlink(keyPath.c_str());
        return cli_failure(WHO, error);
    }
    printf("key id %s\n", key_id_hex(key.pub).c_str());
    printf("private key %s (keep it secret), public key %s\n", keyPath.c_str(), pubPath.c_str());
    return CLI_OK;
}
