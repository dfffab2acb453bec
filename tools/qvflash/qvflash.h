// qvflash: the console program for people who keep many capture machines. Lists the
// channels, runs the dialog's upgrade unattended with a run log, and verifies a
// channel's flash against its package without writing anything, all over the
// program's own scan, catalogue, decision rules, workers and reload.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qvflash {

// Exit statuses, in the convention deployment tools read.
constexpr int EXIT_OK = 0;         // every selected channel verified, reloaded or up to date
constexpr int EXIT_FAILED = 1;     // a channel failed, or verify found a difference
constexpr int EXIT_USAGE = 2;      // bad arguments, no packages folder, no channel found
constexpr int EXIT_RESTART = 3010; // done, but a restart or power cycle is needed

// Where a command line reads its answers and writes its results and messages.
struct Console {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool interactive = false; // the input is a terminal a person can answer at
};

// Runs one command line, given without the program's own name. Returns the exit status.
int Run(const std::vector<std::u16string>& args, Console& console);
// The program's entry: the command line with the program's own name first.
int Main(const std::vector<std::u16string>& commandLine, Console& console);

// What `qvflash help` prints.
extern const char USAGE[];

} // namespace qvflash
