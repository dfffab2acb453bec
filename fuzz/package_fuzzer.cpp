// The package reader and checksums over any bytes as a package file, then the
// catalogue over a folder that holds that file.
#include "scratch.h"

#include "package/catalogue.h"
#include "package/package_format.h"
#include "platform/host_objects.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::filesystem::path file = qvfuzz::WriteScratch("p.qvf", data, size);

    PackageRecord record{};
    if (ReadPackage(qvfuzz::ProgramPath(file).c_str(), &record)) {
        bool accepted = VerifyChecksums(record);
        // A package the reader keeps has a header size that its section count explains,
        // and a body for every section.
        if (record.Header.HeaderSize != HeaderSizeFor(record.Header.SectionCount) ||
            record.Header.SectionCount > MAX_SECTIONS)
            std::abort();
        for (uint32_t i = 0; i < record.Header.SectionCount; ++i)
            if (record.Bodies[i] == nullptr)
                std::abort();
        FreeBodies(&record);
        (void)accepted;
    }

    os::host::SetModulePath(qvfuzz::ProgramPath(qvfuzz::ScratchDir() / "VEVuzudad.exe"));
    CQVSettings settings;
    settings.LoadPackages();
    if (settings.m_vecPackages.size() > 1)
        std::abort();
    for (const PackageRecord& p : settings.m_vecPackages)
        if (!VerifyChecksums(p))
            std::abort();
    settings.ClearPackages();
    if (os::host::OpenObjectCount(os::host::ObjectKind::File) != 0 ||
        os::host::OpenObjectCount(os::host::ObjectKind::Find) != 0)
        std::abort();
    return 0;
}
