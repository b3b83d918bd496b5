# SPDX-License-Identifier: MIT
# Cross-compiles for 64-bit ARM Linux with clang and lld against Debian's
# arm64 multiarch libraries (libc6-dev:arm64, libstdc++-12-dev:arm64), which
# install beside g++-multilib where a cross g++ cannot, and runs what it
# builds under qemu-aarch64-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT -fuse-ld=lld)
endforeach()

set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(TAGWRAP_QEMU qemu-aarch64-static)
if(TAGWRAP_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAGWRAP_QEMU})
endif()
