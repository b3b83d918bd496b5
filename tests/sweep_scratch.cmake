# SPDX-License-Identifier: MIT
# Removes the scratch directories whose names begin with PREFIX in the
# temporary directory: what tests killed on a timeout left behind.
# Usage: cmake -DPREFIX=tagwrap-test-... -P sweep_scratch.cmake
if(DEFINED ENV{TMPDIR} AND NOT "$ENV{TMPDIR}" STREQUAL "")
  set(tmp "$ENV{TMPDIR}")
else()
  set(tmp /tmp)
endif()
file(GLOB leftovers LIST_DIRECTORIES true "${tmp}/${PREFIX}*")
if(leftovers)
  file(REMOVE_RECURSE ${leftovers})
endif()
