// The communication library's module tag in the logging library.
#include "util/log.h"

namespace util::log {

const char kModuleTag[] = "NVXCommunication";

}  // namespace util::log
