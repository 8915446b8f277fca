// Repairs through the service: routing by extension and content, the container
// repair library, the plug-ins (scripted ones in a test-only tree), ASCII
// aliases and content copies, all over the real pipes.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "media_fixtures.h"
#include "service_client.h"
#include "temp_folder.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// MPEG-2 video and MP2 audio in an MPEG program stream, saved with the extension mpg.
ClipSpec MpegProgramStream()
{
    return {"mpeg-ps-mpeg2-mp2", "mpg", {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpeg"}};
}

// Every line of a file; a missing file gives none.
std::vector<std::string> Lines(const fs::path& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Words (first token) of the journal's lines.
std::vector<std::string> JournalWords(const fs::path& journal)
{
    // The journal holds one line per call of a scripted plug-in, and its first word is the call's
    // name.
    std::vector<std::string> words;
    for (const auto& line : Lines(journal))
        words.push_back(line.substr(0, line.find(' ')));
    return words;
}

// Runs each repair through a fresh service from a test tree in which five plug-in families are
// scripted ones; other families keep the tree's own plug-ins.
class RepairThroughService : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const auto& folder : {inputs, work, logs, publicData, outputs})
            fs::create_directories(folder);
        std::vector<fs::path> scripted;
        // The jpeg, raw, mp3, tiff and svg plug-ins are replaced by scripted ones that journal
        // their calls and answer as the environment tells them.
        for (const char* family : {"jpeg", "raw", "mp3", "tiff", "svg"})
            scripted.push_back(fs::path(VR_SCRIPTED_PLUGINS) / ("lib_" + std::string(family) + "_repair.so"));
        program = MakeServiceTree(folder / "tree", scripted);
    }

    // One repair request on a fresh service; the reply's text.
    std::string Repair(int method, const fs::path& damaged, const fs::path& out, const fs::path& sample = {},
                       std::map<std::string, std::string> environment = {})
    {
        // PUBLIC points at the folder where the tests look for leftover aliases.
        environment["PUBLIC"] = publicData.string();
        environment["VR_PLUGIN_JOURNAL"] = journal.string();
        // Each request gets its own service folder, so its log holds only this request.
        service = ServiceUnderTest::StartAndConnect(folder / ("service-" + std::to_string(++runs)), program,
                                                    environment);
        EXPECT_NE(service, nullptr);
        if (!service)
            return {};
        Json::Value request(Json::objectValue);
        request["method"] = method;
        request["logPath"] = logs.string();
        // runs was already incremented above, so the config sits in the same service folder as
        // this request's service.
        request["config"] = (folder / ("service-" + std::to_string(runs)) / "config").string();
        request["tempPath"] = work.string();
        request["damagedPath"] = damaged.string();
        request["outFilePath"] = out.string();
        if (method == 1)
            request["samplePath"] = sample.string();
        EXPECT_GT(service->Send(Request(request)), 0);
        const auto reply = service->NextReply(std::chrono::seconds(120));
        // A missing reply fails the test and is returned as an empty string.
        EXPECT_TRUE(reply.has_value());
        service->CloseChannels();
        EXPECT_EQ(service->WaitForExit(), std::optional<int>(0));
        return reply.value_or("");
    }

    // The log of the last service started; empty before the first.
    std::string ServiceLog() const { return service ? service->LogText() : ""; }

    TempFolder folder;
    fs::path inputs = folder / "in";
    fs::path work = folder / "work";
    fs::path logs = folder / "logs";
    fs::path publicData = folder / "public";
    fs::path outputs = folder / "out";
    fs::path journal = folder / "journal.txt";
    fs::path program;
    int runs = 0;
    // Kept after Repair returns so ServiceLog can read that run's log; the next Repair replaces
    // it.
    std::unique_ptr<ServiceUnderTest> service;
};

// One routing case: an input's name and content, the method, and which engine the service is
// expected to choose.
struct RoutingCase {
    const char* name;
    std::string fileName;
    std::string content;  // "clip:<recipe>", "ftyp" (an MP4 clip's bytes), "text", "short-ftyp"
    int method;
    std::string sampleContent;  // for method 1
    // What the service did:
    std::string road;  // "clipsmith", "mp4-engine", "plugin:<Export prefix>", "none"
    // Whether the service must log copying the input's content under a new name before repairing.
    bool contentCopy;
};

// Lets gtest print a case by its name.
void PrintTo(const RoutingCase& c, std::ostream* out) { *out << c.name; }

class Routing : public RepairThroughService, public ::testing::WithParamInterface<RoutingCase> {
protected:
    // Writes an input of the kind content names: a real TS, MP4 or MOV clip, a 1023-byte file that
    // starts like an MP4 ftyp box, or 4096 bytes of 'x' for any other kind, "text" included.
    fs::path MakeInput(const std::string& content, const std::string& name)
    {
        const fs::path file = inputs / name;
        if (content == "ts")
            fs::copy_file(MakeClip(TsMpeg2()), file);
        else if (content == "ftyp" || content == "mov")
            fs::copy_file(MakeClip(content == "mov" ? MovH264Aac() : Mp4H264AacFaststart()), file);
        else if (content == "short-ftyp")
            WriteAll(file, {0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'});
        else
            WriteAll(file, std::vector<uint8_t>(4096, 'x'));
        // resize_file pads the 12 written bytes with zeros up to 1023.
        if (content == "short-ftyp")
            fs::resize_file(file, 1023);
        return file;
    }
};

TEST_P(Routing, GoesToTheRightEngineWithTheRightNames)
{
    const auto& c = GetParam();
    const fs::path damaged = MakeInput(c.content, c.fileName);
    // The sample carries the damaged file's extension, so x.cr2 gets sample.cr2; quick repairs
    // have no sample.
    const fs::path sample =
        c.method == 1 ? MakeInput(c.sampleContent, "sample" + fs::path(c.fileName).extension().string()) : fs::path();
    // Compared at the end: routing must leave the damaged input unchanged, whatever road it took.
    const auto before = Fingerprint(damaged);
    const fs::path out = outputs / ("repair_x" + fs::path(c.fileName).extension().string());
    const std::string reply = Repair(c.method, damaged, out, sample);
    const std::string log = ServiceLog();

    if (c.road == "clipsmith") {
        // The log line shows the request was handed to the container repair library.
        EXPECT_NE(log.find("lib_clipsmith Send Json Enter"), std::string::npos) << log;
    } else if (c.road == "mp4-engine") {
        // MP4-engine roads never touch the container library; the log shows the engine's quick or
        // advanced entry instead.
        EXPECT_EQ(log.find("lib_clipsmith"), std::string::npos);
        EXPECT_NE(log.find(c.method == 0 ? "[process_general_repair_with_info]generalRepair Enter"
                                         : "advanceRepair Enter"),
                  std::string::npos)
            << log;
        if (c.method == 0) {
            // The engine's quick repair adds a repairInfo object to the reply.
            EXPECT_NE(reply.find("\"repairInfo\":{"), std::string::npos) << reply;
        }
    } else if (c.road.rfind("plugin:", 0) == 0) {
        // Seven characters drop "plugin:", so "plugin:VqsJpeg" expects VqsJpegInit,
        // VqsJpegGeneralRepair and VqsJpegDestroy in that order.
        const std::string prefix = c.road.substr(7);
        const std::vector<std::string> expected = {prefix + "Init",
                                                   prefix + (c.method == 0 ? "GeneralRepair" : "AdvanceRepair"),
                                                   prefix + "Destroy"};
        EXPECT_EQ(JournalWords(journal), expected);
    } else {
        // No road: -1 for the requested method, the log's unsupported-extension line, and no
        // plug-in called.
        EXPECT_EQ(reply, "{\"err_code\":-1,\"function\":" + std::to_string(c.method) + "}\n");
        EXPECT_NE(log.find("not support extension file"), std::string::npos) << log;
        EXPECT_TRUE(JournalWords(journal).empty());
    }
    // A content copy must be logged exactly when the case expects one.
    EXPECT_EQ(log.find("start copy file from") != std::string::npos, c.contentCopy) << log;
    EXPECT_TRUE(FilesUnder(work).empty()) << "content copies and the library's own output are removed";
    EXPECT_TRUE(FilesUnder(publicData).empty()) << "aliases are removed";
    EXPECT_EQ(Fingerprint(damaged), before);
}

// Among the cases, .cr2 goes to the jpeg family for quick repair but to the raw family for
// advanced, and .aac is served through the VqsAac exports; each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, Routing,
    ::testing::Values(
        RoutingCase{"TransportStreamUpperCase", "x.TS", "ts", 0, "", "clipsmith", false},
        RoutingCase{"WebmGoesToTheLibrary", "x.webm", "text", 0, "", "clipsmith", false},
        RoutingCase{"MovToTheMp4Engine", "x.mov", "mov", 0, "", "mp4-engine", false},
        RoutingCase{"UnknownExtensionWithFtypIsCopiedToMp4", "x.xyz", "ftyp", 0, "", "mp4-engine", true},
        RoutingCase{"Cr2QuickIsJpegFamily", "x.cr2", "text", 0, "", "plugin:VqsJpeg", false},
        RoutingCase{"Cr2AdvancedIsRawFamily", "x.cr2", "text", 1, "text", "plugin:VqsRaw", false},
        RoutingCase{"AacIsServedByTheMp3Family", "x.aac", "text", 0, "", "plugin:VqsAac", false},
        RoutingCase{"NoExtensionHasNoPlugin", "noextension", "text", 0, "", "none", false},
        RoutingCase{"ShortFileIsNeverRecognised", "x.xyz", "short-ftyp", 0, "", "none", false},
        RoutingCase{"AdvancedWithAnMp4SampleCopiesBoth", "x.xyz", "text", 1, "ftyp", "mp4-engine", true}),
    [](const auto& info) { return std::string(info.param.name); });

// An MP4 under another name is repaired through a copy named "mp4" and saved
// where the client asked: only a dot of the output's file name is its
// extension, never one of a folder name; an output in a folder that does not
// exist is refused before anything is written. A copy whose name the MP4
// engine cannot take reaches it through an alias.
TEST_F(RepairThroughService, ContentCopiedRepairIsSavedWhereTheClientLooks)
{
    // A folder whose name has a dot, so a dot in the path alone does not make an extension.
    const fs::path dotted = outputs / "out.d";
    fs::create_directories(dotted);
    struct Row {
        const char* name;
        std::string damagedName;
        fs::path out;
        bool served;
        bool aliased = false;
    };
    // served says a repair is expected to succeed; aliased says the log must show an ASCII alias
    // for the input.
    const Row rows[] = {
        {"an extension no table knows", "clip.xyz", outputs / "repair_1.xyz", true},
        {"a dotted folder, a file name without a dot", "clip.jpg", dotted / "result", true},
        {"a dotted folder", "clip.jpg", dotted / "repair_2.jpg", true},
        {"a folder that does not exist", "clip.jpg", dotted / "missing" / "result", false},
        {"a name that needs an alias", "cl\xc3\xaf p.jpg", outputs / "repair_3.jpg", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path damaged = inputs / row.damagedName;
        // Rows sharing an input name reuse the file made by the first of them.
        if (!fs::exists(damaged)) {
            fs::copy_file(MakeClip(Mp4H264AacFaststart()), damaged);
            // The MP4 clip loses its last quarter: 40,000 bytes become 30,000.
            TruncateFile(damaged, fs::file_size(damaged) * 3 / 4);
        }
        const std::string reply = Repair(0, damaged, row.out);
        if (row.served) {
            // rfind from position 0 answers 0 only when the reply starts with this text.
            EXPECT_EQ(reply.rfind("{\"err_code\":0,\"function\":0,\"repairInfo\":{", 0), 0u) << reply;
            EXPECT_GT(CountFrames(row.out).video, 10);
            // The requested output must be the only file under outputs; it is removed so the next
            // row starts empty.
            EXPECT_EQ(FilesUnder(outputs), std::set<fs::path>{row.out}) << "written where the request did not name";
            fs::remove(row.out);
        } else {
            EXPECT_EQ(reply, "{\"err_code\":-1,\"function\":0}\n");
            EXPECT_TRUE(FilesUnder(outputs).empty()) << "written where the request did not name: "
                                                     << *FilesUnder(outputs).begin();
            // The refused output's missing folder was not created either.
            EXPECT_FALSE(fs::exists(row.out.parent_path()));
        }
        EXPECT_EQ(ServiceLog().find("use ascii alias for repair input") != std::string::npos, row.aliased);
        // Nothing of the content copy or of the library's work is left in the work folder.
        EXPECT_TRUE(fs::is_empty(work)) << "left in the work folder: " << fs::directory_iterator(work)->path();
        EXPECT_TRUE(FilesUnder(publicData).empty()) << "left in the alias folder: " << *FilesUnder(publicData).begin();
    }
}

// A clip recipe and how much of it survives the cut.
struct QuickCase {
    const char* name;
    ClipSpec spec;
    double keep;  // share of the file kept
};

void PrintTo(const QuickCase& c, std::ostream* out) { *out << c.name; }

// The shared fixture, run once per clip kind.
class QuickRepairThroughService : public RepairThroughService, public ::testing::WithParamInterface<QuickCase> {};

TEST_P(QuickRepairThroughService, DamagedClipIsRepairedAndDecodes)
{
    const auto& c = GetParam();
    const fs::path damaged = inputs / ("damaged." + c.spec.extension);
    fs::copy_file(MakeClip(c.spec), damaged);
    // Cuts the clip to keep's share of its bytes, e.g. 100,000 bytes at 0.7 become 70,000.
    TruncateFile(damaged, static_cast<uint64_t>(fs::file_size(damaged) * c.keep));
    const fs::path out = outputs / ("repair_1." + c.spec.extension);
    // These container roads answer without a repairInfo object.
    EXPECT_EQ(Repair(0, damaged, out), "{\"err_code\":0,\"function\":0}\n");
    // A stream copy keeps the frame that the cut tore, as the damaged file has it.
    EXPECT_TRUE(DecodesNoWorseThan(out, damaged)) << DecodeErrors(out);
    EXPECT_GT(CountFrames(out).video, 10);
}

// The AVI keeps 80 % of its bytes, the other kinds 70 %.
INSTANTIATE_TEST_SUITE_P(Clips, QuickRepairThroughService,
                         ::testing::Values(QuickCase{"Avi", AviMpeg4Pcm(), 0.8}, QuickCase{"Mkv", MkvH264Aac(), 0.7},
                                           QuickCase{"Mpeg", MpegProgramStream(), 0.7},
                                           QuickCase{"Ts", TsMpeg2(), 0.7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RepairThroughService, RepairsLeaveOnlyTheRequestedOutput)
{
    // The library's own copy of each repaired file goes once SaveAs copied it,
    // wherever the library wrote it (its work folder, or beside the input).
    const fs::path damaged = inputs / "damaged.mkv";
    fs::copy_file(MakeClip(MkvH264Aac()), damaged);
    TruncateFile(damaged, fs::file_size(damaged) * 7 / 10);
    const fs::path sample = inputs / "sample.mkv";
    fs::copy_file(MakeClip(MkvH264Aac()), sample);
    // Both methods repair the same input; method 0 is passed the sample too, but Repair sends it
    // only for method 1.
    for (const int method : {0, 1}) {
        const fs::path out = outputs / ("repair_" + std::to_string(method) + ".mkv");
        EXPECT_EQ(Repair(method, damaged, out, sample), "{\"err_code\":0,\"function\":" + std::to_string(method) + "}\n");
        EXPECT_GT(CountFrames(out).video, 10);
        EXPECT_TRUE(fs::is_empty(work)) << "left in the work folder: " << fs::directory_iterator(work)->path();
        // Only the damaged file and the sample remain beside the inputs.
        EXPECT_EQ(FilesUnder(inputs).size(), 2u) << "left beside the inputs";
    }
}

TEST_F(RepairThroughService, AdvancedRepairWithoutARepairerAnswersMinusOne)
{
    // swf is a container of the library's set without an advanced repairer.
    const fs::path damaged = inputs / "damaged.swf";
    // The swf file holds MPEG program stream bytes and is given as its own sample.
    fs::copy_file(MakeClip(MpegProgramStream()), damaged);
    EXPECT_EQ(Repair(1, damaged, outputs / "repair_1.swf", damaged), "{\"err_code\":-1,\"function\":1}\n");
}

TEST_F(RepairThroughService, AwkwardPathsGetAliasesThatAreGoneAfterwards)
{
    // Names with a space, an ampersand, parentheses or non-ASCII bytes, and one plain name that
    // needs no alias.
    for (const std::string name : {"with space.avi", "a&b.avi", "clip(1).avi", "\xc3\xa9t\xc3\xa9.avi", "plain.avi"}) {
        const fs::path damaged = inputs / name;
        fs::copy_file(MakeClip(AviMpeg4Pcm()), damaged);
        // The output is named from the input name's length in bytes.
        const fs::path out = outputs / ("repair_" + std::to_string(name.size()) + ".avi");
        EXPECT_EQ(Repair(0, damaged, out), "{\"err_code\":0,\"function\":0}\n") << name;
        const bool aliased = ServiceLog().find("use ascii alias for repair input") != std::string::npos;
        EXPECT_EQ(aliased, name != "plain.avi") << name;
        EXPECT_TRUE(FilesUnder(publicData).empty()) << name;
        EXPECT_TRUE(Decodes(out)) << name;
    }
}

TEST_F(RepairThroughService, Mp4EngineGetsAliasesOfAwkwardPathsToo)
{
    // A MOV whose name has a space and parentheses, so it reaches the MP4 engine through an alias.
    const fs::path damaged = inputs / "my clip (2).mov";
    fs::copy_file(MakeClip(MovH264Aac()), damaged);
    const std::string reply = Repair(0, damaged, outputs / "repair_1.mov");
    EXPECT_EQ(reply.rfind("{\"err_code\":0,\"function\":0,\"repairInfo\":", 0), 0u) << reply;
    EXPECT_NE(ServiceLog().find("use ascii alias for repair input"), std::string::npos);
    EXPECT_TRUE(FilesUnder(publicData).empty());
}

TEST_F(RepairThroughService, PluginInitFailureIsTheReplyWithoutARepairCall)
{
    const fs::path damaged = inputs / "x.cr2";
    WriteAll(damaged, std::vector<uint8_t>(2048, 'r'));
    // The scripted Init answers 5, which becomes err_code; neither a repair call nor a destroy
    // call follows.
    EXPECT_EQ(Repair(0, damaged, outputs / "repair_1.cr2", {}, {{"VR_PLUGIN_INIT_RESULT", "5"}}),
              "{\"err_code\":5,\"function\":0}\n");
    EXPECT_EQ(JournalWords(journal), std::vector<std::string>{"VqsJpegInit"});
}

TEST_F(RepairThroughService, PluginResultsPassThroughUnchanged)
{
    const fs::path tiff = inputs / "x.tiff";
    WriteAll(tiff, std::vector<uint8_t>(2048, 't'));
    // A quick repair's -17 from the tiff plug-in passes unchanged.
    EXPECT_EQ(Repair(0, tiff, outputs / "repair_1.tiff", {}, {{"VR_PLUGIN_REPAIR_RESULT", "-17"}}),
              "{\"err_code\":-17,\"function\":0}\n");
    const fs::path raw = inputs / "x.cr2";
    WriteAll(raw, std::vector<uint8_t>(2048, 'r'));
    // An advanced repair's positive 3 from the raw plug-in passes unchanged too, and its output is
    // kept.
    EXPECT_EQ(Repair(1, raw, outputs / "repair_2.cr2", raw, {{"VR_PLUGIN_REPAIR_RESULT", "3"}}),
              "{\"err_code\":3,\"function\":1}\n");
    EXPECT_TRUE(fs::exists(outputs / "repair_2.cr2")) << "a positive advanced result is a success with its output";
}

TEST_F(RepairThroughService, SuccessWithoutAnOutputFileIsReportedAsFailure)
{
    const fs::path damaged = inputs / "x.cr2";
    WriteAll(damaged, std::vector<uint8_t>(2048, 'r'));
    // The plug-in reports success but writes no file, so the service answers -1 instead.
    EXPECT_EQ(Repair(0, damaged, outputs / "repair_1.cr2", {}, {{"VR_PLUGIN_NO_OUTPUT", "1"}}),
              "{\"err_code\":-1,\"function\":0}\n");
    // An advanced repair answering 2 without a file is also turned into -1.
    EXPECT_EQ(Repair(1, damaged, outputs / "repair_2.cr2", damaged,
                     {{"VR_PLUGIN_NO_OUTPUT", "1"}, {"VR_PLUGIN_REPAIR_RESULT", "2"}}),
              "{\"err_code\":-1,\"function\":1}\n");
    EXPECT_NE(ServiceLog().find("wrote no output"), std::string::npos);
}

TEST_F(RepairThroughService, MissingRepairExportAnswersMinusOne)
{
    const fs::path damaged = inputs / "x.svg";
    WriteAll(damaged, std::vector<uint8_t>(2048, 's'));
    // The scripted svg plug-in is initialised, but the lookup of its quick repair export fails, so
    // the service answers -1 and never calls Destroy.
    EXPECT_EQ(Repair(0, damaged, outputs / "repair_1.svg"), "{\"err_code\":-1,\"function\":0}\n");
    EXPECT_EQ(JournalWords(journal), std::vector<std::string>{"VqsSvgInit"});
    EXPECT_NE(ServiceLog().find("GetProcAddress function VqsSvgGeneralRepair failed!"), std::string::npos);
}

TEST_F(RepairThroughService, StandInPluginsAnswerHonestlyThatTheyCannotRepair)
{
    // The staged tree's own plug-in, not the scripted one.
    const fs::path damaged = inputs / "x.pdf";
    WriteAll(damaged, std::vector<uint8_t>(2048, 'p'));
    // pdf is not among the scripted families, so the tree's own plug-in answers.
    const std::string reply = Repair(0, damaged, outputs / "repair_1.pdf");
    const auto value = [&] {
        Json::Value v;
        std::istringstream(reply) >> v;
        return v;
    }();
    EXPECT_LT(value["err_code"].asInt(), 0) << reply;
    EXPECT_FALSE(fs::exists(outputs / "repair_1.pdf"));
}

TEST_F(RepairThroughService, BadInputsGetOneFailureReplyAndLeaveNothingBehind)
{
    // A folder named like an AVI.
    const fs::path directory = inputs / "folder.avi";
    fs::create_directories(directory);
    const fs::path noExtension = inputs / "noext";
    WriteAll(noExtension, std::vector<uint8_t>(2048, 'n'));
    const auto noExtensionBefore = Fingerprint(noExtension);
    // A missing AVI, a folder, a file without an extension and a missing file for an advanced
    // repair; each is passed as its own sample.
    for (const auto& [path, method] : std::vector<std::pair<fs::path, int>>{
             {inputs / "missing.avi", 0}, {directory, 0}, {noExtension, 0}, {inputs / "missing.xyz", 1}}) {
        const std::string reply = Repair(method, path, outputs / "repair_1.avi", path);
        Json::Value value;
        std::istringstream(reply) >> value;
        // Any nonzero err_code passes, as long as function echoes the method.
        EXPECT_NE(value["err_code"].asInt(), 0) << path << reply;
        EXPECT_EQ(value["function"].asInt(), method);
    }
    EXPECT_TRUE(FilesUnder(publicData).empty());
    EXPECT_TRUE(FilesUnder(outputs).empty());
    // The extensionless file's bytes stay as they were.
    EXPECT_EQ(Fingerprint(noExtension), noExtensionBefore) << "a refused input is never changed";
}

TEST_F(RepairThroughService, ContainerMetadataIsMinusOneWithAnEmptyObject)
{
    const fs::path clip = inputs / "clip.avi";
    fs::copy_file(MakeClip(AviMpeg4Pcm()), clip);
    // A service started without the test environment, for a metadata request rather than a repair.
    service = ServiceUnderTest::StartAndConnect(folder / "service-metadata", program);
    ASSERT_NE(service, nullptr);
    Json::Value request(Json::objectValue);
    // Method 107 names the clip by videoPath; for this AVI the reply is -1 with an empty
    // video_info object.
    request["method"] = 107;
    request["videoPath"] = clip.string();
    request["logPath"] = logs.string();
    service->Send(Request(request));
    EXPECT_EQ(service->NextReply(), std::optional<std::string>("{\"err_code\":-1,\"function\":107,\"video_info\":{}}\n"));
}

}  // namespace
