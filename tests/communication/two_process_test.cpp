// Two real processes on one pipe: a server that loads the service's copy of the
// library and a client that loads the client's copy, each running a script;
// the test compares what each side saw.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "temp_folder.h"
#include "comm_library.h"
#include "platform/named_pipe.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}


// What a side prints for a read of these bytes with "read:".
std::string ReadLine(const std::string& name, const std::string& bytes)
{
    return "read " + name + " " + std::to_string(bytes.size()) + " " + FingerprintText(bytes);
}

std::string Base64Length(size_t bytes)
{
    return std::to_string((bytes + 2) / 3 * 4);
}

struct Side {
    std::vector<std::string> options;
    std::vector<std::string> script;
    std::vector<std::string> saw;
    bool killed = false;  // the script ends by killing the process
};

struct TwoProcessCase {
    const char* name;
    Side server;
    Side client;
    std::vector<std::string> serverLogHas;
};

void PrintTo(const TwoProcessCase& c, std::ostream* out)
{
    *out << c.name;
}

class TwoProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(serverLogs);
        fs::create_directories(clientLogs);
        fs::create_directories(sync);
    }

    // Runs one side to its end.
    ProgramResult Run(const Side& side, bool server, const fs::path& logs) const
    {
        std::vector<std::string> args{
            (server ? StagedServiceCommunicationLibrary() : StagedClientCommunicationLibrary()).string(),
            server ? "server" : "client", "--logs", logs.string(), "--sync", sync.string()};
        args.insert(args.end(), side.options.begin(), side.options.end());
        args.insert(args.end(), side.script.begin(), side.script.end());
        return RunProgram(VR_COMM_PEER, args);
    }

    void RunBoth(const Side& serverSide, const Side& clientSide)
    {
        auto server = std::async(std::launch::async, [&] { return Run(serverSide, true, serverLogs); });
        auto client = std::async(std::launch::async, [&] { return Run(clientSide, false, clientLogs); });
        Check("server", serverSide, server.get());
        Check("client", clientSide, client.get());
    }

    static void Check(const char* role, const Side& side, const ProgramResult& result)
    {
        EXPECT_EQ(Lines(result.output), side.saw) << role << " printed:\n" << result.output;
        if (side.killed)
            EXPECT_NE(result.exitCode, 0) << role;
        else
            EXPECT_EQ(result.exitCode, 0) << role << " printed:\n" << result.output;
    }

    ScopedRuntimeFolder runtime;
    TempFolder folder;
    fs::path serverLogs = folder / "service" / "Logs";
    fs::path clientLogs = folder / "client" / "Logs";
    fs::path sync = folder / "sync";
};

class TwoProcessTable : public TwoProcessTest, public ::testing::WithParamInterface<TwoProcessCase> {};

const std::string kRequest = R"({"method":107,"videoPath":"/home/user/My Videos/a b.mkv"})";
const std::string kLongRequest = PatternBytes(5000, 1);
const std::string kLargestReply = PatternBytes(262143, 2);

const std::string kMoreData = std::to_string(platform::kPipeMoreData);
const std::string kPeerClosed = std::to_string(platform::kPipePeerClosed);

const TwoProcessCase kCases[] = {
    {"ClientBeforeTheServerFailsAtOnceThenGetsThrough",
     {{}, {"await:tried", "init:p", "connect:p", "read-text:p:4096", "read-text:p:4096", "close:p"},
      {"init p 0", "connect p 0", "read p 5 hello", "read p 0", "close p 1"}},
     {{}, {"init:p", "touch:tried", "retry-init:p:10000", "write-text:p:hello", "close:p"},
      {"init p 1102", "init p 0", "write p 5", "close p 1"}},
     {}},
    {"ConnectAfterTheClientOpenedReturnsAtOnce",
     {{}, {"init:p", "touch:created", "await:opened", "connect-at-once:p", "write-text:p:hi", "close:p"},
      {"init p 0", "connect p 0", "write p 2", "close p 1"}},
     {{}, {"await:created", "init:p", "touch:opened", "read-text:p:100", "read-text:p:100", "close:p"},
      {"init p 0", "read p 2 hi", "read p 0", "close p 1"}},
     {}},
    {"TwoWritesArriveAsTwoReads",
     {{}, {"init:p", "touch:created", "connect:p", "await:written", "read-text:p:4096", "read-text:p:4096",
           "read-text:p:4096", "close:p"},
      {"init p 0", "connect p 0", "read p 5 first", "read p 6 second", "read p 0", "close p 1"}},
     {{}, {"await:created", "init:p", "write-text:p:first", "write-text:p:second", "touch:written", "close:p"},
      {"init p 0", "write p 5", "write p 6", "close p 1"}},
     {}},
    {"LongRequestArrivesAsABufferfulThenTheRest",
     {{}, {"init:p", "touch:created", "connect:p", "read:p:4096", "read:p:4096", "read:p:4096", "close:p"},
      {"init p 0", "connect p 0", ReadLine("p", kLongRequest.substr(0, 4096)), ReadLine("p", kLongRequest.substr(4096)),
       "read p 0", "close p 1"}},
     {{}, {"await:created", "init:p", "write:p:5000:1", "close:p"}, {"init p 0", "write p 5000", "close p 1"}},
     {"pipe read faild, error code is " + kMoreData + "\n"}},
    {"LargestReplyIsReadWholeInOneClientRead",
     {{}, {"init:p", "touch:created", "connect:p", "write:p:262143:2", "await:read", "close:p"},
      {"init p 0", "connect p 0", "write p 262143", "close p 1"}},
     {{}, {"await:created", "init:p", "read:p:262144", "touch:read", "close:p"},
      {"init p 0", ReadLine("p", kLargestReply), "close p 1"}},
     {}},
    {"Base64RequestIsDecodedOnTheServersSide",
     {{}, {"init:p", "touch:created", "connect:p", "read-dec:p:4096", "close:p"},
      {"init p 0", "connect p 0", "read p " + Base64Length(kRequest.size()) + " " + kRequest, "close p 1"}},
     {{}, {"await:created", "init:p", "write-enc:p:" + kRequest, "close:p"},
      {"init p 0", "write p " + Base64Length(kRequest.size()), "close p 1"}},
     {}},
    {"ServerInByteModeReadsAcrossWrites",
     {{"--byte-mode"}, {"init:p", "touch:created", "connect:p", "await:written", "read-text:p:4096", "close:p"},
      {"init p 0", "connect p 0", "read p 4 abcd", "close p 1"}},
     {{}, {"await:created", "init:p", "write-text:p:ab", "write-text:p:cd", "touch:written", "close:p"},
      {"init p 0", "write p 2", "write p 2", "close p 1"}},
     {}},
    {"ClientExitsServerReadsZeroAndItsWriteFails",
     {{}, {"init:p", "touch:created", "connect:p", "read:p:4096", "write:p:100", "close:p"},
      {"init p 0", "connect p 0", "read p 0", "write p 0", "close p 1"}},
     {{}, {"await:created", "init:p", "exit"}, {"init p 0"}},
     {"pipe read faild, error code is " + kPeerClosed + "\n", "pipe write failed, error code is " + kPeerClosed + "\n"}},
    {"ClientIsKilledServerReadsZeroAndItsWriteFails",
     {{}, {"init:p", "touch:created", "connect:p", "read:p:4096", "write:p:100", "close:p"},
      {"init p 0", "connect p 0", "read p 0", "write p 0", "close p 1"}},
     {{}, {"await:created", "init:p", "kill"}, {"init p 0"}, true},
     {}},
    {"ServerIsKilledClientReadsZeroAndItsWriteFails",
     {{}, {"init:p", "touch:created", "connect:p", "kill"}, {"init p 0", "connect p 0"}, true},
     {{}, {"await:created", "init:p", "read:p:100", "write:p:10", "close:p"},
      {"init p 0", "read p 0", "write p 0", "close p 1"}},
     {}},
    // The service's order: both pipes made first, then the reply pipe's client
    // awaited, then the request pipe's; the client opens them in that order.
    {"RequestAndReplyOverAPipePair",
     {{}, {"init:req", "init:rep", "connect:rep", "connect:req", "echo:req:rep:2", "read:req:4096", "close:req",
           "close:rep"},
      {"init req 0", "init rep 0", "connect rep 0", "connect req 0", "echo 2", "read req 0", "close req 1",
       "close rep 1"}},
     {{}, {"retry-init:rep:10000", "retry-init:req:10000", "write-enc:req:one", "read-text:rep:262144",
           "write-enc:req:two", "read-text:rep:262144", "close:rep", "close:req"},
      {"init rep 0", "init req 0", "write req 4", "read rep 7 rep:one", "write req 4", "read rep 7 rep:two",
       "close rep 1", "close req 1"}},
     {}},
};

TEST_P(TwoProcessTable, EachSideSeesWhatTheOtherDid)
{
    const auto& c = GetParam();
    RunBoth(c.server, c.client);
    const std::string serverLog = ReadText(serverLogs / "NVXCommunication.log");
    for (const auto& part : c.serverLogHas)
        EXPECT_NE(serverLog.find(part), std::string::npos) << part << "\n" << serverLog;
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoProcessTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TwoProcessTest, StaleSocketOfAKilledServerIsReplaced)
{
    const ProgramResult killed = Run({{}, {"init:p", "kill"}, {}}, true, serverLogs);
    EXPECT_EQ(Lines(killed.output), std::vector<std::string>{"init p 0"});
    ASSERT_TRUE(fs::exists(fs::symlink_status(platform::PipePath("p"))));
    RunBoth({{}, {"init:p", "connect:p", "read-text:p:100", "close:p"}, {"init p 0", "connect p 0", "read p 5 after", "close p 1"}},
            {{}, {"retry-init:p:10000", "write-text:p:after", "close:p"}, {"init p 0", "write p 5", "close p 1"}});
    EXPECT_FALSE(fs::exists(fs::symlink_status(platform::PipePath("p"))));
}

TEST_F(TwoProcessTest, LogFilesOfBothTagsCarryTheirPrefixes)
{
    RunBoth({{"--service-log", serverLogs.string()},
             {"init:p", "touch:created", "connect:p", "read:p:4096", "close:p"},
             {"init p 0", "connect p 0", "read p 0", "close p 1"}},
            {{}, {"init:q", "await:created", "init:p", "close:p"}, {"init q 1102", "init p 0", "close p 1"}});

    const std::string service = ReadText(serverLogs / "DuvevoDireza.log");
    EXPECT_TRUE(std::regex_search(service, std::regex(R"(\[INFO\] \[util::log::initLog\]\(\d+\): Init success, config dir: \[)" +
                                                      serverLogs.string() + R"(/config\], log file: \[)" +
                                                      serverLogs.string() + R"(/DuvevoDireza\.log\]\n)")))
        << service;

    const std::string server = ReadText(serverLogs / "NVXCommunication.log");
    for (const std::string& pattern : std::vector<std::string>{
             R"(\[INFO\] \[util::log::initLog\]\(\d+\): Init success, config dir: \[.*/service/config\], log file: \[.*/service/Logs/NVXCommunication\.log\]\n)",
          R"(\[INFO\] \[init_communication_sdk\]\(\d+\): NVXCommunication sdk version is 1, 0, 0, 4-m-9060b9e2\n)",
          R"(\[INFO\] \[init_communication_sdk\]\(\d+\): Name pipe is p init\n)",
          R"(\[INFO\] \[name_pipe_init\]\(\d+\): Created named pipe successfully!\n)",
          R"(\[ERROR\] ---/.*/NamePipe\.cpp---\n\[name_pipe_read\]\(\d+\): .*/nvxpipe/p pipe read faild, error code is )" +
              kPeerClosed + "\n"})
        EXPECT_TRUE(std::regex_search(server, std::regex(pattern))) << pattern << "\n" << server;

    const std::string client = ReadText(clientLogs / "NVXCommunication.log");
    for (const std::string pattern :
         {R"(\[INFO\] \[init_communication_sdk\]\(\d+\): Name pipe is q init\n)",
          R"(\[ERROR\] ---/.*/NamePipe\.cpp---\n\[name_pipe_init\]\(\d+\): .*/nvxpipe/q no created, can not connect!\n)",
          R"(\[INFO\] \[name_pipe_init\]\(\d+\): Created named pipe successfully!\n)"})
        EXPECT_TRUE(std::regex_search(client, std::regex(pattern))) << pattern << "\n" << client;
    EXPECT_EQ(client.find("DuvevoDireza"), std::string::npos);
    EXPECT_FALSE(fs::exists(clientLogs / "DuvevoDireza.log"));
}

// Eight server processes, each with a request pipe and a reply pipe, and eight
// threads of this process that talk to them at the same time through one copy
// of the library: every reply comes from its own server.
TEST_F(TwoProcessTest, EightThreadsTalkToEightServersWithoutCrossTalk)
{
    constexpr int kPairs = 8;
    constexpr int kExchanges = 25;
    CommunicationLibrary comm(StagedClientCommunicationLibrary());
    ASSERT_TRUE(comm.loaded()) << comm.error();

    std::vector<std::future<ProgramResult>> servers;
    for (int i = 0; i < kPairs; ++i) {
        const std::string req = "req" + std::to_string(i);
        const std::string rep = "rep" + std::to_string(i);
        servers.push_back(std::async(std::launch::async, [=, this] {
            return Run({{},
                        {"init:" + req, "init:" + rep, "connect:" + rep, "connect:" + req,
                         "echo:" + req + ":" + rep + ":" + std::to_string(kExchanges), "close:" + req, "close:" + rep},
                        {}},
                       true, serverLogs);
        }));
    }

    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kPairs; ++i)
        clients.emplace_back([&, i] {
            auto rep = PipeRecord("rep" + std::to_string(i), false, clientLogs);
            auto req = PipeRecord("req" + std::to_string(i), false, clientLogs);
            for (auto* record : {&rep, &req}) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (comm.init(record) != 0 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            std::vector<char> reply(262144);
            for (int k = 0; k < kExchanges; ++k) {
                const std::string request = "thread " + std::to_string(i) + " message " + std::to_string(k);
                comm.write(&req.id, request.data(), static_cast<uint32_t>(request.size()), true);
                const int32_t got = comm.read(&rep.id, reply.data(), 262143, false);
                if (std::string(reply.data(), std::max(got, 0)) != "rep" + std::to_string(i) + ":" + request)
                    ++wrong;
            }
            comm.close(&rep.id);
            comm.close(&req.id);
        });
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int i = 0; i < kPairs; ++i) {
        const ProgramResult result = servers[static_cast<size_t>(i)].get();
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(Lines(result.output),
                  (std::vector<std::string>{"init req" + std::to_string(i) + " 0", "init rep" + std::to_string(i) + " 0",
                                            "connect rep" + std::to_string(i) + " 0",
                                            "connect req" + std::to_string(i) + " 0",
                                            "echo " + std::to_string(kExchanges), "close req" + std::to_string(i) + " 1",
                                            "close rep" + std::to_string(i) + " 1"}));
    }
}

}  // namespace
