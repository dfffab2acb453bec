// qvftool: checks, shows and builds firmware package files for the people who make
// them, over the program's own reader and checksums, so its verdict is the program's.
#pragma once

#include "package/package_format.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace qvftool {

// Exit statuses.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1; // a package rejected, or a file that cannot be read or written
constexpr int EXIT_USAGE = 2;  // the command line is wrong

// Runs one command line, given without the program's own name: results go to `out`,
// messages to `err`. Returns the exit status.
int Run(const std::vector<std::u16string>& args, std::ostream& out, std::ostream& err);

// The program: restricts the library search to the system folder first, then runs the
// command line, which begins with the program's own name.
int Main(const std::vector<std::u16string>& commandLine, std::ostream& out, std::ostream& err);

// What `qvftool help` prints.
extern const char USAGE[];

} // namespace qvftool
