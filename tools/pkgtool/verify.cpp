// pkgtool verify: whether a device holding given keys takes a package, by
// the updater's own checks: the manifest and signatures first, then the
// package reader and the modules' rooms; and whether the card files the
// manifest lists are those beside the package.
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "firmware/package_verify.h"
#include "tools/common/cli.h"
#include "tools/common/json_text.h"
#include "tools/common/key_files.h"
#include "tools/common/package_check.h"
#include "tools/common/trust_view.h"
#include "tools/pkgtool/commands.h"

// Works out whether a device with the given keys would accept a package, and prints the answer
// with its reasons. judge gathers everything in one Judgement: package_verify comes first, and
// only if it does not refuse is package_check asked about the entries. The printers then read that
// Judgement without changing it. Card files are compared apart from acceptance, so a package can
// be taken and the command still end with a failure status. A package that cannot be read gives an
// error and no verdict.
static const char WHO[] = "pkgtool verify";

void pkgtool_verify_usage(FILE* out)
{
    fprintf(out,
            "usage: pkgtool verify PKG [--pub PUB ...] [--json]\n\n"
            "Says whether a device that trusts the public keys in the PUB files (PEM,\n"
            "one or more keys each) takes the package PKG, and if not, why, in the\n"
            "updater's own words.  Without --pub: a device without a trusted key, which\n"
            "checks a manifest's layout and digests but not its signatures, and takes a\n"
            "package without a manifest as it is.  A key that the package itself revokes\n"
            "counts as not trusted, as on a device.\n\n"
            "A format 2 manifest's rollback index and revoked key ids are shown, and each\n"
            "card file it lists is checked against the file of its name in PKG's folder\n"
            "(where it lies on the update card): it matches, differs, or is not there.\n\n"
            "  --json  the same as one JSON object\n\n"
            "Exit status 0 when the device takes the package and no card file beside it\n"
            "differs, 1 otherwise.\n");
}

// accepted becomes true only through package_check, so a refusal by package_verify leaves it
// false, with one entry in problems. keyIds is filled by pkgtool_verify before judging and is used
// only for printing.
struct Judgement {
    std::vector<std::string> keyIds;
    PackageVerdict verdict;
    bool accepted = false;
    std::vector<std::string> problems;
    std::vector<CardFileCheck> cardFiles;  // of a readable manifest, in its order
};

// 0, or -1 with *error when the package cannot be read.
static int judge(const std::string& path, const TrustedKeys& keys, Judgement* j, std::string* error)
{
    FILE* file = open_package_file(path, error);
    if (file == NULL)
        return -1;
    // Three outcomes are told apart: -2 for a package that could not be read, another negative
    // value for a refusal with its reason, and anything else for going on to the next check.
    int rc = package_verify(file, keys, NULL, 0, NULL, &j->verdict);
    fclose(file);
    // Freed before the first return that follows, so no path below has to do it. verdict.pieces
    // must not be used after this, while the rest of the verdict is still needed for printing.
    piece_tables_free(&j->verdict.pieces);  // what is told of them comes from the index
    if (rc == -2) {
        *error = path + ": " + j->verdict.reason;
        return -1;
    }
    // Comes before the refusal is handled, so that a package refused for its signatures, say,
    // still has its card files compared, provided its manifest was readable.
    if (j->verdict.manifest > 0)
        j->cardFiles = card_files_beside(j->verdict.contents, path);
    // A refusal is a valid answer and not an error, hence the 0. package_check is not run, so
    // problems holds just this reason.
    if (rc < 0) {
        j->problems.push_back(j->verdict.reason);
        return 0;
    }
    // The device reads the index next, as it always has.
    UpdatePackageInfoGetter reader;
    PackageCheck check;
    if (package_check(path, reader, &check, error) != 0)
        return -1;
    j->problems = check.problems;
    j->accepted = check.accepted;
    return 0;
}

// Words the device so that the result fits after both "taken by" and "refused by". The key ids
// keep the order in which the keys were loaded.
static std::string device_text(const Judgement& j)
{
    if (j.keyIds.empty())
        return "a device without a trusted key";
    std::string ids;
    for (const std::string& id : j.keyIds)
        ids += (ids.empty() ? "" : ", ") + id;
    return "a device trusting " + ids;
}

// The manifest's trust part, and a line for each card file beside the
// package that is not the one listed.
static void print_trust_text(const std::string& path, const Judgement& j)
{
    // contents is used only when manifest is above 0. Zero means that the package has none, and a
    // negative value that this could not be told, which the JSON shows as null.
    if (j.verdict.manifest <= 0)
        return;
    const PackageManifest& m = j.verdict.contents;
    trust_print_text(m, "  ", &j.cardFiles);
    // The results stand in the manifest's order, so one index serves both lists. Only a file that
    // differs or cannot be read gets a line here; one that is simply absent does not.
    for (size_t c = 0; c < j.cardFiles.size(); ++c) {
        const char* name = m.cardFiles[c].name;
        if (j.cardFiles[c].state == CARD_FILE_DIFFERS)
            printf("%s: the card file %s beside it is not the one the package lists: a device"
                   " that trusts keys skips the waveform step\n", path.c_str(), name);
        else if (j.cardFiles[c].state == CARD_FILE_UNREADABLE)
            printf("%s: the card file %s beside it cannot be read: a device that trusts keys"
                   " skips the waveform step\n", path.c_str(), name);
    }
}

static void print_text(const std::string& path, const Judgement& j)
{
    const PackageVerdict& v = j.verdict;
    if (j.accepted) {
        // The missing manifest is tested first, since without one there are no signatures to speak
        // of. keyId is named only when signatures were checked.
        std::string how = v.manifest == 0 ? "no manifest"
                          : v.signaturesChecked ? "signed by trusted key " + std::string(v.keyId)
                                                : "manifest checked, signatures not checked";
        printf("%s: taken by %s (%s)\n", path.c_str(), device_text(j).c_str(), how.c_str());
    } else {
        printf("%s: refused by %s:\n", path.c_str(), device_text(j).c_str());
        for (const std::string& p : j.problems)
            printf("  %s\n", p.c_str());
    }
    // Printed after a refusal too, as long as the manifest could be read.
    print_trust_text(path, j);
}

// Each key is printed in every case, with null or an empty list where there is nothing to tell, so
// a reader of the JSON need not test whether a key exists.
static void print_json(const std::string& path, const Judgement& j)
{
    const PackageVerdict& v = j.verdict;
    printf("{\n  \"package\": %s,\n  \"keys\": [", json_string(path).c_str());
    for (size_t k = 0; k < j.keyIds.size(); ++k)
        printf("%s%s", k ? ", " : "", json_string(j.keyIds[k]).c_str());
    // "manifest" has three values: true, false for a package without one, and null when it is not
    // known. "signed_by" is null while keyId is empty.
    printf("],\n  \"manifest\": %s,\n  \"signatures_checked\": %s,\n  \"signed_by\": %s,\n",
           v.manifest > 0 ? "true" : v.manifest == 0 ? "false" : "null",
           v.signaturesChecked ? "true" : "false",
           v.keyId[0] != '\0' ? json_string(v.keyId).c_str() : "null");
    bool manifest = v.manifest > 0;
    // The strings made inside this call live until the whole printf statement ends, so their
    // c_str() pointers hold while it prints. Storing one of those pointers for a later statement
    // would leave it dangling.
    printf("  \"format\": %s,\n  \"rollback_index\": %s,\n  \"revoked\": %s,\n"
           "  \"card_files\": %s,\n  \"card_files_match\": %s,\n",
           manifest ? std::to_string(v.contents.head.version).c_str() : "null",
           manifest ? std::to_string(v.contents.trust.rollbackIndex).c_str() : "null",
           manifest ? trust_json_revoked(v.contents).c_str() : "[]",
           manifest ? trust_json_card_files(v.contents, &j.cardFiles).c_str() : "[]",
           card_files_match(j.cardFiles) ? "true" : "false");
    json_print_verdict_end(j.accepted, j.problems);
}

static const CliArgTable ARGUMENTS = {WHO, pkgtool_verify_usage, {"--json"}, {}, 1, 1, "no PKG given",
                                      "one PKG at a time"};

int pkgtool_verify(int argc, char** argv)
{
    CliArgs args;
    TrustedKeys keys;
    // --pub is absent from ARGUMENTS because cli_arguments_with_keys deals with it and fills keys.
    // Without the option the count is 0, which stands for a device without a trusted key.
    int status = cli_arguments_with_keys(ARGUMENTS, argc, argv, &args, &keys);
    if (status != CLI_GO_ON)
        return status;
    std::string error;
    Judgement j;
    for (int k = 0; k < keys.count; ++k) {
        // A buffer for one id at a time; push_back copies the text into a string of its own, so
        // the next round can reuse the space.
        char id[KEY_ID_TEXT_SIZE];
        j.keyIds.push_back(key_id_text(keys.key[k].id, id));
    }
    const std::string& path = args.positional[0];
    if (judge(path, keys, &j, &error) != 0)
        return cli_failure(WHO, error);
    if (args.has("--json"))
        print_json(path, j);
    else
        print_text(path, j);
    // Both conditions count: a package the device takes still gives CLI_FAILED when a card file
    // beside it differs, although the text then begins with "taken by".
    return j.accepted && card_files_match(j.cardFiles) ? CLI_OK : CLI_FAILED;
}
