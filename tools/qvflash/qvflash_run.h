// qvflash upgrade: the dialog's run, driven from the console. The shared run installs
// the driver, programs, reloads and decides; this prints what it does, writes the run
// log and ends with the exit status a deployment engine reads.
#pragma once

#include "qvflash.h"
#include "qvflash_args.h"
#include "qvflash_channels.h"
#include "qvflash_log.h"
#include "qvflash_result.h"

#include <vector>

namespace qvflash {

int Upgrade(const Options& options, std::vector<size_t> selected, const Packages& packages,
            RunLog& log, RunResult& result, Console& console);

} // namespace qvflash
