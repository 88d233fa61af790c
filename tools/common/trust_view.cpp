/*
 * Makes card file records for a manifest and shows a manifest's trust part as text or JSON.
 * digest_file is the common base: it reads a file once for its size and SHA-256, and both the
 * record maker and the check against the package's folder build on it. The check yields one result
 * per card file in manifest order, and the printing functions look results up by the same index,
 * so the list they get must come from the same manifest.
 */
#include "tools/common/trust_view.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "firmware/crypto.h"
#include "firmware/signature.h"
#include "platform/platform.h"
#include "tools/common/json_text.h"

std::string card_name_problem(const std::string& name)
{
    // c_str() would end at an embedded NUL and only the part before it would be judged, so such
    // names are refused first.
    if (name.find('\0') == std::string::npos && manifest_card_name_ok(name.c_str()))
        return "";
    return "a card file's name must be 1 to " + std::to_string(PACKAGE_CARD_NAME_SIZE - 1) +
           " printable ASCII characters without blanks or '/', and not . or .., as the"
           " device finds it in the update folder";
}

// Opens a regular file and digests it: 1, 0 when there is nothing of that
// name, -1 with *error when it cannot be read as a file.
static int digest_file(const std::string& path, long long* size,
                       unsigned char sha256[PACKAGE_DIGEST_SIZE], std::string* error)
{
    struct stat st;
    int notRegular = 0;
    int fd = open_regular_file(path.c_str(), &st, &notRegular);
    if (fd < 0) {
        // Only a plain ENOENT counts as missing; something that is there but is not a regular file
        // is an error.
        if (!notRegular && errno == ENOENT)
            return 0;
        *error = notRegular ? "not a regular file" : strerror(errno);
        return -1;
    }
    *size = sha256_of_file(fd, -1, -1, sha256);
    // close may change errno, so the reason for a failed read is kept first.
    int saved = errno;
    close(fd);
    if (*size < 0) {
        *error = strerror(saved);
        return -1;
    }
    // Compares the bytes read with the size found at opening, which catches a file that grew or
    // shrank meanwhile.
    if (*size != (long long)st.st_size) {
        *error = "it changed while being read";
        return -1;
    }
    return 1;
}

int card_file_record(const std::string& path, ManifestTrust::CardFile* record, std::string* error)
{
    long long size = 0;
    unsigned char sha256[PACKAGE_DIGEST_SIZE];
    std::string why;
    int rc = digest_file(path, &size, sha256, &why);
    // A missing file is an error here, unlike in card_files_beside. digest_file leaves no reason
    // for it, so the text for ENOENT is used.
    if (rc <= 0) {
        *error = "cannot read the card file " + path + ": " + (rc == 0 ? strerror(ENOENT) : why);
        return -1;
    }
    // The record's size has 32 bits: 4294967295 bytes still fit, one more is refused.
    if (size > (long long)UINT32_MAX) {
        *error = "the card file " + path + " is 4 GiB or more, more than a manifest can list";
        return -1;
    }
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    record->name = path.substr(path.rfind('/') + 1);
    record->size = (uint32_t)size;
    // The raw digest, not hex; the length is passed because the bytes may include zeros.
    record->sha256.assign((const char*)sha256, sizeof sha256);
    return 0;
}

static std::string card_name(const PackageManifestCardFile& f)
{
    // The length is bounded by the field, so a name that fills it without a closing NUL is not
    // read past its end.
    return std::string(f.name, strnlen(f.name, sizeof f.name));
}

std::vector<CardFileCheck> card_files_beside(const PackageManifest& manifest,
                                             const std::string& packagePath)
{
    size_t slash = packagePath.rfind('/');
    // The slash is kept for joining: "/a/p.bin" gives "/a/", and a bare "p.bin" gives "./".
    std::string folder = slash == std::string::npos ? "./" : packagePath.substr(0, slash + 1);
    std::vector<CardFileCheck> checks;
    for (uint32_t c = 0; c < manifest.trust.cardFiles; ++c) {
        const PackageManifestCardFile& f = manifest.cardFiles[c];
        long long size = 0;
        unsigned char sha256[PACKAGE_DIGEST_SIZE];
        CardFileCheck check = {CARD_FILE_MATCHES, ""};
        // On -1 the reason goes straight into check.detail. The size is meaningful only after a
        // result of 1, so the two failure cases are tested before it, and the digests are compared
        // only when the sizes agree.
        int rc = digest_file(folder + card_name(f), &size, sha256, &check.detail);
        if (rc < 0)
            check.state = CARD_FILE_UNREADABLE;
        else if (rc == 0)
            check.state = CARD_FILE_MISSING;
        else if (size != (long long)f.size)
            check = {CARD_FILE_DIFFERS, "it has " + std::to_string(size) + " bytes, the package lists " +
                                            std::to_string(f.size)};
        else if (memcmp(sha256, f.sha256, sizeof sha256) != 0)
            check = {CARD_FILE_DIFFERS, "its SHA-256 is another"};
        checks.push_back(check);
    }
    return checks;
}

bool card_files_match(const std::vector<CardFileCheck>& checks)
{
    // A missing file does not count against the package; its state is still there for the caller
    // to show.
    for (const CardFileCheck& c : checks)
        if (c.state == CARD_FILE_DIFFERS || c.state == CARD_FILE_UNREADABLE)
            return false;
    return true;
}

std::string hex_text(const unsigned char* bytes, size_t n)
{
    // sodium_bin2hex also writes a closing NUL, so 32 bytes need room for 65 characters; the
    // resize then drops it to 64.
    std::string out(2 * n + 1, '\0');
    sodium_bin2hex(&out[0], out.size(), bytes, n);
    out.resize(2 * n);
    return out;
}

static std::string beside_text(const CardFileCheck& c)
{
    switch (c.state) {
    case CARD_FILE_MATCHES:
        return "matches the file beside the package";
    case CARD_FILE_DIFFERS:
        return "DIFFERS from the file beside the package (" + c.detail + ")";
    case CARD_FILE_MISSING:
        return "not beside the package";
    case CARD_FILE_UNREADABLE:
        break;
    }
    return "cannot be read beside the package (" + c.detail + ")";
}

void trust_print_text(const PackageManifest& manifest, const char* indent,
                      const std::vector<CardFileCheck>* checks)
{
    // Manifests older than the trust format print nothing at all, not even "none" lines.
    if (manifest.head.version < PACKAGE_MANIFEST_VERSION_TRUST)
        return;
    const PackageManifestTrustHead& t = manifest.trust;
    printf("%srollback index  %u\n", indent, t.rollbackIndex);
    if (t.revoked == 0)
        printf("%srevoked keys    none\n", indent);
    for (uint32_t r = 0; r < t.revoked; ++r) {
        char id[KEY_ID_TEXT_SIZE];
        printf("%srevoked key     %s\n", indent, key_id_text(manifest.revoked[r], id));
    }
    if (t.cardFiles == 0)
        printf("%scard files      none\n", indent);
    for (uint32_t c = 0; c < t.cardFiles; ++c) {
        const PackageManifestCardFile& f = manifest.cardFiles[c];
        // With checks the line tells the outcome in place of the digest. The list must hold an
        // entry for every card file, as it is indexed without a bounds test.
        if (checks != NULL)
            printf("%scard file       %s, %u bytes: %s\n", indent, card_name(f).c_str(), f.size,
                   beside_text((*checks)[c]).c_str());
        else
            printf("%scard file       %s, %u bytes, SHA-256 %s\n", indent, card_name(f).c_str(), f.size,
                   hex_text(f.sha256, sizeof f.sha256).c_str());
    }
}

std::string trust_json_revoked(const PackageManifest& manifest)
{
    std::string out = "[";
    for (uint32_t r = 0; r < manifest.trust.revoked; ++r) {
        char id[KEY_ID_TEXT_SIZE];
        out += (r ? ", " : "") + json_string(key_id_text(manifest.revoked[r], id));
    }
    return out + "]";
}

std::string trust_json_card_files(const PackageManifest& manifest,
                                  const std::vector<CardFileCheck>* checks)
{
    // Indexed by CardFileState, so the order must follow the enum; a new state needs a word here
    // too.
    static const char* const BESIDE[] = {"matches", "differs", "missing", "unreadable"};
    std::string out = "[";
    for (uint32_t c = 0; c < manifest.trust.cardFiles; ++c) {
        const PackageManifestCardFile& f = manifest.cardFiles[c];
        out += std::string(c ? ", " : "") + "{\"name\": " + json_string(card_name(f)) +
               ", \"size\": " + std::to_string(f.size) + ", \"sha256\": \"" +
               hex_text(f.sha256, sizeof f.sha256) + "\"";
        if (checks != NULL)
            out += std::string(", \"beside\": \"") + BESIDE[(*checks)[c].state] + "\"";
        out += "}";
    }
    return out + "]";
}
