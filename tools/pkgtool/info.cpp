// pkgtool info: what a package holds and whether the updater would take it,
// both as the updater's reader and rules see it.
#include <algorithm>
#include <string>

#include "firmware/layout.h"
#include "tools/common/cli.h"
#include "tools/common/json_text.h"
#include "tools/common/module_args.h"
#include "tools/common/package_check.h"
#include "tools/pkgtool/commands.h"

static const char WHO[] = "pkgtool info";

void pkgtool_info_usage(FILE* out)
{
    fprintf(out,
            "usage: pkgtool info PKG [--json]\n\n"
            "Prints one row per entry of the package's index, in file order: tag,\n"
            "module, version, size, offset of its data, the module's room on the device\n"
            "and whether the data fits.  Entries the updater passes over (an unknown tag)\n"
            "or replaces (a module given again later) say so.  Then every reason the\n"
            "updater would refuse the package for, as the updater prints it.\n\n"
            "  --json  the same as one JSON object\n\n"
            "Exit status 1 when the updater would refuse the package.\n");
}

static std::string fits_text(const PackageIndexEntry& e)
{
    if (e.module < 0 || e.size < 0)
        return "-";
    return (uint32_t)e.size <= module_room(e.module) ? "yes" : "NO";
}

static std::string remark(const PackageCheck& check, const PackageIndexEntry& e)
{
    if (e.module < 0)
        return "unknown tag: passed over";
    if (check.readResult < 0)
        return "";
    if (!e.used)
        return std::string("replaced by a later ") + g_modulePlaces[e.module].tag + " entry";
    if (e.size == 0)
        return "size 0: never written";
    return "";
}

static void print_text(const std::string& path, const PackageCheck& check)
{
    printf("%s: %lld bytes", path.c_str(), (long long)check.bytes);
    if (check.extension >= 0)
        printf(", header extension %lld bytes\n", (long long)check.extension);
    else
        printf(", no whole header\n");
    // Tags of damaged packages come out long in their escaped form.
    int tagWidth = 5;
    for (const PackageIndexEntry& e : check.entries)
        tagWidth = std::max(tagWidth, (int)tag_text(e.tag).size());
    printf("%-*s %-20s %11s %10s %10s %10s  %s\n", tagWidth, "tag", "module", "version", "size",
           "offset", "room", "fits");
    for (const PackageIndexEntry& e : check.entries) {
        bool known = e.module >= 0;
        std::string rest = fits_text(e);
        std::string note = remark(check, e);
        if (!note.empty())
            rest += std::string(rest.size() < 4 ? 4 - rest.size() : 0, ' ') + "  " + note;
        printf("%-*s %-20s %11d %10d %10lld %10s  %s\n", tagWidth, tag_text(e.tag).c_str(),
               known ? g_modulePlaces[e.module].name : "-", e.version, e.size,
               (long long)e.offset, known ? std::to_string(module_room(e.module)).c_str() : "-",
               rest.c_str());
    }
    if (check.entries.empty())
        printf("(no entries)\n");
    if (check.accepted) {
        printf("the updater would accept this package\n");
        return;
    }
    printf("the updater would refuse this package:\n");
    for (const std::string& p : check.problems)
        printf("  %s\n", p.c_str());
}

static void print_json(const std::string& path, const PackageCheck& check)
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
        printf("%s\n    {\"tag\": %s, \"module\": %s, \"name\": %s, \"version\": %d, \"size\": %d, "
               "\"offset\": %lld, \"room\": %s, \"fits\": %s, \"used\": %s}",
               k ? "," : "", json_string(tag_text(e.tag)).c_str(),
               known ? json_string(g_modulePlaces[e.module].tag).c_str() : "null",
               known ? json_string(g_modulePlaces[e.module].name).c_str() : "null", e.version,
               e.size, (long long)e.offset,
               known ? std::to_string(module_room(e.module)).c_str() : "null",
               fits == "yes" ? "true" : fits == "NO" ? "false" : "null", e.used ? "true" : "false");
    }
    printf("%s],\n  \"accepted\": %s,\n  \"problems\": [", check.entries.empty() ? "" : "\n  ",
           check.accepted ? "true" : "false");
    for (size_t k = 0; k < check.problems.size(); ++k)
        printf("%s\n    %s", k ? "," : "", json_string(check.problems[k]).c_str());
    printf("%s]\n}\n", check.problems.empty() ? "" : "\n  ");
}

static const CliArgTable ARGUMENTS = {WHO, pkgtool_info_usage, {"--json"}, {}, 1, 1, "no PKG given",
                                      "one PKG at a time"};

int pkgtool_info(int argc, char** argv)
{
    CliArgs args;
    int status = cli_arguments(ARGUMENTS, argc, argv, &args);
    if (status != CLI_GO_ON)
        return status;
    std::string error;

    const std::string& path = args.positional[0];
    UpdatePackageInfoGetter reader;
    PackageCheck check;
    if (package_check(path, reader, &check, &error) != 0)
        return cli_failure(WHO, error);
    if (args.has("--json"))
        print_json(path, check);
    else
        print_text(path, check);
    return check.accepted ? CLI_OK : CLI_FAILED;
}
