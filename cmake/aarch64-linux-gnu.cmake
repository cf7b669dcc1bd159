# Cross build for arm64 (a Raspberry Pi with a 64-bit system) with Debian's cross compiler and the
# multiarch :arm64 development packages; test programs run under qemu-user (ctest and the test
# discovery go through CMAKE_CROSSCOMPILING_EMULATOR).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DRV_BUILD_DESKTOP=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config of arm64")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
# Libraries and packages of the target architecture only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
