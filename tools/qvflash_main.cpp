// The command-line wrapper around qvflash::Run.
#include "platform/os.h"
#include "tools/qvflash.h"

#include <iostream>

int main() {
    std::vector<std::u16string> args = os::CommandLineArguments();
    if (!args.empty())
        args.erase(args.begin()); // the program's own name
    qvflash::Console console{std::cin, std::cout, std::cerr, os::StdInputIsInteractive()};
    int status = qvflash::Run(args, console);
    std::cout.flush();
    return status;
}
