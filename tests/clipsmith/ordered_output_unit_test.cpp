// The ordered output's writer thread: copies, gathered writes and patches
// land in the order they were asked for, whatever their sizes, and a stop or
// a failure of the writer ends the writing for the walk as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "OrderedOutput.h"
#include "RandomAccessReader.h"
#include "RepairOutputFile.h"
#include "temp_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::TempFolder;

constexpr int64_t kMiB = int64_t{1} << 20;

// Bytes that tell their offsets apart, so a stretch out of place shows.
Bytes Numbered(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16) ^ (i >> 24));
    return bytes;
}

// A whole file in one read (large outputs).
Bytes ReadWhole(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    Bytes bytes(static_cast<size_t>(std::filesystem::file_size(path)));
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// A step of a writing: a stretch of the source, new bytes, or a patch of
// bytes already appended.
struct CopyStep {
    int64_t start;
    int64_t end;
};
struct WriteStep {
    std::string text;
};
struct PatchStep {
    int64_t offset;
    std::string text;
};
using Step = std::variant<CopyStep, WriteStep, PatchStep>;

class OrderedOutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Larger than the writer's backlog, so the walk waits for it now and then.
        source_ = Numbered(static_cast<size_t>(48 * kMiB));
        std::ofstream(folder / "source.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(source_.data()), static_cast<std::streamsize>(source_.size()));
        ASSERT_TRUE(reader_.Open((folder / "source.bin").string()));
    }

    void Create(RepairOutputFile& file, const std::string& name)
    {
        std::string refusal;
        ASSERT_TRUE(file.Create((folder / name).string(), {}, OutputAccess::Ordinary, refusal)) << refusal;
    }

    // Runs the steps through an output into file and flushes; what the file
    // should hold goes to expected.
    bool Run(RepairOutputFile& file, const std::vector<Step>& steps, Bytes& expected)
    {
        OrderedOutput output(file, {});
        for (const auto& step : steps) {
            bool done = false;
            if (const auto* copy = std::get_if<CopyStep>(&step)) {
                done = output.Copy(reader_, copy->start, copy->end);
                expected.insert(expected.end(), source_.begin() + copy->start, source_.begin() + copy->end);
            } else if (const auto* write = std::get_if<WriteStep>(&step)) {
                done = output.Write(reinterpret_cast<const uint8_t*>(write->text.data()), write->text.size());
                expected.insert(expected.end(), write->text.begin(), write->text.end());
            } else {
                const auto& patch = std::get<PatchStep>(step);
                done = output.Patch(patch.offset, reinterpret_cast<const uint8_t*>(patch.text.data()), patch.text.size());
                std::copy(patch.text.begin(), patch.text.end(), expected.begin() + patch.offset);
            }
            if (!done)
                return false;
            EXPECT_EQ(output.Position(), static_cast<int64_t>(expected.size()));
        }
        return output.Flush();
    }

    TempFolder folder;
    Bytes source_;
    RandomAccessReader reader_;
};

TEST_F(OrderedOutputTest, EveryMixOfStepsLandsInOrder)
{
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"short stretches gathered between writes",
         {WriteStep{"head"}, CopyStep{0, 100}, CopyStep{100, 5000}, WriteStep{"x"}, CopyStep{9000, 9001}}},
        {"long stretches joined and cut at the longest copy",
         {CopyStep{0, 3 * kMiB}, CopyStep{3 * kMiB, 20 * kMiB}, CopyStep{20 * kMiB, 41 * kMiB}}},
        {"long and short stretches and writes taking turns",
         {CopyStep{5, 2 * kMiB}, WriteStep{"size"}, CopyStep{2 * kMiB + 7, 2 * kMiB + 70}, WriteStep{"void"},
          CopyStep{30 * kMiB, 47 * kMiB}, CopyStep{1, 65536}, WriteStep{"tail"}}},
        {"patches over bytes the writer has and has not yet written",
         {CopyStep{0, 18 * kMiB}, WriteStep{"cues"}, PatchStep{4, "segment"}, CopyStep{40 * kMiB, 48 * kMiB},
          PatchStep{18 * kMiB + 1, "U"}, WriteStep{"end"}, PatchStep{26 * kMiB + 2, "ND"}}},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "out-" + std::to_string(++number) + ".bin";
        RepairOutputFile file;
        Create(file, name);
        Bytes expected;
        ASSERT_TRUE(Run(file, c.steps, expected));
        ASSERT_TRUE(file.Finish());
        EXPECT_TRUE(ReadWhole(folder / name) == expected);
    }
}

TEST_F(OrderedOutputTest, StopDuringACopyFailsTheWritingAndTheWalkSeesIt)
{
    RepairOutputFile file;
    Create(file, "out.bin");
    std::atomic<int> asked{0};
    // Stops after a few steps of the copy.
    OrderedOutput output(file, [&] { return ++asked > 3; });
    ASSERT_TRUE(output.Copy(reader_, 0, 10 * kMiB));
    EXPECT_FALSE(output.Flush());
    EXPECT_TRUE(output.StopRequested());
    EXPECT_FALSE(output.Copy(reader_, 30 * kMiB, 31 * kMiB));
    const uint8_t byte = 1;
    EXPECT_FALSE(output.Write(&byte, 1));
    EXPECT_FALSE(output.Patch(0, &byte, 1));
}

TEST_F(OrderedOutputTest, SourceThatFallsShortFailsTheWriting)
{
    const auto size = static_cast<int64_t>(source_.size());
    for (const int64_t missing : {int64_t{100}, 2 * kMiB}) {
        SCOPED_TRACE(missing);
        RepairOutputFile file;
        Create(file, "out-" + std::to_string(missing) + ".bin");
        OrderedOutput output(file, {});
        const uint8_t byte = 1;
        // The failure shows at the latest when everything is written.
        EXPECT_FALSE(output.Copy(reader_, 0, kMiB) && output.Copy(reader_, size - kMiB, size + missing) &&
                     output.Write(&byte, 1) && output.Flush());
    }
}

TEST_F(OrderedOutputTest, OutputLeftWithWorkQueuedWritesAPrefixOfIt)
{
    RepairOutputFile file;
    Create(file, "out.bin");
    {
        OrderedOutput output(file, {});
        ASSERT_TRUE(output.Copy(reader_, 0, 17 * kMiB));
        ASSERT_TRUE(output.Copy(reader_, 20 * kMiB, 37 * kMiB));
        ASSERT_TRUE(output.Copy(reader_, 40 * kMiB, 48 * kMiB));
    }
    ASSERT_TRUE(file.Finish());
    Bytes asked(source_.begin(), source_.begin() + 17 * kMiB);
    asked.insert(asked.end(), source_.begin() + 20 * kMiB, source_.begin() + 37 * kMiB);
    asked.insert(asked.end(), source_.begin() + 40 * kMiB, source_.end());
    const Bytes written = ReadWhole(folder / "out.bin");
    ASSERT_LE(written.size(), asked.size());
    EXPECT_TRUE(std::equal(written.begin(), written.end(), asked.begin()));
}

}  // namespace
