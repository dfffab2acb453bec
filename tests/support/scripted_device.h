// A scripted driver behind the seam's device calls, for testing the property call
// over the platform's real events and waits (Windows' own under Wine). Each
// DeviceIoControl takes the next step of the script.
#pragma once

#include "platform/os.h"

#include <cstdint>
#include <string>
#include <vector>

namespace scripted {

// The path that opens the scripted filter; any other device path fails to open.
inline constexpr char16_t kDevicePath[] = u"\\\\?\\scripted#filter#0#{global}";

enum class Outcome {
    Complete,            // DeviceIoControl returns TRUE
    Fail,                // returns FALSE with `error`
    Pend,                // pends; the completion is ready before the call returns
    PendLater,           // pends; a driver thread completes it a little later
    PendUntilCancel,     // pends until CancelIoEx completes it as cancelled
    PendUntilCancelLater // pends; CancelIoEx has a driver thread complete it as cancelled
                         // a little later
};

struct Step {
    Outcome outcome = Outcome::Complete;
    os::DWORD error = 0;    // for Fail
    os::DWORD bytes = 0;    // stored in the byte count (Complete, Fail) or the completion
    bool completeOk = true; // for Pend/PendLater: the completion's own status
};

struct Call {
    std::vector<uint8_t> request;
    os::DWORD valueLength;
    bool valueNull;
    std::vector<uint8_t> value; // the value buffer as the driver saw it
    os::HANDLE taggedEvent;
};

struct Open {
    std::u16string path;
    os::DWORD access, share, disposition, flags;
};

// The seam's calls on the filter, in order: "ioctl", "cancel" (of the last request's
// OVERLAPPED, else "cancel other"), "result wait=0|1" (with " pending" when the
// request had not completed); and "cancelled" when a driver thread completes a
// request cancelled with PendUntilCancelLater.
const std::vector<std::string>& Trace();

void Script(std::vector<Step> steps);
const std::vector<Call>& Calls();
const std::vector<Open>& Opens();
// Waits for driver threads of PendLater steps to finish.
void Join();

} // namespace scripted
