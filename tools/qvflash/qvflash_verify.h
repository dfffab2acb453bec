// qvflash verify: each chosen channel's region read back and compared with its package,
// without a single erase or write.
#pragma once

#include "qvflash_args.h"
#include "qvflash_channels.h"
#include "qvflash_result.h"

#include <iosfwd>
#include <vector>

namespace qvflash {

int Verify(const Options& options, const std::vector<size_t>& selected, const Packages& packages,
           RunResult& result, std::ostream& out, std::ostream& err);

} // namespace qvflash
