# SPDX-License-Identifier: MIT
# Cross-compiles for Linux on another architecture with clang, against
# Debian's libraries for it, and runs what it builds under qemu-user. Its one
# parameter, TAGWRAP_ARCH, is Debian's name of the architecture (arm64,
# armhf, riscv64, s390x, ppc64el). Where Debian has multiarch libraries for
# it, which install beside g++-multilib where a cross g++ cannot, they come
# from there (libc6-dev:armhf, ...); elsewhere from the -cross packages
# (libc6-dev-riscv64-cross, ...). lld links where it can, binutils where it
# cannot (riscv64, s390x).
set(CMAKE_SYSTEM_NAME Linux)
# Configuring passes the parameter on to the projects that try compiles.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAGWRAP_ARCH)

# Each: Debian's name, GNU's triplet, the processor, qemu's name, the linker
# and extra compiler flags.
set(tagwrap_arches
  "arm64|aarch64-linux-gnu|aarch64|aarch64|lld|"
  "armhf|arm-linux-gnueabihf|armv7|arm|lld|-march=armv7-a -mfpu=vfpv3-d16 -mthumb"
  "riscv64|riscv64-linux-gnu|riscv64|riscv64|bfd|"
  "s390x|s390x-linux-gnu|s390x|s390x|bfd|"
  "ppc64el|powerpc64le-linux-gnu|ppc64le|ppc64le|lld|")
set(tagwrap_known "")
foreach(entry IN LISTS tagwrap_arches)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 arch)
  list(APPEND tagwrap_known ${arch})
  if(arch STREQUAL "${TAGWRAP_ARCH}")
    list(GET entry 1 tagwrap_triplet)
    list(GET entry 2 CMAKE_SYSTEM_PROCESSOR)
    list(GET entry 3 tagwrap_qemu)
    list(GET entry 4 tagwrap_linker)
    list(GET entry 5 tagwrap_flags)
  endif()
endforeach()
if(NOT tagwrap_triplet)
  message(FATAL_ERROR
    "TAGWRAP_ARCH is \"${TAGWRAP_ARCH}\"; set it to one of: ${tagwrap_known}")
endif()

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${tagwrap_triplet})
set(CMAKE_CXX_COMPILER_TARGET ${tagwrap_triplet})
set(CMAKE_C_FLAGS_INIT "${tagwrap_flags}")
set(CMAKE_CXX_FLAGS_INIT "${tagwrap_flags}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT -fuse-ld=${tagwrap_linker})
endforeach()

set(CMAKE_LIBRARY_ARCHITECTURE ${tagwrap_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(TAGWRAP_QEMU qemu-${tagwrap_qemu}-static)
if(TAGWRAP_QEMU)
  # The -cross libraries sit below /usr/<triplet>, where qemu does not look
  # for a program's interpreter by itself.
  if(IS_DIRECTORY /usr/${tagwrap_triplet}/lib)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TAGWRAP_QEMU} -L /usr/${tagwrap_triplet})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TAGWRAP_QEMU})
  endif()
endif()
