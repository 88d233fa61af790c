// The waveform hook.  The NAME=VALUE lines of wfconf.ini go into the
// environment, where update-wf, started afterwards, finds them as well;
// wf_wbf, wf_info and, when set, wf_cmd name the files the tool installs.
//
// The file comes with the update card, from whoever made it, so it is held
// to three limits: it may not change how the shell, the loader and the C
// library find and run code, its file names must stay inside the update
// folder, and nothing it sets outlives the hook (mkdosfs, reboot and the
// sysfs commands that follow must run in the environment the updater was
// started with).
#include "updater/waveform.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/platform.h"
#include "updater/commands.h"
#include "updater/package_policy.h"
#include "updater/signed_card.h"

enum {
    CONFIG_PATH_SIZE = 256,
    // A piece is one byte at least, and all but the last are followed by a
    // separator.
    PIECES_MAX = WAVEFORM_CONFIG_READ_MAX / 2,
    COMMAND_SIZE = WAVEFORM_COMMAND_MAX + 1,
};

// What a name held before the file touched it.
struct SavedVariable {
    const char* name;  // points into the configuration text
    char* value;       // a copy, or NULL when the name was not set
};

struct SavedEnvironment {
    SavedVariable variables[PIECES_MAX];
    int count;
};

struct CommandLine {
    char text[COMMAND_SIZE];
    size_t length;
    int tooLong;
};

static const char WHY_STARTING[] = "it controls how commands are started";
static const char WHY_CODE[] = "the shell takes it as code";
static const char WHY_LIBRARY[] = "the C library takes it as a search path or setting";

// Names wfconf.ini may neither set nor remove.  The waveform tool is started
// through the shell while the file's pieces are in the environment; each name
// below changes which code runs there, or where code and data are looked
// for.  A name ending in '*' stands for every name that begins so.
static const struct {
    const char* name;
    const char* why;
} REFUSED_NAMES[] = {
    {"PATH", WHY_STARTING},            // where commands are found
    {"IFS", WHY_STARTING},             // how the shell splits a command line into words
    {"ENV", WHY_STARTING},             // a file of commands a POSIX shell reads at start
    {"BASH_ENV", WHY_STARTING},        // the same for a bash that runs a command line
    {"SHELL", WHY_STARTING},           // the shell that some tools start
    {"SHELLOPTS", WHY_STARTING},       // bash options at start (xtrace runs PS4)
    {"BASHOPTS", WHY_STARTING},        // bash's other options at start
    {"PS4", WHY_STARTING},             // expanded, so run, before each traced command
    {"GLOBIGNORE", WHY_STARTING},      // which files a pattern names
    {"CDPATH", WHY_STARTING},          // where cd looks for folders
    {"BASH_XTRACEFD", WHY_STARTING},   // the descriptor bash writes its trace to
    {"POSIXLY_CORRECT", WHY_STARTING}, // how bash and the C library read options
    {"LD_*", WHY_STARTING},            // the dynamic loader: libraries loaded into every program
    {"BASH_FUNC_*", WHY_CODE},         // functions bash imports: one named update-wf replaces the tool
    {"PROMPT_COMMAND", WHY_CODE},      // run before each prompt of an interactive bash
    // What the C library leaves out of the environment of a setuid program:
    // files and libraries it loads, and settings of its allocator and resolver.
    {"GCONV_PATH", WHY_LIBRARY},       // character set converters, loaded as libraries
    {"GETCONF_DIR", WHY_LIBRARY},      // where getconf finds the programs it runs
    {"GLIBC_TUNABLES", WHY_LIBRARY},   // settings of the allocator and other internals
    {"HOSTALIASES", WHY_LIBRARY},      // a file of host names the resolver reads
    {"LOCALDOMAIN", WHY_LIBRARY},      // the resolver's search domains
    {"LOCPATH", WHY_LIBRARY},          // where locale data is loaded from
    {"MALLOC_*", WHY_LIBRARY},         // the allocator's checks, tracing file and limits
    {"NIS_PATH", WHY_LIBRARY},         // where NIS+ tables are looked for
    {"NLSPATH", WHY_LIBRARY},          // where message catalogues are loaded from
    {"RESOLV_HOST_CONF", WHY_LIBRARY}, // the resolver's host configuration file
    {"RES_OPTIONS", WHY_LIBRARY},      // the resolver's options
    {"TMPDIR", WHY_LIBRARY},           // where temporary files are made
    {"TZDIR", WHY_LIBRARY},            // where time zone files are loaded from
};

// Why a piece may not touch `name` (value: what it sets, NULL when it
// removes), or NULL when it may.
static const char* refused_because(const char* name, const char* value)
{
    for (const auto& refused : REFUSED_NAMES) {
        size_t length = strlen(refused.name);
        bool prefix = length > 0 && refused.name[length - 1] == '*';
        if (prefix ? strncmp(name, refused.name, length - 1) == 0 : strcmp(name, refused.name) == 0)
            return refused.why;
    }
    // bash's forms of an exported function: "BASH_FUNC_NAME%%" (no shell
    // variable has a '%' in its name), and in older versions any variable
    // whose value begins like a function's body.
    if (strchr(name, '%') != NULL || (value != NULL && strncmp(value, "() {", 4) == 0))
        return WHY_CODE;
    return NULL;
}

// Remembers the earlier value of `name` the first time the file touches it.
// -1 when no copy could be made: the name is then left alone, since it could
// not be put back.
static int save_variable(SavedEnvironment* saved, const char* name)
{
    for (int i = 0; i < saved->count; ++i)
        if (strcmp(saved->variables[i].name, name) == 0)
            return 0;
    if (saved->count >= PIECES_MAX)
        return -1;
    const char* earlier = getenv(name);
    char* copy = NULL;
    if (earlier != NULL && (copy = strdup(earlier)) == NULL)
        return -1;
    saved->variables[saved->count].name = name;
    saved->variables[saved->count].value = copy;
    saved->count++;
    return 0;
}

static void restore_environment(SavedEnvironment* saved)
{
    for (int i = 0; i < saved->count; ++i) {
        SavedVariable* v = &saved->variables[i];
        if (v->value != NULL)
            setenv(v->name, v->value, 1);
        else
            unsetenv(v->name);
        free(v->value);
    }
    saved->count = 0;
}

// NAME=VALUE sets NAME (the first "=" ends the name, nothing is trimmed); a
// piece without "=" removes the variable of that name.
static void add_piece(char* piece, SavedEnvironment* saved)
{
    char* equals = strchr(piece, '=');
    const char* value = NULL;
    if (equals != NULL) {
        *equals = '\0';
        value = equals + 1;
    }
    const char* name = piece;
    if (name[0] == '\0') {
        printf(WAVEFORM_CONFIG_NAME ": \"=%s\" not taken: no name before \"=\"\n", value);
        return;
    }
    const char* why = refused_because(name, value);
    if (why != NULL) {
        printf(WAVEFORM_CONFIG_NAME ": %s not taken: %s\n", name, why);
        return;
    }
    if (save_variable(saved, name) < 0)
        return;
    if (value != NULL)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// Carriage returns and line feeds both end a piece; runs of them make no
// empty pieces.  The text is cut in place.
static void add_pieces(char* text, SavedEnvironment* saved)
{
    char* rest = NULL;
    for (char* piece = strtok_r(text, "\r\n", &rest); piece != NULL;
         piece = strtok_r(NULL, "\r\n", &rest))
        add_piece(piece, saved);
}

// A missing or empty value counts as not given.
static const char* given_value(const char* key)
{
    const char* value = getenv(key);
    return (value != NULL && value[0] != '\0') ? value : NULL;
}

// 1 when `value`, taken relative to the update folder, names a file inside
// it: not absolute and no ".." component.
static int stays_in_update_dir(const char* value)
{
    if (value[0] == '/')
        return 0;
    for (const char* p = value; *p != '\0';) {
        size_t length = strcspn(p, "/");
        if (length == 2 && p[0] == '.' && p[1] == '.')
            return 0;
        p += length;
        if (*p == '/')
            ++p;
    }
    return 1;
}

// Nothing is cut: text that does not fit marks the whole line as too long.
static void append(CommandLine* line, const char* text, size_t length)
{
    if (line->tooLong || length > COMMAND_SIZE - 1 - line->length) {
        line->tooLong = 1;
        return;
    }
    memcpy(line->text + line->length, text, length);
    line->length += length;
}

// The folder the tool's files are handed over from: the update folder, or
// on a device that takes signed packages only the private folder its files
// were copied to and checked in (s_signedBy: the manifest they match).
static const char* s_toolDir = UPDATE_DIR;
static const PackageManifest* s_signedBy = NULL;

// " 'PATH'" with PATH the file's real location, single-quoted so that the
// shell hands it over as one argument whatever it holds ('\'' stands for a
// quote inside).
static void append_quoted_path(CommandLine* line, const char* value)
{
    char devicePath[PLATFORM_PATH_MAX];
    char realPath[PLATFORM_PATH_MAX];
    int n = snprintf(devicePath, sizeof devicePath, "%s%s", s_toolDir, value);
    if (n < 0 || (size_t)n >= sizeof devicePath ||
        platform_path(devicePath, realPath, sizeof realPath) == NULL) {
        line->tooLong = 1;
        return;
    }
    append(line, " '", 2);
    for (const char* p = realPath; *p != '\0'; ++p) {
        if (*p == '\'')
            append(line, "'\\''", 4);
        else
            append(line, p, 1);
    }
    append(line, "'", 1);
}

// 1 with the tool's command line in `line` when the keys ask for a run; 0
// after saying why not, or silently when a key is absent.
static int build_tool_command(CommandLine* line)
{
    static const char* const keys[] = {"wf_wbf", "wf_info", "wf_cmd"};
    const char* values[3];
    for (int i = 0; i < 3; ++i)
        values[i] = given_value(keys[i]);
    // wf_cmd only adds a third path; the tool always needs the first two.
    if (values[0] == NULL || values[1] == NULL)
        return 0;
    int paths = values[2] != NULL ? 3 : 2;

    for (int i = 0; i < paths; ++i) {
        if (!stays_in_update_dir(values[i])) {
            printf(WAVEFORM_CONFIG_NAME ": %s=%s names a file outside " UPDATE_DIR
                   ", " WAVEFORM_TOOL " not run\n",
                   keys[i], values[i]);
            return 0;
        }
    }

    for (int i = 0; s_signedBy != NULL && i < paths; ++i)
        if (SignedCardTake(*s_signedBy, values[i]) < 0)
            return 0;

    memset(line, 0, sizeof *line);
    append(line, WAVEFORM_TOOL, strlen(WAVEFORM_TOOL));
    for (int i = 0; i < paths; ++i)
        append_quoted_path(line, values[i]);
    append(line, " ", 1);
    if (line->tooLong) {
        printf(WAVEFORM_CONFIG_NAME ": " WAVEFORM_TOOL " command line longer than %d characters, not run\n",
               COMMAND_SIZE - 1);
        return 0;
    }
    return 1;
}

void ApplyWaveformConfig(char* text, WaveformToolRunner runTool)
{
    SavedEnvironment saved;
    saved.count = 0;
    add_pieces(text, &saved);
    CommandLine line;
    if (build_tool_command(&line))
        runTool(line.text);
    restore_environment(&saved);
}

static void run_waveform_tool(char* commandLine)
{
    int status = RunCmd(commandLine);
    if (status < 0)
        return;
    if (status == 0)
        printf("%s success !\n", commandLine);
    else if (WIFEXITED(status))
        printf("%s failed: exit status %d\n", commandLine, WEXITSTATUS(status));
    else
        printf("%s failed: status 0x%x\n", commandLine, (unsigned)status);
    sleep(1);
}

// Where the last piece of a text cut by the read limit begins, or -1 when the
// text ends with a whole line: a separator at its end, or the file's end or
// a separator right after it.
static ssize_t cut_line_start(int fd, const struct stat* st, const char* text, ssize_t got)
{
    if (got < WAVEFORM_CONFIG_READ_MAX || st->st_size <= WAVEFORM_CONFIG_READ_MAX ||
        strlen(text) < (size_t)got || strchr("\r\n", text[got - 1]) != NULL)
        return -1;
    char next = 0;
    if (pread(fd, &next, 1, got) == 1 && (next == '\r' || next == '\n'))
        return -1;
    ssize_t start = got;
    while (start > 0 && text[start - 1] != '\r' && text[start - 1] != '\n')
        --start;
    return start;
}

// The hook on the configuration at `configPath`.
static void apply_config_file(const char* configPath)
{
    // Without waiting for a writer: a FIFO would hold the update up for ever.
    char real[PLATFORM_PATH_MAX];
    struct stat st;
    int notRegular = 0;
    int fd = platform_path(configPath, real, sizeof real) != NULL
                 ? open_regular_file(real, &st, &notRegular)
                 : -1;
    if (notRegular)
        printf(WAVEFORM_CONFIG_NAME ": not a regular file, not read\n");
    if (fd < 0)
        return;
    // One read; the text ends at its first NUL byte, like any C string.
    char text[WAVEFORM_CONFIG_READ_MAX + 1];
    memset(text, 0, sizeof text);
    ssize_t got = read(fd, text, WAVEFORM_CONFIG_READ_MAX);
    // A line the limit cuts in two is not what the file says: "wf_wbf=ab"
    // of "wf_wbf=abcdefgh.wbf" would name another file.
    ssize_t cut = got > 0 ? cut_line_start(fd, &st, text, got) : -1;
    close(fd);
    if (got < 0)
        return;
    if (cut >= 0) {
        printf(WAVEFORM_CONFIG_NAME ": the line at byte %zd runs past the %d bytes read, not taken\n",
               cut, WAVEFORM_CONFIG_READ_MAX);
        text[cut] = '\0';
    }

    ApplyWaveformConfig(text, run_waveform_tool);
}

void UpdateWaveform()
{
    char configPath[CONFIG_PATH_SIZE];
    memset(configPath, 0, sizeof configPath);
    snprintf(configPath, sizeof configPath, UPDATE_DIR "%s", WAVEFORM_CONFIG_NAME);
    if (platform_access(configPath, F_OK) != 0)
        return;
    s_signedBy = CardFilesSignedBy();
    if (s_signedBy == NULL) {
        apply_config_file(configPath);
        return;
    }
    if (SignedCardOpen() > 0 && SignedCardTake(*s_signedBy, WAVEFORM_CONFIG_NAME) > 0) {
        s_toolDir = SIGNED_CARD_DIR "/";
        apply_config_file(SIGNED_CARD_DIR "/" WAVEFORM_CONFIG_NAME);
    }
    SignedCardClose();
    s_toolDir = UPDATE_DIR;
    s_signedBy = NULL;
}
