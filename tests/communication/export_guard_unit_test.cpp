// The boundary of the C exports: whatever is thrown inside becomes the export's
// failure answer and one log line.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "ExportGuard.h"
#include "temp_folder.h"

namespace {

using testsupport::ReadText;
using testsupport::TempFolder;

// The three rows cover an allocation failure, a library exception whose what() text is logged as
// it stands, and a thrown int that has no text at all. Each must come back as the given failure
// value -5, with a log line tagged by the export's name.
TEST(ExportGuard, ThrownExceptionBecomesTheFailureAnswerAndALogLine)
{
    TempFolder folder;
    // The log is started before any export runs, so the guard has a file to write its line into,
    // here NVXCommunication.log inside the temporary folder.
    ASSERT_TRUE(util::log::initLog((folder / "config").string(), folder.path().string()));
    struct Row {
        const char* name;
        int32_t (*work)();
        const char* logged;
    };
    const Row rows[] = {
        {"allocation", [] () -> int32_t { throw std::bad_alloc(); }, "failed: std::bad_alloc"},
        {"library error", [] () -> int32_t { throw std::length_error("basic_string::_M_create"); },
         "failed: basic_string::_M_create"},
        {"not an exception class", [] () -> int32_t { throw 7; }, "failed: an unknown exception"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RunExport("nvx_comm_write", int32_t{-5}, row.work), -5);
        EXPECT_NE(ReadText(folder / "NVXCommunication.log").find(std::string("[nvx_comm_write]")),
                  std::string::npos);
        EXPECT_NE(ReadText(folder / "NVXCommunication.log").find(row.logged), std::string::npos);
    }
    // A body that returns normally passes its own value through: 12, not the failure value -5.
    EXPECT_EQ(RunExport("nvx_comm_read", int32_t{-5}, [] { return int32_t{12}; }), 12);
}

}  // namespace
