// A phone recording cut off before its index was written, sent through the
// service as the client sends it: the advanced repair (method 1) rebuilds it
// from a sample and it plays; the quick repair (method 0) has no sample to
// rebuild from and answers a failure, so the client offers the advanced one.
#include <gtest/gtest.h>

#include "damage.h"
#include "media_fixtures.h"
#include "service_client.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

class CutRecordingThroughService : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(inputs);
        fs::create_directories(outputs);
        damaged = CopyClip(MakeClip(Mp4H264AacRecording()), inputs, "VID_0001.mp4");
        ApplyDamage(damaged, Damage::Truncated);
        sample = CopyClip(MakeClip(SampleOf(Mp4H264AacRecording())), inputs, "VID_0002.mp4");
    }

    // One request to a fresh service, as the client makes it; the parsed reply.
    Json::Value Repair(int method, const fs::path& out)
    {
        auto service =
            ServiceUnderTest::StartAndConnect(folder / ("service-" + std::to_string(method)), StagedServiceProgram(),
                                              {{"PUBLIC", (folder / "public").string()}});
        EXPECT_NE(service, nullptr);
        if (!service)
            return {};
        Json::Value request(Json::objectValue);
        request["method"] = method;
        request["logPath"] = (folder / "logs").string();
        request["config"] = (folder / "config").string();
        request["tempPath"] = (folder / "work").string();
        request["damagedPath"] = damaged.string();
        request["outFilePath"] = out.string();
        if (method == 1)
            request["samplePath"] = sample.string();
        EXPECT_GT(service->Send(Request(request)), 0);
        const Json::Value reply = service->NextReplyJson(std::chrono::seconds(120));
        service->CloseChannels();
        EXPECT_EQ(service->WaitForExit(), std::optional<int>(0));
        return reply;
    }

    TempFolder folder;
    fs::path inputs = folder / "in";
    fs::path outputs = folder / "out";
    fs::path damaged;
    fs::path sample;
};

TEST_F(CutRecordingThroughService, AdvancedRepairWithASampleAnswersZeroAndTheOutputPlaysUpToTheCut)
{
    const fs::path out = outputs / "repair_1.mp4";
    const Json::Value reply = Repair(1, out);
    EXPECT_EQ(reply["err_code"].asInt(), 0) << reply;
    EXPECT_EQ(reply["function"].asInt(), 1);
    ASSERT_TRUE(fs::exists(out));
    const Playable played = MeasurePlayable(out);
    // The cut keeps 70 % of the 12 s recording.
    EXPECT_GE(played.videoFrames, 200);
    EXPECT_GE(played.audioSeconds, 8.0);
    EXPECT_EQ(played.errorLines, 0) << played.errors;
}

TEST_F(CutRecordingThroughService, QuickRepairAnswersAFailureAndWritesNothing)
{
    const fs::path out = outputs / "repair_1.mp4";
    const Json::Value reply = Repair(0, out);
    EXPECT_EQ(reply["function"].asInt(), 0);
    EXPECT_NE(reply["err_code"].asInt(), 0) << reply;
    EXPECT_LT(reply["err_code"].asInt(), 0) << "a failure, never a count the client could take for success";
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
