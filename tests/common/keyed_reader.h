// A sandbox reader with an older firmware installed (every module of
// version 1), trusting some keys or none, for the tests of signed packages.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "firmware/layout.h"
#include "fixtures/package_signing.h"
#include "tests/common/fault_helpers.h"
#include "tests/common/sandbox.h"

struct KeyedReader {
    static constexpr uint32_t kBlocks = 7733248;
    static constexpr const char* kKeyFile = "etc/updater/trusted-keys";
    static constexpr const char* kPackage = "mnt/updatesd/update.img";

    // `trusted` empty: a device without a key.
    explicit KeyedReader(const std::vector<const KeyPair*>& trusted = {})
    {
        std::vector<std::string> old;
        for (int m = 0; m < MODULE_COUNT; ++m)
            old.push_back(fault_pattern(300, 50 + m));
        install_firmware(sandbox, kBlocks, old, {1, 1, 1, 1, 1, 1, 1, 1}, &before);
        trust(trusted);
    }
    // The device's key file names `keys`; none: it has no key file.
    void trust(const std::vector<const KeyPair*>& keys)
    {
        std::string pem;
        for (const KeyPair* k : keys)
            pem += public_key_pem(k->pub);
        if (keys.empty())
            unlink(sandbox.path(kKeyFile).c_str());
        else
            sandbox.write(kKeyFile, pem);
    }
    // One run of the updater on `package`, put on the card.
    RunResult run(const std::string& package, const char* mode = "0")
    {
        sandbox.write(kPackage, package);
        return sandbox.run_updater({mode, std::string("/") + kPackage});
    }
    Sandbox sandbox;
    DeviceBytes before;
};
