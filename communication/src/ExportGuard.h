// The boundary of the C exports: nothing thrown inside the library (an
// allocation that fails, for one) may reach a caller, which need not be C++.
#pragma once

#include <exception>

#include "util/log.h"

// Runs an export's work; an exception becomes the export's failure answer and
// one error line. Logging itself may fail as well: then only the answer remains.
template <typename Result, typename Work>
Result RunExport(const char* function, Result failure, Work&& work) noexcept
{
    try {
        return work();
    } catch (const std::exception& exception) {
        try {
            UTIL_LOG_ERROR(function, "failed: %s", exception.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            UTIL_LOG_ERROR(function, "failed: an unknown exception");
        } catch (...) {
        }
    }
    return failure;
}
