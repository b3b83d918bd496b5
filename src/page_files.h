// SPDX-License-Identifier: MIT
// The file a run in the page put in place: the page has no file system, so
// it is kept in memory for the page to take.
#ifndef TAGWRAP_PAGE_FILES_H_
#define TAGWRAP_PAGE_FILES_H_

#include <string_view>

// Returns the bytes of the file that the last commit put in place at
// `path`, or nothing when none was.
std::string_view PageFile(std::string_view path);

// Forgets every file put in place, so that no earlier run's is taken.
void ForgetPageFiles();

#endif  // TAGWRAP_PAGE_FILES_H_
