// The command-line wrapper around qvftool::Main.
#include "platform/os.h"
#include "tools/qvftool/qvftool.h"

#include <iostream>

int main() {
    return qvftool::Main(os::CommandLineArguments(), std::cout, std::cerr);
}
