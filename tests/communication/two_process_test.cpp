// Two real processes on one channel (a pipe, shared memory, or sockets on
// 127.0.0.1): a server that loads the service's copy of the library and a
// client that loads the client's copy, each running a script; the test
// compares what each side saw.
#include <gtest/gtest.h>

#include <algorithm>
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

// Splits a process's output at each newline, without the newline; a last line with no newline
// still counts, and empty output gives an empty vector, so a side expected to print nothing
// compares equal to {}. For "a\nb\n" the result is {"a", "b"}.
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
    // Builds the expected line as "read", the name, the byte count and FingerprintText of the
    // bytes. For 10 pattern bytes followed by 54 zeros, the count is 64.
    return "read " + name + " " + std::to_string(bytes.size()) + " " + FingerprintText(bytes);
}

std::string Base64Length(size_t bytes)
{
    // Padded base64 turns each started group of 3 bytes into 4 characters. For "abc", (3 + 2) / 3
    // * 4 = 4, matching "write req 4" for "one". For the 5003-byte kLongText, 5005 / 3 = 1668 and
    // 1668 * 4 = 6672.
    return std::to_string((bytes + 2) / 3 * 4);
}

// One process's part of a case: options and script go on its command line in that order, and saw
// is its stdout split into lines. Check compares saw exactly, so order and count matter.
struct Side {
    std::vector<std::string> options;
    std::vector<std::string> script;
    std::vector<std::string> saw;
    bool killed = false;  // the script ends by killing the process
};

// The case name becomes the test's name and the printed parameter. serverLogHas lists substrings
// that must each occur somewhere in the server's NVXCommunication.log.
struct TwoProcessCase {
    const char* name;
    Side server;
    Side client;
    std::vector<std::string> serverLogHas;
};

// gtest finds this overload through the argument's namespace and prints only the case name for a
// failing parameter, instead of the struct's raw bytes.
void PrintTo(const TwoProcessCase& c, std::ostream* out)
{
    *out << c.name;
}

class TwoProcessTest : public ::testing::Test {
protected:
    // Both processes are handed these folders on their command lines, so the folders have to exist
    // before either process starts.
    void SetUp() override
    {
        fs::create_directories(serverLogs);
        fs::create_directories(clientLogs);
        fs::create_directories(sync);
    }

    // "@port" stands for this test's listening port, "@free" for a port that
    // nothing listens on.
    std::string Fill(std::string text) const
    {
        // Replaces every occurrence of each mark. The search restarts at the front after each
        // replacement, which ends because a decimal number never contains '@'. With port 5000,
        // "connect:@port" becomes "connect:5000".
        for (const auto& [mark, value] : {std::pair<std::string, int32_t>{"@port", port}, {"@free", freePort}})
            for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
                text.replace(at, mark.size(), std::to_string(value));
        return text;
    }

    // Runs one side to its end. Shared-memory names get this test's tag, as
    // they are not kept apart by the runtime folder.
    ProgramResult Run(const Side& side, bool server, const fs::path& logs) const
    {
        // The server side loads the service's staged copy of the library and the client side loads
        // the client's copy. The role, the log folder and the shared sync folder come before
        // anything from the case.
        std::vector<std::string> args{
            (server ? StagedServiceCommunicationLibrary() : StagedClientCommunicationLibrary()).string(),
            server ? "server" : "client", "--logs", logs.string(), "--sync", sync.string()};
        // The tag is added only for shared-memory sides, ahead of the case's own options.
        // FirstSharedMemorySideCreatesTheSecondOpens shows the library then logs the mapping as
        // "m" followed by the tag.
        if (std::find(side.options.begin(), side.options.end(), "--shared-memory") != side.options.end())
            args.insert(args.end(), {"--tag", tag});
        for (const auto& part : side.options)
            args.push_back(Fill(part));
        for (const auto& part : side.script)
            args.push_back(Fill(part));
        // Blocks until the peer program exits and returns both its output and its exit code.
        return RunProgram(VR_COMM_PEER, args);
    }

    // Both sides start at once because their scripts await each other's touch steps, so running
    // them one after the other would leave the first side waiting. Both futures are collected
    // before returning, which keeps the captured references valid for as long as the threads use
    // them.
    void RunBoth(const Side& serverSide, const Side& clientSide)
    {
        auto server = std::async(std::launch::async, [&] { return Run(serverSide, true, serverLogs); });
        auto client = std::async(std::launch::async, [&] { return Run(clientSide, false, clientLogs); });
        Check("server", serverSide, server.get());
        Check("client", clientSide, client.get());
    }

    // A killed side can only be held to a nonzero exit, because its lines up to the kill are all
    // the test can know.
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
    // Appended to shared-memory names through --tag, so mappings of different tests or runs do not
    // share a name.
    std::string tag = UniqueName("_t");
    // FreeLoopbackPort can return 0, which the socket tests reject before using it. freePort is
    // meant to have no listener, for the probe case.
    int32_t port = FreeLoopbackPort();
    int32_t freePort = FreeLoopbackPort();
};

// Parameterized fixture for the pipe cases in kCases.
class TwoProcessTable : public TwoProcessTest, public ::testing::WithParamInterface<TwoProcessCase> {};

// A request with spaces, slashes and quotes, written encoded and checked after decoding.
const std::string kRequest = R"({"method":107,"videoPath":"/home/user/My Videos/a b.mkv"})";
// Same length and second argument as the client's "write:p:5000:1" step, so the expected read
// lines match what the peer writes.
const std::string kLongRequest = PatternBytes(5000, 1);
// One byte less than the client's 262144-byte read, so the whole reply arrives in a single read.
const std::string kLargestReply = PatternBytes(262143, 2);

// The platform codes as decimal text, in the form the server's log lines print them.
const std::string kMoreData = std::to_string(platform::kPipeMoreData);
const std::string kPeerClosed = std::to_string(platform::kPipePeerClosed);

// Each step is "operation:channel[:argument]", and each expected line is the operation, the
// channel and the returned value. In the long-request case, 5000 bytes read through a 4096-byte
// buffer come back as 4096 bytes and then 904, and the server log carries the more-data code. In
// the first case the client's init runs before any server exists, prints 1102, and a retry-init
// then gets through.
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

// The log checks run after both processes have exited, so every line they wrote is already in the
// file.
TEST_P(TwoProcessTable, EachSideSeesWhatTheOtherDid)
{
    const auto& c = GetParam();
    RunBoth(c.server, c.client);
    const std::string serverLog = ReadText(serverLogs / "NVXCommunication.log");
    for (const auto& part : c.serverLogHas)
        EXPECT_NE(serverLog.find(part), std::string::npos) << part << "\n" << serverLog;
}

// The case name is used as the test-name suffix, so every name must be made only of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, TwoProcessTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TwoProcessTest, StaleSocketOfAKilledServerIsReplaced)
{
    // The killed server exits without closing, which leaves the pipe's path in the file system.
    const ProgramResult killed = Run({{}, {"init:p", "kill"}, {}}, true, serverLogs);
    EXPECT_EQ(Lines(killed.output), std::vector<std::string>{"init p 0"});
    // symlink_status tests the entry itself, without following it, so an entry left behind is
    // found even when nothing answers on it.
    ASSERT_TRUE(fs::exists(fs::symlink_status(platform::PipePath("p"))));
    // The new server inits the same name while the stale entry exists, and the client still gets
    // through and reads "after".
    RunBoth({{}, {"init:p", "connect:p", "read-text:p:100", "close:p"}, {"init p 0", "connect p 0", "read p 5 after", "close p 1"}},
            {{}, {"retry-init:p:10000", "write-text:p:after", "close:p"}, {"init p 0", "write p 5", "close p 1"}});
    // After the new server's close, the path is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(platform::PipePath("p"))));
}

TEST_F(TwoProcessTest, LogFilesOfBothTagsCarryTheirPrefixes)
{
    // Only the server gets --service-log. The client's init of "q", which no server made, prints
    // 1102, and its log must then hold the "no created" line.
    RunBoth({{"--service-log", serverLogs.string()},
             {"init:p", "touch:created", "connect:p", "read:p:4096", "close:p"},
             {"init p 0", "connect p 0", "read p 0", "close p 1"}},
            {{}, {"init:q", "await:created", "init:p", "close:p"}, {"init q 1102", "init p 0", "close p 1"}});

    // The service log is a separate file in the same folder, with its own init line naming the
    // config dir and the log file.
    const std::string service = ReadText(serverLogs / "DuvevoDireza.log");
    EXPECT_TRUE(std::regex_search(service, std::regex(R"(\[INFO\] \[util::log::initLog\]\(\d+\): Init success, config dir: \[)" +
                                                      serverLogs.string() + R"(/config\], log file: \[)" +
                                                      serverLogs.string() + R"(/DuvevoDireza\.log\]\n)")))
        << service;

    // Each pattern must match somewhere in the server's log. \d+ stands for the logged source
    // line, and the last pattern expects the peer-closed code from the read that found the client
    // gone.
    const std::string server = ReadText(serverLogs / "NVXCommunication.log");
    for (const std::string& pattern : std::vector<std::string>{
             R"(\[INFO\] \[util::log::initLog\]\(\d+\): Init success, config dir: \[.*/service/config\], log file: \[.*/service/Logs/NVXCommunication\.log\]\n)",
          R"(\[INFO\] \[init_communication_sdk\]\(\d+\): NVXCommunication sdk version is 1, 0, 0, 4-m-9060b9e2\n)",
          R"(\[INFO\] \[init_communication_sdk\]\(\d+\): Name pipe is p init\n)",
          R"(\[INFO\] \[name_pipe_init\]\(\d+\): Created named pipe successfully!\n)",
          R"(\[ERROR\] ---/.*/NamePipe\.cpp---\n\[name_pipe_read\]\(\d+\): .*/nvxpipe/p pipe read faild, error code is )" +
              kPeerClosed + "\n"})
        EXPECT_TRUE(std::regex_search(server, std::regex(pattern))) << pattern << "\n" << server;

    // The client's log holds the failed open of "q" followed by the successful open of "p".
    const std::string client = ReadText(clientLogs / "NVXCommunication.log");
    for (const std::string pattern :
         {R"(\[INFO\] \[init_communication_sdk\]\(\d+\): Name pipe is q init\n)",
          R"(\[ERROR\] ---/.*/NamePipe\.cpp---\n\[name_pipe_init\]\(\d+\): .*/nvxpipe/q no created, can not connect!\n)",
          R"(\[INFO\] \[name_pipe_init\]\(\d+\): Created named pipe successfully!\n)"})
        EXPECT_TRUE(std::regex_search(client, std::regex(pattern))) << pattern << "\n" << client;
    // Only a process given --service-log writes DuvevoDireza lines or the DuvevoDireza.log file.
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
    // One loaded copy of the library in this process, used by all eight threads at the same time.
    CommunicationLibrary comm(StagedClientCommunicationLibrary());
    ASSERT_TRUE(comm.loaded()) << comm.error();

    std::vector<std::future<ProgramResult>> servers;
    for (int i = 0; i < kPairs; ++i) {
        const std::string req = "req" + std::to_string(i);
        const std::string rep = "rep" + std::to_string(i);
        // Names are captured by value because the loop's strings go out of scope while the threads
        // still run. this is captured so the lambda can call Run.
        servers.push_back(std::async(std::launch::async, [=, this] {
            return Run({{},
                        {"init:" + req, "init:" + rep, "connect:" + rep, "connect:" + req,
                         "echo:" + req + ":" + rep + ":" + std::to_string(kExchanges), "close:" + req, "close:" + rep},
                        {}},
                       true, serverLogs);
        }));
    }

    // Counts replies that came back wrong or from another server; the threads increment it
    // concurrently.
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kPairs; ++i)
        clients.emplace_back([&, i] {
            // Opened in the same order as each server connects its pipes: reply pipe first, then
            // request pipe.
            auto rep = PipeRecord("rep" + std::to_string(i), false, clientLogs);
            auto req = PipeRecord("req" + std::to_string(i), false, clientLogs);
            for (auto* record : {&rep, &req}) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                // Retries every 100 ms for up to 10 s, while the server process may not have made
                // its pipe yet. After the deadline the loop goes on without an open channel, so
                // the exchanges that follow count as wrong.
                while (comm.init(record) != 0 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            std::vector<char> reply(262144);
            for (int k = 0; k < kExchanges; ++k) {
                const std::string request = "thread " + std::to_string(i) + " message " + std::to_string(k);
                // The request is written base64-encoded, and the server's echo answers on the
                // reply pipe with its name, a colon and the decoded request. For thread 3,
                // exchange 0 expects "rep3:thread 3 message 0".
                comm.write(&req.id, request.data(), static_cast<uint32_t>(request.size()), true);
                const int32_t got = comm.read(&rep.id, reply.data(), 262143, false);
                // A negative count becomes an empty string, which never equals the expected reply.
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
        // Each server must exit 0 and print exactly its seven lines, including all 25 exchanges of
        // its echo.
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

// Shared memory and sockets. Shared-memory sides run with --shared-memory SIZE,
// socket sides with --socket @port on 127.0.0.1.
const std::vector<std::string> kMemory64{"--shared-memory", "64"};
// "@port" is replaced by Fill with the fixture's listening port.
const std::vector<std::string> kSocket{"--socket", "@port"};
// 5003 bytes ending in "end", so a shortened message shows. Encoded it is 6672 characters, which
// is why the reader uses a 65536-byte buffer.
const std::string kLongText = std::string(5000, 'q') + "end";

// operation + i + suffix for i from..to.
std::vector<std::string> Repeat(const std::string& operation, int from, int to, const std::string& suffix = "")
{
    // Both ends are included, and from greater than to gives an empty vector. Repeat("init:c", 1,
    // 3) yields "init:c1", "init:c2", "init:c3".
    std::vector<std::string> operations;
    for (int i = from; i <= to; ++i)
        operations.push_back(operation + std::to_string(i) + suffix);
    return operations;
}

template <typename... Parts>
std::vector<std::string> Join(const Parts&... parts)
{
    // The fold appends each part in argument order, so each part only needs begin() and end().
    std::vector<std::string> joined;
    (joined.insert(joined.end(), parts.begin(), parts.end()), ...);
    return joined;
}

// The expected line for each accept, with the client count the server's record reports after it:
// 1, 2, … up to count.
std::vector<std::string> AcceptLines(int count)
{
    std::vector<std::string> lines;
    for (int i = 1; i <= count; ++i)
        lines.push_back("connect s 0 clients " + std::to_string(i));
    return lines;
}

// Cases for shared memory and sockets. The server's "s#0" and "s#7" steps are used after the first
// and eighth accepts. In the ninth-client case the server prints "connect s -1 clients 8", so the
// refused connect does not change the listed count.
const TwoProcessCase kTransportCases[] = {
    // The reader blocks until the other process writes; it takes the whole
    // 64 bytes: the 10 written and the zeros of a new mapping behind them.
    {"SharedMemoryWriteWakesAReadOfALargerBuffer",
     {kMemory64, {"init:m", "touch:created", "read:m:64", "close:m"},
      {"init m 0", ReadLine("m", PatternBytes(10, 3) + std::string(54, '\0')), "close m 1"}},
     {kMemory64, {"await:created", "init:m", "sleep:100", "write:m:10:3", "close:m"},
      {"init m 0", "write m 10", "close m 1"}},
     {}},
    // Manual reset: one signal lets every wait through until the reset.
    {"SharedMemoryEventIsAManualResetEventAcrossProcesses",
     {kMemory64, {"init:m", "touch:created", "wait:m", "wait:m", "reset:m", "touch:reset", "wait:m", "close:m"},
      {"init m 0", "wait m 0", "wait m 0", "reset m 0", "wait m 0", "close m 1"}},
     {kMemory64, {"await:created", "init:m", "signal:m", "await:reset", "signal:m", "close:m"},
      {"init m 0", "signal m 0", "signal m 0", "close m 1"}},
     {}},
    {"SharedMemoryViewsOfTwoProcessesShareTheirBytes",
     {kMemory64, {"init:m", "map:m:64", "view-write:m:through the view", "touch:created", "signal:m", "await:done",
                  "unmap:m", "close:m"},
      {"init m 0", "map m 0", "view-write m", "signal m 0", "unmap m 0", "close m 1"}},
     {kMemory64, {"await:created", "init:m", "wait:m", "map:m:16", "view-read:m:16", "unmap:m", "close:m",
                  "touch:done"},
      {"init m 0", "wait m 0", "map m 0", "view m through the view", "unmap m 0", "close m 1"}},
     {}},
    // Another process of the user shrinks the event's object and gives it its
    // size again, in a loop, while the peer signals, resets and waits: every
    // call answers its documented code, none ends the peer with a bus error,
    // and no wait blocks for good.
    {"EventShrunkInALoopByAnotherProcessNeverFaultsThePeer",
     {Join(kMemory64, std::vector<std::string>{"--deadline", "300"}),
      {"init:m", "touch:created", "await:looping", "churn:m:20000", "touch:done", "close:m"},
      {"init m 0", "churn m 20000", "close m 1"}},
     {Join(kMemory64, std::vector<std::string>{"--deadline", "300"}), {"await:created", "shrink-loop:m"},
      {"shrink-loop m ran"}},
     {}},
    // The second side asks for more than the first side's mapping holds: the
    // map and the read fail with their codes, no fault on access.
    {"SharedMemoryMappingLargerThanTheObjectFails",
     {kMemory64, {"init:m", "touch:created", "await:done", "close:m"}, {"init m 0", "close m 1"}},
     {{"--shared-memory", "4096"}, {"await:created", "init:m", "map:m:4096", "read:m:4096", "map:m:64", "unmap:m",
                                    "close:m", "touch:done"},
      {"init m 0", "map m 1103", "read m 0", "map m 0", "unmap m 0", "close m 1"}},
     {}},
    {"SocketMessageWithEncodingIsReadWhole",
     {kSocket, {"init:s", "touch:listening", "connect:s", "read-dec:s#0:65536", "write-text:s#0:thanks",
                "await:read", "close:s#0", "close:s"},
      {"init s 0", "connect s 0 clients 1", "read s#0 " + Base64Length(kLongText.size()) + " " + kLongText,
       "write s#0 6", "close s#0 0", "close s 0"}},
     {kSocket, {"await:listening", "init:c", "connect:c", "write-enc:c:" + kLongText, "read-text:c:100",
                "touch:read", "close:c"},
      {"init c 0", "connect c 0", "write c " + Base64Length(kLongText.size()), "read c 6 thanks", "close c 0"}},
     {}},
    // Eight clients are accepted and listed; the ninth connect is refused
    // without accepting, and the record still lists eight.
    {"NinthSocketClientIsRefused",
     {kSocket, Join(std::vector<std::string>{"init:s", "touch:listening"}, std::vector<std::string>(8, "connect:s"),
                    std::vector<std::string>{"connect:s", "write-text:s#7:eighth", "await:read", "close:s"}),
      Join(std::vector<std::string>{"init s 0"}, AcceptLines(8),
           std::vector<std::string>{"connect s -1 clients 8", "write s#7 6", "close s 0"})},
     {kSocket, Join(std::vector<std::string>{"await:listening"}, Repeat("init:c", 1, 8), Repeat("connect:c", 1, 8),
                    std::vector<std::string>{"read-text:c8:100", "touch:read"}, Repeat("close:c", 1, 8)),
      Join(Repeat("init c", 1, 8, " 0"), Repeat("connect c", 1, 8, " 0"), std::vector<std::string>{"read c8 6 eighth"},
           Repeat("close c", 1, 8, " 0"))},
     {}},
    // A message longer than the reader's buffer fills the buffer; the rest of
    // it is dropped and the next message arrives whole.
    {"SocketMessageLongerThanTheBufferIsClamped",
     {kSocket, {"init:s", "touch:listening", "connect:s", "read:s#0:10", "read-text:s#0:100", "close:s#0", "close:s"},
      {"init s 0", "connect s 0 clients 1", ReadLine("s#0", PatternBytes(100, 4).substr(0, 10)), "read s#0 4 next",
       "close s#0 0", "close s 0"}},
     {kSocket, {"await:listening", "init:c", "connect:c", "write:c:100:4", "write-text:c:next", "close:c"},
      {"init c 0", "connect c 0", "write c 100", "write c 4", "close c 0"}},
     {"a message of 100 bytes does not fit into 10 bytes; 90 bytes dropped"}},
    {"PortProbeOnAFreeAndAUsedPort",
     {kSocket, {"init:s", "touch:listening", "await:probed", "close:s"}, {"init s 0", "close s 0"}},
     {{}, {"probe:@free", "await:listening", "probe:@port", "touch:probed"}, {"probe 0", "probe 1103"}},
     {}},
};

class TransportTable : public TwoProcessTest, public ::testing::WithParamInterface<TwoProcessCase> {};

// The socket cases need a real listening port and a port with no listener, so a 0 from
// FreeLoopbackPort stops the case before either process runs.
TEST_P(TransportTable, EachSideSeesWhatTheOtherDid)
{
    const auto& c = GetParam();
    ASSERT_NE(port, 0);
    ASSERT_NE(freePort, 0);
    RunBoth(c.server, c.client);
    const std::string serverLog = ReadText(serverLogs / "NVXCommunication.log");
    for (const auto& part : c.serverLogHas)
        EXPECT_NE(serverLog.find(part), std::string::npos) << part << "\n" << serverLog;
}

INSTANTIATE_TEST_SUITE_P(Cases, TransportTable, ::testing::ValuesIn(kTransportCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whichever side comes first creates the mapping and its event; the other opens them.
TEST_F(TwoProcessTest, FirstSharedMemorySideCreatesTheSecondOpens)
{
    // The server inits before it touches "created", so it makes the mapping. The client inits
    // after awaiting "created" and closes before touching "done", so the server's close comes
    // last.
    RunBoth({kMemory64, {"init:m", "touch:created", "await:done", "close:m"}, {"init m 0", "close m 1"}},
            {kMemory64, {"await:created", "init:m", "close:m", "touch:done"}, {"init m 0", "close m 1"}});
    const std::string server = ReadText(serverLogs / "NVXCommunication.log");
    const std::string client = ReadText(clientLogs / "NVXCommunication.log");
    // The init line names the mapping with the test's tag appended to "m".
    EXPECT_TRUE(std::regex_search(server, std::regex(R"(\[init_communication_sdk\]\(\d+\): Shared memory is m)" + tag +
                                                     R"( init\n)")))
        << server;
    // The server's log must say "create" and the client's "open", both for the mapping and for its
    // "_event" object.
    for (const auto& [log, verb] : {std::pair{server, "create"}, std::pair{client, "open"}}) {
        EXPECT_NE(log.find("[shared_memory_init]("), std::string::npos) << log;
        EXPECT_NE(log.find("): m" + tag + " is " + verb + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("): m" + tag + "_event is " + verb + "\n"), std::string::npos) << log;
    }
}

// While one process holds the mapping its bytes stay; once every holder has
// closed it, the next process creates it anew, zero-filled.
TEST_F(TwoProcessTest, SharedMemoryMadeAgainAfterEveryHolderClosedStartsZeroed)
{
    const std::string zeros(64, '\0');
    // The client reads while the server still holds the mapping, so it sees "secret" followed by
    // the zeros of a new 64-byte mapping.
    RunBoth({kMemory64, {"init:m", "write-text:m:secret", "touch:written", "await:done", "close:m"},
             {"init m 0", "write m 6", "close m 1"}},
            {kMemory64, {"await:written", "init:m", "read:m:64", "close:m", "touch:done"},
             {"init m 0", ReadLine("m", "secret" + zeros.substr(6)), "close m 1"}});
    // A lone process started after both sides closed. It signals first so its read does not wait,
    // and it reads 64 zeros.
    const ProgramResult again = Run({kMemory64, {"init:m", "signal:m", "read:m:64", "close:m"}, {}}, true, serverLogs);
    EXPECT_EQ(Lines(again.output), (std::vector<std::string>{"init m 0", "signal m 0", ReadLine("m", zeros), "close m 1"}))
        << again.output;

    // A holder that was killed holds nothing.
    const ProgramResult killed =
        Run({kMemory64, {"init:m", "write-text:m:left behind", "kill"}, {}}, true, serverLogs);
    EXPECT_EQ(Lines(killed.output), (std::vector<std::string>{"init m 0", "write m 11"}));
    // The next process again reads all zeros, so the bytes the killed holder wrote did not stay.
    const ProgramResult afterKill =
        Run({kMemory64, {"init:m", "signal:m", "read:m:64", "close:m"}, {}}, true, serverLogs);
    EXPECT_EQ(Lines(afterKill.output),
              (std::vector<std::string>{"init m 0", "signal m 0", ReadLine("m", zeros), "close m 1"}))
        << afterKill.output;
}

}  // namespace
