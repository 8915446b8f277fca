// FIFOs that a child program reads by their path: the writer waits for a
// reader only as long as it is let, every byte reaches the reader whether
// written or moved from a file, and a reader that goes early ends the writes
// with an answer, not a signal.
#include "platform/fifo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/file_io.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a folder of its own under the system temp folder, named from the run's random
// seed and the test's name, so FIFOs of different tests never meet; it is emptied before use and
// removed when the test ends.
class FifoTest : public ::testing::Test {
protected:
    FifoTest()
    {
        folder = fs::temp_directory_path() / ("fifo-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                              "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A leftover from an earlier run with the same seed and test name is cleared first;
        // MakeFifo refuses an existing entry, so a stale FIFO would fail the test.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    ~FifoTest() override { fs::remove_all(folder); }

    // Starts program reading the FIFO at path (its last argument).
    std::unique_ptr<platform::ChildProcess> Reader(const std::string& program, std::vector<std::string> args,
                                                   const fs::path& path)
    {
        // The path goes after any options, so head -c 5 gets its count before the FIFO's name.
        args.push_back(path.string());
        std::error_code error;
        auto child = platform::ChildProcess::Start(program, args, error);
        // A start that failed is a test failure carrying the error's text, and the null child is
        // still returned.
        EXPECT_NE(child, nullptr) << error.message();
        return child;
    }

    // Everything the child prints until it ends, and its exit code.
    size_t DrainOutput(platform::ChildProcess& child, int& exitCode)
    {
        // Output is only counted, not kept, so one 64 KiB buffer is reused for every read.
        std::vector<char> buffer(1 << 16);
        size_t total = 0;
        for (;;) {
            size_t got = 0;
            // Bytes from every call count, including the call that reports Closed, so nothing
            // printed at the very end is lost.
            const auto state = child.ReadOutput(buffer.data(), buffer.size(), got, 1000);
            total += got;
            if (state == platform::ChildProcess::Output::Closed)
                break;
        }
        // A closed output does not yet give an exit code, so the child is polled every 5 ms until
        // HasEnded fills exitCode.
        while (!child.HasEnded(exitCode))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return total;
    }

    fs::path folder;
};

TEST_F(FifoTest, OpeningWaitsForAReaderOnlyWhileLet)
{
    const auto path = folder / "feed";
    std::error_code error;
    ASSERT_TRUE(platform::MakeFifo(path, error)) << error.message();
    EXPECT_FALSE(platform::MakeFifo(path, error)) << "an existing entry is never replaced";
    int asked = 0;
    // No reader ever opens the FIFO, so Open keeps asking the callback whether to give up; it
    // answers true on its third call, Open returns null, and asked shows exactly three asks.
    EXPECT_EQ(platform::FifoWriter::Open(path, [&] { return ++asked == 3; }, error), nullptr);
    EXPECT_EQ(asked, 3);
    const auto file = folder / "file";
    std::ofstream(file) << "not a FIFO";
    // A regular file is no FIFO and is refused.
    EXPECT_EQ(platform::FifoWriter::Open(file, [] { return true; }, error), nullptr);
}

TEST_F(FifoTest, ReaderGetsWrittenAndMovedBytesInOrder)
{
    const auto path = folder / "feed";
    const auto file = folder / "source";
    // 3 MiB of varied bytes (byte i is i*7 truncated to char), written to a file whose bytes are
    // then moved into the FIFO.
    std::vector<char> bytes(3 << 20);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::error_code error;
    ASSERT_TRUE(platform::MakeFifo(path, error));
    // The reader starts before Open, which otherwise waits for one; the callback here never gives
    // up.
    const auto reader = Reader("/usr/bin/md5sum", {}, path);
    {
        auto writer = platform::FifoWriter::Open(path, [] { return false; }, error);
        ASSERT_NE(writer, nullptr) << error.message();
        auto source = platform::ReadOnlyFile::Open(file, error);
        ASSERT_NE(source, nullptr);
        int64_t offset = 0;
        // AppendFrom moves up to 1 MiB from the file at offset and answers the count moved; the
        // loop ends at the first answer that is not positive, and offset must then equal the whole
        // 3,145,728-byte file.
        for (int64_t got; (got = writer->AppendFrom(*source, offset, 1 << 20)) > 0;)
            offset += got;
        EXPECT_EQ(offset, static_cast<int64_t>(bytes.size()));
        // The same bytes are then written from memory after the moved ones, so md5sum reads the
        // file's bytes twice in a row.
        EXPECT_TRUE(writer->Write(bytes.data(), bytes.size()));
    }
    // The writer's scope closed above, ending its side of the FIFO; md5sum sees end of input only
    // then and prints its sum.
    std::vector<char> printed(256);
    size_t got = 0;
    reader->ReadOutput(printed.data(), printed.size(), got, 10000);
    const std::string sum(printed.data(), got);
    // The same bytes twice, summed by the same program from a file.
    const auto twice = folder / "twice";
    {
        std::ofstream out(twice, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::error_code startError;
    auto check = platform::ChildProcess::Start("/usr/bin/md5sum", {twice.string()}, startError);
    ASSERT_NE(check, nullptr);
    std::vector<char> expected(256);
    size_t expectedGot = 0;
    check->ReadOutput(expected.data(), expected.size(), expectedGot, 10000);
    // Only the first 32 characters, the hex digest, are compared; the rest of each line names what
    // was read, which differs.
    EXPECT_EQ(sum.substr(0, 32), std::string(expected.data(), expectedGot).substr(0, 32));
}

TEST_F(FifoTest, AReaderThatGoesEndsTheWritesWithoutASignal)
{
    const auto path = folder / "feed";
    std::error_code error;
    ASSERT_TRUE(platform::MakeFifo(path, error));
    // head takes five bytes and exits, closing the FIFO's read end while the writer still has
    // bytes to give.
    const auto reader = Reader("/usr/bin/head", {"-c", "5"}, path);
    auto writer = platform::FifoWriter::Open(path, [] { return false; }, error);
    ASSERT_NE(writer, nullptr);
    int exitCode = -1;
    std::vector<char> bytes(4 << 20, 'x');
    // 4 MiB are far more than head takes; this first write may end true or false depending on when
    // head left, and both are let through below.
    const bool first = writer->Write(bytes.data(), bytes.size());
    // head printed exactly the five bytes it read and exited with 0.
    EXPECT_EQ(DrainOutput(*reader, exitCode), 5u);
    EXPECT_EQ(exitCode, 0);
    // Whichever write meets the closed end answers false; this process lives on.
    EXPECT_FALSE(first && writer->Write(bytes.data(), bytes.size()));
    const auto file = folder / "source";
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto source = platform::ReadOnlyFile::Open(file, error);
    ASSERT_NE(source, nullptr);
    // Moving bytes from a file into the closed FIFO answers -1.
    EXPECT_EQ(writer->AppendFrom(*source, 0, 1 << 20), -1);
}

}  // namespace
