#include "qvflash_channels.h"

#include "package/catalogue.h"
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

void Packages::Load(const std::u16string& folder, std::ostream& err) {
    // A folder whose name matches is passed over by the catalogue as a file it cannot
    // open; it is no package, and nothing is said about it.
    m_folder = folder;
    std::vector<std::u16string> files = PackageFiles(folder);
    theSettings.LoadPackagesFrom(folder, [&](const char16_t* file, const PackageFailure& verdict) {
        if (verdict.check == PackageCheck::Passed)
            m_files.emplace_back(file);
        else if (std::find(files.begin(), files.end(), file) != files.end())
            err << "qvflash: skipped package " << U8(file) << ": " << PackageFailureText(verdict)
                << '\n';
    });
}

std::string Packages::FileOf(const PackageRecord* record) const {
    return U8(FileName(record));
}

std::u16string Packages::PathOf(const PackageRecord* record) const {
    std::u16string file = FileName(record);
    return file.empty() ? file : m_folder + u"\\" + file;
}

std::u16string Packages::FileName(const PackageRecord* record) const {
    size_t i = static_cast<size_t>(record - theSettings.m_vecPackages.data());
    return i < m_files.size() ? m_files[i] : std::u16string();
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
