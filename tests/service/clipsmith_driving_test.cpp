// Driving the container repair library, through a scripted library in a test
// tree: the order of its calls, its failures, the aliases it gets and what is
// left of its own output afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "media_fixtures.h"
#include "service_client.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;

// A missing journal reads as no lines, since the stream fails and getline never succeeds.
std::vector<std::string> JournalLines(const fs::path& journal)
{
    std::ifstream in(journal);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Each line's first word, the name of the call; a line without a space is taken whole, since find
// gives npos and substr then runs to the end.
std::vector<std::string> Words(const std::vector<std::string>& lines)
{
    std::vector<std::string> words;
    for (const auto& line : lines)
        words.push_back(line.substr(0, line.find(' ')));
    return words;
}

// Runs the service from a test tree whose container repair library is the scripted one, which
// records each call as a line in the journal file.
class DrivingTheLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const auto& folder : {inputs, work, logs, publicData, outputs})
            fs::create_directories(folder);
        // The library file sits under lib/x64 of the program's third parent folder, which the
        // missing-library test removes.
        program = MakeServiceTree(folder / "tree", {VR_SCRIPTED_CLIPSMITH});
    }

    std::string Repair(int method, const fs::path& damaged, const fs::path& out, const fs::path& sample = {},
                       std::map<std::string, std::string> environment = {})
    {
        // Values from the caller's environment are kept, but PUBLIC and the journal path always
        // point at this fixture's folders.
        environment["PUBLIC"] = publicData.string();
        environment["VR_CLIPSMITH_JOURNAL"] = journal.string();
        // runs is incremented first, so the first call uses service-1 and each call gets a fresh
        // folder.
        auto service = ServiceUnderTest::StartAndConnect(folder / ("service-" + std::to_string(++runs)), program,
                                                         environment);
        EXPECT_NE(service, nullptr);
        if (!service)
            return {};
        Json::Value request(Json::objectValue);
        request["method"] = method;
        request["logPath"] = logs.string();
        request["tempPath"] = work.string();
        request["damagedPath"] = damaged.string();
        request["outFilePath"] = out.string();
        // Only the advanced repair, method 1, sends a sample.
        if (method == 1)
            request["samplePath"] = sample.string();
        service->Send(Request(request));
        // A reply missing after 60 s becomes an empty string; the service must still exit with 0
        // once its channels close.
        const auto reply = service->NextReply(60s);
        service->CloseChannels();
        EXPECT_EQ(service->WaitForExit(), std::optional<int>(0));
        return reply.value_or("");
    }

    fs::path Input(const std::string& name)
    {
        const fs::path file = inputs / name;
        // 2048 bytes of filler, not a real clip.
        WriteAll(file, std::vector<uint8_t>(2048, 'i'));
        return file;
    }

    TempFolder folder;
    fs::path inputs = folder / "in";
    fs::path work = folder / "work";
    fs::path logs = folder / "logs";
    fs::path publicData = folder / "public";
    fs::path outputs = folder / "out";
    fs::path journal = folder / "journal.txt";
    fs::path program;
    int runs = 0;
};

TEST_F(DrivingTheLibrary, FailedInitStillGetsUninitAndItsResultIsTheReply)
{
    // The scripted Init answers 7, which comes back unchanged as err_code; Uninit is still called
    // after the failed Init, and Repair never is.
    EXPECT_EQ(Repair(0, Input("x.avi"), outputs / "r.avi", {}, {{"VR_CLIPSMITH_INIT_RESULT", "7"}}),
              "{\"err_code\":7,\"function\":0}\n");
    EXPECT_EQ(Words(JournalLines(journal)), (std::vector<std::string>{"InitZkClipsmithLib", "Init", "Uninit"}));
}

TEST_F(DrivingTheLibrary, FailedSaveAsIsTheReplyAndTheLibrarysOutputIsRemoved)
{
    // SaveAs answers -5: the reply carries it, and neither the library's output in the work folder
    // nor the requested file remains.
    EXPECT_EQ(Repair(0, Input("x.avi"), outputs / "r.avi", {}, {{"VR_CLIPSMITH_SAVE_RESULT", "-5"}}),
              "{\"err_code\":-5,\"function\":0}\n");
    EXPECT_EQ(Words(JournalLines(journal)),
              (std::vector<std::string>{"InitZkClipsmithLib", "Init", "Repair", "SaveAs", "Uninit"}));
    EXPECT_TRUE(FilesUnder(work).empty()) << "the library's own output stayed";
    EXPECT_FALSE(fs::exists(outputs / "r.avi"));
}

TEST_F(DrivingTheLibrary, SavedOutputStaysAndTheLibrarysCopyGoes)
{
    // Method 1 with a sample: the saved output stays, and the library's own copy is gone from the
    // work folder.
    EXPECT_EQ(Repair(1, Input("x.mkv"), outputs / "r.mkv", Input("s.mkv")), "{\"err_code\":0,\"function\":1}\n");
    EXPECT_TRUE(fs::exists(outputs / "r.mkv"));
    EXPECT_TRUE(FilesUnder(work).empty()) << "a full-size copy per repair stayed in the work folder";
}

TEST_F(DrivingTheLibrary, MissingLibraryAnswersMinusOneAndMakesNoAlias)
{
    fs::remove(program.parent_path().parent_path().parent_path() / "lib" / "x64" / "lib_clipsmith.so");
    // A name with a space would need an alias, yet without the library the service answers -1
    // before making one, and the journal is never written.
    EXPECT_EQ(Repair(0, Input("with space.avi"), outputs / "r.avi"), "{\"err_code\":-1,\"function\":0}\n");
    EXPECT_TRUE(FilesUnder(publicData).empty());
    EXPECT_FALSE(fs::exists(publicData / "Korvana")) << "no alias folder was even made";
    EXPECT_FALSE(fs::exists(journal));
}

TEST_F(DrivingTheLibrary, SampleAliasTakesTheDamagedFilesExtension)
{
    EXPECT_EQ(Repair(1, Input("my clip.mts"), outputs / "r.mts", Input("my sample.m2ts")),
              "{\"err_code\":0,\"function\":1}\n");
    const auto lines = JournalLines(journal);
    // The third journal line is the advanced repair call, holding the damaged file's alias and
    // then the sample's.
    ASSERT_EQ(Words(lines).at(2), "AdvanceRepair");
    std::istringstream fields(lines.at(2));
    std::string word, damagedAlias, sampleAlias;
    fields >> word >> damagedAlias >> sampleAlias;
    EXPECT_EQ(fs::path(damagedAlias).extension(), ".mts");
    // The sample came in as .m2ts, but its alias ends in .mts like the damaged file's.
    EXPECT_EQ(fs::path(sampleAlias).extension(), ".mts") << "the sample's alias takes the damaged file's extension";
    EXPECT_NE(damagedAlias.find("repair_input_"), std::string::npos);
    EXPECT_TRUE(FilesUnder(publicData).empty()) << "aliases are removed";
}

}  // namespace
