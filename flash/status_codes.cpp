#include "status_codes.h"

#include "res/resource.h"

unsigned StatusTextId(int status) {
    static const unsigned kIds[] = {
        IDS_STATUS_READY,        IDS_STATUS_NO_PACKAGE,    IDS_UP_TO_DATE,
        IDS_STATUS_ERASING,      IDS_STATUS_ERASE_ERROR,   IDS_STATUS_WRITING,
        IDS_STATUS_WRITE_ERROR,  IDS_STATUS_VERIFYING,     IDS_STATUS_VERIFIED,
        IDS_STATUS_VERIFY_ERROR, IDS_STATUS_RELOAD_ERROR,  IDS_STATUS_DISABLING,
        IDS_STATUS_ENABLING,     IDS_STATUS_DISABLE_ERROR, IDS_STATUS_ENABLE_ERROR,
        IDS_STATUS_INTERRUPTED,  IDS_STATUS_SUCCESS,       IDS_STATUS_SHUTDOWN_REQUIRED,
    };
    static_assert(sizeof kIds / sizeof kIds[0] == STATUS_SHUTDOWN_REQUIRED + 1);
    return status >= 0 && status <= STATUS_SHUTDOWN_REQUIRED ? kIds[status] : 0;
}
