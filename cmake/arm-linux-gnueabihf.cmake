# Cross build for the reader's 32-bit ARM board: a static updater that runs
# under qemu-arm on a PC, so the tests can run it without an ARM sysroot.
# (The project leaves the host tools out of a cross build by itself.)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
find_program(QEMU_ARM qemu-arm)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_ARM})
