// The command-line wrapper around qvflash::Main.
#include "platform/os.h"
#include "tools/qvflash/qvflash.h"

#include <iostream>

// Bundles the standard streams for Main, whose return value becomes the process's exit status.
int main() {
    qvflash::Console console{std::cin, std::cout, std::cerr, os::StdInputIsInteractive()};
    return qvflash::Main(os::CommandLineArguments(), console);
}
