// SPDX-License-Identifier: MIT
// Filling in messages, and the system's reasons for errors.
#include "messages.h"

#include <cstring>

std::string FillIn(std::string_view message,
                   std::initializer_list<std::string_view> args) {
  std::string text;
  const auto* arg = args.begin();
  for (std::size_t pos = 0; pos < message.size(); ++pos) {
    // A "%s" with no argument left is copied as it stands, and extra arguments are dropped:
    // FillIn("%s of %s", {"3"}) gives "3 of %s".
    if (message.compare(pos, 2, "%s") == 0 && arg != args.end()) {
      text += *arg++;
      // Steps past the 's' of the pair just filled in.
      ++pos;
    } else {
      text += message[pos];
    }
  }
  return text;
}

std::string ErrorText(int err) {
  // errno 0 gives kUnknownError instead of strerror's text, so no failure reads as success.
  return err != 0 ? std::strerror(err) : kUnknownError;
}

std::string WithReason(const char* what, const std::string& reason) {
  return std::string(what) + ": " + reason;
}

std::string SystemError(const char* what, int err) {
  return WithReason(what, ErrorText(err));
}
