// The firmware catalogue: the packages found beside the program and accepted, and
// the lookup of the package that fits a channel.
#pragma once

#include "package_format.h"
#include "platform/os.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class CQVSettings {
public:
    CQVSettings();
    virtual ~CQVSettings();
    CQVSettings(const CQVSettings&) = delete;
    CQVSettings& operator=(const CQVSettings&) = delete;

    // Fills the catalogue from the *.qvf files in the program folder. Returns 1.
    int LoadPackages();
    // Told of each package file that LoadPackagesFrom reads, by its name, with the check
    // that turned it down (PackageCheck::Passed when it was accepted).
    using PackageVerdicts =
        std::function<void(const char16_t* file, const PackageFailure& verdict)>;
    // The same from the *.qvf files of `folder` (no trailing backslash), whose driver
    // package then stands for the program folder's. Returns 1.
    int LoadPackagesFrom(const std::u16string& folder, const PackageVerdicts& verdicts = {});
    // The catalogue filled by its caller instead, from package files the caller has read
    // (and checked) itself: `folder`'s driver package then stands for the program folder's,
    // and AddPackage adds one file's bytes as LoadPackagesFrom adds a file, with the
    // verdict, copying what it keeps.
    void UseFolder(const std::u16string& folder);
    PackageFailure AddPackage(const uint8_t* bytes, size_t size);
    // The first accepted package for this hardware, or null. Valid until ClearPackages.
    const PackageRecord* FindPackage(uint16_t productId, uint8_t hardwareVariant,
                                     uint8_t hardwareRev) const;
    // Frees every body and empties the catalogue, the driver package's version too.
    void ClearPackages();

    std::vector<PackageRecord> m_vecPackages;
    // The program folder; after LoadPackages, the driver package's INF path.
    os::WCHAR m_szPath[os::MAX_PATH];
    // DriverVer of the driver package's INF, for the driver installation.
    uint8_t m_byDriverMajor = 0;
    uint8_t m_byDriverMinor = 0;
    uint16_t m_wDriverBuild = 0;

private:
    // Keeps an accepted record; frees the bodies of one turned down.
    void Take(PackageRecord* record, PackageFailure* verdict);
    void ReadDriverVersion();
    void ForgetDriverVersion();
};

// Whether a name that the directory search returned for "*.qvf" names a package: only
// a long name that ends in ".qvf", in any case. The search matches 8.3 short names as
// well, so "fw.qvf1", "fw.qvf~" and "fw.qvfold" (FW~1.QVF, ...) are returned too.
bool IsPackageFileName(std::u16string_view longName);

// A file's whole content, read through one handle, so that what is hashed and what is
// parsed or copied are the same bytes; false, with the check that failed, when it cannot
// be opened, read whole or held in memory.
bool ReadWholeFile(const std::u16string& path, std::vector<uint8_t>* bytes,
                   PackageFailure* failure);

// The one catalogue of the program.
extern CQVSettings theSettings;
