// The service process over its real pipes: start-up forms, every method's
// reply, malformed requests, ordering, shutdown and its log.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "media_fixtures.h"
#include "service_client.h"
#include "temp_folder.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;

// Builds a JSON object from key and value pairs. A key given twice keeps its last value, because
// each pair assigns through the key.
Json::Value Members(std::initializer_list<std::pair<const char*, Json::Value>> members)
{
    Json::Value value(Json::objectValue);
    for (const auto& [key, member] : members)
        value[key] = member;
    return value;
}

class ServiceTest : public ::testing::Test {
protected:
    // Each test gets a fresh service in its own temporary folder. The fatal assert stops the test
    // before any body runs, so the test bodies may use the service without checking it for null.
    void SetUp() override
    {
        service = ServiceUnderTest::StartAndConnect(folder.path());
        ASSERT_NE(service, nullptr) << "the service's pipes never opened";
    }

    // Sends one request and returns the reply's text.
    std::string Exchange(const std::string& text)
    {
        // EXPECT rather than ASSERT, so a failed send or a missing reply still returns a text
        // (empty when there was no reply). The caller's own comparison then reports what it got.
        EXPECT_GT(service->Send(text), 0);
        const auto reply = service->NextReply();
        EXPECT_TRUE(reply.has_value()) << "no reply to " << text;
        return reply.value_or("");
    }

    Json::Value Parse(const std::string& text)
    {
        // When the text is not JSON, the failed expectation prints the text, and the value is
        // returned as the reader left it.
        Json::Value value;
        Json::CharReaderBuilder builder;
        std::string errors;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
        return value;
    }

    // Declared before the service, so the service is destroyed first and its working folder
    // outlives the process it belongs to.
    TempFolder folder;
    std::unique_ptr<ServiceUnderTest> service;
};

// One bad request text with the exact err_code and function its reply must carry. The name labels
// the generated test and its printed parameter.
struct MalformedCase {
    const char* name;
    std::string text;
    int errCode;
    int function;
};

// GoogleTest prints a parameter through PrintTo. Printing only the name keeps long request texts
// out of failure messages.
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class MalformedRequest : public ServiceTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedRequest, GetsExactlyOneSpecifiedReplyAndTheServiceGoesOn)
{
    const auto& c = GetParam();
    const std::string reply = Exchange(c.text);
    // The whole reply text is compared, including its member order and the trailing line feed.
    EXPECT_EQ(reply, "{\"err_code\":" + std::to_string(c.errCode) + ",\"function\":" + std::to_string(c.function) +
                         "}\n");
    // The service still serves the next request, and that reply is the next one read.
    EXPECT_EQ(Exchange(R"({"method":201,"filePath":"/x"})"), "{\"err_code\":-2,\"function\":201}\n");
}

// Most cases expect -400. The function member is the method the parser read: -1 when it read none,
// 2 for 2.9 because the number is truncated, and 150 echoed for an unknown method. Methods 201 to
// 203 are well formed and answer -2. The name generator turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedRequest,
    ::testing::Values(MalformedCase{"EmptyObject", "{}", -400, -1}, MalformedCase{"Array", "[1]", -400, -1},
                      MalformedCase{"NotJson", "x", -400, -1},
                      MalformedCase{"CutShort", R"({"method":104,"filePath":"/x")", -400, -1},
                      MalformedCase{"MethodIsText", R"({"method":"abc"})", -400, -1},
                      MalformedCase{"MethodIsNumberText", R"({"method":"0"})", -400, -1},
                      MalformedCase{"MethodIsArray", R"({"method":[104]})", -400, -1},
                      MalformedCase{"MethodTooLarge", R"({"method":1e20})", -400, -1},
                      MalformedCase{"MethodFractional", R"({"method":2.9})", -400, 2},
                      MalformedCase{"UnknownMethod", R"({"method":150})", -400, 150},
                      MalformedCase{"MemberIsArray", R"({"method":104,"filePath":["/x"]})", -400, 104},
                      MalformedCase{"IntegerMemberIsText", R"({"method":105,"videoPath":"/x","frameNum":"3"})", -400,
                                    105},
                      MalformedCase{"CheckJpeg", R"({"method":201,"filePath":"/x"})", -2, 201},
                      MalformedCase{"GetJpegInfo", R"({"method":202,"filePath":"/x"})", -2, 202},
                      MalformedCase{"TsGetPicInfo", R"({"method":203,"filePath":"/x","logPath":"/l"})", -2, 203}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, OversizeRequestGetsOneFailureReplyNotSeveral)
{
    // Far beyond the 4096 base64 characters the service reads at once.
    const std::string oversize = R"({"method":104,"filePath":")" + std::string(6000, 'a') + "\"}";
    // The text arrives in more than one read. Only one -400 reply may come back, and it names no
    // method.
    EXPECT_EQ(Exchange(oversize), "{\"err_code\":-400,\"function\":-1}\n");
    // The following request must get its own reply, which shows the rest of the oversize text was
    // not taken as further requests. The log is printed on failure.
    EXPECT_EQ(Exchange(R"({"method":202})"), "{\"err_code\":-2,\"function\":202}\n") << service->LogText();
}

TEST_F(ServiceTest, LargestRequestThatFitsIsServed)
{
    // 3072 decoded bytes (4096 base64 characters) with the line feed.
    std::string text = R"({"method":201,"filePath":")";
    // The prefix is 26 characters, so 3072 - 1 - 26 - 2 = 3043 'p's are added. That gives 3071
    // characters, and 3072 bytes with the line feed, which base64-encode to exactly 4096
    // characters.
    text += std::string(3072 - 1 - text.size() - 2, 'p') + "\"}";
    // Guards the arithmetic above. If the prefix changed, the request would no longer sit exactly
    // at the limit.
    ASSERT_EQ(text.size() + 1, 3072u);
    EXPECT_EQ(Exchange(text), "{\"err_code\":-2,\"function\":201}\n");
}

TEST_F(ServiceTest, TwoRequestsBeforeAnyReplyAreAnsweredInOrder)
{
    // Both requests are written before anything is read, so they may arrive queued together.
    ASSERT_GT(service->Send(R"({"method":104,"filePath":"/no/such/file.mp4"})"), 0);
    ASSERT_GT(service->Send(R"({"method":202,"filePath":"/x"})"), 0);
    const auto first = service->NextReplyJson();
    const auto second = service->NextReplyJson();
    EXPECT_EQ(first["function"].asInt(), 104);
    // 104 on a file that does not exist must fail, yet its reply still comes first.
    EXPECT_NE(first["err_code"].asInt(), 0);
    EXPECT_EQ(second["function"].asInt(), 202);
}

TEST_F(ServiceTest, VideoInfoOfARealClip)
{
    const auto clip = MakeClip(Mp4H264Aac());
    const std::string reply =
        Exchange(Request(Members({{"method", 102}, {"videoPath", clip.string()}})));
    // Checked on the raw text, because the parsed JSON value does not keep the order in which
    // members were written.
    const std::vector<std::string> keys = {"err_code", "function", "width", "height", "duration", "manufacture"};
    EXPECT_EQ(KeysInOrder(reply), keys);
    const auto value = Parse(reply);
    EXPECT_EQ(value["err_code"].asInt(), 0);
    EXPECT_EQ(value["width"].asInt(), 160);
    EXPECT_EQ(value["height"].asInt(), 120);
    EXPECT_EQ(value["duration"].asInt64(), 2);
    EXPECT_TRUE(value["manufacture"].isString());
}

TEST_F(ServiceTest, ManufacturerFromTheFileIsEscapedIntoValidJson)
{
    // A make tag with quotes and a backslash must not break the reply.
    const auto clip = folder / "tagged.mp4";
    // Copies the clip's streams into a new file and sets a make tag containing a double quote and
    // a backslash. use_metadata_tags has ffmpeg write that tag into the MP4.
    const auto made = RunProgram(VR_FFMPEG, {"-v", "error", "-i", MakeClip(Mp4H264Aac()).string(), "-c", "copy",
                                             "-metadata", "make=Ev\"il\\Cam", "-movflags", "use_metadata_tags",
                                             clip.string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string reply = Exchange(Request(Members({{"method", 102}, {"videoPath", clip.string()}})));
    const auto value = Parse(reply);
    EXPECT_EQ(value["err_code"].asInt(), 0) << reply;
    // Parse's own expectation fails if the escaping broke the JSON.
    EXPECT_TRUE(value["manufacture"].isString()) << reply;
}

TEST_F(ServiceTest, FirstFrameThumbnailIsAScaledJpeg)
{
    const auto clip = MakeClip(Mp4H264Aac());
    const auto photo = folder / "thumb.jpg";
    const auto value = Parse(Exchange(
        Request(Members({{"method", 101}, {"videoPath", clip.string()}, {"photoPath", photo.string()}, {"scale", 2}}))));
    EXPECT_EQ(value["err_code"].asInt(), 0);
    EXPECT_EQ(value.size(), 2u);
    const auto probe = RunProgram(VR_FFPROBE, {"-v", "quiet", "-show_entries", "stream=codec_name,width,height", "-of",
                                               "csv=p=0", photo.string()},
                                  false);
    EXPECT_EQ(probe.output, "mjpeg,80,60\n");
}

TEST_F(ServiceTest, FramesPicturesAndVideoFromPictures)
{
    const auto clip = MakeClip(Mp4H264Aac());
    const auto frames = folder / "frames.mp4";
    auto value = Parse(Exchange(Request(
        Members({{"method", 103}, {"videoPath", clip.string()}, {"frameNum", 10}, {"outFilePath", frames.string()}}))));
    EXPECT_EQ(value["err_code"].asInt(), 0);
    EXPECT_EQ(CountFrames(frames).video, 10);

    const auto pictures = folder / "pics";
    value = Parse(Exchange(Request(
        Members({{"method", 105}, {"videoPath", clip.string()}, {"frameNum", 5}, {"outFolder", pictures.string()}}))));
    EXPECT_EQ(value["err_code"].asInt(), 0);
    size_t jpegs = 0;
    // A bool adds as 0 or 1, so this counts the files whose extension is .jpg.
    for (const auto& entry : fs::directory_iterator(pictures))
        jpegs += entry.path().extension() == ".jpg";
    EXPECT_EQ(jpegs, 5u);

    const auto rebuilt = folder / "rebuilt.mp4";
    // Step three: 106 builds a video from the 5 pictures made by step two. The result must have 5
    // frames.
    value = Parse(Exchange(Request(Members({{"method", 106},
                                            {"picsFolder", pictures.string()},
                                            {"videoPath", clip.string()},
                                            {"outFilePath", rebuilt.string()}}))));
    EXPECT_EQ(value["err_code"].asInt(), 0);
    EXPECT_EQ(CountFrames(rebuilt).video, 5);
}

TEST_F(ServiceTest, GoodOrBadVerdict)
{
    const auto clip = MakeClip(Mp4H264AacFaststart());
    const auto damaged = CopyClip(clip, folder.path(), "damaged.mp4");
    // Cutting the copy to half its size makes it the damaged case; the clip itself stays intact
    // for the good case.
    TruncateFile(damaged, fs::file_size(damaged) / 2);
    EXPECT_EQ(Parse(Exchange(Request(Members({{"method", 104}, {"filePath", clip.string()}}))))["err_code"].asInt(), 0);
    EXPECT_NE(Parse(Exchange(Request(Members({{"method", 104}, {"filePath", damaged.string()}}))))["err_code"].asInt(),
              0);
}

TEST_F(ServiceTest, MetadataOfMp4LikeFilesComesFromTheEngine)
{
    // The same request is sent for an MP4 and a MOV clip. Both must take the path that yields
    // video_info.
    for (const auto& spec : {Mp4H264Aac(), MovH264Aac()}) {
        const auto clip = MakeClip(spec);
        const std::string reply = Exchange(Request(Members({{"method", 107},
                                                            {"logPath", (folder / "logs").string()},
                                                            {"config", (folder / "config").string()},
                                                            {"tempPath", folder.path().string()},
                                                            {"videoPath", clip.string()}})));
        const std::vector<std::string> keys = {"err_code", "function", "video_info"};
        EXPECT_EQ(KeysInOrder(reply), keys) << reply;
        const auto value = Parse(reply);
        EXPECT_EQ(value["err_code"].asInt(), 0) << reply;
        EXPECT_EQ(value["video_info"]["width"].asInt(), 160) << reply;
        EXPECT_EQ(value["video_info"]["video_codec"].asString(), "h264") << reply;
    }
}

TEST_F(ServiceTest, BadPathsGetTheMethodsFailureAndTheServiceKeepsServing)
{
    // A folder named like a video and a text file named like a video, beside a path that does not
    // exist. Each must fail without stopping the service.
    const auto directory = folder / "adir.mp4";
    fs::create_directories(directory);
    const auto text = folder / "notes.mp4";
    std::ofstream(text) << "not a video";
    for (const auto& path : {folder / "missing.mp4", directory, text}) {
        const auto value = Parse(Exchange(Request(Members({{"method", 102}, {"videoPath", path.string()}}))));
        EXPECT_NE(value["err_code"].asInt(), 0) << path;
        // The failed reply still has width, at 0, which keeps the method's reply shape.
        EXPECT_EQ(value["width"].asInt(), 0) << path;
    }
    // The method's exit line in the log shows that each failure left the handler by its normal
    // end.
    EXPECT_NE(service->LogText().find("EXTRACT_VIDEO_INFO Exit"), std::string::npos);
}

TEST_F(ServiceTest, ClientClosingMidTaskLetsTheTaskFinishAndTheServiceExitZero)
{
    const auto clip = MakeClip(Mp4H264Aac());
    ASSERT_GT(service->Send(Request(Members(
                  {{"method", 105}, {"videoPath", clip.string()}, {"frameNum", 40}, {"outFolder", (folder / "p").string()}}))),
              0);
    // Closed once the task runs: a task still queued then would be dropped.
    const auto until = std::chrono::steady_clock::now() + 60s;
    // Polls the log every 10 ms for up to 60 s until the task has started. If the deadline passes
    // first, the channels are closed anyway and the checks below decide.
    while (service->LogText().find("VIDEO_TO_PICS Enter") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    service->CloseChannels();
    const auto exitCode = service->WaitForExit();
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_EQ(*exitCode, 0);
    // The task's closing log line shows that it completed even though nobody could read its reply.
    EXPECT_NE(service->LogText().find("VIDEO_TO_PICS Send Json Exit"), std::string::npos) << "the task ran to its end";
}

TEST_F(ServiceTest, RequestsQueuedWhenTheClientLeavesAreDropped)
{
    const auto clip = MakeClip(Mp4H264Aac());
    // Ten requests of 40 frames each are queued faster than they can run. The channels are then
    // closed at once.
    for (int n = 0; n < 10; ++n)
        ASSERT_GT(service->Send(Request(Members({{"method", 103},
                                                 {"videoPath", clip.string()},
                                                 {"frameNum", 40},
                                                 {"outFilePath", (folder / ("f" + std::to_string(n) + ".mp4")).string()}}))),
                  0);
    service->CloseChannels();
    EXPECT_EQ(service->WaitForExit(), std::optional<int>(0));
    const std::string log = service->LogText();
    size_t ran = 0;
    // Each match moves the search on by one character, so every occurrence of the line is counted
    // once.
    for (size_t at = 0; (at = log.find("EXTRACT_VIDEO_FRAMES Enter", at)) != std::string::npos; ++at)
        ++ran;
    // At most 3 tasks may have started. The rest must have been dropped from the queue when the
    // client left.
    EXPECT_LE(ran, 3u) << log;
    for (int n = 0; n < 10; ++n)
        EXPECT_FALSE(fs::exists(folder / ("f" + std::to_string(n) + ".mp4"))) << "an output nobody reads stayed: " << n;
}

TEST_F(ServiceTest, LogHasTheStartUpAndPerMethodLines)
{
    // The reply itself is not checked; the request exists only to put the method 104 lines into
    // the log.
    Exchange(R"({"method":104,"filePath":"/no/such.mp4"})");
    service->CloseChannels();
    // Waiting for the exit before reading makes sure the log is complete.
    ASSERT_TRUE(service->WaitForExit().has_value());
    const std::string log = service->LogText();
    for (const char* line : {"[main](", "): DuvevoDireza version is 1.0.0.7-m-6dacc268", "fifo Sucess",
                             "Write Connect Success!", "Read Connect Success!", "handle_message, method is 104",
                             "Video Is Good Or Bad Receive Json Enter", "Video Is Good Or Bad Receive Json Leave",
                             "VIDEO_IS_GOOD_OR_BAD Enter", "VIDEO_IS_GOOD_OR_BAD Exit",
                             "VIDEO_IS_GOOD_OR_BAD Send Json Enter", "VIDEO_IS_GOOD_OR_BAD Send Json Exit"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// Start-up forms: which channel names the service opens and whether it logs.
TEST(ServiceStartUp, ThreeArgumentsNameTheChannelsAndStartTheLog)
{
    TempFolder folder;
    const std::string id = NewRequestId();
    // Arguments: the program name, a channel base name and the request id. The client connects
    // with the same base and id.
    ServiceUnderTest service(folder.path(), {"ZK_File_Repair_Win", "VrTestBase", id});
    ASSERT_TRUE(service.Connect("VrTestBase", id));
    EXPECT_GT(service.Send(R"({"method":201})"), 0);
    EXPECT_TRUE(service.NextReply().has_value());
    service.CloseChannels();
    EXPECT_EQ(service.WaitForExit(), std::optional<int>(0));
    EXPECT_TRUE(fs::exists(service.logFile()));
}

TEST(ServiceStartUp, FourArgumentsNameTheChannelsWithoutTheLog)
{
    TempFolder folder;
    const std::string id = NewRequestId();
    // A fourth argument still names the channels, but then no log file may appear.
    ServiceUnderTest service(folder.path(), {"ZK_File_Repair_Win", "VrTestBase", id, "extra"});
    ASSERT_TRUE(service.Connect("VrTestBase", id));
    EXPECT_GT(service.Send(R"({"method":202})"), 0);
    EXPECT_TRUE(service.NextReply().has_value());
    service.CloseChannels();
    EXPECT_EQ(service.WaitForExit(), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(service.logFile()));
}

TEST(ServiceStartUp, NoArgumentsUseTheDefaultChannelNames)
{
    TempFolder folder;
    // With no arguments the service opens fixed channel names. ConnectNames takes the request
    // channel first and the reply channel second.
    ServiceUnderTest service(folder.path(), {});
    ASSERT_TRUE(service.ConnectNames("Nvx_repair_server_receive", "Nvx_repair_server_return"));
    EXPECT_GT(service.Send(R"({"method":203})"), 0);
    EXPECT_TRUE(service.NextReply().has_value());
    service.CloseChannels();
    EXPECT_EQ(service.WaitForExit(), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(service.logFile()));
}

TEST(ServiceStartUp, OneOrTwoArgumentsAreRefused)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"a"}, std::vector<std::string>{"a", "b"}}) {
        TempFolder folder;
        // Each form gets a fresh folder, and the service must end by itself with code 2.
        ServiceUnderTest service(folder.path(), args);
        EXPECT_EQ(service.WaitForExit(), std::optional<int>(2));
    }
}

}  // namespace
