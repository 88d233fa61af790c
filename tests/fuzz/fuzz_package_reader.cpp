// The package reader on any bytes.  What the reader promises the update
// sequence: the result the layout gives (1 when the index is whole entries
// up to the end of the file, else the first damage met); for 1, every module
// inside the file where its index entry says, and the stream left at the
// end; for a negative result, exactly one "bad package" line, as the last
// line, naming the kind of damage the result stands for.  A compressed
// module's record gives the size its head records, beside its stored size.  The walk does not
// depend on the kind of stream: a file and a memory stream give the same
// result, records and output.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "firmware/layout.h"
#include "firmware/package_info.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Walk {
    int result;
    std::string out;
    bool outComplete;
    long long endPosition;
    UpdatePackageInfoGetter reader;
};

void WalkStream(FILE* stream, Walk& walk)
{
    StdoutToMemory capture;
    walk.result = walk.reader.Init(stream);
    walk.out = capture.Finish();
    walk.outComplete = capture.complete();
    walk.endPosition = ftello(stream);
}

int32_t Le32At(const uint8_t* data)
{
    return (int32_t)((uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 |
                     (uint32_t)data[3] << 24);
}

// The part of a "bad package" line that tells its kind, by result.
const char* DamageWords(int result)
{
    switch (result) {
    case -1: return "bad package: the header";
    case -2: return "is cut short by the end of the file";
    case -3: return "has a negative size";
    case -4: return "runs past the end of the file";
    case -5: return "entries (the entry at";
    case -6: return "compressed";
    }
    return NULL;
}

// How a module's entry of this tag stores it: zstd ('z'), frames in pieces
// ('p'), or as it is (a module's own tag, or one of no module).
int MethodOfTag(const char tag[4])
{
    if (package_module_of_tag(tag) < 0)
        return PACKAGE_METHOD_STORED;
    if (package_tag_compressed(tag))
        return PACKAGE_METHOD_ZSTD;
    if (package_tag_pieces(tag))
        return PACKAGE_METHOD_PIECES;
    return PACKAGE_METHOD_STORED;
}

// The result the layout itself gives, walked entry by entry from the header:
// 1 when the index is whole entries up to the end of the file.
int ResultByLayout(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 1;
    if (size < PACKAGE_HEADER_SIZE)
        return -1;
    int32_t extension = Le32At(data + PACKAGE_EXTENSION_LENGTH_AT);
    if (extension < 0 || PACKAGE_HEADER_SIZE + (long long)extension > (long long)size)
        return -1;
    long long at = PACKAGE_HEADER_SIZE + (long long)extension;
    for (int entries = 0; at < (long long)size; ++entries) {
        if (entries == PACKAGE_ENTRIES_MAX)
            return -5;
        if ((long long)size - at < PACKAGE_ENTRY_HEAD_SIZE)
            return -2;
        int32_t length = Le32At(data + at + 8);
        if (length < 0)
            return -3;
        if (at + PACKAGE_ENTRY_HEAD_SIZE + length > (long long)size)
            return -4;
        // A compressed module's data, or a module's frames in pieces, begins
        // with its method and size.
        const uint8_t* stored = data + at + PACKAGE_ENTRY_HEAD_SIZE;
        int method = MethodOfTag((const char*)(data + at));
        if (method != PACKAGE_METHOD_STORED &&
            (length < PACKAGE_COMPRESSED_HEAD_SIZE || Le32At(stored) != method || Le32At(stored + 4) < 0))
            return -6;
        at += PACKAGE_ENTRY_HEAD_SIZE + length;
    }
    return 1;
}

void CheckWellFormed(const uint8_t* data, size_t size, Walk& walk)
{
    FUZZ_CHECK(CountLinesStarting(walk.out, "bad package") == 0, "a package taken as well-formed was complained about");
    FUZZ_CHECK(!walk.outComplete || EndsWith(walk.out, "...read end...\n"), "the walk of a good package ends with \"...read end...\"");
    FUZZ_CHECK(walk.endPosition == (long long)size, "a good package is read to its end");
    for (int m = 0; m < MODULE_COUNT; ++m) {
        const UpdatePackageInfoGetter::Package& p = walk.reader.GetPackage(m);
        if (size == 0) {
            FUZZ_CHECK(p.size == 0 && p.offset == 0 && p.version == 0, "an empty package carries no module");
            continue;
        }
        FUZZ_CHECK(p.size >= 0, "a good package has no negative size");
        if (p.size == 0 && p.offset == 0)
            continue;  // not in the package
        FUZZ_CHECK(p.offset >= PACKAGE_HEADER_SIZE + PACKAGE_ENTRY_HEAD_SIZE, "data starts after the header and an entry head");
        const UpdatePackageInfoGetter::Stored& stored = walk.reader.GetStored(m);
        FUZZ_CHECK((long long)p.offset + stored.size <= (long long)size, "a module's data lies inside the file");
        // The entry head right before the data is the one the record came from.
        const uint8_t* head = data + p.offset - PACKAGE_ENTRY_HEAD_SIZE;
        FUZZ_CHECK(memcmp(head, p.tag, 4) == 0, "the record's tag is the entry's");
        FUZZ_CHECK(package_module_of_tag((const char*)head) == m, "the entry's tag names the module");
        FUZZ_CHECK(Le32At(head + 4) == p.version, "the record's version is the entry's");
        FUZZ_CHECK(Le32At(head + 8) == stored.size, "the stored size is the entry's");
        int method = MethodOfTag((const char*)head);
        if (method != PACKAGE_METHOD_STORED) {
            FUZZ_CHECK(stored.method == method, "a compressed module's method is its tag's");
            FUZZ_CHECK(Le32At(data + p.offset + 4) == p.size, "a compressed module's size is its head's");
        } else {
            FUZZ_CHECK(stored.method == PACKAGE_METHOD_STORED && stored.size == p.size,
                       "a module stored as it is has its entry's size");
        }
    }
}

void CheckDamaged(const Walk& walk)
{
    const char* words = DamageWords(walk.result);
    FUZZ_CHECK(words != NULL, "a damaged package gives -1, -2, -3, -4 or -5");
    if (!walk.outComplete)
        return;
    FUZZ_CHECK(CountLinesStarting(walk.out, "bad package") == 1, "exactly one \"bad package\" line");
    size_t last = walk.out.rfind('\n', walk.out.size() >= 2 ? walk.out.size() - 2 : 0);
    std::string lastLine = walk.out.substr(last == std::string::npos ? 0 : last + 1);
    FUZZ_CHECK(lastLine.compare(0, 11, "bad package") == 0, "the complaint is the last line");
    FUZZ_CHECK(lastLine.find(words) != std::string::npos, "the complaint names the damage the result stands for");
    FUZZ_CHECK(walk.out.find("...read end...") == std::string::npos, "a damaged package is not read to its end");
}

FILE* s_file;  // one temporary file, rewritten for every input

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (s_file == NULL)
        s_file = tmpfile();
    FUZZ_CHECK(s_file != NULL, "a temporary file for the package");
    rewind(s_file);
    FUZZ_CHECK(ftruncate(fileno(s_file), 0) == 0, "the temporary file can be emptied");
    FUZZ_CHECK((size == 0 || fwrite(data, 1, size, s_file) == size) && fflush(s_file) == 0,
               "the package can be written");
    rewind(s_file);

    Walk onFile;
    WalkStream(s_file, onFile);

    FUZZ_CHECK(onFile.result == ResultByLayout(data, size), "the result is the one the layout gives");
    if (onFile.result == 1)
        CheckWellFormed(data, size, onFile);
    else
        CheckDamaged(onFile);

    // fmemopen cannot open an empty buffer.
    if (size > 0) {
        FILE* memory = fmemopen((void*)data, size, "rb");
        FUZZ_CHECK(memory != NULL, "a memory stream over the package");
        Walk inMemory;
        WalkStream(memory, inMemory);
        fclose(memory);
        FUZZ_CHECK(inMemory.result == onFile.result, "the same result on a second walk");
        FUZZ_CHECK(inMemory.out == onFile.out, "the same output on a second walk");
        for (int m = 0; m < MODULE_COUNT; ++m)
            FUZZ_CHECK(memcmp(&inMemory.reader.GetPackage(m), &onFile.reader.GetPackage(m),
                              sizeof(UpdatePackageInfoGetter::Package)) == 0,
                       "the same records on a second walk");
    }
    return 0;
}
