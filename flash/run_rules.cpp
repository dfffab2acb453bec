#include "run_rules.h"

#include "app/res/resource.h"
#include "ui/format.h"
#include "ui/strings.h"

std::u16string ProgressText(int status, int percent, int retry) {
    std::u16string text = GetStatusText(status);
    if (!ShowsProgress(status))
        return ui::Format(u"%s", {text});
    if (retry != 0)
        return ui::Format(u"(%s_%d) %s ... %d%%",
                          {ui::LoadResString(IDS_RETRY), retry, text, percent});
    return ui::Format(u"%s ... %d%%", {text, percent});
}
