// SPDX-License-Identifier: MIT
// Every text tagwrap prints, each once, and system errors turned into text.
#ifndef TAGWRAP_MESSAGES_H_
#define TAGWRAP_MESSAGES_H_

#include <initializer_list>
#include <string>
#include <string_view>

// The console messages, in the order a run can print them. Each "%s" is
// filled in by FillIn. TAGWRAP_VERSION is the project's version, which the
// build sets.
inline constexpr char kUsage[] = "\n tagwrap v" TAGWRAP_VERSION
                                 " - add Buffalo header to input file\n\n"
                                 " usage:\n\n"
                                 "tagwrap inputfile model\n\n\n"
                                 " inputfile: generic larkos build\n\n"
                                 " supported model strings:\n\n";
inline constexpr char kSelectedModel[] = "\nSelected model: %s\n";
inline constexpr char kInputMissing[] =
    "file N/A - please select valid input file!\n";
inline constexpr char kInputBusy[] =
    "input file is held by another program - please try again later!\n";
inline constexpr char kInputNotRegular[] =
    "input file is not a regular file - please select valid input file!\n";
// Filled with kCannotReadInput and its reason.
inline constexpr char kInputUnreadable[] = "%s!\n";
inline constexpr char kInputInvalid[] =
    "Input file is invalid, please use generic.bin file\n";
inline constexpr char kUnknownModel[] =
    "unknown model %s - please select valid model!\n";
inline constexpr char kInputSize[] = "input file size = %s\n";
inline constexpr char kInputTooLarge[] =
    "input file too large - the header's 7-digit length field holds at most "
    "%s bytes!\n";
// Filled with the output's name and one of the failure texts below.
inline constexpr char kWriteFailed[] = "could not write %s - %s!\n";
inline constexpr char kWritten[] = "File %s written with added Buffalo header";
inline constexpr char kOutOfMemory[] = "out of memory!\n";

// What failed, in a write failure or a read error; most are followed by
// ": " and the system's reason (SystemError).
inline constexpr char kCannotReadInput[] = "cannot read the input file";
inline constexpr char kInputEnded[] =
    "the input file ended after %s of %s bytes (it changed while being read)";
inline constexpr char kInputHoldsMore[] =
    "the input file holds more than the %s bytes its size states";
inline constexpr char kInputChanged[] =
    "the input file changed while being read";
inline constexpr char kCannotCreateTemp[] = "cannot create a temporary file";
inline constexpr char kWriteError[] = "write failed";
inline constexpr char kCannotReadBack[] = "cannot read the new file back";
inline constexpr char kCannotName[] = "cannot name the new file";
inline constexpr char kCannotHoldSignals[] = "cannot hold back signals";
inline constexpr char kCannotCatchSignals[] = "cannot catch signals";
inline constexpr char kCannotReplace[] = "cannot replace it";
inline constexpr char kAnotherProgram[] = "another program is using it";
// Appended with the temporary file's name and the reason it stays.
inline constexpr char kCannotRemove[] = ", and cannot remove %s: %s";
// The reason for a Windows error that has no text of its own.
inline constexpr char kWindowsError[] = "Windows error %s";
// The reason given where the system gave none: errno 0 would read
// "Success", which no failure may say.
inline constexpr char kUnknownError[] = "unknown error";

// What the page says of an image whose own TRX header it does not match;
// the console tool never looks past the magic.
inline constexpr char kTrxCutShort[] =
    "This image is cut short: the file holds %s bytes, fewer than its TRX "
    "header states. A router flashed with it would not start, so it was not "
    "saved. Download or build the image again, then choose it again.";
inline constexpr char kTrxDamaged[] =
    "This image is damaged: the CRC-32 in its TRX header does not match "
    "the bytes it covers. A router flashed with it may not start. Get the "
    "image again; save this one only if you know it is right.";

// Returns `message` with each "%s" replaced by the next of `args`, taken
// literally.
std::string FillIn(std::string_view message,
                   std::initializer_list<std::string_view> args);

// Returns the system's reason for the errno value `err`.
std::string ErrorText(int err);

// Returns "<what>: <reason>".
std::string WithReason(const char* what, const std::string& reason);

// Returns "<what>: <the system's reason for errno value `err`>".
std::string SystemError(const char* what, int err);

#endif  // TAGWRAP_MESSAGES_H_
