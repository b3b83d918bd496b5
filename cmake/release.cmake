# SPDX-License-Identifier: MIT
# Builds every download through its own preset, each in its own build tree,
# and gathers them in one folder with a SHA256SUMS file that
# `sha256sum -c` accepts.
# Usage: cmake -DSOURCE_DIR=... -DDOWNLOADS=... -DCPACK=... "-DPRESETS=a;b"
#   -P release.cmake

# A release built from a clone is then the same bytes wherever it is built.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed)
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  endif()
endif()
# Each build below runs its own make, not one under the release's.
foreach(variable MAKEFLAGS MFLAGS MAKELEVEL)
  unset(ENV{${variable}})
endforeach()

# cpack leaves its work beside what it packs, so it packs elsewhere.
set(staging ${DOWNLOADS}.cpack)
file(REMOVE_RECURSE ${DOWNLOADS} ${staging})
foreach(preset IN LISTS PRESETS)
  foreach(step configure build package)
    if(step STREQUAL configure)
      set(command ${CMAKE_COMMAND} --preset ${preset})
    elseif(step STREQUAL build)
      set(command ${CMAKE_COMMAND} --build --preset ${preset})
    else()
      set(command ${CPACK} --preset ${preset} -B ${staging})
    endif()
    execute_process(COMMAND ${command} WORKING_DIRECTORY ${SOURCE_DIR}
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "release: the ${step} step of ${preset} failed")
    endif()
  endforeach()
endforeach()

file(GLOB packages LIST_DIRECTORIES false RELATIVE ${staging} ${staging}/*)
list(SORT packages)
set(sums "")
foreach(package IN LISTS packages)
  file(COPY ${staging}/${package} DESTINATION ${DOWNLOADS})
  file(SHA256 ${DOWNLOADS}/${package} sum)
  string(APPEND sums "${sum}  ${package}\n")
endforeach()
file(WRITE ${DOWNLOADS}/SHA256SUMS "${sums}")
file(REMOVE_RECURSE ${staging})
list(JOIN packages "\n  " listing)
message(STATUS "The downloads, in ${DOWNLOADS}:\n  ${listing}\n  SHA256SUMS")
