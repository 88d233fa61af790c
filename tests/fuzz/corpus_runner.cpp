// Runs one fuzz target over its seed corpus without libFuzzer, so the seeds
// are checked on every build: the host's, the ARM board's under qemu-arm and
// the sanitizers'.  Each file is fed whole and then cut after each of its
// first bytes, since a package or a vector cut short is what a damaged card
// gives.  A broken promise aborts, after the name of the file on standard
// error.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Prefixes are tried up to this length: the seeds are small, and every
// damage of the header and the first entries lies within it.
const size_t kPrefixesUpTo = 160;

bool ReadWhole(const std::string& path, std::string& bytes)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == NULL)
        return false;
    char buffer[4096];
    size_t got;
    bytes.clear();
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.append(buffer, got);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    std::vector<std::string> names;
    DIR* dir = opendir(argv[1]);
    if (dir == NULL) {
        fprintf(stderr, "%s: cannot open the corpus folder %s\n", argv[0], argv[1]);
        return 2;
    }
    while (struct dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());

    // All read first: a target may change the working folder.
    std::vector<std::string> inputs(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        if (!ReadWhole(std::string(argv[1]) + "/" + names[i], inputs[i])) {
            fprintf(stderr, "%s: cannot read %s\n", argv[0], names[i].c_str());
            return 2;
        }
    }
    if (inputs.empty()) {
        fprintf(stderr, "%s: no seeds in %s\n", argv[0], argv[1]);
        return 1;
    }

    size_t runs = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        fprintf(stderr, "seed %s (%zu bytes)\n", names[i].c_str(), inputs[i].size());
        const uint8_t* data = (const uint8_t*)inputs[i].data();
        LLVMFuzzerTestOneInput(data, inputs[i].size());
        ++runs;
        size_t cuts = std::min(inputs[i].size(), kPrefixesUpTo);
        for (size_t length = 0; length < cuts; ++length) {
            // A copy of its own, so that reading past the cut is caught.
            std::vector<uint8_t> cut(data, data + length);
            LLVMFuzzerTestOneInput(cut.data(), cut.size());
            ++runs;
        }
    }
    fprintf(stderr, "%zu seeds, %zu runs, every promise kept\n", inputs.size(), runs);
    return 0;
}
