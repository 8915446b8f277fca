// The service's lines go to the log file of this tag.
#include "util/log.h"

const char util::log::kModuleTag[] = "DuvevoDireza";
