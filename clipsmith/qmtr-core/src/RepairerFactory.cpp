// The extension -> repairer table.
#include "RepairerFactory.h"

#include <functional>
#include <utility>

#include "AviAdvanceRepair.h"
#include "ClipsmithHelpers.h"
#include "FlvAdvanceRepair.h"
#include "MkvAdvanceRepair.h"
#include "MpegAdvanceRepair.h"
#include "MtsAdvanceRepair.h"
#include "MxfAdvanceRepair.h"

namespace {

using RepairerMaker = std::function<std::unique_ptr<IAdvanceClipsmith>()>;

// Wraps construction of Repairer in a maker, so each table entry builds a fresh repairer on every
// call.
template <typename Repairer>
RepairerMaker Make()
{
    return [] { return std::make_unique<Repairer>(); };
}

// Filled in as each container's repairer exists.
const std::pair<const char16_t*, RepairerMaker> kRepairers[] = {
    {u"flv", Make<FlvAdvanceRepair>()},
    {u"avi", Make<AviAdvanceRepair>()},
    {u"mts", Make<MtsAdvanceRepair>()},
    {u"m2ts", Make<MtsAdvanceRepair>()},
    {u"mkv", Make<MkvAdvanceRepair>()},
    {u"mxf", Make<MxfAdvanceRepair>()},
    {u"klv", Make<MxfAdvanceRepair>()},
    {u"mpeg", Make<MpegAdvanceRepair>()},
    {u"mpg", Make<MpegAdvanceRepair>()},
};

}  // namespace

std::unique_ptr<IAdvanceClipsmith> MakeRepairerFor(const std::u16string& extension)
{
    // Entries are tried in table order and the first match wins. An empty maker is skipped.
    for (const auto& [name, make] : kRepairers)
        if (make && EqualsIgnoreCase(extension, name))
            return make();
    // An extension that matches no entry gives null.
    return nullptr;
}
