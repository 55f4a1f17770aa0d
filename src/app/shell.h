// What the companion programs share around their run: the version line,
// the error line, the out-of-memory wrapper and the check that the report
// reached standard output.
#pragma once
#include <string>

// The status of a run that could not do its work (input unreadable, command
// line wrong, an output or the report not written).
inline constexpr int TW_APP_STATUS_FAILED = 2;

// "Tarnwick 2.0.3 (tarnwick-blocks)": the version line, also the creator
// named in the files a program writes.
std::string tw_app_version_text(const char* program);
void tw_app_print_version(const char* program);

// "program: message" on standard error. Bytes of the message that are not
// UTF-8 (a file name's) are shown as \xNN.
void tw_app_error(const char* program, const std::string& message);

// Runs run(argc, argv): memory running out becomes a message and
// TW_APP_STATUS_FAILED, and so does a report that could not be written
// whole to standard output (a full disk, a closed pipe).
int tw_app_main(const char* program, int (*run)(int, char**), int argc, char** argv);
