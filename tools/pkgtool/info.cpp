// pkgtool info: what a package holds and whether the updater would take it,
// both as the updater's reader and rules see it.
#include <algorithm>
#include <string>

#include <string.h>

#include <sodium.h>

#include "firmware/layout.h"
#include "firmware/signature.h"
#include "tools/common/cli.h"
#include "tools/common/json_text.h"
#include "tools/common/key_files.h"
#include "tools/common/module_args.h"
#include "tools/common/package_check.h"
#include "tools/common/trust_view.h"
#include "tools/pkgtool/commands.h"

// Reports a package's index entries, its manifest and the verdict on it, as text or as JSON.
// pkgtool_info fills a PackageCheck through package_check and a ManifestView through
// read_manifest_view, then hands both to print_text or print_json, which only format them. The
// small text functions turn one entry or one signature slot into words. The exit status follows
// check.accepted; the slot texts are for display and do not change it.
static const char WHO[] = "pkgtool info";

void pkgtool_info_usage(FILE* out)
{
    fprintf(out,
            "usage: pkgtool info PKG [--pub PUB ...] [--json]\n\n"
            "Prints one row per entry of the package's index, in file order: tag,\n"
            "module, version, size, offset of its data, the module's room on the device\n"
            "and whether the data fits.  Entries the updater passes over (an unknown tag)\n"
            "or replaces (a module given again later) say so; a compressed module's row\n"
            "gives its stored size, and the module's size and the ratio after it.  Then\n"
            "what a device whose updater predates compressed modules is left without,\n"
            "and every reason the updater would refuse the package for, as the updater\n"
            "prints it.  For a\n"
            "package with a manifest: the manifest's entries with their SHA-256 and each\n"
            "signature slot's key id, and whether its signature verifies with one of the\n"
            "public keys in the PUB files (PEM); a format 2 manifest's rollback index,\n"
            "revoked key ids and card files (name, size, SHA-256) too.  Whether a device\n"
            "that trusts keys takes the package, and whether the card files beside it\n"
            "match: pkgtool verify.\n\n"
            "  --json  the same as one JSON object\n\n"
            "Exit status 1 when the updater would refuse the package.\n");
}

// Gives "yes", "NO" or "-" when there is nothing to compare. print_json compares against these
// exact strings to choose true, false or null, so a change here must be made there too.
static std::string fits_text(const PackageIndexEntry& e)
{
    int32_t size = entry_module_size(e);
    if (e.module < 0 || size < 0)
        return "-";
    // The cast is sound only because negative sizes have returned above: -1 would become
    // 4294967295 and show as "NO". A module exactly as large as its room fits.
    return (uint32_t)size <= module_room(e.module) ? "yes" : "NO";
}

// A compressed entry's method and module size, and how much smaller its
// stored data is.
static std::string compressed_text(const PackageIndexEntry& e)
{
    // Without a whole head the method is not looked at either.
    if (e.moduleSize < 0)
        return "compressed, no whole head";
    if (e.method != PACKAGE_METHOD_ZSTD && e.method != PACKAGE_METHOD_PIECES)
        return "compressed by unknown method " + std::to_string(e.method);
    // Module size over stored size, so 3000000 bytes stored in 1000000 give ", 3.00x". A stored
    // size of 0 leaves the ratio out, which avoids dividing by zero.
    char ratio[32] = "";
    if (e.size > 0)
        snprintf(ratio, sizeof ratio, ", %.2fx", (double)e.moduleSize / e.size);
    return std::string(e.method == PACKAGE_METHOD_PIECES ? "zstd pieces" : "zstd") + ": module " +
           std::to_string(e.moduleSize) + " bytes" + ratio;
}

// A piece table: its pieces, and what a plan against a base release and a
// thin package leave out.
static std::string table_text(const PackageIndexEntry& e)
{
    // The lookup result is used as an index unchecked, so the caller must already know that the
    // tag is a piece table's; remark tests that first.
    const char* name = g_modulePlaces[package_table_module_of_tag(e.tag)].name;
    if (e.tablePieces < 0)
        return std::string("piece table of the ") + name + " module, no whole head";
    // The piece size is a power of two given by its exponent: 20 means 1048576 bytes, shown as
    // 1024 KiB.
    std::string text = std::string("piece table of the ") + name + " module: " + std::to_string(e.tablePieces) +
                       " pieces of " + std::to_string((1u << e.tablePieceLog) >> 10) + " KiB";
    // Either value is enough, so a table that names a base is described as planned even when 0
    // pieces were found elsewhere.
    if (e.tablePlanned > 0 || e.tableBase != 0)
        text += "; planned against " + std::string(name) + " " + std::to_string(e.tableBase) + " (" +
                std::to_string(e.tablePlanned) + " pieces found elsewhere on a device holding it" +
                ((e.tableFlags & PACKAGE_TABLE_BACKWARD) ? ", written from the end)" : ")");
    if (e.tableFlags & PACKAGE_TABLE_THIN)
        text += "; thin against " + std::string(name) + " " + std::to_string(e.tableBase) + ": carries " +
                std::to_string(e.tableFrames) + " of " + std::to_string(e.tablePieces) + " pieces" +
                (e.tablePartial > 0 ? " (" + std::to_string(e.tablePartial) + " of them partial frames)" : "");
    return text;
}

// The order of the tests matters. A piece table has a negative module just as an unknown tag does,
// so it must be recognised first; past the second test the module is not negative and can index
// g_modulePlaces.
static std::string remark(const PackageCheck& check, const PackageIndexEntry& e)
{
    if (e.module < 0 && package_table_module_of_tag(e.tag) >= 0)
        return table_text(e);
    if (e.module < 0)
        return "unknown tag: passed over";
    // After a failed read the row gets no remark, so an entry not marked used is not reported as
    // replaced.
    if (check.readResult < 0)
        return "";
    // Comes before the size test, so an entry that is both replaced and empty is called replaced.
    if (!e.used)
        return std::string("replaced by a later ") + g_modulePlaces[e.module].tag + " entry";
    if (e.size == 0)
        return "size 0: never written";
    return "";
}

// A package's manifest as far as it can be read, and what its slots say.
struct ManifestView {
    // It also stays 0 when the package file cannot be opened, and the printers then show no
    // manifest at all.
    int state = 0;  // manifest_read: 1, 0 none, -1 damaged
    PackageManifest manifest;
    // Printed only when state is negative.
    std::string reason;
    // In slot order, and filled only when state is positive.
    std::vector<std::string> slots;  // per slot: "empty", or "key id KEYID..." and what it says
};

// Looks for a given key by the slot's key id, then checks the signature with that key. The id only
// selects the key; a match says nothing until the signature verifies. s must be below the
// manifest's slot count.
static std::string slot_text(const PackageManifest& manifest, uint32_t s, const TrustedKeys& keys)
{
    const PackageManifestSlot& slot = manifest.slots[s];
    if (slot_empty(slot))
        return "empty";
    char id[KEY_ID_TEXT_SIZE];
    key_id_text(slot.keyId, id);
    // The first key with the slot's id decides the answer, and later keys are not tried.
    // crypto_sign_verify_detached returns 0 for a valid signature.
    for (int k = 0; k < keys.count; ++k)
        if (memcmp(keys.key[k].id, slot.keyId, sizeof slot.keyId) == 0)
            return std::string("key id ") + id +
                   (crypto_sign_verify_detached(slot.signature, manifest.signedBytes,
                                                manifest.signedSize, keys.key[k].key) == 0
                        ? ", signature verifies"
                        : ", signature DOES NOT verify");
    // With no keys given there is nothing to compare with, so the id stands alone rather than
    // being called unknown.
    return std::string("key id ") + id + (keys.count > 0 ? ", not one of the keys given" : "");
}

// Opens the package by itself, apart from package_check. A failed open is not reported here; the
// view just keeps its initial state.
static void read_manifest_view(const std::string& path, const TrustedKeys& keys, ManifestView* view)
{
    std::string error;
    FILE* file = open_package_file(path, &error);
    if (file == NULL)
        return;
    char reason[REASON_SIZE];
    view->state = manifest_read(file, &view->manifest, reason);
    view->reason = reason;
    fclose(file);
    // The head and slots are used only after a successful read, which is also what makes the slot
    // count usable as a bound.
    if (view->state > 0)
        for (uint32_t s = 0; s < view->manifest.head.slots; ++s)
            view->slots.push_back(slot_text(view->manifest, s, keys));
}

static void print_manifest_text(const ManifestView& view)
{
    if (view.state == 0)
        return;  // a package as they were before manifests: listed as then
    if (view.state < 0) {
        printf("manifest damaged: %s\n", view.reason.c_str());
        return;
    }
    const PackageManifestHead& h = view.manifest.head;
    printf("manifest: format %u, SHA-256, %u entries, %u signature slots, package length %u\n",
           h.version, h.entries, h.slots, h.length);
    for (uint32_t i = 0; i < h.entries; ++i) {
        const PackageManifestEntry& e = view.manifest.entries[i];
        printf("  %-5s %11d %10d %10d  %s\n", tag_text(e.tag).c_str(), e.version, e.size, e.offset,
               hex_text(e.sha256, sizeof e.sha256).c_str());
    }
    trust_print_text(view.manifest, "", NULL);
    // Slots are numbered from 1 in the text, while the vector counts from 0.
    for (size_t s = 0; s < view.slots.size(); ++s)
        printf("slot %zu: %s\n", s + 1, view.slots[s].c_str());
}

// Prints one member of the object that print_json has begun. Each form ends with a comma, so
// another member must follow it; with no manifest the member is left out, not set to null.
static void print_manifest_json(const ManifestView& view)
{
    if (view.state == 0)
        return;
    if (view.state < 0) {
        printf("  \"manifest\": {\"damaged\": %s},\n", json_string(view.reason).c_str());
        return;
    }
    const PackageManifestHead& h = view.manifest.head;
    printf("  \"manifest\": {\"format\": %u, \"digest\": \"SHA-256\", \"length\": %u, \"entries\": [",
           h.version, h.length);
    for (uint32_t i = 0; i < h.entries; ++i) {
        const PackageManifestEntry& e = view.manifest.entries[i];
        printf("%s\n    {\"tag\": %s, \"version\": %d, \"size\": %d, \"offset\": %d, \"sha256\": \"%s\"}",
               i ? "," : "", json_string(tag_text(e.tag)).c_str(), e.version, e.size, e.offset,
               hex_text(e.sha256, sizeof e.sha256).c_str());
    }
    // The closing bracket goes on a line of its own only after entries; with none the list is a
    // plain [].
    printf("%s],\n    \"slots\": [", h.entries ? "\n  " : "");
    for (size_t s = 0; s < view.slots.size(); ++s)
        printf("%s%s", s ? ", " : "", json_string(view.slots[s]).c_str());
    printf("],\n    \"rollback_index\": %u, \"revoked\": %s,\n    \"card_files\": %s},\n",
           view.manifest.trust.rollbackIndex, trust_json_revoked(view.manifest).c_str(),
           trust_json_card_files(view.manifest, NULL).c_str());
}

static void print_text(const std::string& path, const PackageCheck& check, const ManifestView& view)
{
    printf("%s: %lld bytes", path.c_str(), (long long)check.bytes);
    // A negative extension means that the header was not whole.
    if (check.extension >= 0)
        printf(", header extension %lld bytes\n", (long long)check.extension);
    else
        printf(", no whole header\n");
    // Tags of damaged packages come out long in their escaped form.
    int tagWidth = 5;
    // Widths are measured on the same text that is printed below, so a tag that escapes to 12
    // characters widens the heading and every row to 12.
    for (const PackageIndexEntry& e : check.entries)
        tagWidth = std::max(tagWidth, (int)tag_text(e.tag).size());
    printf("%-*s %-20s %11s %10s %10s %10s  %s\n", tagWidth, "tag", "module", "version", "size",
           "offset", "room", "fits");
    for (const PackageIndexEntry& e : check.entries) {
        // A negative module must not index g_modulePlaces, so name and room become dashes.
        bool known = e.module >= 0;
        std::string rest = fits_text(e);
        std::string note = remark(check, e);
        // Compression details come first and the remark follows after a semicolon, for example
        // "zstd: module 3000000 bytes, 3.00x; size 0: never written" would never carry a ratio,
        // since that needs a stored size above 0.
        if (e.compressed)
            note = compressed_text(e) + (note.empty() ? "" : "; " + note);
        // Pads the answer to the 4 columns of the "fits" heading so that notes line up: "NO" gets
        // 2 spaces and "yes" gets 1, then 2 more for both. Rows without a note get no padding and
        // so no trailing spaces.
        if (!note.empty())
            rest += std::string(rest.size() < 4 ? 4 - rest.size() : 0, ' ') + "  " + note;
        printf("%-*s %-20s %11d %10d %10lld %10s  %s\n", tagWidth, tag_text(e.tag).c_str(),
               known ? g_modulePlaces[e.module].name : "-", e.version, e.size,
               (long long)e.offset, known ? std::to_string(module_room(e.module)).c_str() : "-",
               rest.c_str());
    }
    if (check.entries.empty())
        printf("(no entries)\n");
    print_manifest_text(view);
    for (const std::string& note : check.olderUpdaterNotes)
        printf("note: %s\n", note.c_str());
    if (check.accepted) {
        printf("the updater would accept this package\n");
        return;
    }
    printf("the updater would refuse this package:\n");
    for (const std::string& p : check.problems)
        printf("  %s\n", p.c_str());
}

// Writes the object by hand. Each member printed here ends with its own comma, and the opening
// brace is not closed here: json_print_verdict_end has to come last to finish the object.
static void print_json(const std::string& path, const PackageCheck& check, const ManifestView& view)
{
    printf("{\n  \"package\": %s,\n  \"bytes\": %lld,\n", json_string(path).c_str(),
           (long long)check.bytes);
    if (check.extension >= 0)
        printf("  \"extension\": %lld,\n", (long long)check.extension);
    else
        printf("  \"extension\": null,\n");
    printf("  \"entries\": [");
    for (size_t k = 0; k < check.entries.size(); ++k) {
        const PackageIndexEntry& e = check.entries[k];
        bool known = e.module >= 0;
        std::string fits = fits_text(e);
        // Stays empty for an entry that is not compressed, so method and module_size are then
        // absent. For a compressed entry without a whole head both are null, and an unknown method
        // appears as a bare number.
        std::string compressed;
        if (e.compressed)
            compressed = ", \"method\": " +
                         (e.moduleSize < 0                    ? std::string("null")
                          : e.method == PACKAGE_METHOD_ZSTD ? std::string("\"zstd\"")
                          : e.method == PACKAGE_METHOD_PIECES ? std::string("\"zstd pieces\"")
                                                              : std::to_string(e.method)) +
                         ", \"module_size\": " +
                         (e.moduleSize < 0 ? std::string("null") : std::to_string(e.moduleSize));
        // The comma is put before each entry but the first, so none is left hanging after the
        // last.
        printf("%s\n    {\"tag\": %s, \"module\": %s, \"name\": %s, \"version\": %d, \"size\": %d, "
               "\"offset\": %lld, \"room\": %s, \"fits\": %s, \"used\": %s%s}",
               k ? "," : "", json_string(tag_text(e.tag)).c_str(),
               known ? json_string(g_modulePlaces[e.module].tag).c_str() : "null",
               known ? json_string(g_modulePlaces[e.module].name).c_str() : "null", e.version,
               e.size, (long long)e.offset,
               known ? std::to_string(module_room(e.module)).c_str() : "null",
               fits == "yes" ? "true" : fits == "NO" ? "false" : "null", e.used ? "true" : "false",
               compressed.c_str());
    }
    printf("%s],\n", check.entries.empty() ? "" : "\n  ");
    print_manifest_json(view);
    // The member is present only when there are notes, so a reader of the JSON must take its
    // absence as none.
    if (!check.olderUpdaterNotes.empty()) {
        printf("  \"older_updater_notes\": [");
        for (size_t k = 0; k < check.olderUpdaterNotes.size(); ++k)
            printf("%s%s", k ? ", " : "", json_string(check.olderUpdaterNotes[k]).c_str());
        printf("],\n");
    }
    json_print_verdict_end(check.accepted, check.problems);
}

static const CliArgTable ARGUMENTS = {WHO, pkgtool_info_usage, {"--json"}, {}, 1, 1, "no PKG given",
                                      "one PKG at a time"};

// A refused package is still reported in full and then ends in CLI_FAILED; cli_failure is for a
// check that could not be carried out.
int pkgtool_info(int argc, char** argv)
{
    CliArgs args;
    TrustedKeys keys;
    int status = cli_arguments_with_keys(ARGUMENTS, argc, argv, &args, &keys);
    if (status != CLI_GO_ON)
        return status;
    std::string error;

    const std::string& path = args.positional[0];
    UpdatePackageInfoGetter reader;
    PackageCheck check;
    // Stops before either printer has run, so a failure here leaves no half-written JSON object.
    if (package_check(path, reader, &check, &error) != 0)
        return cli_failure(WHO, error);
    ManifestView view;
    read_manifest_view(path, keys, &view);
    if (args.has("--json"))
        print_json(path, check, view);
    else
        print_text(path, check, view);
    return check.accepted ? CLI_OK : CLI_FAILED;
}
