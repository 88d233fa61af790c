// Fixtures of the fault tests: device contents as values that compare byte
// for byte, an installed firmware to update over, and the updater run under
// strace, killed at a chosen write to the eMMC or to partition 2.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "firmware/result_record.h"
#include "fixtures/package_bytes.h"
#include "tests/common/sandbox.h"

// Bytes that differ from seed to seed and are never zero, so that a write
// lost on a zeroed image always shows.
std::string fault_pattern(size_t n, int seed);

// The non-zero 4 KiB blocks of an image, by offset.  Two images hold the
// same bytes exactly when these are equal; holes are passed over, so a
// sparse 4 GiB eMMC image is read in a moment.
typedef std::map<uint64_t, std::string> ImageBytes;
ImageBytes image_bytes(const std::string& path);
// What writing `bytes` at `offset` leaves.
void image_put(ImageBytes* image, uint64_t offset, const std::string& bytes);

// The eMMC and partition 2 of a sandbox device.
struct DeviceBytes {
    ImageBytes emmc;
    ImageBytes p2;
};
// The eMMC as zeros at the two copies of the result record: every run that
// gets past the battery writes it, and its own tests read it, so that the
// images compared show the firmware alone.
DeviceBytes device_bytes(const Sandbox& sandbox);
// The same for an image of an eMMC of `blocks` blocks.
void forget_result_record(ImageBytes* emmc, uint32_t blocks);
// "" when both images are equal; else how many bytes differ and where the
// first one is.
std::string device_difference(const DeviceBytes& got, const DeviceBytes& want);

// Where a module's place begins: on the eMMC, or for the file system on
// partition 2 (0).  The version table's position on the eMMC.
uint64_t place_position(uint32_t blocks, int module);
uint64_t table_position(uint32_t blocks);

// A version table of `versions` (module order) as the updater writes it on
// a device that held no table before: the tags, the versions, zeros in the
// rest of the slots.
std::string version_table(const std::vector<int>& versions);

// What a module written in full, or the version table, leaves on `device`.
void put_module(DeviceBytes* device, uint32_t blocks, int module, const std::string& data);
void put_table(DeviceBytes* device, uint32_t blocks, const std::string& table);

// A copy of the trust record as the updater writes it (format 2,
// firmware/trust_record.h), built here from the byte map; where each copy
// lies; and what writing `copy` to both leaves.
std::string trust_record_copy(uint32_t index, uint32_t sequence,
                              const std::vector<std::string>& revoked = {});
uint64_t trust_record_position(uint32_t blocks, int copy);
void put_trust_record(DeviceBytes* device, uint32_t blocks, const std::string& copy);

// Writes an installed firmware into the sandbox: modules[m] at the place of
// module m, and a version table of `versions`; *device (when given) gets the
// same bytes.
void install_firmware(const Sandbox& sandbox, uint32_t blocks,
                      const std::vector<std::string>& modules, const std::vector<int>& versions,
                      DeviceBytes* device);

// One entry per module, in module order, with the tags the package carries.
std::vector<PackageEntry> module_entries(const std::vector<std::string>& data,
                                         const std::vector<int>& versions);

// The master boot record that the partitioning step writes on a device of
// `blocks` blocks, made by the partition-table tool on a scratch image.
std::string partition_table_sector(uint32_t blocks);

// The update sequence run in this process on the package `file` (a device
// path) of a sandbox the process has entered, as the entry runs it after
// the partitioning step, in factory mode: a fresh store of a device of
// `blocks` blocks, Update(1, file), the display closed and the reader
// released.  Update's result; its standard output into *out.
int update_in_process(const char* file, uint32_t blocks, std::string* out);

// The strace program, or "" when it is not installed.
std::string strace_program();

struct DeviceWrite {
    std::string call;    // "pwrite64" or "write"
    std::string device;  // "mmcblk0" or "mmcblk0p2"
    int64_t position;    // where pwrite64 wrote; -1 for write
    int64_t bytes;
};

// The result record of a sandbox device of `blocks` blocks, read in this
// process through the sandbox as the platform's root (the environment put
// back after); all zero when it holds none.
ResultRecord result_record_of(const Sandbox& sandbox, uint32_t blocks);

// Whether a traced write is one of the result record's on an eMMC of
// `blocks` blocks.
bool result_record_write(const DeviceWrite& write, uint32_t blocks);

// Runs the updater in the sandbox under strace (no -f: the shell commands it
// starts are not traced, and a kill reaches the updater alone), watching its
// write and pwrite64 calls on dev/mmcblk0 and dev/mmcblk0p2.  With a
// `killCall`, the updater is killed (SIGKILL) on entering its `killAt`-th
// call of that name to those devices: the calls before it reached the
// device, that one did not.  strace counts each call name apart.  *writes,
// when given, receives the calls traced, the one killed last.
RunResult run_updater_traced(const Sandbox& sandbox, const std::vector<std::string>& args,
                             std::vector<DeviceWrite>* writes, const std::string& killCall = "",
                             int killAt = 0);

// Where to cut a run whose traced writes were `writes`: the number (from 1)
// of every pwrite64 call, except that of the calls inside `length` bytes
// from `from` on `device` (a module written by sector) only the first, the
// last and every 64th are taken.
std::vector<int> cut_points(const std::vector<DeviceWrite>& writes, const std::string& device, uint64_t from,
                            uint64_t length);
// The updater killed on entering its `at`-th pwrite64 call to the eMMC or
// partition 2, then run again until a run ends (three more at most), as
// the reader is started again after a power cut.
void run_cut_then_again(const Sandbox& sandbox, const std::vector<std::string>& args, int at);

// The same with strace's fault injections, each as its -e inject= takes
// it ("fdatasync:error=EIO"), on the calls to those devices; with
// `threads`, the calls of the updater's threads too.
RunResult run_updater_injected(const Sandbox& sandbox, const std::vector<std::string>& args,
                               std::vector<DeviceWrite>* writes,
                               const std::vector<std::string>& injections, bool threads = false);
// The updater run under strace watching its seeks (lseek) on `file` (a path
// in the sandbox): *seeks receives where each went, in order (-1 for one
// from the current position or the end); with `failFrom` (from 1), that
// seek and every later one fails (EIO).
RunResult run_updater_seeks(const Sandbox& sandbox, const std::vector<std::string>& args,
                            const std::string& file, std::vector<int64_t>* seeks, int failFrom = 0);
// The updater run under strace, its threads too, counting the bytes every
// read of `file` (a path in the sandbox: the update card's package)
// returned into *bytes.
RunResult run_updater_card_read(const Sandbox& sandbox, const std::vector<std::string>& args,
                                const std::string& file, long long* bytes);
// The standalone mbr program so, with one injection (argv[0] "mbr" under an
// emulator, its path otherwise).
RunResult run_mbr_injected(const Sandbox& sandbox, const std::vector<std::string>& args,
                           const std::string& injection);

// The output of a run under strace as a run by Sandbox::run_updater prints
// it: without an emulator strace starts the updater by its path, which the
// banner then names instead of "updater".
std::string traced_as_named(std::string out);

// Exit status of a run killed by SIGKILL, as RunResult reports it.
enum { KILLED_STATUS = 128 + 9 };
