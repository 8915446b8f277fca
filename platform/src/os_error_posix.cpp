// errno turned into a code and a message, in one place.
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace platform {

OsError LastOsError()
{
    return OsErrorFromCode(errno);
}

OsError OsErrorFromCode(int code)
{
    char text[256];
    // GNU strerror_r returns the message, which may or may not live in text.
    const char* message = strerror_r(code, text, sizeof text);
    return OsError{code, message != nullptr ? message : "unknown error"};
}

}  // namespace platform
