// The repairer skeleton: its reader, byte helpers, output guard and the
// policies that AdvanceClipsmithBase applies to every repairer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <latch>
#include <stdexcept>
#include <thread>

#include "AdvanceClipsmithBase.h"
#include "ByteHelpers.h"
#include "RandomAccessReader.h"
#include "RepairOutputFile.h"
#include "ScratchFile.h"
#include "media_fixtures.h"
#include "platform/processes.h"
#include "repairer_unit_support.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is the low eight bits of i * 7 + i / 251, so byte 1 is 7 and byte 251 is 222. Bytes 256
// apart always differ by the one or two that i / 251 adds, so a read taken from the wrong offset
// does not match.
Bytes Counting(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Little-endian writers put the least significant byte first (0x44 of 0x11223344 at field[0]) and
// big-endian ones the most significant. Each reader must give back exactly what its own writer
// stored.
TEST(ByteHelpers, FieldsRoundTripInBothOrders)
{
    uint8_t field[8] = {};
    bytes::WriteLe32(field, 0x11223344);
    EXPECT_EQ(field[0], 0x44);
    EXPECT_EQ(bytes::ReadLe32(field), 0x11223344u);
    bytes::WriteBe32(field, 0x11223344);
    EXPECT_EQ(field[0], 0x11);
    EXPECT_EQ(bytes::ReadBe32(field), 0x11223344u);
    bytes::WriteBe24(field, 0xABCDEF);
    EXPECT_EQ(bytes::ReadBe24(field), 0xABCDEFu);
    bytes::WriteLe16(field, 0xBEEF);
    EXPECT_EQ(bytes::ReadLe16(field), 0xBEEF);
    bytes::WriteBe16(field, 0xBEEF);
    EXPECT_EQ(bytes::ReadBe16(field), 0xBEEF);
    bytes::WriteLe64(field, 0x0102030405060708ull);
    EXPECT_EQ(bytes::ReadLe64(field), 0x0102030405060708ull);
    bytes::WriteBe64(field, 0x0102030405060708ull);
    EXPECT_EQ(field[0], 0x01);
    EXPECT_EQ(bytes::ReadBe64(field), 0x0102030405060708ull);
    const uint8_t riff[] = {'R', 'I', 'F', 'F'};
    // FourCcLe and FourCcBe must equal the four ASCII bytes read in that order, so a tag can be
    // compared with a single 32-bit read.
    EXPECT_EQ(bytes::ReadLe32(riff), bytes::FourCcLe("RIFF"));
    EXPECT_EQ(bytes::ReadBe32(riff), bytes::FourCcBe("RIFF"));
}

// The fill is the smallest gap of at least minimum that brings output + fill to the same offset
// within a copy page as input. It is therefore always below minimum + kCopyPageBytes.
TEST(ByteHelpers, FillPutsACopiedRangeAtItsPlaceWithinAPage)
{
    struct Case {
        int64_t output, input, minimum;
    };
    // For {100, 100, 0}, the offsets already agree, so the fill is 0. For {100, 100, 8}, the fill
    // must be a whole page, since that is the only multiple of a page from 8 up to 8 + page.
    for (const Case& c : {Case{94, 79693, 0}, Case{94, 79693, 15}, Case{100, 100, 0}, Case{100, 100, 8},
                          Case{5000, 100, 2}, Case{0, 4095, 4096}}) {
        const int64_t fill = bytes::PageCongruentFill(c.output, c.input, c.minimum);
        EXPECT_EQ((c.output + fill) % bytes::kCopyPageBytes, c.input % bytes::kCopyPageBytes)
            << c.output << " " << c.input;
        EXPECT_GE(fill, c.minimum);
        EXPECT_LT(fill, c.minimum + bytes::kCopyPageBytes);
    }
}

// Each test gets its own temporary folder, so input.bin never carries over between tests.
class ReaderTest : public ::testing::Test {
protected:
    TempFolder folder;
    fs::path file = folder / "input.bin";
};

TEST_F(ReaderTest, WindowsBytesAndPeeksAgreeWithTheFileAcrossBlockEdges)
{
    // The smallest window there is: no larger than a hop block.
    constexpr size_t kWindow = RandomAccessReader::kHopBlockSize;
    const Bytes content = Counting(50000);
    WriteAll(file, content);
    // The reader is asked for half a hop block. WindowSize shows that the request is raised to a
    // whole hop block.
    RandomAccessReader reader(kWindow / 2);
    EXPECT_EQ(reader.WindowSize(), kWindow);
    ASSERT_TRUE(reader.Open(file.string()));
    EXPECT_EQ(reader.Size(), 50000);

    size_t available = 0;
    // The window at 100 is kept and checked again after the Bytes calls below, to prove that hops
    // do not reload it.
    const uint8_t* window = reader.Window(100, available);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(available, kWindow);
    // A hop elsewhere leaves the window as it was.
    size_t got = 0;
    const uint8_t* hop = reader.Bytes(40000, 12, got);
    ASSERT_EQ(got, 12u);
    EXPECT_TRUE(std::equal(hop, hop + 12, content.begin() + 40000));
    EXPECT_TRUE(std::equal(window, window + available, content.begin() + 100));

    // Bytes that straddle the window's end come whole.
    const int64_t nearEnd = 100 + static_cast<int64_t>(kWindow) - 2;
    hop = reader.Bytes(nearEnd, 8, got);
    ASSERT_EQ(got, 8u);
    EXPECT_TRUE(std::equal(hop, hop + 8, content.begin() + nearEnd));

    // A minimum makes the window reload when too little of it is left.
    window = reader.Window(nearEnd, available, 16);
    ASSERT_GE(available, 16u);
    EXPECT_TRUE(std::equal(window, window + available, content.begin() + nearEnd));

    // Large peeks go straight to the file; at the end of the file every read is short.
    Bytes out(30000);
    // 30000 bytes is more than one window holds.
    EXPECT_EQ(reader.Peek(1000, out.data(), out.size()), 30000u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), content.begin() + 1000));
    // 49990 + 100 runs past the 50000-byte file, so only the 10 bytes that exist are copied. Bytes
    // at 49995 likewise gives 5.
    EXPECT_EQ(reader.Peek(49990, out.data(), 100), 10u);
    EXPECT_EQ(reader.Bytes(49995, 100, got) != nullptr, true);
    EXPECT_EQ(got, 5u);
    // An offset equal to the size is past the last byte, so there is no window. A negative offset
    // reads nothing.
    EXPECT_EQ(reader.Window(50000, available), nullptr);
    EXPECT_EQ(reader.Peek(-1, out.data(), 4), 0u);
}

// A walk back from the end of a file (the last whole packets of a cut
// recording) gets the file's bytes at every step, across block edges and
// down to the start of the file, whatever the step.
TEST_F(ReaderTest, StepsBackThroughTheFileGetWhatTheFileHolds)
{
    const Bytes content = Counting(50000);
    WriteAll(file, content);
    RandomAccessReader reader(8192);
    // The walk starts at 49812, the last whole 188-byte packet. With step 188 it ends at 180, and
    // with step 4096 at 660.
    ASSERT_TRUE(reader.Open(file.string()));
    // The last step is one byte more than a hop block, so each read starts more than a block below
    // the one before.
    for (const size_t step : {size_t{188}, size_t{4096}, RandomAccessReader::kHopBlockSize + 1}) {
        SCOPED_TRACE(step);
        Bytes packet(188);
        // at is signed so that at >= 0 can turn false. An unsigned offset would wrap below zero
        // and the loop would never end.
        for (auto at = static_cast<int64_t>(content.size() - packet.size()); at >= 0;
             at -= static_cast<int64_t>(step)) {
            ASSERT_EQ(reader.Peek(at, packet.data(), packet.size()), packet.size()) << at;
            ASSERT_TRUE(std::equal(packet.begin(), packet.end(), content.begin() + at)) << at;
            size_t got = 0;
            // An odd offset one byte past the packet start checks that Bytes agrees with what Peek
            // has just read.
            const uint8_t* head = reader.Bytes(at + 1, 3, got);
            ASSERT_EQ(got, 3u);
            ASSERT_TRUE(std::equal(head, head + 3, content.begin() + at + 1)) << at;
        }
    }
}

// Reads apart (straight from the file where nothing cached holds them) and
// a twin's reads on another thread get the file's bytes and leave the
// original's window as it was; a twin reads on after the original closes.
TEST_F(ReaderTest, ReadsApartAndTwinsGetWhatTheFileHolds)
{
    const Bytes content = Counting(200000);
    WriteAll(file, content);
    RandomAccessReader reader(RandomAccessReader::kHopBlockSize);
    ASSERT_TRUE(reader.Open(file.string()));
    size_t available = 0;
    const uint8_t* window = reader.Window(1000, available);
    ASSERT_NE(window, nullptr);
    Bytes out(64);
    // The offsets are 1010 inside the window, a read 10 bytes before the window's end that runs
    // past it, one far from the window, and one 10 bytes before the file's end.
    for (const int64_t at : {int64_t{1010}, int64_t{1000} + static_cast<int64_t>(available) - 10, int64_t{150000},
                             int64_t{199990}}) {
        SCOPED_TRACE(at);
        // The expected length is the smaller of 64 and the bytes left, so the read at 199990
        // expects 10.
        const size_t expected = std::min<size_t>(out.size(), content.size() - static_cast<size_t>(at));
        ASSERT_EQ(reader.PeekApart(at, out.data(), out.size()), expected);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(expected), content.begin() + at));
    }
    EXPECT_EQ(reader.PeekApart(200000, out.data(), out.size()), 0u);

    // The twin is used only on the other thread. The original's window is then checked to be
    // undisturbed.
    auto twin = reader.Twin(RandomAccessReader::kHopBlockSize);
    std::thread other([&] {
        // Stepping by 7919 up to 200000 takes 26 windows, spread over the whole file.
        for (int64_t at = 0; at < 200000; at += 7919) {
            size_t got = 0;
            const uint8_t* bytes = twin->Window(at, got);
            ASSERT_NE(bytes, nullptr);
            EXPECT_TRUE(std::equal(bytes, bytes + got, content.begin() + at));
        }
    });
    other.join();
    EXPECT_TRUE(std::equal(window, window + available, content.begin() + 1000));
    // The original is closed before the twin's last read, so the twin must keep its own hold on
    // the file.
    reader.Close();
    ASSERT_EQ(twin->Peek(123456, out.data(), out.size()), out.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), content.begin() + 123456));
}

TEST_F(ReaderTest, OnlyRegularFilesOpen)
{
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder / "zero");
    // Each bad path must fail with a set error: a fifo, a symlink to a device, a folder, and a
    // path that names nothing.
    for (const fs::path& path : {folder / "fifo", folder / "zero", folder.path(), folder / "missing"}) {
        RandomAccessReader reader;
        std::error_code error;
        EXPECT_FALSE(reader.Open(path.string(), error)) << path;
        EXPECT_TRUE(error) << path;
    }
    WriteAll(file, Counting(10));
    fs::create_hard_link(file, folder / "link.bin");
    RandomAccessReader first;
    RandomAccessReader second;
    ASSERT_TRUE(first.Open(file.string()));
    ASSERT_TRUE(second.Open((folder / "link.bin").string()));
    // A hard link is the same file under another name, so both readers report one Identity. This
    // is what lets the output guard know an alias of an input.
    EXPECT_EQ(first.Identity(), second.Identity());
}

TEST_F(ReaderTest, MappedBytesThatVanishAreABusErrorCaughtByTheGuard)
{
    WriteAll(file, Counting(1 << 16));
    std::error_code error;
    auto input = platform::ReadOnlyFile::Open(file, error);
    ASSERT_TRUE(input);
    auto mapping = platform::ReadOnlyMapping::Map(*input, error);
    ASSERT_TRUE(mapping) << error.message();
    // Scan carries the mapping and the running sum through the guard's untyped context pointer.
    struct Scan {
        const uint8_t* data;
        int64_t size;
        uint64_t sum = 0;
    } scan{mapping->Data(), mapping->Size()};
    // The lambda captures nothing, and all its state arrives through the context argument.
    const auto sumAll = [](void* context) {
        auto& s = *static_cast<Scan*>(context);
        for (int64_t i = 0; i < s.size; ++i)
            s.sum += s.data[i];
    };
    // On an intact file the guarded scan completes, and its sum must match one computed from
    // Counting directly.
    ASSERT_TRUE(platform::RunGuardedAgainstBusErrors(sumAll, &scan));
    uint64_t expected = 0;
    for (const uint8_t byte : Counting(1 << 16))
        expected += byte;
    EXPECT_EQ(scan.sum, expected);

    // The file shrinks under the mapping: its pages can no longer be read.
    fs::resize_file(file, 0);
    mapping->Release(0, mapping->Size());
    EXPECT_FALSE(platform::RunGuardedAgainstBusErrors(sumAll, &scan));
    // After catching one fault, the guard must still run the next function normally.
    EXPECT_TRUE(platform::RunGuardedAgainstBusErrors([](void*) {}, nullptr)) << "the guard works again afterwards";
}

// Each test gets a fresh folder holding an input path and an output path.
class OutputFileTest : public ::testing::Test {
protected:
    TempFolder folder;
    fs::path input = folder / "input.bin";
    fs::path output = folder / "output.bin";
};

TEST_F(OutputFileTest, GuardRefusesInputsHardLinksAndReadOnlyFilesAndTouchesNone)
{
    WriteAll(input, Counting(100));
    fs::create_hard_link(input, folder / "alias.bin");
    fs::create_symlink(input, folder / "symlink.bin");
    WriteAll(folder / "locked.bin", Counting(30));
    fs::permissions(folder / "locked.bin", fs::perms::owner_read | fs::perms::group_read);
    const auto identity = platform::IdentityOf(input);
    ASSERT_TRUE(identity);

    // The targets are the input itself, a hard link to it, a symlink to it, and a read-only file.
    // Each must be refused with a reason.
    for (const fs::path& target : {input, folder / "alias.bin", folder / "symlink.bin", folder / "locked.bin"}) {
        RepairOutputFile out;
        std::string refusal;
        // The identity list names the files the output must never be.
        EXPECT_FALSE(out.Create(target.string(), {*identity}, OutputAccess::ReadOnly, refusal)) << target;
        EXPECT_FALSE(refusal.empty()) << target;
    }
    // Refusal leaves every refused file byte for byte as it was.
    EXPECT_EQ(ReadAll(input), Counting(100));
    EXPECT_EQ(ReadAll(folder / "locked.bin"), Counting(30));
}

TEST_F(OutputFileTest, ExistingOutputIsTruncatedAndNewOneIsReadOnly)
{
    // The 5000 old bytes must not survive once the new output is finished.
    WriteAll(output, Bytes(5000, 0xAA));
    {
        RepairOutputFile out;
        std::string refusal;
        ASSERT_TRUE(out.Create(output.string(), {}, OutputAccess::ReadOnly, refusal)) << refusal;
        ASSERT_TRUE(out.Write("abc", 3));
        ASSERT_TRUE(out.WriteAt(1, "X", 1));
        // "YZ" at 2 would end at 4, past the 3 bytes written, so WriteAt is refused and the
        // position stays 3.
        EXPECT_FALSE(out.WriteAt(2, "YZ", 2)) << "only bytes already written are overwritten";
        EXPECT_EQ(out.Position(), 3);
        ASSERT_TRUE(out.Finish());
    }
    EXPECT_EQ(ReadAll(output), (Bytes{'a', 'X', 'c'}));

    const fs::path fresh = folder / "fresh.bin";
    RepairOutputFile out;
    std::string refusal;
    ASSERT_TRUE(out.Create(fresh.string(), {}, OutputAccess::ReadOnly, refusal));
    ASSERT_TRUE(out.Finish());
    // A finished ReadOnly output has owner write permission removed.
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST_F(OutputFileTest, UnfinishedOutputIsRemovedAndStopEndsACopy)
{
    // The 3 MiB input gives the copy several chunk steps to stop between.
    WriteAll(input, Counting(3 << 20));
    RandomAccessReader reader;
    ASSERT_TRUE(reader.Open(input.string()));
    {
        RepairOutputFile out;
        std::string refusal;
        ASSERT_TRUE(out.Create(output.string(), {reader.Identity()}, OutputAccess::ReadOnly, refusal));
        int steps = 0;
        // The stop test answers true on its second call, and by then exactly two chunks have been
        // written.
        EXPECT_FALSE(out.CopyFrom(reader, 0, reader.Size(), [&steps] { return ++steps == 2; }));
        EXPECT_EQ(out.Position(), 2 * bytes::kCopyChunkBytes);
        // After an odd-sized start the steps end on whole chunks of the output.
        steps = 0;
        // After "abc", the output stands at 2 chunks + 3. The first step of the next copy is cut
        // short so the output ends at 3 chunks, and the second step reaches 4 chunks.
        ASSERT_TRUE(out.Write("abc", 3));
        EXPECT_FALSE(out.CopyFrom(reader, 0, reader.Size(), [&steps] { return ++steps == 2; }));
        EXPECT_EQ(out.Position(), 4 * bytes::kCopyChunkBytes);
        // The range reaches 10 bytes past the source's end, so the copy fails.
        EXPECT_FALSE(out.CopyFrom(reader, reader.Size() - 10, reader.Size() + 10, {})) << "the source fell short";
    }
    // The output went out of scope without Finish, so its file must be gone.
    EXPECT_FALSE(fs::exists(output)) << "destroyed before Finish";

    RepairOutputFile out;
    std::string refusal;
    ASSERT_TRUE(out.Create(output.string(), {}, OutputAccess::Ordinary, refusal));
    ASSERT_TRUE(out.CopyFrom(reader, 10, 20, {}));
    // Discard removes the file even after a successful copy.
    out.Discard();
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(OutputFileTest, OutputWrittenByAnotherProgramMustHoldBytes)
{
    // After CloseForOtherWriter, another program owns the path. Finish succeeds only if that
    // program left bytes there, and the empty file is removed otherwise.
    for (const bool writes : {false, true}) {
        RepairOutputFile out;
        std::string refusal;
        ASSERT_TRUE(out.Create(output.string(), {}, OutputAccess::Ordinary, refusal));
        out.CloseForOtherWriter();
        if (writes)
            WriteAll(output, Bytes(10, 1));
        EXPECT_EQ(out.Finish(), writes);
        EXPECT_EQ(fs::exists(output), writes);
    }
}

// A repairer made of nothing but the skeleton: its run and its writer do
// what the test asks of them.
class ScriptedRepairer : public AdvanceClipsmithBase {
public:
    // The second name appears in this repairer's log lines, as the no-play test checks.
    ScriptedRepairer() : AdvanceClipsmithBase(u"tst", "ScriptedRepairer") {}

    // Tests set needsSample, run and write to script the skeleton's hooks. By default the run
    // succeeds and the write copies the whole damaged file.
    bool needsSample = true;
    std::function<int32_t(ScriptedRepairer&)> run = [](ScriptedRepairer&) { return 0; };
    std::function<bool(ScriptedRepairer&, RepairOutputFile&)> write = [](ScriptedRepairer& self,
                                                                        RepairOutputFile& output) {
        return self.CopyDamaged(output, 0, self.Damaged().Size());
    };
    // Counts ForgetRun calls. After one repair and one write it is 1, and Close adds one more.
    int forgotten = 0;
    int writes = 0;  // calls of WriteRepairedVideo

    using AdvanceClipsmithBase::CopyDamaged;
    using AdvanceClipsmithBase::StartEarlyOutput;
    using AdvanceClipsmithBase::Damaged;
    using AdvanceClipsmithBase::HoldWhilePaused;
    using AdvanceClipsmithBase::ReportProgress;
    using AdvanceClipsmithBase::ReportProgressOf;
    using AdvanceClipsmithBase::Sample;
    using AdvanceClipsmithBase::SamplePathUtf8;

private:
    bool NeedsSample() const override { return needsSample; }
    int32_t RunRepair() override { return run(*this); }
    bool WriteRepairedVideo(RepairOutputFile& output) override
    {
        ++writes;
        return write(*this, output);
    }
    void ForgetRun() override { ++forgotten; }
};

// A transport stream that plays, padded to several copy steps: trailing
// bytes that are no packets do not keep its first frame from decoding.
Bytes PlayableDamagedFile()
{
    // The padding is 3 MiB less the clip's size, up to 1 MiB. A 600000-byte clip therefore grows
    // to exactly 3 MiB, while a clip over 1 MiB gains 2 MiB.
    Bytes bytes = ReadAll(MakeClip(TsMpeg2()));
    const Bytes padding = Counting((3 << 20) - std::min<size_t>(bytes.size(), 1 << 20));
    bytes.insert(bytes.end(), padding.begin(), padding.end());
    return bytes;
}

class SkeletonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteAll(damaged, content);
        WriteAll(sample, Counting(100));
        repairer.SetVideoPath(Wide(damaged), Wide(sample));
    }

    // Every output the default writer makes must equal these bytes.
    const Bytes content = PlayableDamagedFile();
    TempFolder folder;
    fs::path damaged = folder / "damaged.tst";
    fs::path sample = folder / "sample.tst";
    fs::path output = folder / "out.tst";
    ScriptedRepairer repairer;
};

TEST_F(SkeletonTest, RunOpensBothInputsAndWritesThroughTheGuard)
{
    // The run succeeds only if both inputs were opened before it began, and the 100-byte sample
    // was read whole.
    repairer.run = [](ScriptedRepairer& self) {
        return self.Damaged().IsOpen() && self.Sample().Size() == 100 ? 0 : -1;
    };
    ASSERT_EQ(repairer.Repair(), 0);
    EXPECT_EQ(repairer.GetRepairedVideo(Wide(damaged), Wide(output), 0), Wide(output));
    EXPECT_EQ(ReadAll(output), content);
    EXPECT_EQ(repairer.forgotten, 1);

    // Into the input's own folder under its own name: refused, the input stays.
    EXPECT_TRUE(repairer.GetRepairedVideo(Wide(damaged), Wide(folder.path()), 1).empty());
    EXPECT_TRUE(repairer.GetRepairedVideo(Wide(damaged), Wide(sample), 0).empty());
    EXPECT_EQ(ReadAll(damaged), content);
    EXPECT_EQ(ReadAll(sample), Counting(100));
    repairer.Close();
    EXPECT_EQ(repairer.forgotten, 2);
}

TEST_F(SkeletonTest, MissingPathsAndNonRegularInputsFailAtOnce)
{
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder / "zero");
    bool ran = false;
    repairer.run = [&ran](ScriptedRepairer&) {
        ran = true;
        return 0;
    };
    const auto started = std::chrono::steady_clock::now();
    // Each bad path is tried as the damaged file and as the sample: ten refusals, none of which
    // may reach the run.
    for (const fs::path& bad : {folder / "fifo", folder / "zero", folder.path(), folder / "missing", fs::path()}) {
        repairer.SetVideoPath(Wide(bad), Wide(sample));
        EXPECT_EQ(repairer.Repair(), -1) << bad;
        repairer.SetVideoPath(Wide(damaged), Wide(bad));
        EXPECT_EQ(repairer.Repair(), -1) << bad;
    }
    EXPECT_FALSE(ran);
    // A fifo with no writer can block a plain open for reading, so the two-second limit catches a
    // check made too late.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(repairer.GetRepairedVideo(Wide(damaged), Wide(output), 0).empty()) << "no run gave 0";
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(SkeletonTest, ExceptionsNeverLeaveASlot)
{
    repairer.run = [](ScriptedRepairer&) -> int32_t { throw std::runtime_error("run"); };
    EXPECT_EQ(repairer.Repair(), -1);

    repairer.run = [](ScriptedRepairer&) { return 0; };
    // The writer leaves partial bytes and then throws. The output must be removed, not left half
    // written.
    repairer.write = [](ScriptedRepairer&, RepairOutputFile& out) -> bool {
        out.Write("partial", 7);
        throw std::bad_alloc();
    };
    ASSERT_EQ(repairer.Repair(), 0);
    EXPECT_TRUE(repairer.GetRepairedVideo(Wide(damaged), Wide(output), 0).empty());
    EXPECT_FALSE(fs::exists(output));

    // A callback that throws during the run also turns the repair into -1.
    repairer.SetProgressCallback([](int32_t) { throw std::runtime_error("callback"); });
    repairer.run = [](ScriptedRepairer& self) {
        self.ReportProgress(10);
        return 0;
    };
    EXPECT_EQ(repairer.Repair(), -1);
}

TEST_F(SkeletonTest, ProgressIsReportedOnlyWhenItRises)
{
    std::vector<int32_t> seen;
    repairer.SetProgressCallback([&seen](int32_t percent) { seen.push_back(percent); });
    // ReportProgressOf maps done onto 20 to 30, so done 500 gives 25. Each percent is reported
    // once. The later 25 is not a rise, and the list ends in one 100, not 150.
    repairer.run = [](ScriptedRepairer& self) {
        for (int64_t done = 0; done <= 1000; ++done)
            self.ReportProgressOf(done, 1000, 20, 30);
        self.ReportProgress(25);
        self.ReportProgress(150);
        return 0;
    };
    ASSERT_EQ(repairer.Repair(), 0);
    EXPECT_EQ(seen, (std::vector<int32_t>{20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 100}));
    seen.clear();
    ASSERT_EQ(repairer.Repair(), 0);
    EXPECT_EQ(seen.front(), 20) << "a new run starts from nothing";
}

// A stop during the run or while the output is written: no repair, no output.
TEST_F(SkeletonTest, StopDuringRepairOrWhileWritingFailsAndLeavesNoOutput)
{
    repairer.Stop(0);
    // The first run after Stop returns 0, so a stop given between runs does not carry into the
    // next one.
    ASSERT_EQ(repairer.Repair(), 0) << "a stop before the run is forgotten";

    std::latch paused(1);
    repairer.run = [&paused](ScriptedRepairer& self) {
        paused.count_down();
        // The run polls HoldWhilePaused until it answers true, which the stopper's Stop must bring
        // about. Repair gives -1 even though the run itself returns 0.
        EXPECT_TRUE(WaitUntil([&self] { return self.HoldWhilePaused(); }, std::chrono::seconds(10)));
        return 0;
    };
    std::thread stopper([&] {
        paused.wait();
        repairer.Stop(0);
    });
    EXPECT_EQ(repairer.Repair(), -1) << "a stopped run is no repair";
    stopper.join();

    repairer.run = [](ScriptedRepairer&) { return 0; };
    ASSERT_EQ(repairer.Repair(), 0);
    repairer.write = [](ScriptedRepairer& self, RepairOutputFile& out) {
        // The stop comes before the copy's first step, so the write fails and the output is
        // removed.
        self.Stop(0);  // as if from another thread, between two steps of the copy
        return self.CopyDamaged(out, 0, self.Damaged().Size());
    };
    EXPECT_TRUE(repairer.GetRepairedVideo(Wide(damaged), Wide(output), 0).empty());
    EXPECT_FALSE(fs::exists(output));
}

// The output written while the run goes on takes the output's name without a
// second write; a piece that fails has it written again at the end; a stop
// or a failed run leaves nothing in the scratch space.
TEST_F(SkeletonTest, OutputWrittenDuringTheRunTakesItsNameOrIsWrittenAgain)
{
    const auto size = static_cast<int64_t>(content.size());
    struct Case {
        const char* name;
        std::function<int32_t(ScriptedRepairer&, EarlyOutput&)> run;
        int32_t result;
        bool writtenDuringRun;
    };
    // Each case gives the run's result and whether a whole output must exist in scratch when the
    // run ends.
    const Case cases[] = {
        {"bytes and stretches in order", [this, size](ScriptedRepairer&, EarlyOutput& early) {
             early.Copy(0, 10);
             early.Write(Bytes(content.begin() + 10, content.begin() + 20));
             // The pieces 0 to 10, 10 to 20 as bytes, 20 to 1 MiB, and 1 MiB to the end join up,
             // so the early output equals content.
             early.Copy(20, 1 << 20);
             early.Copy(1 << 20, size);
             return 0;
         }, 0, true},
        {"a pause while copying", [size](ScriptedRepairer& self, EarlyOutput& early) {
             self.Pause(0);
             early.Copy(0, size);
             std::thread resumer([&self] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 self.Resume(0);
             });
             // Drain waits while the repairer is paused, and the resumer ends the pause after 50
             // ms.
             const bool drained = early.Drain();
             resumer.join();
             return drained ? 0 : -1;
         }, 0, true},
        {"a stretch past the end of the damaged file", [size](ScriptedRepairer&, EarlyOutput& early) {
             // The stretch runs 100 bytes past the damaged file. The early output fails, and
             // WriteRepairedVideo writes the output once at the end.
             early.Copy(0, size + 100);
             early.Write(Bytes(10, 1));
             return 0;
         }, 0, false},
        {"a stop while copying", [size](ScriptedRepairer& self, EarlyOutput& early) {
             early.Copy(0, size);
             self.Stop(0);
             return 0;
         }, -1, false},
        {"a failed run", [size](ScriptedRepairer&, EarlyOutput& early) {
             early.Copy(0, size);
             return -1;
         }, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        repairer.writes = 0;
        repairer.run = [&c](ScriptedRepairer& self) {
            EarlyOutput* early = self.StartEarlyOutput();
            // -2 marks a missing early output, apart from the -1 that the failing cases expect.
            return early == nullptr ? -2 : c.run(self, *early);
        };
        ASSERT_EQ(repairer.Repair(), c.result);
        // A failed early output leaves no scratch file once the run ends.
        EXPECT_EQ(OwnScratchFiles(), c.writtenDuringRun ? 1u : 0u);
        if (c.result != 0) {
            EXPECT_TRUE(repairer.GetRepairedVideo(Wide(damaged), Wide(output), 0).empty());
            EXPECT_FALSE(fs::exists(output));
            continue;
        }
        ASSERT_EQ(repairer.GetRepairedVideo(Wide(damaged), Wide(output), 0), Wide(output));
        EXPECT_EQ(ReadAll(output), content);
        // An output that was finished during the run only takes its name, so the writer is not
        // called.
        EXPECT_EQ(repairer.writes, c.writtenDuringRun ? 0 : 1);
        EXPECT_EQ(OwnScratchFiles(), 0u);
        // A second output of the same run is written anew.
        const fs::path second = folder / "second.tst";
        ASSERT_EQ(repairer.GetRepairedVideo(Wide(damaged), Wide(second), 0), Wide(second));
        EXPECT_EQ(ReadAll(second), content);
        fs::remove(output);
        fs::remove(second);
    }
    repairer.Close();
    EXPECT_EQ(OwnScratchFiles(), 0u);
}

TEST_F(SkeletonTest, PauseHoldsTheWriteUntilResume)
{
    ASSERT_EQ(repairer.Repair(), 0);
    std::latch writing(1);
    // The writer pauses itself before copying. GetRepairedVideo may only return after the
    // resumer's Resume, and with the whole file.
    repairer.write = [&writing](ScriptedRepairer& self, RepairOutputFile& out) {
        self.Pause(0);
        writing.count_down();
        return self.CopyDamaged(out, 0, self.Damaged().Size());
    };
    std::thread resumer([&] {
        writing.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        repairer.Resume(0);
    });
    EXPECT_EQ(repairer.GetRepairedVideo(Wide(damaged), Wide(output), 0), Wide(output));
    resumer.join();
    EXPECT_EQ(ReadAll(output), content);
}

// What a writer leaves, by itself or through another program (an ffmpeg
// merge), is a repair only when it plays: anything else is removed.
TEST_F(SkeletonTest, OutputThatDoesNotPlayFailsAndIsRemoved)
{
    struct Case {
        const char* name;
        std::function<bool(ScriptedRepairer&, RepairOutputFile&)> write;
    };
    const Case cases[] = {
        {"bytes that are no media", [](ScriptedRepairer&, RepairOutputFile& out) {
             const Bytes noise = Counting(200000);
             return out.Write(noise.data(), noise.size());
         }},
        {"a header without a frame", [](ScriptedRepairer&, RepairOutputFile& out) {
             const Bytes head = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
             return out.Write(head.data(), head.size());
         }},
        {"another writer's noise", [](ScriptedRepairer&, RepairOutputFile& out) {
             // The path is handed to another writer, which leaves 5000 bytes that decode as
             // nothing.
             out.CloseForOtherWriter();
             WriteAll(out.Path(), Counting(5000));
             return true;
         }},
    };
    const fs::path logFile = folder / "repair.log";
    // A debug-level log file receives the skeleton's reason for refusing each output.
    Logger logger(LOG_DEBUG, logFile.string(), 0);
    repairer.SetLogger(&logger);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        repairer.write = c.write;
        ASSERT_EQ(repairer.Repair(), 0);
        EXPECT_TRUE(repairer.GetRepairedVideo(Wide(damaged), Wide(output), 0).empty());
        EXPECT_FALSE(fs::exists(output));
    }
    EXPECT_NE(ReadText(logFile).find("ScriptedRepairer output does not play"), std::string::npos);
    repairer.SetLogger(nullptr);
}

// A repairer that needs no sample is not held back by one that is missing,
// cannot be reached or is no file; one that needs it fails before its run.
TEST_F(SkeletonTest, RepairerThatNeedsNoSampleGoesOnWithoutAnUnusableOne)
{
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    // The sample is a regular file, so a path beneath it can never be opened.
    const fs::path underAFile = sample / "sample.tst";  // its folder is a file
    std::string seenSample = "not run";
    // The run records the sample path it sees, and fails if a sample was opened.
    repairer.run = [&seenSample](ScriptedRepairer& self) {
        seenSample = self.SamplePathUtf8();
        return self.Sample().IsOpen() ? -1 : 0;
    };
    for (const fs::path& bad : {folder / "missing.tst", fs::path(folder / "fifo"), folder.path(), underAFile}) {
        SCOPED_TRACE(bad.string());
        repairer.SetVideoPath(Wide(damaged), Wide(bad));
        repairer.needsSample = true;
        seenSample = "not run";
        // When a sample is needed, an unusable one fails the repair before the run starts.
        EXPECT_EQ(repairer.Repair(), -1);
        EXPECT_EQ(seenSample, "not run");
        repairer.needsSample = false;
        // When no sample is needed, the run goes ahead with an empty sample path and nothing
        // opened, and its output is written as usual.
        EXPECT_EQ(repairer.Repair(), 0);
        EXPECT_EQ(seenSample, "") << "the run sees no sample";
        EXPECT_EQ(repairer.GetRepairedVideo(Wide(damaged), Wide(output), 0), Wide(output));
        fs::remove(output);
    }
}

}  // namespace
