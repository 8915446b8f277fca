// Creates the repairer for a container extension.
#pragma once

#include <memory>
#include <string>

#include "IAdvanceClipsmith.h"

// A new repairer for the extension (compared without regard to case), or null
// when the library has no advanced repairer for it.
std::unique_ptr<IAdvanceClipsmith> MakeRepairerFor(const std::u16string& extension);
