// The manifest of a packages folder: the SHA-256 of every package and of every file of
// the driver package (Vistrel\), one line each, so that a deployment can pin the
// content it ships and refuse anything else.
//
// A line is 64 hex digits, two blanks and the file's path relative to the folder, with
// '/' between folders, ended by "\n" (or "\r\n"). The path is UTF-8 text; a control
// character in it is written \xHH, a UTF-16 code unit that is no text (a lone surrogate)
// \uHHHH. Empty lines and lines that begin with '#' are ignored.
#pragma once

#include "sha256.h"

#include <string>
#include <string_view>
#include <vector>

struct ManifestEntry {
    Sha256Digest digest;
    std::u16string path; // relative to the folder, '\' between folders
};

// The entry's line, with its "\n".
std::string ManifestLine(const ManifestEntry& entry);

struct ManifestError {
    size_t line = 0; // from 1
    std::string reason;
};

// Reads a manifest's text back. A line that is not an entry, a path that leaves the
// folder (an empty, "." or ".." part, a ':') or a path listed twice (in any case) stops
// it: false, with that line; `entries` is then left as it was.
bool ParseManifest(std::string_view text, std::vector<ManifestEntry>* entries,
                   ManifestError* error);

// A file or folder that could not be taken into a manifest, and why.
struct ManifestProblem {
    std::u16string path; // relative to the folder
    std::string what;
};

// What the manifest of `folder` lists, in its order: the packages (not folders, by
// their long names ending in ".qvf", in the order of the catalogue's search), then
// every file under Vistrel\ (when there is one), depth first in the search's order.
// False when anything could not be read or listed (the folder itself among them), or a
// folder under Vistrel\ is a link (which is not followed); `problems` then says what.
bool CollectManifest(const std::u16string& folder, std::vector<ManifestEntry>* entries,
                     std::vector<ManifestProblem>* problems);
// The same for the driver package (Vistrel\) alone: its files, none of the packages.
// With `contents`, each file is read whole once and its bytes, the ones hashed, are kept
// there in the order of `entries`.
bool CollectDriverPackage(const std::u16string& folder, std::vector<ManifestEntry>* entries,
                          std::vector<ManifestProblem>* problems,
                          std::vector<std::vector<uint8_t>>* contents = nullptr);
