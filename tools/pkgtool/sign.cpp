// pkgtool sign, tbs and attach: the maker's signature into a package's
// manifest slots, in place.  `sign` signs with a private key file; `tbs`
// and `attach` are the same in two halves, for a key that never leaves a
// hardware security module or an offline machine.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <sodium.h>

#include "tools/common/atomic_file.h"
#include "tools/common/cli.h"
#include "tools/common/key_files.h"
#include "tools/common/package_check.h"
#include "tools/pkgtool/commands.h"

// Puts Ed25519 signatures into a package's manifest slots, and gives out the bytes they cover. The
// three commands take those bytes from read_manifest, as signedBytes and signedSize, so a
// signature made elsewhere over the output of tbs is one that attach can verify. sign makes its
// signature from the private key, attach reads one and checks it against the public key; both
// compare the package with its manifest and then meet in fill_slot, which refuses a revoked key,
// chooses the slot and writes. The package is not written to before these checks have passed.
void pkgtool_sign_usage(FILE* out)
{
    fprintf(out,
            "usage: pkgtool sign PKG --key KEY [--slot N]\n\n"
            "Signs the package PKG (made by pkgtool create) with the Ed25519 private key\n"
            "KEY (PEM, as pkgtool keygen or openssl genpkey write it), in place: the\n"
            "signature goes into a slot of the manifest and nothing else moves.  The\n"
            "slot: N (1 to the package's slot count), else the one KEY filled before,\n"
            "else the first empty one.  A second key in a second slot lets devices that\n"
            "trust either key take the package (key rotation).  A package that does not\n"
            "match its manifest is not signed, nor one that revokes KEY.\n");
}

void pkgtool_tbs_usage(FILE* out)
{
    fprintf(out,
            "usage: pkgtool tbs PKG OUT\n\n"
            "Writes the bytes a signature of PKG is over (the header and the manifest\n"
            "up to its slots) to OUT, or to standard output for OUT '-', for signing\n"
            "outside pkgtool, e.g.\n"
            "  openssl pkeyutl -sign -rawin -inkey maker.key -in PKG.tbs -out PKG.sig\n"
            "then pkgtool attach.  OUT that is not a regular file, or is PKG itself, is\n"
            "refused and left as it was.\n");
}

void pkgtool_attach_usage(FILE* out)
{
    fprintf(out,
            "usage: pkgtool attach PKG --pub PUB --sig SIG [--slot N]\n\n"
            "Puts the raw 64-byte Ed25519 signature SIG, made outside pkgtool over the\n"
            "bytes of pkgtool tbs, into a slot of PKG, after checking it with the public\n"
            "key PUB (PEM, one key).  The slot is chosen as pkgtool sign chooses it.\n");
}

// --slot's value, 0 when not given.  0, or -1 with *error.
static int slot_value(const CliArgs& args, int* slot, std::string* error)
{
    *slot = 0;
    // The 0 set above stays when the option is absent, and it cannot clash with a real choice
    // because users count slots from 1. The limit in the message is the format's; a package may
    // have fewer slots, which is known only once its manifest is read.
    auto given = args.values.find("--slot");
    if (given != args.values.end() && parse_slot(given->second, slot) != 0) {
        *error = "bad slot '" + given->second + "': 1 to " + std::to_string(PACKAGE_MANIFEST_MAX_SLOTS);
        return -1;
    }
    return 0;
}

// The value of a valued option, "" when not given.
static std::string value_of(const CliArgs& args, const char* option)
{
    // An option given with an empty value looks the same as one not given. The callers treat both
    // as missing and answer with a usage error.
    auto given = args.values.find(option);
    return given == args.values.end() ? "" : given->second;
}

// A package that does not match its manifest: signing it would only make a
// signed package no device takes.
static int check_matches(const std::string& path, const PackageManifest& manifest,
                         std::string* error)
{
    FILE* file = open_package_file(path, error);
    if (file == NULL)
        return -1;
    char reason[REASON_SIZE];
    // Both outcomes close the file before returning, so this handle is not open when fill_slot
    // writes to the same path. A negative result is a mismatch, whose reason does not start with
    // the package's path, hence the prefix below.
    int rc = manifest_check_package(file, manifest, NULL, NULL, reason);
    fclose(file);
    if (rc < 0) {
        *error = path + ": " + reason;
        return -1;
    }
    return 0;
}

// The common last step of sign and attach. signature must already be known to be one of pub's key
// over manifest.signedBytes, because it is written as given and not checked here. requested is the
// user's slot number, or 0 for none. Returns the exit status for the command.
static int fill_slot(const char* who, const std::string& path, const PackageManifest& manifest,
                     int requested, const unsigned char pub[ED25519_KEY_SIZE],
                     const unsigned char signature[PACKAGE_SIGNATURE_SIZE])
{
    std::string error;
    unsigned char id[PACKAGE_KEY_ID_SIZE];
    // The id is computed from the public key, so sign and attach store the same one for the same
    // key. That is how the slot a key filled before can be found again.
    key_id_of(pub, id);
    char text[KEY_ID_TEXT_SIZE];
    // Its signature would count as none on every device.
    if (manifest_revokes(manifest, id))
        return cli_failure(who, "a package may not revoke the key that signs it: " + path +
                                    " revokes key id " + key_id_text(id, text));
    // The result counts from 0, while the user counts from 1: slot 2 on the command line is index
    // 1 here and is printed as 2 again. A negative result is a refusal, and the || then keeps
    // write_slot from being called with it.
    int slot = choose_slot(manifest, id, requested, &error);
    if (slot < 0 || write_slot(path, manifest, slot, id, signature, &error) != 0)
        return cli_failure(who, error);
    printf("%s: slot %d signed by key id %s\n", path.c_str(), slot + 1, key_id_text(id, text));
    return CLI_OK;
}

static const char SIGN_WHO[] = "pkgtool sign";
// --key and --slot each take a value, and exactly one package is accepted, so positional[0] exists
// once the arguments are through.
static const CliArgTable SIGN_ARGUMENTS = {SIGN_WHO, pkgtool_sign_usage, {}, {"--key", "--slot"}, 1, 1,
                                           "no PKG given", "one PKG is needed"};

int pkgtool_sign(int argc, char** argv)
{
    const char* WHO = SIGN_WHO;
    CliArgs args;
    int status = cli_arguments(SIGN_ARGUMENTS, argc, argv, &args);
    if (status != CLI_GO_ON)
        return status;
    std::string error, keyPath = value_of(args, "--key");
    int slot = 0;
    // Missing options and a malformed slot number are bad usage and end here, before a key or the
    // package is opened. What goes wrong after this point is a failure, with another exit status.
    if (keyPath.empty())
        return cli_usage_error(WHO, pkgtool_sign_usage, "no --key KEY given");
    if (slot_value(args, &slot, &error) != 0)
        return cli_usage_error(WHO, pkgtool_sign_usage, error);
    // libsodium has to be initialised before its other functions are used, so this precedes the
    // reading of the key.
    if (crypto_start() < 0)
        return cli_failure(WHO, "libsodium cannot start");

    const std::string& path = args.positional[0];
    KeyPair key;
    PackageManifest manifest;
    // Evaluated from left to right and stopped at the first failure, so error holds the reason of
    // that one step. check_matches needs the manifest that read_manifest has just filled.
    if (read_private_key(keyPath, &key, &error) != 0 || read_manifest(path, &manifest, &error) != 0 ||
        check_matches(path, manifest, &error) != 0)
        return cli_failure(WHO, error);
    unsigned char signature[PACKAGE_SIGNATURE_SIZE];
    // The signed bytes end where the slots begin, so filling a slot does not change them, and
    // signatures in other slots stay valid.
    sign_detached(key, manifest.signedBytes, manifest.signedSize, signature);
    // The private part is not needed once the signature exists; fill_slot gets only key.pub.
    // sodium_memzero is used because a compiler may drop a plain memset on memory that is not read
    // again.
    sodium_memzero(key.seed, sizeof key.seed);
    return fill_slot(WHO, path, manifest, slot, key.pub, signature);
}

static const char TBS_WHO[] = "pkgtool tbs";
// PKG and OUT are both required, and too few or too many arguments get the same message.
static const CliArgTable TBS_ARGUMENTS = {TBS_WHO, pkgtool_tbs_usage, {}, {}, 2, 2,
                                          "PKG and OUT are needed", "PKG and OUT are needed"};

int pkgtool_tbs(int argc, char** argv)
{
    const char* WHO = TBS_WHO;
    CliArgs args;
    int status = cli_arguments(TBS_ARGUMENTS, argc, argv, &args);
    if (status != CLI_GO_ON)
        return status;
    std::string error;
    PackageManifest manifest;
    // No key is handled here, so libsodium is not started. Whether the package matches its
    // manifest is not looked at either; attach does that before it writes.
    if (read_manifest(args.positional[0], &manifest, &error) != 0)
        return cli_failure(WHO, error);
    const std::string& out = args.positional[1];
    if (out == "-") {
        // stdout is buffered, so an error such as a full disk may show only at the flush. Without
        // testing both calls, a cut-off output could pass for success. The bytes go out raw, so
        // nothing else may be printed to stdout on this path.
        if (fwrite(manifest.signedBytes, 1, manifest.signedSize, stdout) != manifest.signedSize ||
            fflush(stdout) != 0)
            return cli_failure(WHO, std::string("cannot write to standard output: ") + strerror(errno));
        return CLI_OK;
    }
    AtomicFile file;
    // The order matters: output_check compares OUT with the package before anything is opened for
    // writing, and commit is reached only when all the bytes have been written.
    if (output_check(out, {{args.positional[0], "the package"}}, &error) != 0 || file.open(out, &error) != 0 ||
        file.write(manifest.signedBytes, manifest.signedSize, &error) != 0 || file.commit(&error) != 0)
        return cli_failure(WHO, error);
    return CLI_OK;
}

static const char ATTACH_WHO[] = "pkgtool attach";
// All three options take a value. --pub and --sig are required, which pkgtool_attach tests itself;
// --slot may be left out.
static const CliArgTable ATTACH_ARGUMENTS = {ATTACH_WHO, pkgtool_attach_usage, {}, {"--pub", "--sig", "--slot"},
                                             1, 1, "one PKG is needed", "one PKG is needed"};

int pkgtool_attach(int argc, char** argv)
{
    const char* WHO = ATTACH_WHO;
    CliArgs args;
    int status = cli_arguments(ATTACH_ARGUMENTS, argc, argv, &args);
    if (status != CLI_GO_ON)
        return status;
    std::string error, pubPath = value_of(args, "--pub"), sigPath = value_of(args, "--sig");
    int slot = 0;
    if (pubPath.empty() || sigPath.empty())
        return cli_usage_error(WHO, pkgtool_attach_usage, "--pub PUB and --sig SIG are needed");
    if (slot_value(args, &slot, &error) != 0)
        return cli_usage_error(WHO, pkgtool_attach_usage, error);
    if (crypto_start() < 0)
        return cli_failure(WHO, "libsodium cannot start");

    const std::string& path = args.positional[0];
    TrustedKeys keys;
    // Set by hand because the struct is declared without an initializer, and its count must be
    // defined before it is passed on.
    keys.count = 0;
    unsigned char signature[PACKAGE_SIGNATURE_SIZE];
    PackageManifest manifest;
    if (read_public_keys(pubPath, &keys, &error) != 0 || read_signature(sigPath, signature, &error) != 0 ||
        read_manifest(path, &manifest, &error) != 0)
        return cli_failure(WHO, error);
    // A PUB file can hold several keys, but a slot names one. The test also makes sure that key[0]
    // exists, since a count of 0 is turned away as well.
    if (keys.count != 1)
        return cli_failure(WHO, pubPath + " holds " + std::to_string(keys.count) + " keys; give one");
    // Zero means a valid signature. This has to come before fill_slot, which would store a wrong
    // one without noticing, for instance one made over the whole package file.
    if (crypto_sign_verify_detached(signature, manifest.signedBytes, manifest.signedSize,
                                    keys.key[0].key) != 0)
        return cli_failure(WHO, "the signature in " + sigPath + " is not one of " + pubPath +
                                    "'s key over the bytes pkgtool tbs gives for " + path);
    // A valid signature only vouches for the header and manifest; whether the rest of the package
    // agrees with that manifest is a separate question, settled here.
    if (check_matches(path, manifest, &error) != 0)
        return cli_failure(WHO, error);
    return fill_slot(WHO, path, manifest, slot, keys.key[0].key, signature);
}
