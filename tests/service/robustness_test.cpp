// The staged service against hostile requests and events, one row each: every
// row must end in exactly one reply (or a bounded exit), leave the service idle,
// the inputs unchanged and no file of the service's behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "media_fixtures.h"
#include "service_client.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;

// Clock ticks of CPU time the process has used.
long CpuTicks(int pid)
{
    // Reads the whole stat line of the process and returns its user time (field 14) plus its
    // system time (field 15), both in clock ticks.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or ')', so the scan starts after the
    // last ')'; the +2 skips that ')' and the space after it, and the next word is the state
    // field, field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    // Counting starts at 3 to match the field numbers of the stat line, so index 14 is user time
    // and index 15 system time; the loop stops once both are read.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            user = std::stol(field);
        if (index == 15) {
            system = std::stol(field);
            break;
        }
    }
    // If the stat file cannot be read, both stay 0.
    return user + system;
}

// A service that has answered uses no CPU while it waits for the next request.
void ExpectIdle(const ServiceUnderTest& service)
{
    // Two samples half a second apart; a service still busy after its reply would use more than 10
    // ticks of CPU in that time.
    const long before = CpuTicks(service.pid());
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(CpuTicks(service.pid()) - before, 10) << "the service keeps working after its reply";
}

Json::Value ParseReply(const std::string& text)
{
    Json::Value value;
    std::istringstream(text) >> value;
    return value;
}

std::string Nested(int depth)
{
    // Nested(3) is "[[[]]]": depth brackets opening and depth closing, 2 * depth characters in
    // all.
    return std::string(depth, '[') + std::string(depth, ']');
}

class Robustness : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own fresh folders under the temporary folder, so checks such as
        // ExpectNothingLeft see only what this test and its services made.
        for (const auto& folder : {inputs, work, logs, publicData, outputs})
            fs::create_directories(folder);
        // The service is given publicData as PUBLIC, so the alias folders it makes are created
        // under the test's folder, where ExpectNothingLeft and the sweep tests can see them.
        environment["PUBLIC"] = publicData.string();
    }

    // The service of the staged tree, or of a test tree given by program.
    std::unique_ptr<ServiceUnderTest> Start(const fs::path& program = StagedServiceProgram())
    {
        // Each start gets its own working folder, service-1, service-2 and so on, counted by runs;
        // the relative-path test relies on the first one being service-1.
        auto service = ServiceUnderTest::StartAndConnect(folder / ("service-" + std::to_string(++runs)), program,
                                                         environment);
        // EXPECT rather than ASSERT because this helper returns a value; each caller follows with
        // ASSERT_TRUE on the result.
        EXPECT_NE(service, nullptr);
        return service;
    }

    // Remembers the inputs' names and contents, to compare at the end.
    void TakeInventory()
    {
        // Regular files get a fingerprint; symlinks, fifos and folders get an empty string, so
        // ExpectNothingLeft only checks that they still exist and never fingerprints them.
        for (const auto& file : FilesUnder(inputs))
            inventory[file] = fs::is_regular_file(file) && !fs::is_symlink(file) ? Fingerprint(file) : "";
    }

    // Inputs unchanged, nothing new in the input folder, tempPath or the alias folder.
    void ExpectNothingLeft()
    {
        // Names now under inputs; each remembered one is erased below, so whatever is left
        // afterwards was made during the test.
        std::set<fs::path> now = FilesUnder(inputs);
        for (const auto& [file, fingerprint] : inventory) {
            // erase returns 0 when the name is missing, so a removed input fails here.
            EXPECT_TRUE(now.erase(file)) << file << " is gone";
            if (!fingerprint.empty()) {
                EXPECT_EQ(Fingerprint(file), fingerprint) << file << " changed";
            }
        }
        // gtest builds the message only when the expectation fails, so *now.begin() is only
        // evaluated when the set is not empty; the same holds for the two checks below.
        EXPECT_TRUE(now.empty()) << "left in the input folder: " << *now.begin();
        const auto temporary = FilesUnder(work);
        EXPECT_TRUE(temporary.empty()) << "left in tempPath: " << *temporary.begin();
        const auto aliases = FilesUnder(publicData);
        EXPECT_TRUE(aliases.empty()) << "left in the alias folder: " << *aliases.begin();
    }

    // Builds a repair request with every path member filled from the fixture's folders; callers
    // overwrite single members afterwards to make the row's one hostile value.
    Json::Value RepairRequest(int method, const fs::path& damaged, const fs::path& out, const fs::path& sample = {})
    {
        Json::Value request(Json::objectValue);
        request["method"] = method;
        request["logPath"] = logs.string();
        request["config"] = (folder / "config").string();
        request["tempPath"] = work.string();
        request["damagedPath"] = damaged.string();
        request["outFilePath"] = out.string();
        // Only an advanced repair (method 1) reads a sample, so the quick repair (method 0) gets
        // no samplePath member.
        if (method == 1)
            request["samplePath"] = sample.string();
        return request;
    }

    TempFolder folder;
    fs::path inputs = folder / "in";
    fs::path work = folder / "work";
    fs::path logs = folder / "logs";
    fs::path publicData = folder / "public";
    fs::path outputs = folder / "out";
    // Extra environment for every service this fixture starts; tests add to it before calling
    // Start.
    std::map<std::string, std::string> environment;
    // Input path to fingerprint, filled by TakeInventory; tests that make new inputs clear it and
    // take the inventory again.
    std::map<fs::path, std::string> inventory;
    int runs = 0;
};

TEST_F(Robustness, EveryMessageGetsExactlyOneReply)
{
    // 3072 bytes are 4096 base64 characters: the whole read buffer.
    const auto requestOfSize = [](size_t size) {
        // The prefix is 26 bytes; the filler of p's fills the rest, so requestOfSize(3072) is 26 +
        // 3044 + 2 = 3072 bytes.
        std::string text = R"({"method":201,"filePath":")";
        return text + std::string(size - text.size() - 2, 'p') + "\"}";
    };
    const std::string exact = requestOfSize(3072);
    // 3071 bytes plus the line feed Send adds are again 3072 bytes, the whole buffer.
    const std::string exactWithLineFeed = requestOfSize(3071);
    // 14 bytes of request, a NUL, then a second 14-byte request; the expected reply is only for
    // the 201 before the NUL.
    const std::string withNul = std::string(R"({"method":201})") + '\0' + R"({"method":104})";
    struct Row {
        const char* name;
        std::string text;
        bool lineFeed;
        std::string reply;
    };
    // The reply when no method is taken from the message: err_code -400 with function -1.
    const std::string bad = "{\"err_code\":-400,\"function\":-1}\n";
    // The reply to a served method 201 in this tree; the follow-up 202 below gets the same
    // err_code with its own function.
    const std::string jpeg = "{\"err_code\":-2,\"function\":201}\n";
    // The depth rows show that nesting, at 999 as at 5000, and also bare without an object around
    // it, gets the same single refusal, with no crash and no hang.
    const Row rows[] = {
        {"depth 999", R"({"method":201,"x":)" + Nested(999) + "}", true, bad},
        {"depth 1000", R"({"method":201,"x":)" + Nested(1000) + "}", true, bad},
        {"depth 5000", R"({"method":201,"x":)" + Nested(5000) + "}", true, bad},
        {"bare depth 1000", Nested(1000), true, bad},
        {"zero-length message", "", false, bad},
        // The first is served; an answer to the second would be told by its 203.
        {"two requests in one message", "{\"method\":201}\n{\"method\":203}", true, jpeg},
        {"exactly the buffer with a line feed", exactWithLineFeed, true, jpeg},
        {"exactly the buffer without a line feed", exact, false, jpeg},
        {"a NUL inside", withNul, true, jpeg},
    };
    auto service = Start();
    ASSERT_TRUE(service);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The second argument says whether a line feed ends the message; the zero-length and
        // exact-buffer rows send none.
        service->Send(row.text, row.lineFeed);
        EXPECT_EQ(service->NextReply(20s), std::optional<std::string>(row.reply));
        // The next request is neither swallowed nor answered twice.
        service->Send(R"({"method":202})");
        EXPECT_EQ(service->NextReply(20s), std::optional<std::string>("{\"err_code\":-2,\"function\":202}\n"));
    }
    // After the last reply the service must sit idle, then end with code 0 once its channels are
    // closed.
    ExpectIdle(*service);
    service->CloseChannels();
    EXPECT_EQ(service->WaitForExit(), std::optional<int>(0));
    // The second request of the two-in-one row is reported in the log with its 14-byte length
    // rather than answered.
    EXPECT_NE(service->LogText().find("ignored after the request (14 bytes): {\"method\":203}"), std::string::npos)
        << service->LogText();
}

// A relative path would be taken from the service's working folder: refused for
// every path of a repair, even one that leads to a real file from there.
TEST_F(Robustness, RelativePathsAreRefusedAndNothingIsWrittenOutside)
{
    // Plain bytes rather than a clip: every row must be refused before the file's contents matter.
    const fs::path damaged = inputs / "damaged.avi";
    WriteAll(damaged, std::vector<uint8_t>(4096, 'd'));
    TakeInventory();
    auto service = Start();
    ASSERT_TRUE(service);
    const fs::path serviceFolder = folder / "service-1";  // the service's working folder
    // From there, "../in/damaged.avi" is the damaged file, and "../../<name>" lies outside every folder of the test.
    const std::string outside = "relative-" + NewRequestId() + ".avi";
    struct Row {
        int method;
        const char* member;
        std::string path;
    };
    const Row rows[] = {
        {0, "outFilePath", "../../" + outside},
        {1, "outFilePath", "../../" + outside},
        {0, "outFilePath", outside},
        {0, "damagedPath", "../in/damaged.avi"},
        {1, "damagedPath", "../in/damaged.avi"},
        {1, "samplePath", "../in/damaged.avi"},
        {0, "tempPath", "../work"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.method) + " " + row.member + " = " + row.path);
        // The damaged file also serves as the sample; method 0 ignores it since RepairRequest adds
        // no samplePath for it.
        Json::Value request = RepairRequest(row.method, damaged, outputs / "repaired.avi", damaged);
        // Only this member becomes relative; all others stay absolute, so the refusal can only
        // come from it.
        request[row.member] = row.path;
        service->Send(Request(request));
        EXPECT_EQ(service->NextReply(30s),
                  std::optional<std::string>("{\"err_code\":-1,\"function\":" + std::to_string(row.method) + "}\n"));
        // The log must name the member and the path exactly as they were sent.
        EXPECT_NE(service->LogText().find(std::string(row.member) + " " + row.path + " is not an absolute path"),
                  std::string::npos);
    }
    ExpectIdle(*service);
    service->CloseChannels();
    EXPECT_EQ(service->WaitForExit(), std::optional<int>(0));
    // From service-1, "../../" leads to the parent of the test's temporary folder, so this checks
    // that the outside target was never written.
    EXPECT_FALSE(fs::exists(folder.path().parent_path() / outside));
    EXPECT_FALSE(fs::exists(serviceFolder / outside));
    // The service's own folder may hold only its logs and the client's logs after the run.
    for (const auto& file : FilesUnder(serviceFolder))
        EXPECT_TRUE(file.parent_path().filename() == "Logs" || file.parent_path().filename() == "client-logs") << file;
    EXPECT_TRUE(FilesUnder(outputs).empty());
    ExpectNothingLeft();
}

// "." and ".." in the paths that a request writes to or works in are worked
// out in their text, so the folder before a ".." is never made; an output
// that names a folder (a trailing slash) is refused. Nothing is made that the
// request did not name, nothing at all for a refused request, and what a
// served one made for its work goes with it.
TEST_F(Robustness, DotDotAndTrailingSlashesMakeNoFolderTheRequestDidNotName)
{
    // Two copies of one generated clip; truncating the damaged one to 4/5 of its size gives a
    // repair with something to do.
    const fs::path damaged = CopyClip(MakeClip(AviMpeg4Pcm()), inputs, "damaged.avi");
    const fs::path sample = CopyClip(MakeClip(AviMpeg4Pcm()), inputs, "sample.avi");
    TruncateFile(damaged, fs::file_size(damaged) * 4 / 5);
    TakeInventory();
    struct Row {
        const char* name;
        int method;
        std::map<std::string, std::string> members;
        int errCode;
        fs::path output;  // where the repaired file is then, if anywhere
    };
    const std::string out = outputs.string();
    const std::string temp = work.string();
    // Rows with err_code 0 must repair into the path with "nosuch/.." resolved in its text; the
    // refused ones (a trailing slash, a missing damaged file) expect -1 and no output.
    const Row rows[] = {
        {"'..' in outFilePath", 0, {{"outFilePath", out + "/nosuch/../o1.avi"}}, 0, outputs / "o1.avi"},
        {"'..' in an advanced repair's outFilePath", 1, {{"outFilePath", out + "/nosuch/../o2.avi"}}, 0,
         outputs / "o2.avi"},
        {"a trailing slash on outFilePath", 0, {{"outFilePath", out + "/newdir/"}}, -1, {}},
        {"'..' in tempPath", 0, {{"outFilePath", out + "/o3.avi"}, {"tempPath", temp + "/nosuch/../w"}}, 0,
         outputs / "o3.avi"},
        {"a trailing slash on tempPath", 1, {{"outFilePath", out + "/o4.avi"}, {"tempPath", temp + "/t/"}}, 0,
         outputs / "o4.avi"},
        {"'..' in the tempPath of a refused request", 0,
         {{"outFilePath", out + "/o5.avi"}, {"tempPath", temp + "/nosuch/../w"}, {"damagedPath", out + "/none.avi"}},
         -1, {}},
    };
    auto service = Start();
    ASSERT_TRUE(service);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The output is left empty here; every row sets outFilePath in its members.
        Json::Value request = RepairRequest(row.method, damaged, {}, sample);
        for (const auto& [member, text] : row.members)
            request[member] = text;
        service->Send(Request(request));
        EXPECT_EQ(service->NextReply(60s), std::optional<std::string>("{\"err_code\":" + std::to_string(row.errCode) +
                                                                      ",\"function\":" + std::to_string(row.method) +
                                                                      "}\n"));
        // More than 10 decodable video frames show that the repair really ran; the output is then
        // removed so that the emptiness check below holds.
        if (!row.output.empty()) {
            EXPECT_GT(CountFrames(row.output).video, 10);
            fs::remove(row.output);
        }
        // After each row both folders must be empty again: no nosuch, newdir, w or t folder may be
        // left behind.
        EXPECT_TRUE(fs::is_empty(outputs)) << "made in the output folder: " << fs::directory_iterator(outputs)->path();
        EXPECT_TRUE(fs::is_empty(work)) << "made in the work folder: " << fs::directory_iterator(work)->path();
    }
    ExpectIdle(*service);
    service->CloseChannels();
    EXPECT_EQ(service->WaitForExit(), std::optional<int>(0));
    ExpectNothingLeft();
}

TEST_F(Robustness, PipesDevicesAndFoldersAsEveryPathAreRefusedWithoutBlocking)
{
    // One good clip and one good folder stand in every member except the hostile one.
    const fs::path good = CopyClip(MakeClip(Mp4H264AacFaststart()), inputs, "good.mp4");
    const fs::path goodFolder = inputs / "pictures";
    fs::create_directories(goodFolder);
    // Six hostile paths: a fifo, a link to /dev/zero and a folder, each under an mp4 name and an
    // mkv name.
    std::map<std::string, fs::path> hostile;  // kind -> path
    for (const char* extension : {"mp4", "mkv"}) {
        const fs::path fifo = inputs / (std::string("fifo.") + extension);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        hostile[std::string("fifo.") + extension] = fifo;
        const fs::path zero = inputs / (std::string("zero.") + extension);
        // A symlink, so TakeInventory records it without a fingerprint and the device itself is
        // never read by the test.
        fs::create_symlink("/dev/zero", zero);
        hostile[std::string("zero.") + extension] = zero;
        const fs::path directory = inputs / (std::string("folder.") + extension);
        fs::create_directories(directory);
        hostile[std::string("folder.") + extension] = directory;
    }
    TakeInventory();

    struct Method {
        int number;
        std::vector<std::pair<const char*, bool>> paths;  // member, whether a folder is meant
    };
    // For each method, the path members it reads and whether a folder is meant there; in all, 106
    // requests are sent.
    const Method methods[] = {
        {0, {{"damagedPath", false}, {"outFilePath", false}, {"tempPath", true}}},
        {1, {{"damagedPath", false}, {"samplePath", false}, {"outFilePath", false}}},
        {101, {{"videoPath", false}, {"photoPath", false}}},
        {102, {{"videoPath", false}}},
        {103, {{"videoPath", false}, {"outFilePath", false}}},
        {104, {{"filePath", false}}},
        {105, {{"videoPath", false}, {"outFolder", true}}},
        {106, {{"picsFolder", true}, {"videoPath", false}, {"outFilePath", false}}},
        {107, {{"videoPath", false}, {"tempPath", true}}},
    };
    auto service = Start();
    ASSERT_TRUE(service);
    // Numbers each request's outputs so that no two requests share an output name.
    int outputs_made = 0;
    for (const auto& method : methods) {
        for (const auto& [member, folderMeant] : method.paths) {
            for (const auto& [kind, path] : hostile) {
                // rfind with position 0 is a starts-with test on the kind, so the folder kinds are
                // skipped for members that expect a folder.
                if (folderMeant && kind.rfind("folder", 0) == 0)
                    continue;  // a folder where a folder is meant is no hostile path
                SCOPED_TRACE("method " + std::to_string(method.number) + ", " + member + " = " + kind);
                // Every request carries the members of every method, all valid, so the one hostile
                // member set below is the only thing that can be refused.
                Json::Value request = RepairRequest(method.number, good, outputs / ("o" + std::to_string(++outputs_made) + ".mp4"), good);
                // Chained assignment: videoPath and filePath both get the good clip; scale and
                // frameNum below work the same way.
                request["videoPath"] = request["filePath"] = good.string();
                request["photoPath"] = (outputs / ("p" + std::to_string(outputs_made) + ".jpg")).string();
                request["outFolder"] = (outputs / ("d" + std::to_string(outputs_made))).string();
                request["picsFolder"] = goodFolder.string();
                request["scale"] = request["frameNum"] = 2;
                request[member] = path.string();
                service->Send(Request(request));
                const auto reply = service->NextReply(20s);
                // ASSERT stops the test, since a blocked service would also time out on every
                // later row.
                ASSERT_TRUE(reply.has_value()) << "no reply: the service blocked";
                const Json::Value value = ParseReply(*reply);
                EXPECT_EQ(value["err_code"].asInt(), -1) << *reply;
                EXPECT_EQ(value["function"].asInt(), method.number) << *reply;
            }
        }
    }
    ExpectIdle(*service);
    service->CloseChannels();
    EXPECT_EQ(service->WaitForExit(), std::optional<int>(0));
    ExpectNothingLeft();
}

TEST_F(Robustness, OutputThatIsAnInputOrReadOnlyIsRefusedOnEveryRoad)
{
    // Owner and group may read it but nobody may write it, so as an output it must be refused.
    const fs::path readOnly = inputs / "readonly.out";
    WriteAll(readOnly, std::vector<uint8_t>(100, 'r'));
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read);
    struct Road {
        const char* extension;
        ClipSpec spec;
    };
    // The same refusals are checked for each container, each with a fresh service and its own
    // files.
    for (const auto& road : {Road{"mkv", MkvH264Aac()}, Road{"mp4", Mp4H264AacFaststart()}, Road{"avi", AviMpeg4Pcm()}}) {
        const std::string extension = road.extension;
        const fs::path damaged = CopyClip(MakeClip(road.spec), inputs, "damaged." + extension);
        const fs::path sample = CopyClip(MakeClip(road.spec), inputs, "sample." + extension);
        const fs::path link = inputs / ("link-to-sample." + extension);
        // A hard link is the sample's own file under another name, so writing to it would
        // overwrite the sample.
        fs::create_hard_link(sample, link);
        // The inventory is rebuilt each round, because the previous round's clips were removed and
        // new ones made.
        inventory.clear();
        TakeInventory();
        auto service = Start();
        ASSERT_TRUE(service);
        for (const auto& [name, target] : std::vector<std::pair<const char*, fs::path>>{
                 {"the sample", sample}, {"the damaged file", damaged}, {"a hard link to the sample", link},
                 {"a read-only file", readOnly}}) {
            for (const int method : {0, 1}) {
                if (method == 0 && target != damaged && target != readOnly)
                    continue;  // a quick repair has no sample
                SCOPED_TRACE(extension + ", method " + std::to_string(method) + ", output = " + name);
                // The output member is the target; every combination must be refused with -1, none
                // repaired.
                service->Send(Request(RepairRequest(method, damaged, target, sample)));
                EXPECT_EQ(service->NextReply(30s),
                          std::optional<std::string>("{\"err_code\":-1,\"function\":" + std::to_string(method) + "}\n"));
            }
        }
        ExpectIdle(*service);
        service->CloseChannels();
        EXPECT_EQ(service->WaitForExit(), std::optional<int>(0));
        // The log must give this reason at least once in each round.
        EXPECT_NE(service->LogText().find("the target is the repaired file or the damaged original"), std::string::npos);
        ExpectNothingLeft();
        // Only the read-only file is kept; the next round makes its own clips under new
        // extensions.
        for (const auto& file : {damaged, sample, link})
            fs::remove(file);
    }
}

TEST_F(Robustness, SameChannelNameTwiceLeavesTheFirstServiceServing)
{
    const std::string id = NewRequestId();
    // Both services get the same arguments, so they try to make the same pipes.
    const std::vector<std::string> args = {"ZK_File_Repair_Win", "ClipsmithServer", id};
    ServiceUnderTest first(folder / "first", args, StagedServiceProgram(), environment);
    // The first service's pipes exist once its log says so.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (first.LogText().find("return_" + id + " fifo Sucess") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ServiceUnderTest second(folder / "second", args, StagedServiceProgram(), environment);
    // WaitForExit returns an empty optional when the process does not end within its limit, hence
    // the ASSERT below.
    const auto secondExit = second.WaitForExit();
    ASSERT_TRUE(secondExit.has_value()) << "the second service must not wait";
    EXPECT_NE(*secondExit, 0);
    EXPECT_NE(second.LogText().find("fifo Failed"), std::string::npos);
    EXPECT_EQ(second.LogText().find("Connect Success"), std::string::npos);

    // The first service must still take a client and serve a request after the second one's
    // attempt.
    ASSERT_TRUE(first.Connect("ClipsmithServer", id));
    first.Send(R"({"method":201})");
    EXPECT_EQ(first.NextReply(20s), std::optional<std::string>("{\"err_code\":-2,\"function\":201}\n"));
}

TEST_F(Robustness, ServiceThatNoClientOpensEndsInBoundedTime)
{
    // The wait for a client is set to 1000 ms, so the run must end on its own soon after that.
    environment["FIXWELL_TEST_CLIENT_WAIT_MS"] = "1000";
    ServiceUnderTest service(folder / "alone", {"ZK_File_Repair_Win", "ClipsmithServer", NewRequestId()},
                             StagedServiceProgram(), environment);
    const auto exitCode = service.WaitForExit();
    ASSERT_TRUE(exitCode.has_value()) << "the service waits for ever";
    EXPECT_NE(*exitCode, 0);
    EXPECT_NE(service.LogText().find("no client opened the pipes"), std::string::npos) << service.LogText();
}

// An ending signal before the client came: the service ends in order and its
// pipes' names go with it, as they do when it ends any other way.
TEST_F(Robustness, EndingSignalBeforeTheClientConnectsLeavesNoPipe)
{
    // The pipes are made under the runtime folder given here, so the test can count them and see
    // them go.
    const fs::path runtime = folder / "runtime";
    fs::create_directories(runtime);
    environment["XDG_RUNTIME_DIR"] = runtime.string();
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const std::string id = NewRequestId();
        ServiceUnderTest service(folder / ("alone-" + id), {"ZK_File_Repair_Win", "ClipsmithServer", id},
                                 StagedServiceProgram(), environment);
        ASSERT_TRUE(WaitUntil([&] { return service.LogText().find("return_" + id + " fifo Sucess") != std::string::npos; },
                              30s));
        // Both pipes exist before the signal is sent, so the emptiness check afterwards shows the
        // service removed them.
        ASSERT_EQ(FilesUnder(runtime).size(), 2u) << "both pipes are made";
        ::kill(service.pid(), signal);
        const auto exitCode = service.WaitForExit();
        ASSERT_TRUE(exitCode.has_value()) << "the service did not end";
        // The expected code is 128 plus the signal number, e.g. 143 for SIGTERM (15), 130 for
        // SIGINT and 129 for SIGHUP.
        EXPECT_EQ(*exitCode, 128 + signal);
        EXPECT_TRUE(FilesUnder(runtime).empty()) << "left in the pipe folder: " << *FilesUnder(runtime).begin();
    }
}

TEST_F(Robustness, RefusedPipeFolderEndsTheServiceWithoutConnecting)
{
    // The pipe folder is a link to a folder elsewhere: refused.
    const fs::path runtime = folder / "runtime";
    fs::create_directories(runtime);
    fs::create_directories(folder / "elsewhere");
    // The link takes the name the service uses for its pipe folder, so the refusal must come from
    // the folder being a link.
    fs::create_directory_symlink(folder / "elsewhere", runtime / "nvxpipe");
    environment["XDG_RUNTIME_DIR"] = runtime.string();
    ServiceUnderTest service(folder / "refused", {"ZK_File_Repair_Win", "ClipsmithServer", NewRequestId()},
                             StagedServiceProgram(), environment);
    const auto exitCode = service.WaitForExit();
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_NE(*exitCode, 0);
    const std::string log = service.LogText();
    EXPECT_NE(log.find("fifo Failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("Connect Success"), std::string::npos) << log;
    // No pipe may be made through the link.
    EXPECT_TRUE(FilesUnder(folder / "elsewhere").empty());
}

// The processes that process started and that still run, each with the
// group it leads (the repair library runs ffmpeg in a group of its own).
std::vector<int> ChildrenOf(int process)
{
    // Each thread of the process has its own children file, so the lists of all tasks are joined.
    std::vector<int> children;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(process) + "/task", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        std::ifstream list(it->path() / "children");
        for (int child = 0; list >> child;)
            children.push_back(child);
    }
    return children;
}

// A service killed outright in the middle of a repair leaves what it made for
// the request behind: on the library's road its intermediate files and what
// its ffmpeg wrote, on the plug-in road the content copies in tempPath and the
// ASCII aliases of them. The next service's start and its first request, on
// whichever road, remove them and leave the folders as empty as the killed
// service found them.
TEST_F(Robustness, WhatAKilledServiceLeftIsSweptByTheNextRequest)
{
    // The large MPEG adds "-q:v 2" after the first two output arguments and runs 10 s at 1280x720,
    // so the repair takes long enough to be killed midway.
    ClipSpec largeMpeg = MpegPsMpeg2Mp2();
    largeMpeg.name += "-large";
    largeMpeg.outputArgs.insert(largeMpeg.outputArgs.begin() + 2, {"-q:v", "2"});
    largeMpeg.seconds = 10.0;
    largeMpeg.size = "1280x720";
    ClipSpec largeMp4 = Mp4H264Aac();
    largeMp4.name += "-large";
    // The large MP4's arguments are replaced outright: H.264 at qp 4 makes big frames and a long
    // repair.
    largeMp4.outputArgs = {"-c:v", "libx264", "-qp", "4", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    largeMp4.seconds = 10.0;
    largeMp4.size = "1280x720";
    // Where the service makes its ASCII aliases under the PUBLIC folder; after the next request it
    // must not exist.
    const fs::path aliasFolders = publicData / "Korvana" / "Reelfix" / "Aliases";
    struct Row {
        const char* name;
        ClipSpec spec;
        std::string damagedName;
        std::string sampleName;
        std::string output;
        // Killed once killWhenFilesIn holds a file; each folder of left must hold one after.
        fs::path killWhenFilesIn;
        std::vector<fs::path> left;
    };
    // In each row, killWhenFilesIn is the folder watched to time the kill, and left lists the
    // folders that must then hold something for the row to count.
    const Row rows[] = {
        // Killed while the repair's ffmpeg writes the output.
        {"library road, advanced MPEG at 720p", largeMpeg, "damaged.mpg", "sample.mpg", "repair_1.mpg",
         work / "RepairedVideo", {work}},
        // An MP4 under a photo's name whose path needs aliases: killed once the
        // MP4 engine has the aliases of the content copies.
        {"plug-in road, advanced MP4 named jpg at 720p", largeMp4, "my clip.jpg", "my sample.jpg", "repair_1.jpg",
         publicData, {work, publicData}},
    };
    // A separate clip for the next service's quick repair, so that request shares no file with the
    // killed one.
    const fs::path other = CopyClip(MakeClip(AviMpeg4Pcm()), inputs, "other.avi");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path sample = CopyClip(MakeClip(row.spec), inputs, row.sampleName);
        const fs::path damaged = CopyClip(MakeClip(row.spec), inputs, row.damagedName);
        // Zeros 64 KiB from the middle of the damaged copy, so the advanced repair has real damage
        // to work on.
        ZeroRange(damaged, fs::file_size(damaged) / 2, 65536);
        inventory.clear();
        TakeInventory();

        // Killed once the repair got that far; on a busy machine this test may
        // look too late, when the request is over: then it asks again.
        auto killMidRepair = [&] {
            // A previous attempt that ran to the end may have written this output; it is removed
            // so every attempt starts the same.
            fs::remove(outputs / row.output);  // what a request that ended wrote
            auto killed = Start();
            if (!killed)
                return false;
            killed->Send(Request(RepairRequest(1, damaged, outputs / row.output, sample)));
            // Waits, polling each millisecond, for a file in the watched folder; the log line
            // "Send Json Enter" means the request is already over, and the kill happens anyway so
            // another attempt can follow.
            EXPECT_TRUE(WaitUntil(
                [&] {
                    return !FilesUnder(row.killWhenFilesIn).empty() ||
                           killed->LogText().find("Send Json Enter") != std::string::npos;
                },
                120s, 1ms))
                << "the repair never got that far";
            // Taken before the kill: once the service is gone, its children are no longer listed
            // under it.
            const std::vector<int> children = ChildrenOf(killed->pid());
            ::kill(killed->pid(), SIGKILL);
            // The negative pid kills the whole group the child leads, ffmpeg included; the plain
            // kill covers a child that leads no group.
            for (const int child : children) {
                ::kill(-child, SIGKILL);
                ::kill(child, SIGKILL);
            }
            EXPECT_TRUE(killed->WaitForExit().has_value());
            // Returns true only when every folder of left holds a file, i.e. the kill came while
            // the work was still there; otherwise the caller tries again, up to 5 times.
            return std::all_of(row.left.begin(), row.left.end(),
                               [](const fs::path& folder) { return !FilesUnder(folder).empty(); });
        };
        bool landed = false;
        for (int attempt = 0; attempt < 5 && !landed; ++attempt)
            landed = killMidRepair();
        ASSERT_TRUE(landed) << "the killed service never left anything to sweep";

        // A fresh service serving an unrelated quick repair must remove what the killed one left,
        // on either road.
        auto next = Start();
        ASSERT_TRUE(next);
        const fs::path repaired = outputs / "repair_2.avi";
        next->Send(Request(RepairRequest(0, other, repaired)));
        EXPECT_EQ(next->NextReply(60s), std::optional<std::string>("{\"err_code\":0,\"function\":0}\n"));
        EXPECT_TRUE(Decodes(repaired));
        // Both the work folder and the alias folders must be gone or empty after this one request.
        EXPECT_TRUE(fs::is_empty(work)) << "left in the work folder: " << fs::directory_iterator(work)->path();
        EXPECT_FALSE(fs::exists(aliasFolders)) << "the alias folders stayed";
        next->CloseChannels();
        EXPECT_EQ(next->WaitForExit(), std::optional<int>(0));
        fs::remove(repaired);
        ExpectNothingLeft();
        fs::remove(damaged);
        fs::remove(sample);
    }
}

// Rows that need a repair that takes its time: the scripted repair library.
class SlowRepairs : public Robustness {
protected:
    void SetUp() override
    {
        Robustness::SetUp();
        // The tree uses the scripted repair library and the scripted jpeg plug-in in place of the
        // real ones.
        std::vector<fs::path> overrides = {VR_SCRIPTED_CLIPSMITH};
        for (const char* family : {"jpeg"})
            overrides.push_back(fs::path(VR_SCRIPTED_PLUGINS) / ("lib_" + std::string(family) + "_repair.so"));
        program = MakeServiceTree(folder / "tree", overrides);
        // Both scripted parts write to one journal, so the test can read their steps in the order
        // they happened.
        environment["VR_CLIPSMITH_JOURNAL"] = journal.string();
        environment["VR_PLUGIN_JOURNAL"] = journal.string();
    }

    bool JournalHas(const std::string& word, std::chrono::seconds limit = 30s)
    {
        // Polls every 20 ms until the word appears or the limit passes; returns false on timeout.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (ReadText(journal).find(word) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    fs::path program;
    fs::path journal = folder / "journal.txt";
};

TEST_F(SlowRepairs, ClientGoneWithFortyRequestsQueuedStopsTheWorkAndLeavesNoOutputs)
{
    // Each scripted repair lasts 400 ms, so 40 queued repairs would take 16 s if all of them ran.
    environment["VR_CLIPSMITH_REPAIR_WAIT_MS"] = "400";
    const fs::path damaged = inputs / "damaged clip.avi";  // awkward: an alias is made
    WriteAll(damaged, std::vector<uint8_t>(4096, 'a'));
    TakeInventory();
    auto service = Start(program);
    ASSERT_TRUE(service);
    // All forty are sent before any reply, so the later ones wait in the queue when the client
    // leaves.
    for (int n = 0; n < 40; ++n)
        ASSERT_GT(service->Send(Request(RepairRequest(0, damaged, outputs / ("repair_" + std::to_string(n) + ".avi")))), 0);
    ASSERT_TRUE(JournalHas("Repair "));
    service->CloseChannels();  // what the system does for a client that is killed
    EXPECT_EQ(service->WaitForExit(), std::optional<int>(0));
    const std::string journalText = ReadText(journal);
    // The journal must show that the running repair was told to stop.
    EXPECT_NE(journalText.find("Stop"), std::string::npos) << journalText;
    size_t repairs = 0;
    // Counts "\nRepair " entries; each find starts one past the previous hit. At most 2 may
    // appear: the one running and at most one more.
    for (size_t at = 0; (at = journalText.find("\nRepair ", at)) != std::string::npos; ++at)
        ++repairs;
    EXPECT_LE(repairs, 2u) << "queued repairs ran for nobody";
    EXPECT_TRUE(FilesUnder(outputs).empty()) << "an output nobody reads: " << *FilesUnder(outputs).begin();
    ExpectNothingLeft();
}

// The alias folder is used only when it is the user's own. Another user's
// folder, or a link to a folder elsewhere, gets no copy of the user's video:
// the repair goes on with the path as the request gave it.
TEST_F(SlowRepairs, AliasFolderThatIsNotTheUsersOwnGetsNoCopyAndTheRepairGoesOn)
{
    // Only Reelfix is made hostile below; its parent is remade as the test user's own 0700 folder
    // for each row.
    const fs::path korvana = publicData / "Korvana";
    const fs::path reelfix = korvana / "Reelfix";
    const fs::path elsewhere = folder / "elsewhere";
    const fs::path damaged = inputs / "damaged clip.avi";  // awkward: it needs an alias
    WriteAll(damaged, std::vector<uint8_t>(4096, 'a'));
    struct Row {
        const char* name;
        void (*prepare)(const fs::path& reelfix, const fs::path& elsewhere);
    };
    const Row rows[] = {
        {"made by another user",
         [](const fs::path& r, const fs::path&) {
             fs::create_directories(r);
             fs::permissions(r, fs::perms::owner_all);
             // Owned by another uid; changing the owner needs privilege, and the row fails through
             // ASSERT if chown is refused.
             ASSERT_EQ(::chown(r.c_str(), 4242, 4242), 0);
         }},
        {"a link to a folder elsewhere",
         [](const fs::path& r, const fs::path& e) {
             fs::create_directories(e);
             fs::permissions(e, fs::perms::owner_all);
             fs::create_directory_symlink(e, r);
         }},
    };
    int run = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the last row's folders and journal so each row starts from the same state.
        fs::remove_all(korvana);
        fs::remove_all(elsewhere);
        fs::remove(journal);
        fs::create_directories(korvana);
        fs::permissions(korvana, fs::perms::owner_all);
        row.prepare(reelfix, elsewhere);
        inventory.clear();
        TakeInventory();
        auto service = Start(program);
        ASSERT_TRUE(service);
        const fs::path out = outputs / ("repair_" + std::to_string(++run) + ".avi");
        service->Send(Request(RepairRequest(0, damaged, out)));
        EXPECT_EQ(service->NextReply(30s), std::optional<std::string>("{\"err_code\":0,\"function\":0}\n"));
        // The journal must show the repair working on the original path, not on an alias.
        EXPECT_NE(ReadText(journal).find("\nRepair " + damaged.string() + "\n"), std::string::npos) << ReadText(journal);
        EXPECT_TRUE(fs::is_regular_file(out));
        service->CloseChannels();
        EXPECT_EQ(service->WaitForExit(), std::optional<int>(0));
        // The service logs the refused alias with the source path, then goes on with the repair.
        EXPECT_NE(service->LogText().find("make ascii alias failed, source:" + damaged.string()), std::string::npos)
            << service->LogText();
        EXPECT_TRUE(FilesUnder(elsewhere).empty());
        ExpectNothingLeft();
    }
}

TEST_F(SlowRepairs, TerminateDuringALargeRepairStopsItAndRemovesAliasesAndPartialOutputs)
{
    struct Row {
        const char* name;
        const char* file;
        int signal;
    };
    // Two library rows and one plug-in row; the .cr2 extension sends the last one to the plug-in
    // road.
    for (const auto& row : {Row{"library repair, SIGTERM", "long clip.avi", SIGTERM},
                            Row{"library repair, SIGINT", "long clip.avi", SIGINT},
                            Row{"plug-in repair, SIGHUP", "long photo.cr2", SIGHUP}}) {
        SCOPED_TRACE(row.name);
        // A minute-long scripted repair is certain to be still running when the signal arrives.
        environment["VR_CLIPSMITH_REPAIR_WAIT_MS"] = "60000";
        environment["VR_PLUGIN_REPAIR_WAIT_MS"] = "60000";
        fs::remove(journal);
        const fs::path damaged = inputs / row.file;
        WriteAll(damaged, std::vector<uint8_t>(4096, 'l'));
        inventory.clear();
        TakeInventory();
        auto service = Start(program);
        ASSERT_TRUE(service);
        // The output keeps the input's extension, e.g. repair_1.avi or repair_1.cr2.
        const fs::path out = outputs / ("repair_1" + damaged.extension().string());
        service->Send(Request(RepairRequest(0, damaged, out)));
        // The kill waits until the repair has started: "Repair " on the library road,
        // "GeneralRepair" on the plug-in road.
        ASSERT_TRUE(JournalHas(damaged.extension() == ".avi" ? "Repair " : "GeneralRepair"));
        ::kill(service->pid(), row.signal);
        const auto exitCode = service->WaitForExit();
        ASSERT_TRUE(exitCode.has_value()) << "the service did not end";
        // As in the pipe test, the code is 128 plus the signal number.
        EXPECT_EQ(*exitCode, 128 + row.signal);
        // The partial output and the aliases must both be gone after the signal.
        EXPECT_FALSE(fs::exists(out)) << "a partial output stayed";
        EXPECT_FALSE(fs::exists(publicData / "Korvana" / "Reelfix" / "Aliases")) << "the alias folders stayed";
        ExpectNothingLeft();
        fs::remove(damaged);
    }
}

}  // namespace
