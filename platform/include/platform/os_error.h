// An operating-system error as a number and a readable message.
#pragma once

#include <string>

namespace platform {

struct OsError {
    int code = 0;  // 0: no error
    std::string message;

    explicit operator bool() const { return code != 0; }
};

// The error of the last failed system call on this thread.
OsError LastOsError();
// The message that belongs to an error number.
OsError OsErrorFromCode(int code);

}  // namespace platform
