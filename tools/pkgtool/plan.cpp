// pkgtool plan: the dry run a factory line asks for.  It reads the version
// table installed on DEVICE and goes through the module steps as the update
// sequence does, with the same rules, across the restart of a two-stage
// update, writing nothing.  Writes are taken to succeed.
#include <string>
#include <vector>

#include "firmware/builtin_info.h"
#include "firmware/layout.h"
#include "firmware/package_verify.h"
#include "tools/common/cli.h"
#include "tools/common/device_versions.h"
#include "tools/common/json_text.h"
#include "tools/common/package_check.h"
#include "tools/pkgtool/commands.h"
#include "updater/update_rules.h"

// Simulates an update and prints what it would do. pkgtool_plan fills one Plan in a fixed order:
// the package is checked, the installed versions are read, plan_run is repeated until a run asks
// for no restart, and plan_pieces then looks at the modules those runs write. The version table is
// carried from run to run in plan.after, while plan.before keeps what was read. The two printers
// only read the finished Plan, so a failure on the way prints no half plan. A refused package ends
// the command before the device is read.
static const char WHO[] = "pkgtool plan";
// The partitioning step comes before the package is even opened.
static const char EVERY_RUN[] = "every run also rewrites the partition table and formats partition 1";

void pkgtool_plan_usage(FILE* out)
{
    fprintf(out,
            "usage: pkgtool plan PKG DEVICE [--factory] [--json]\n\n"
            "Says what the updater would do with PKG on DEVICE, deciding as the updater\n"
            "does and writing nothing: per module, whether it is written or skipped and\n"
            "why, whether the run restarts for a second stage, and what the version\n"
            "table holds afterwards.  For each module in pieces that is written: its\n"
            "pieces kept (the device holds them in place), copied (from the device's\n"
            "other places, by the package's plan) and read from the card, decided as\n"
            "the updater decides them on DEVICE (a bare eMMC image: no partition 2, so\n"
            "the file system's pieces all come from the card), the bytes the update reads\n"
            "from the card (the piece tables, and each frame used twice: in the check\n"
            "and in the write) and the module bytes it writes.\n\n"
            "DEVICE     a sandbox root (a folder with dev/mmcblk0 and\n"
            "           sys/block/mmcblk0/size), or an eMMC image file\n"
            "  --factory  a run in factory mode: everything in one run, and boot to rcfs\n"
            "             written even at the version installed\n"
            "  --json     the same as one JSON object\n\n"
            "Exit status 1 when the updater would refuse PKG or DEVICE cannot be read.\n");
}

// One module's outcome in one run. installed is the table's value before this run touched the
// module, so in a second run it can be what the first run wrote. version and size come from the
// package, and decision is the result of ModuleDecide, which ModuleIsWritten turns into write or
// skip.
struct Step {
    int module;
    int installed;
    int version;
    int size;
    int decision;
};

// The modules one run reaches, in module order. When restarts is set, steps ends before the first
// module left to the second stage, so it can be shorter than MODULE_COUNT.
struct Run {
    std::vector<Step> steps;
    bool restarts = false;
};

// One run of the updater over `table` (what the device holds), which it
// leaves as the run writes it.  The order and the stage point are those of
// the update sequence.
static Run plan_run(UpdatePackageInfoGetter& reader, std::vector<int>& table, int factoryMode)
{
    Run run;
    // Becomes 1 once a module that starts a second stage is really written; a skipped one leaves
    // it at 0 and so causes no restart.
    int secondStage = 0;
    for (int m = 0; m < MODULE_COUNT; ++m) {
        // Asked before the module is decided, so a module past the stage point gets no step and no
        // change in table in this run. The next run begins again at module 0 and decides it
        // against the versions left here.
        if (!ModuleInFirstStage(m) && RunRestartsForSecondStage(factoryMode, secondStage)) {
            run.restarts = true;
            break;
        }
        const UpdatePackageInfoGetter::Package& p = reader.GetPackage(m);
        int decision = ModuleDecide(m, factoryMode, p.size, p.version, table[m]);
        // Recorded before table changes, so that the step keeps the old version. With 3 installed
        // and 5 in the package, a written module's step says 3 and 5, the table then holds 5, and
        // a following run compares 5 with 5.
        run.steps.push_back({m, table[m], p.version, p.size, decision});
        if (ModuleIsWritten(decision)) {
            table[m] = p.version;
            if (ModuleStartsSecondStage(m))
                secondStage = 1;
        }
    }
    return run;
}

// The words appear in the text and as the JSON "reason" value, so rewording one changes both
// outputs. decision is a plain int, so the compiler cannot point out a missing case; a value not
// listed comes out as "?".
static const char* reason(int decision)
{
    switch (decision) {
    case DECISION_SKIP_NO_DATA: return "size 0";
    case DECISION_SKIP_SAME_VERSION: return "same version";
    case DECISION_WRITE_CHANGED: return "version differs";
    case DECISION_WRITE_FACTORY: return "factory mode";
    case DECISION_WRITE_ALWAYS: return "always written";
    }
    return "?";
}

// Names the cause of a restart: only written modules that start a second stage are listed, and
// other modules written in the same run are left out.
static std::string written_names(const Run& run)
{
    std::string names;
    for (const Step& s : run.steps)
        if (ModuleIsWritten(s.decision) && ModuleStartsSecondStage(s.module))
            names += (names.empty() ? "" : ", ") + std::string(g_modulePlaces[s.module].name);
    return names;
}

// A module in pieces as the updater decides it on the device.
struct PiecesStep {
    int module;
    uint32_t pieces, kept, copied, card, missing;
    // cardBytes is all that the update reads from the card for this module, piece table included,
    // and not just the size of its card pieces. written counts whole chunks, so it can exceed the
    // bytes that differ.
    int64_t cardBytes, written;
    uint32_t partial;  // of the card pieces, those of a thin package's partial frames
};

// All that the printers need. before and after are indexed by module and hold MODULE_COUNT
// versions each; runs has at least one entry by the time it is printed.
struct Plan {
    // Stays empty when no module in pieces is written, and both printers then leave their section
    // out.
    std::vector<PiecesStep> pieces;
    std::string package, device;
    DeviceVersions device_info;
    bool tableFound = false;
    int factoryMode = 0;
    std::vector<int> before, after;
    std::vector<Run> runs;
};

static void print_text(const Plan& plan)
{
    printf("package  %s\n", plan.package.c_str());
    printf("device   %s: %u blocks, %s\n", plan.device.c_str(), plan.device_info.blocks,
           plan.tableFound ? "version table found"
                           : "no version table (the updater compares with the bytes there)");
    for (const std::string& note : plan.device_info.notes)
        printf("note     %s\n", note.c_str());
    printf("mode     %s\n", plan.factoryMode ? "factory" : "normal");
    // A module can appear under both runs, since each run starts from the first module; its
    // installed column then shows what the earlier run left.
    for (size_t r = 0; r < plan.runs.size(); ++r) {
        const Run& run = plan.runs[r];
        printf("\nrun %zu%s\n", r + 1, r ? " (after the restart, same package)" : "");
        printf("  %-5s %-20s %11s %11s %10s  %s\n", "tag", "module", "installed", "package", "size",
               "decision");
        for (const Step& s : run.steps)
            printf("  %-5s %-20s %11d %11d %10d  %s: %s\n", g_modulePlaces[s.module].tag,
                   g_modulePlaces[s.module].name, s.installed,
                   s.version, s.size, ModuleIsWritten(s.decision) ? "write" : "skip",
                   reason(s.decision));
        if (run.restarts)
            printf("restart for a second stage: yes (%s written): the table is written and the"
                   " device restarts\n",
                   written_names(run).c_str());
        else
            printf("restart for a second stage: no\n");
    }
    if (!plan.pieces.empty())
        printf("\nmodules in pieces\n");
    for (const PiecesStep& p : plan.pieces) {
        std::string partial = p.partial > 0 ? " (" + std::to_string(p.partial) + " of them partial frames)" : "";
        printf("  %-5s %-20s %u pieces: %u kept, %u copied, %u from the card%s; %lld bytes read from"
               " the card, %lld written\n",
               g_modulePlaces[p.module].tag, g_modulePlaces[p.module].name, p.pieces, p.kept, p.copied, p.card,
               partial.c_str(), (long long)p.cardBytes, (long long)p.written);
        if (p.missing > 0)
            printf("  %-5s the device lacks %u pieces this thin package does not carry: the updater refuses"
                   " it\n",
                   g_modulePlaces[p.module].tag, p.missing);
    }
    printf("\nversion table afterwards\n");
    for (int m = 0; m < MODULE_COUNT; ++m) {
        printf("  %-5s %-20s %11d", g_modulePlaces[m].tag, g_modulePlaces[m].name, plan.after[m]);
        // Only a changed number is marked. A module written again at the version it already had,
        // as factory mode can do, shows no old value here although its step says write.
        if (plan.after[m] != plan.before[m])
            printf("  (was %d)", plan.before[m]);
        printf("\n");
    }
    printf("\n%s\n", EVERY_RUN);
}

// The JSON is put together by hand: a comma goes before each element except the first, so no list
// ends in one. Strings pass through json_string, which also supplies the quotes, as the formats
// have none around %s.
static void print_json(const Plan& plan)
{
    printf("{\n  \"package\": %s,\n  \"device\": %s,\n  \"blocks\": %u,\n  \"table_found\": %s,\n",
           json_string(plan.package).c_str(), json_string(plan.device).c_str(),
           plan.device_info.blocks, plan.tableFound ? "true" : "false");
    printf("  \"notes\": [");
    for (size_t k = 0; k < plan.device_info.notes.size(); ++k)
        printf("%s%s", k ? ", " : "", json_string(plan.device_info.notes[k]).c_str());
    printf("],\n  \"factory\": %s,\n  \"runs\": [", plan.factoryMode ? "true" : "false");
    for (size_t r = 0; r < plan.runs.size(); ++r) {
        const Run& run = plan.runs[r];
        printf("%s\n    {\"modules\": [", r ? "," : "");
        for (size_t k = 0; k < run.steps.size(); ++k) {
            const Step& s = run.steps[k];
            printf("%s\n      {\"module\": %s, \"installed\": %d, \"package\": %d, \"size\": %d, "
                   "\"write\": %s, \"reason\": %s}",
                   k ? "," : "", json_string(g_modulePlaces[s.module].tag).c_str(), s.installed,
                   s.version, s.size, ModuleIsWritten(s.decision) ? "true" : "false",
                   json_string(reason(s.decision)).c_str());
        }
        printf("\n    ], \"restart\": %s}", run.restarts ? "true" : "false");
    }
    printf("\n  ],\n");
    // The "pieces" key is optional in the output, unlike "notes", which is printed even as an
    // empty list. Whoever reads the JSON has to allow for its absence.
    if (!plan.pieces.empty())
        printf("  \"pieces\": [");
    for (size_t k = 0; k < plan.pieces.size(); ++k) {
        const PiecesStep& p = plan.pieces[k];
        printf("%s\n    {\"module\": %s, \"pieces\": %u, \"kept\": %u, \"copied\": %u, \"card\": %u, "
               "\"missing\": %u, \"partial\": %u, \"card_bytes\": %lld, \"written_bytes\": %lld}",
               k ? "," : "", json_string(g_modulePlaces[p.module].tag).c_str(), p.pieces, p.kept, p.copied, p.card,
               p.missing, p.partial, (long long)p.cardBytes, (long long)p.written);
    }
    // Closes the "pieces" list only if it was opened. Otherwise nothing is needed, because the
    // line that closed "runs" already ended in a comma.
    printf("%s  \"table_after\": {", plan.pieces.empty() ? "" : "\n  ],\n");
    for (int m = 0; m < MODULE_COUNT; ++m)
        printf("%s%s: %d", m ? ", " : "", json_string(g_modulePlaces[m].tag).c_str(), plan.after[m]);
    printf("}\n}\n");
}

// The JSON of a refusal has another shape than a plan: it carries "accepted": false and "problems"
// and no "runs", while a plan has no "accepted" key. The text form ends with EVERY_RUN because a
// refusal does not spare the card that step; the JSON form leaves it out.
static void print_refusal(const std::string& path, const PackageCheck& check, bool json)
{
    if (json) {
        printf("{\n  \"package\": %s,\n  \"accepted\": false,\n  \"problems\": [",
               json_string(path).c_str());
        for (size_t k = 0; k < check.problems.size(); ++k)
            printf("%s\n    %s", k ? "," : "", json_string(check.problems[k]).c_str());
        printf("\n  ]\n}\n");
        return;
    }
    printf("the updater would refuse %s and write no module:\n", path.c_str());
    for (const std::string& p : check.problems)
        printf("  %s\n", p.c_str());
    printf("%s\n", EVERY_RUN);
}

// The module bytes the writer writes of a module decided piece by piece:
// every chunk that holds a piece not kept.
static int64_t written_bytes(const PieceTable& t, int chunk)
{
    int64_t written = 0;
    for (int64_t at = 0; at < t.moduleSize; at += chunk) {
        // The last chunk is cut at the module's end, so the total never exceeds moduleSize. With a
        // chunk of 262144 and a module of 300000 bytes, the second chunk counts 37856.
        int64_t end = at + chunk < t.moduleSize ? at + chunk : t.moduleSize;
        bool write = false;
        // Goes through the pieces the chunk overlaps and stops at the first that is not kept. With
        // pieceLog 16, the chunk from 262144 to 524288 covers pieces 4 to 7; without the - 1,
        // piece 8 of the next chunk would be looked at too. from must have been settled by
        // piece_table_decide before.
        for (int64_t k = at >> t.pieceLog; k <= (end - 1) >> t.pieceLog && !write; ++k)
            write = t.piece[k].from != PIECE_KEPT;
        written += write ? end - at : 0;
    }
    return written;
}

// The modules in pieces that a run writes, decided on the device.  0, or -1
// with *error.
static int plan_pieces(Plan* plan, std::string* error)
{
    // Stays open until the end of the function, because piece_table_decide is handed the same file
    // after package_verify.
    FILE* file = open_package_file(plan->package, error);
    if (file == NULL)
        return -1;
    PackageVerdict verdict;
    // An empty key set: of the verdict, only the piece tables and the reason are used below.
    TrustedKeys none;
    none.count = 0;
    int rc = package_verify(file, none, NULL, 0, NULL, &verdict);
    // The loop runs only for a positive result. Zero leaves plan->pieces empty and still counts as
    // success; a negative one goes straight to the error below.
    for (int m = 0; m < MODULE_COUNT && rc > 0; ++m) {
        // True if at least one run writes the module, since a second run may write what the first
        // did not reach. The module gets a single entry however many runs write it.
        bool written = false;
        for (const Run& run : plan->runs)
            for (const Step& s : run.steps)
                written = written || (s.module == m && ModuleIsWritten(s.decision));
        if (!verdict.pieces.present[m] || !written)
            continue;
        const ModulePlace& place = g_modulePlaces[m];
        // A distance of 0 marks the file system, which has partition 2 to itself. The other
        // modules are found on the whole eMMC, by their distance and the device's block count.
        bool fs = place.distance == 0;
        // A bare image has no partition 2 of its own: nothing found there.
        std::string device = plan->device_info.sandbox ? plan->device + (fs ? "/dev/mmcblk0p2" : "/dev/mmcblk0")
                                                       : plan->device;
        // The file system begins at 0 of its own partition; -1 stands for a place that a bare
        // image does not have. For the rest, the path above and this position must both refer to
        // the whole eMMC.
        int64_t start = fs ? (plan->device_info.sandbox ? 0 : -1)
                           : layout_position(plan->device_info.blocks, place.distance);
        PieceTable& t = verdict.pieces.table[m];
        char reason[REASON_SIZE];
        // Works on the table inside the verdict, through t. The counts and each piece's from are
        // read only after this call, so neither the entry nor written_bytes may be moved ahead of
        // it.
        rc = piece_table_decide(file, &t, place.name, device.c_str(), start, NULL, reason);
        if (rc < 0) {
            *error = plan->package + ": " + reason;
            break;
        }
        // The table's own size on the card: a head, one record per piece and, if it has extents, 4
        // more bytes per piece plus the extent records. For 10 pieces and 3 extents that is the
        // head, 10 piece records, 40 bytes and 3 extent records.
        int64_t table = PACKAGE_TABLE_HEAD_SIZE + (int64_t)t.count * PACKAGE_PIECE_RECORD_SIZE +
                        (t.extents > 0 ? 4 * (int64_t)t.count + (int64_t)t.extents * PACKAGE_PLAN_EXTENT_SIZE : 0);
        // The card bytes count twice, for the check and for the write, and the table once: a table
        // of 500 bytes with 3000 card bytes gives 6500.
        plan->pieces.push_back({m, t.count, t.kept, t.copied, t.card, t.missing, table + 2 * t.cardBytes,
                                written_bytes(t, place.chunk), t.partial});
    }
    // A failure in the loop has already set *error with its own reason, which must not be
    // replaced; only a failure of package_verify still needs its text here.
    if (rc < 0 && error->empty())
        *error = plan->package + ": " + verdict.reason;
    fclose(file);
    // The loop leaves by break and not by return, so that both the file and the verdict are
    // released on failure too. The t references point into the verdict and end with it.
    package_verdict_free(&verdict);
    return rc < 0 ? -1 : 0;
}

// Two flags without a value, no option with one, and exactly two positional arguments, which is
// why pkgtool_plan can index both without a test.
static const CliArgTable ARGUMENTS = {WHO, pkgtool_plan_usage, {"--factory", "--json"}, {}, 2, 2,
                                      NULL, "PKG and DEVICE are needed"};

int pkgtool_plan(int argc, char** argv)
{
    CliArgs args;
    int status = cli_arguments(ARGUMENTS, argc, argv, &args);
    if (status != CLI_GO_ON)
        return status;
    std::string error;

    Plan plan;
    plan.package = args.positional[0];
    plan.device = args.positional[1];
    plan.factoryMode = args.has("--factory") ? 1 : 0;
    bool json = args.has("--json");

    UpdatePackageInfoGetter reader;
    PackageCheck check;
    // A nonzero result means the check could not be carried out and is reported as an error. A
    // package that was read but would be refused gives 0 with accepted false, and its problems are
    // printed as the answer. reader is filled here and serves plan_run later.
    if (package_check(plan.package, reader, &check, &error) != 0)
        return cli_failure(WHO, error);
    if (!check.accepted) {
        print_refusal(plan.package, check, json);
        return CLI_FAILED;
    }

    BuiltinInfoGetter store;
    if (device_read_versions(plan.device, store, &plan.device_info, &error) != 0)
        return cli_failure(WHO, error);
    // Only told to the user: the versions are taken from store in the same way whether a table was
    // found or not.
    plan.tableFound = store.HasBuiltinInfo() != 0;
    for (int m = 0; m < MODULE_COUNT; ++m)
        plan.before.push_back(store.GetVersion(m));

    // Each plan_run changes this copy in place, so a second run sees the device as the first left
    // it, and before stays for the comparison at the end.
    plan.after = plan.before;
    // The rules settle a two-stage update in two runs; the bound only keeps
    // a fault in them from looping.
    do
        plan.runs.push_back(plan_run(reader, plan.after, plan.factoryMode));
    while (plan.runs.back().restarts && plan.runs.size() < 4);
    // Needs the finished runs, as it skips each module that none of them writes.
    if (plan_pieces(&plan, &error) != 0)
        return cli_failure(WHO, error);

    if (json)
        print_json(plan);
    else
        print_text(plan);
    return CLI_OK;
}
