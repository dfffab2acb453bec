// The command-line wrapper around qvftool::Run.
#include "platform/os.h"
#include "tools/qvftool.h"

#include <iostream>

int main() {
    std::vector<std::u16string> args = os::CommandLineArguments();
    if (!args.empty())
        args.erase(args.begin()); // the program's own name
    int status = qvftool::Run(args, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
