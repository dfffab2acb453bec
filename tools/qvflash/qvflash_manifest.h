// qvflash --manifest: the packages folder must hold exactly what a deployment pinned,
// file for file and digest for digest, before anything reaches a card.
#pragma once

#include <iosfwd>
#include <string>

namespace qvflash {

// Whether `folder` (its packages and its driver package) matches the manifest file
// `manifest`: every file listed, each with its listed digest, and every listed file
// there. False, with each difference named on `err`, otherwise or when the manifest
// cannot be read.
bool MatchesManifest(const std::u16string& folder, const std::u16string& manifest,
                     std::ostream& err);

} // namespace qvflash
