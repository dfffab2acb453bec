// qvflash list and check: the channels with their firmware state as the dialog lists
// them, and the one-line verdict a deployment engine's detection rule reads.
#pragma once

#include "qvflash_args.h"

#include <iosfwd>
#include <vector>

namespace qvflash {

int List(const Options& options, const std::vector<size_t>& selected, std::ostream& out);
int Check(const std::vector<size_t>& selected, const std::vector<std::string>& missing,
          std::ostream& out);

} // namespace qvflash
