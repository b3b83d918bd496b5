# SPDX-License-Identifier: MIT
# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads)
# and runs what it builds under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A static runtime, so that tagwrap.exe runs on its own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(TAGWRAP_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TAGWRAP_WINE)
  # Wine 8 maps a page of its own at 0x7ffe0000, and a kernel that spreads
  # the heap over a gigabyte, as recent ones do, puts the loader's heap there
  # about once in 15,000 starts: the program then ends at once with status 1,
  # silently under WINEDEBUG=-all. Without address randomization the heap
  # starts right after the loader, far below that page.
  find_program(TAGWRAP_SETARCH setarch NO_CMAKE_FIND_ROOT_PATH)
  set(tagwrap_fixed_layout 1)
  if(TAGWRAP_SETARCH)
    execute_process(COMMAND ${TAGWRAP_SETARCH} -R true
      RESULT_VARIABLE tagwrap_fixed_layout OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(tagwrap_fixed_layout EQUAL 0)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TAGWRAP_SETARCH} -R ${TAGWRAP_WINE})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TAGWRAP_WINE})
  endif()
endif()
