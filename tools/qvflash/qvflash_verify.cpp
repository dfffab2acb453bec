#include "qvflash_verify.h"

#include "flash/flash_verify.h"
#include "flash/status_codes.h"
#include "qvflash.h"
#include "qvflash_text.h"
#include "texts/strings.h"

#include <cstring>
#include <ostream>

namespace qvflash {

int Verify(const Options& options, const std::vector<size_t>& selected, const Packages& packages,
           RunResult& result, std::ostream& out, std::ostream& err) {
    std::string differing;
    for (size_t k : selected) {
        const DeviceRecord& r = theDevices.m_Devices[k];
        const std::string name = Name(r);
        ChannelPlan d = PlanChannel(static_cast<int>(k));
        ResultChannel c;
        c.before = r;
        c.afterMajor = r.Info.FirmwareMajor;
        c.afterMinor = r.Info.FirmwareMinor;
        c.package = d.package;
        if (!d.package) {
            c.outcome = "no package";
            result.Add(c);
            out << name << ": " << U8(texts::LoadResString(StatusTextId(STATUS_NO_PACKAGE)))
                << ", not verified\n";
            continue;
        }
        RegionVerification v = VerifyRegion(static_cast<int>(k), *d.package, options.region);
        const PackageHeader& h = d.package->Header;
        bool match = v.opened && v.Matches();
        c.regionFlag = v.opened ? v.regionFlag : -1;
        c.outcome = !v.opened ? "cannot be opened" : match ? "match" : "differs";
        result.Add(c);
        if (!v.opened) {
            out << name << ": cannot be opened\n";
        } else {
            out << name << ": " << RegionName(v.regionFlag) << " region against "
                << Printable(packages.FileOf(d.package)) << " "
                << Version(h.FirmwareMajor, h.FirmwareMinor) << '\n';
            for (const VerifiedPart& p : v.parts) {
                std::string what = p.section < 0
                                       ? std::string("header")
                                       : "section " + std::to_string(p.section) + " " +
                                             Printable(std::string(
                                                 d.package->Sections[p.section].Name,
                                                 strnlen(d.package->Sections[p.section].Name, 16)));
                out << "  " << what << " at " << Hex(p.address, 8) << ", " << p.size << " bytes"
                    << (p.clr ? " (CLR, blank)" : "") << ": "
                    << (p.outcome == VerifiedPart::Match     ? std::string("match")
                        : p.outcome == VerifiedPart::Differs ? "differs at " + Hex(p.at, 8)
                                                             : "read failed at " + Hex(p.at, 8))
                    << '\n';
            }
            out << name << ": " << (match ? "match" : "DIFFERS") << '\n';
        }
        if (!match)
            differing += (differing.empty() ? "" : ", ") + name;
    }
    if (!differing.empty()) {
        err << "qvflash: verify found a difference on " << differing << '\n';
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

} // namespace qvflash
