/*
 * Builds the package catalogue from a folder and picks the channels a command works on. Load lists
 * the folder's package files, reads each into memory, checks it and hands the same bytes to
 * theSettings, keeping file names and digests beside the catalogue so that a record can be traced
 * back to its file. SelectChannels reads theDevices, so a scan must have filled it first. Both are
 * global state, which the destructors of Packages and DeviceTable clear.
 */
#include "qvflash_channels.h"

#include "package/catalogue.h"
#include "package/sha256.h"
#include "platform/text.h"
#include "qvflash_text.h"

#include <algorithm>
#include <ostream>

namespace qvflash {

std::vector<std::u16string> PackageFiles(const std::u16string& folder) {
    std::vector<std::u16string> files;
    std::u16string pattern = folder + u"\\*.qvf";
    os::WIN32_FIND_DATAW found;
    os::HANDLE find = os::FindFirstFileW(pattern.c_str(), &found);
    if (!os::IsValidHandle(find))
        return files;
    do {
        // Windows may match a pattern with a three-letter extension against a file's short name
        // too, which lets longer extensions through, so the full name is tested again.
        if ((found.dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            IsPackageFileName(found.cFileName))
            files.emplace_back(found.cFileName);
    } while (os::FindNextFileW(find, &found));
    os::FindClose(find);
    return files;
}

Packages::~Packages() {
    theSettings.ClearPackages();
}

bool Packages::Load(const std::u16string& folder, const Manifest* manifest, bool digests,
                    std::ostream& err) {
    // Hashing takes longer than reading: only what a manifest pins or a document names.
    const bool hashing = manifest != nullptr || digests;
    // A folder whose name matches is no package, and nothing is said about it.
    std::vector<std::u16string> files = PackageFiles(folder);
    theSettings.UseFolder(folder);
    bool matches = true;
    for (const std::u16string& file : files) {
        const Sha256Digest* pinned = manifest ? manifest->Pinned(file) : nullptr;
        if (manifest && pinned == nullptr) {
            err << "qvflash: --manifest: " << Shown(file) << " is not listed in "
                << manifest->Name() << '\n';
            matches = false;
            continue;
        }
        std::vector<uint8_t> bytes;
        PackageFailure verdict;
        Sha256Digest digest{};
        if (ReadWholeFile(folder + u"\\" + file, &bytes, &verdict) && hashing) {
            Sha256 hash;
            hash.Update(bytes.data(), bytes.size());
            // A failed hash is treated as a failed read, so an unfinished digest is neither
            // compared nor recorded.
            if (!hash.Finish(&digest))
                verdict = {PackageCheck::CannotOpen};
        }
        if (pinned && verdict.check != PackageCheck::Passed) {
            err << "qvflash: --manifest: " << Shown(file) << " cannot be read\n";
            matches = false;
            continue;
        }
        if (pinned && *pinned != digest) {
            err << "qvflash: --manifest: " << Shown(file) << " differs from " << manifest->Name()
                << " (SHA-256 " << DigestHex(digest) << ", listed " << DigestHex(*pinned) << ")\n";
            matches = false;
            continue;
        }
        if (verdict.check == PackageCheck::Passed)
            verdict = theSettings.AddPackage(bytes.data(), bytes.size());
        // matches stays as it was: a pinned file with the right bytes that the catalogue rejects
        // is skipped, not counted as a difference.
        if (verdict.check != PackageCheck::Passed) {
            err << "qvflash: skipped package " << Printable(U8(file)) << ": "
                << PackageFailureText(verdict) << '\n';
            continue;
        }
        // The position here must equal the record's index in m_vecPackages, so both lists grow
        // only for an accepted file, with an empty digest when nothing was hashed. Of files a, b
        // and c with b skipped, c is at 1.
        m_files.push_back(file);
        m_digests.push_back(hashing ? DigestHex(digest) : std::string());
    }
    // Looks among all the files found, not just those loaded, so a file refused above is not also
    // called missing. Entries that are not package paths are passed over.
    for (size_t i = 0; manifest && i < manifest->Entries().size(); ++i) {
        const std::u16string& path = manifest->Entries()[i].path;
        if (IsPackagePath(path) &&
            std::none_of(files.begin(), files.end(),
                         [&](const std::u16string& f) { return Folded(f) == Folded(path); })) {
            err << "qvflash: --manifest: " << Shown(path) << " is listed in " << manifest->Name()
                << " but missing\n";
            matches = false;
        }
    }
    return matches;
}

std::string Packages::FileOf(const PackageRecord* record) const {
    size_t i = IndexOf(record);
    return i < m_files.size() ? U8(m_files[i]) : std::string();
}

std::string Packages::DigestOf(const PackageRecord* record) const {
    size_t i = IndexOf(record);
    return i < m_digests.size() ? m_digests[i] : std::string();
}

size_t Packages::IndexOf(const PackageRecord* record) const {
    // The record must be an element of the vector itself, since its index is its distance from the
    // start; a copy would give a meaningless one.
    return static_cast<size_t>(record - theSettings.m_vecPackages.data());
}

DeviceTable::~DeviceTable() {
    theDevices.Empty();
}

size_t DeviceTable::Listed() const {
    return std::min(theDevices.m_Devices.size(), kMaxChannels);
}

std::vector<size_t> SelectChannels(const std::vector<std::u16string>* names,
                                   std::vector<std::string>* unmatched) {
    size_t listed = std::min(theDevices.m_Devices.size(), kMaxChannels);
    // One flag per channel, instead of a list of hits, keeps the table's order and selects a
    // channel once even when it is named twice.
    std::vector<bool> chosen(listed, names == nullptr);
    for (size_t n = 0; names != nullptr && n < names->size(); ++n) {
        std::u16string name = Folded((*names)[n]);
        std::vector<size_t> hits;
        for (size_t k = 0; k < listed; ++k) {
            const DeviceRecord& r = theDevices.m_Devices[k];
            if (Folded(text::FromUtf8(Key(r.Info))) == name ||
                Folded(std::u16string(r.InstanceId)) == name)
                hits.push_back(k);
        }
        // Exactly one hit is needed: when two channels share the key 01-0, the name is reported
        // with both instance ids rather than one being picked.
        if (hits.size() == 1) {
            chosen[hits[0]] = true;
            continue;
        }
        std::string what = "'";
        what += U8((*names)[n]);
        what += "' ";
        if (hits.empty()) {
            what += "matches no channel";
        } else {
            what += "matches " + std::to_string(hits.size()) + " channels (";
            for (size_t i = 0; i < hits.size(); ++i)
                what += (i ? ", " : "") + InstanceId(theDevices.m_Devices[hits[i]]);
            what += "); name it by instance id";
        }
        unmatched->push_back(what);
    }
    std::vector<size_t> selected;
    for (size_t k = 0; k < listed; ++k)
        if (chosen[k])
            selected.push_back(k);
    return selected;
}

} // namespace qvflash
