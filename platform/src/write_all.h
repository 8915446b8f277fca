// Writes every byte to a descriptor, going on after short writes and
// interrupted ones. False when a write fails or writes nothing.
#pragma once

#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace platform::detail {

inline bool WriteAll(int descriptor, const void* bytes, size_t count)
{
    const auto* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t done = ::write(descriptor, next, count);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        next += done;
        count -= static_cast<size_t>(done);
    }
    return true;
}

}  // namespace platform::detail
