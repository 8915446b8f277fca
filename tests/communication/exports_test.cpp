// The staged communication library through its exports, in one process: the
// channel record, the status codes, base64, the log lines, bad input, and
// channel pairs used from many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "blocked_thread.h"
#include "temp_folder.h"
#include "comm_library.h"
#include "test_process.h"
#include "platform/module_path.h"
#include "platform/named_pipe.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// This is the error code logged when a channel id leads to no open descriptor.
constexpr int32_t kNoSuchDescriptor = EBADF;


// Counts matches that do not overlap, because each search resumes at the end of the last match;
// "aa" occurs once in "aaa". The part must not be empty: an empty part is found at the same
// position again, so the loop would never end.
size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Each test gets its own runtime folder, temporary folder and loaded copy of the staged client
// library. Members are built in declaration order, so folder exists before logs is derived from
// it.
class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the library every export call would fail, so the test stops here and reports the
        // loader's error.
        ASSERT_TRUE(comm.loaded()) << comm.error();
        fs::create_directories(logs);
    }

    CommunicationCommonField_t Record(const std::string& name, bool server) const
    {
        // Every record logs into the fixture's Logs folder, which is why log() can read a single
        // file.
        return PipeRecord(name, server, logs);
    }

    // A server and a client channel of one pipe, connected.
    void OpenPair(const std::string& name, CommunicationCommonField_t& server, CommunicationCommonField_t& client)
    {
        // The server is initialised first: a client initialised before its server fails at once
        // with kCommPipeUnreachable. An ASSERT failure returns only from this helper, so the
        // calling test carries on.
        server = Record(name, true);
        client = Record(name, false);
        ASSERT_EQ(comm.init(&server), kCommSuccess);
        ASSERT_EQ(comm.init(&client), kCommSuccess);
        // Only the server waits for a peer; connect on the client has nothing to wait for.
        ASSERT_EQ(comm.connect(&server), kCommSuccess);
    }

    int32_t Write(CommunicationCommonField_t& record, const std::string& bytes, bool encode)
    {
        // The count returned is what the library reports. For an encoded write that is the base64
        // length, so 5 bytes report 8.
        return comm.write(&record.id, bytes.data(), static_cast<uint32_t>(bytes.size()), encode);
    }

    // The file is read anew on each call, so counts include every line written since the test
    // began.
    std::string log() const { return ReadText(logs / "NVXCommunication.log"); }

    ScopedRuntimeFolder runtime;
    TempFolder folder;
    fs::path logs = folder / "Logs";
    CommunicationLibrary comm{StagedClientCommunicationLibrary()};
};

// The client loads its copy from its own folder (this test loaded it by path);
// that copy must find the logging library beside itself, not the service's.
TEST_F(ExportsTest, ClientCopyFindsTheLoggingLibraryBesideItself)
{
    std::string error;
    // Loading by bare name finds the logging library that is already loaded.
    auto logging = platform::DynamicLibrary::Load("NVXLogSDK.so", error);
    ASSERT_TRUE(logging) << error;
    // Maps the found LogEx symbol back to the file that holds it. That file must be the copy
    // beside the staged communication library.
    EXPECT_EQ(platform::ModuleFileOf(logging->Find("LogEx")),
              fs::canonical(StagedClientCommunicationLibrary().parent_path() / "NVXLogSDK.so"));
}

TEST_F(ExportsTest, InitLogsTheVersionAndThePipe)
{
    auto server = Record("ClipsmithServer_receive_4242_1", true);
    ASSERT_EQ(comm.init(&server), kCommSuccess);
    // Zero is the id of a record that no init filled in, so a successful init must change it.
    EXPECT_NE(server.id, 0);
    const std::string text = log();
    const std::string logFile = logs.string() + "/NVXCommunication.log";
    // Exactly one log start and one success line show the log was started once for this folder.
    // The number in parentheses varies, so the regexes match it with \d+.
    EXPECT_EQ(CountOf(text, "[util::log::initLog]("), 1u) << text;
    EXPECT_EQ(CountOf(text, "Init success, config dir: [" + (folder / "config").string() + "], log file: [" +
                                logFile + "]"),
              1u)
        << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(\[init_communication_sdk\]\(\d+\): NVXCommunication sdk version is 1, 0, 0, 4-m-9060b9e2\n)")))
        << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(\[init_communication_sdk\]\(\d+\): Name pipe is ClipsmithServer_receive_4242_1 init\n)")))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[name_pipe_init\]\(\d+\): Created named pipe successfully!\n)")))
        << text;
}

TEST_F(ExportsTest, ClientBeforeTheServerFailsAtOnce)
{
    auto client = Record("p", false);
    // A nonzero id is planted so that the check below can show the failed init left the record
    // untouched.
    client.id = 55;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(comm.init(&client), kCommPipeUnreachable);
    // With no server there is nothing to wait for, so the refusal must come within two seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(client.id, 55);
    EXPECT_EQ(CountOf(log(), "): " + platform::PipePath("p").string() + " no created, can not connect!\n"), 1u)
        << log();

    auto server = Record("p", true);
    ASSERT_EQ(comm.init(&server), kCommSuccess);
    // The same record, unchanged by its failed init, succeeds once the server exists.
    EXPECT_EQ(comm.init(&client), kCommSuccess);
    EXPECT_EQ(comm.connect(&client), kCommSuccess);  // nothing to wait for on the client's side
    EXPECT_EQ(comm.connect(&server), kCommSuccess);
}

TEST_F(ExportsTest, UnsupportedTransportTypesAreRefusedAndTheRecordIsLeftAlone)
{
    // Both an unknown small type and the largest value must be refused.
    for (const uint32_t type : {3u, 0xFFFFFFFFu}) {
        auto record = Record(std::to_string(type), true);
        record.type = type;
        record.id = 77;
        const auto before = record;
        EXPECT_EQ(comm.init(&record), kCommBadRequest) << type;
        // A byte comparison of the whole record shows that not even the id was changed.
        EXPECT_EQ(std::memcmp(&before, &record, sizeof record), 0) << type;
        EXPECT_EQ(CountOf(log(), "transport type " + std::to_string(type) + " is not supported"), 1u) << type;
    }
    const std::string text = log();
    // The version line appears once per init, two in all, so it is logged before the type is
    // checked.
    EXPECT_EQ(CountOf(text, "sdk version is"), 2u);
    EXPECT_EQ(CountOf(text, " init\n"), 0u);  // no "Name pipe is ... init" and the like
    // No file is created in the runtime folder for a refused type.
    EXPECT_TRUE(fs::is_empty(runtime.path()));
}

TEST_F(ExportsTest, NullRecordOrIdIsRefused)
{
    char buffer[16] = {};
    // Init and connect answer with a status code, while write, read and close answer with a count,
    // so a null record or id gives kCommBadRequest for the first two and 0 for the others.
    EXPECT_EQ(comm.init(nullptr), kCommBadRequest);
    EXPECT_EQ(comm.connect(nullptr), kCommBadRequest);
    EXPECT_EQ(comm.write(nullptr, "x", 1, false), 0);
    EXPECT_EQ(comm.read(nullptr, buffer, sizeof buffer, false), 0);
    EXPECT_EQ(comm.close(nullptr), 0);
}

// An id that no init produced is no descriptor: writing through id 2 must not
// reach this process's standard error.
TEST_F(ExportsTest, IdsThatNoInitProducedReachNoDescriptor)
{
    auto server = Record("p", true);
    ASSERT_EQ(comm.init(&server), kCommSuccess);  // starts the log
    // The first channel is 1, so 2 is the next unused id; 0, 9999 and -3 are never produced.
    ASSERT_EQ(server.id, 1);
    const std::vector<int32_t> ids{0, 2, 9999, -3};
    for (int32_t id : ids) {
        char buffer[16] = {};
        auto stranger = Record("stranger", true);
        stranger.id = id;
        EXPECT_EQ(comm.connect(&stranger), kCommPipeUnreachable) << id;
        EXPECT_EQ(comm.write(&id, "x", 1, false), 0) << id;
        EXPECT_EQ(comm.read(&id, buffer, sizeof buffer, true), 0) << id;
        EXPECT_EQ(comm.close(&id), 0) << id;
        // Two of each id's four calls log that the channel is not open.
        EXPECT_EQ(CountOf(log(), "channel " + std::to_string(id) + " is not open"), 2u) << id;
    }
    // Read and write also log their failure with EBADF once per id, so each total is ids.size(),
    // 4.
    EXPECT_EQ(CountOf(log(), " pipe read faild, error code is " + std::to_string(kNoSuchDescriptor) + "\n"), ids.size());
    EXPECT_EQ(CountOf(log(), " pipe write failed, error code is " + std::to_string(kNoSuchDescriptor) + "\n"),
              ids.size());
}

// A call that cannot do its work answers the code documented for that
// failure, on every transport: connect a status code, write 0 bytes.
TEST_F(ExportsTest, FailedCallsAnswerTheirDocumentedCodes)
{
    auto neverInitialised = Record("never", true);  // id 0
    auto unconnected = Record("unconnected", false);
    // Init on a socket record succeeds even with nothing listening on the free port; the failure
    // shows only when a write is tried.
    MakeSocketRecord(unconnected, FreeLoopbackPort());
    ASSERT_EQ(comm.init(&unconnected), kCommSuccess);
    auto memory = Record(UniqueName("unsignalled"), true);
    MakeSharedMemoryRecord(memory, 64);
    ASSERT_EQ(comm.init(&memory), kCommSuccess);
    // Another process of the user takes the event's object away.
    const std::string event = "/dev/shm/nvx-" + std::to_string(::geteuid()) + "-e-" + memory.name + "_event";
    // Shrinking the event's shared-memory object to 0 bytes leaves the channel open but unable to
    // signal its reader.
    const ProgramResult shrink = RunProgram("truncate", {"-s", "0", event});
    ASSERT_EQ(shrink.exitCode, 0) << shrink.output;

    struct Row {
        const char* name;
        std::function<int32_t()> call;
        int32_t answer;
    };
    const Row rows[] = {
        {"connect on a record that no init filled in", [&] { return comm.connect(&neverInitialised); },
         kCommPipeUnreachable},
        {"write on a socket that never connected", [&] { return Write(unconnected, "x", false); }, 0},
        {"encoded write on a socket that never connected", [&] { return Write(unconnected, "x", true); }, 0},
        {"write on shared memory whose reader cannot be signalled", [&] { return Write(memory, "x", false); }, 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.call(), row.answer) << row.name;
    // Both writes on the unconnected socket, plain and encoded, log a send failure, and the
    // shared-memory write logs once that its object holds no event.
    EXPECT_EQ(CountOf(log(), "send failed !"), 2u) << log();
    EXPECT_EQ(CountOf(log(), "it no longer holds an event"), 1u) << log();
    EXPECT_EQ(comm.close(&unconnected.id), 0);
    // Close answers nonzero when it closes a channel; here it answers 0 for the socket that never
    // connected and nonzero for the memory channel.
    EXPECT_NE(comm.close(&memory.id), 0);
}

TEST_F(ExportsTest, ClosedChannelAnswersLikeAClosedHandle)
{
    CommunicationCommonField_t server;
    CommunicationCommonField_t client;
    OpenPair("p", server, client);
    // The first close answers nonzero; once closed, the same id behaves like an id that was never
    // opened.
    EXPECT_NE(comm.close(&server.id), 0);
    char buffer[16] = {};
    EXPECT_EQ(comm.connect(&server), kCommPipeUnreachable);
    EXPECT_EQ(CountOf(log(), "): " + platform::PipePath("p").string() + " Failed to connect named pipe!\n"), 1u);
    EXPECT_EQ(comm.read(&server.id, buffer, sizeof buffer, false), 0);
    EXPECT_EQ(Write(server, "x", false), 0);
    // A second close of the same id answers 0, while the client, still open, closes with a nonzero
    // answer.
    EXPECT_EQ(comm.close(&server.id), 0);
    EXPECT_NE(comm.close(&client.id), 0);
}

TEST_F(ExportsTest, ChannelIdIsNeverZero)
{
    auto first = Record("first", true);
    ASSERT_EQ(comm.init(&first), kCommSuccess);
    EXPECT_GT(first.id, 0);
    auto second = Record("second", true);
    ASSERT_EQ(comm.init(&second), kCommSuccess);
    EXPECT_GT(second.id, 0);
    // Ids are positive and distinct. After the first channel closes, a new id still does not
    // repeat that of the open second channel.
    EXPECT_NE(second.id, first.id);
    ASSERT_NE(comm.close(&first.id), 0);
    auto third = Record("third", true);
    ASSERT_EQ(comm.init(&third), kCommSuccess);
    EXPECT_GT(third.id, 0);
    EXPECT_NE(third.id, second.id);
}

TEST_F(ExportsTest, DecodingIntoABufferOfNoBytesWritesNothing)
{
    CommunicationCommonField_t server;
    CommunicationCommonField_t client;
    OpenPair("p", server, client);
    // Four bytes encode to 8 base64 characters.
    ASSERT_EQ(Write(client, "abcd", true), 8);
    char guard[4] = {'g', 'g', 'g', 'g'};
    // A zero-length buffer gets nothing, not even a terminating zero; the guard bytes stay 'g' and
    // one line is logged.
    EXPECT_EQ(comm.read(&server.id, guard, 0, true), 0);
    EXPECT_EQ(std::string(guard, 4), "gggg");
    EXPECT_EQ(CountOf(log(), "no buffer to read into (0 bytes)"), 1u);
    char buffer[64];
    EXPECT_EQ(comm.read(&server.id, buffer, sizeof buffer, true), 8);  // the message is still there
    EXPECT_STREQ(buffer, "abcd");
}

// The name field is filled with 'n' and has no terminating zero, so the name must end at the
// field's size.
TEST_F(ExportsTest, UnterminatedNameIsRefusedWithoutReadingPastItsField)
{
    for (const bool server : {true, false}) {
        auto record = Record("", server);
        std::memset(record.name, 'n', sizeof record.name);
        // A server reports that it could not create the pipe; a client reports the pipe
        // unreachable. Neither gets an id.
        EXPECT_EQ(comm.init(&record), server ? kCommCreateFailed : kCommPipeUnreachable);
        EXPECT_EQ(record.id, 0);
    }
    // The logged name is the 64 bytes of the field and nothing beyond it, and each init logs that
    // the name is over 63 bytes.
    EXPECT_EQ(CountOf(log(), "Name pipe is " + std::string(64, 'n') + " init\n"), 2u);
    EXPECT_EQ(CountOf(log(), "the pipe name is longer than 63 bytes"), 2u);
    EXPECT_EQ(CountOf(log(), "Failed to create named pipe!"), 1u);
    // The pipe folder is never created for a name that is too long.
    EXPECT_FALSE(fs::exists(runtime.pipeFolder()));
}

TEST_F(ExportsTest, UnterminatedLogFolderEndsAtItsField)
{
    // A folder whose path fills logDir exactly, with no zero byte after it: the
    // bytes behind the field (the id, the server flag) are not part of the text.
    std::string path = (folder / "L").string();
    while (path.size() < sizeof(CommunicationCommonField_t::logDir))
        path += (path.size() % 200 == 0) ? '/' : 'L';
    // The path must not end in '/', so its last character is set to 'L'.
    path.back() = 'L';
    fs::create_directories(path);
    ASSERT_EQ(path.size(), sizeof(CommunicationCommonField_t::logDir));

    auto record = Record("p", true);
    std::memcpy(record.logDir, path.data(), sizeof record.logDir);
    record.id = 0x41414141;
    ASSERT_EQ(comm.init(&record), kCommSuccess);
    // The log file appears under exactly that path, so the folder text ended at the field and took
    // none of the id's bytes.
    EXPECT_EQ(CountOf(ReadText(path + "/NVXCommunication.log"), "Created named pipe successfully!"), 1u);
}

struct DecodedReadCase {
    const char* name;
    std::string sent;
    int32_t count;         // what the read reports: the base64 text's length
    std::string received;  // the buffer's text up to its zero byte
};

const DecodedReadCase kDecodedReadCases[] = {
    {"FourBytesInEightCharacters", "abcd", 8, "abcd"},
    {"EmptyMessage", "", 0, ""},
    {"TextEndsAtItsFirstZeroByte", std::string("ab\0cd", 5), 8, "ab"},
    {"LargestRequest", std::string(3071, 'r') + "\n", 4096, std::string(3071, 'r') + "\n"},
};

TEST_F(ExportsTest, DecodedReadDeliversTextAndTheRawCount)
{
    for (const auto& c : kDecodedReadCases) {
        CommunicationCommonField_t server;
        CommunicationCommonField_t client;
        OpenPair(c.name, server, client);
        EXPECT_EQ(Write(client, c.sent, true), c.count) << c.name;
        // The buffer starts as 0xFF so that the check below can show the read cleared every byte
        // after the text.
        std::vector<char> buffer(4096, '\xFF');
        EXPECT_EQ(comm.read(&server.id, buffer.data(), 4096, true), c.count) << c.name;
        EXPECT_EQ(std::string(buffer.data()), c.received) << c.name;
        // Even the 'c' and 'd' decoded after the zero byte in the third case are cleared, so the
        // text always ends at its first zero byte.
        EXPECT_TRUE(std::all_of(buffer.begin() + c.received.size(), buffer.end(), [](char b) { return b == 0; }))
            << c.name;
        // Each case uses its own pipe name and closes both ends, so no message carries over into
        // the next case.
        comm.close(&client.id);
        comm.close(&server.id);
    }
}

TEST_F(ExportsTest, WriteReportsWhatWentOut)
{
    CommunicationCommonField_t server;
    CommunicationCommonField_t client;
    OpenPair("p", server, client);
    EXPECT_EQ(Write(client, "hello", false), 5);
    EXPECT_EQ(Write(client, "hello", true), 8);
    EXPECT_EQ(Write(client, "", false), 0);
    // A null data pointer sends nothing and reports 0, whatever length is given.
    EXPECT_EQ(comm.write(&client.id, nullptr, 5, false), 0);
    char buffer[64] = {};
    EXPECT_EQ(comm.read(&server.id, buffer, sizeof buffer, false), 5);
    // A decoding read reports the encoded length, 8, not the 5 bytes it decoded.
    EXPECT_EQ(comm.read(&server.id, buffer, sizeof buffer, true), 8);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(comm.read(&server.id, buffer, sizeof buffer, false), 0);  // the empty message
}

// A length the caller got wrong (far more than its data) is refused before the
// library allocates anything for it, with a log line; the channel stays usable.
TEST_F(ExportsTest, LengthThatWouldAllocateTooMuchIsRefusedBeforeAnything)
{
    CommunicationCommonField_t server;
    CommunicationCommonField_t client;
    OpenPair("p", server, client);
    const char data[] = "x";
    struct Row {
        uint32_t length;
        bool encode;
        const char* logged;
    };
    // The logged size is the message's size after any encoding: 4294967295 / 3 × 4 = 5726623060,
    // and 3221225472 / 3 × 4 = 4294967296, one past the uint32_t range. A plain write logs the
    // length as given.
    for (const Row& row : {Row{0xFFFFFFFFu, true, "a message of 5726623060 bytes is too long"},
                           Row{0xC0000000u, true, "a message of 4294967296 bytes is too long"},
                           Row{0xFFFFFFFFu, false, "a message of 4294967295 bytes is too long"}}) {
        SCOPED_TRACE(row.logged);
        EXPECT_EQ(comm.write(&client.id, data, row.length, row.encode), 0);
        EXPECT_EQ(CountOf(log(), row.logged), 1u) << log();
    }
    EXPECT_EQ(Write(client, "after", true), 8);
    char buffer[64] = {};
    // The first message to arrive is "after", so none of the refused writes reached the pipe.
    EXPECT_EQ(comm.read(&server.id, buffer, sizeof buffer, true), 8);  // nothing of the refused writes came first
    EXPECT_STREQ(buffer, "after");
}

TEST_F(ExportsTest, LongMessageComesInPartsWithTheErrorLogged)
{
    CommunicationCommonField_t server;
    CommunicationCommonField_t client;
    OpenPair("p", server, client);
    const std::string message = PatternBytes(5000);
    ASSERT_EQ(Write(client, message, false), 5000);
    std::string buffer(4096, '\0');
    // A 4096-byte buffer takes the first part; the rest comes on the next read.
    EXPECT_EQ(comm.read(&server.id, buffer.data(), 4096, false), 4096);
    EXPECT_EQ(buffer, message.substr(0, 4096));
    // 5000 − 4096 leaves 904 bytes.
    EXPECT_EQ(comm.read(&server.id, buffer.data(), 4096, false), 904);
    EXPECT_EQ(buffer.substr(0, 904), message.substr(4096));
    // Only the first read, which leaves data behind, logs the more-data code.
    EXPECT_EQ(CountOf(log(), "): " + platform::PipePath("p").string() + " pipe read faild, error code is " +
                                 std::to_string(platform::kPipeMoreData) + "\n"),
              1u)
        << log();
}

TEST_F(ExportsTest, ReadLeavesHowTheMessageEndedInErrno)
{
    // The service tells a message that goes on, an empty message and a closed
    // peer apart by this, as by a pipe's last error.
    CommunicationCommonField_t server;
    CommunicationCommonField_t client;
    OpenPair("p", server, client);
    ASSERT_EQ(Write(client, PatternBytes(5000), false), 5000);
    ASSERT_EQ(Write(client, "", false), 0);
    std::string buffer(4096, '\0');
    for (const bool decode : {false, true}) {
        SCOPED_TRACE(decode);
        if (decode) {
            // 3100 bytes encode to ⌈3100 / 3⌉ × 4 = 1034 × 4 = 4136 characters, more than one 4096
            // buffer, so a decoding read also comes in two parts.
            ASSERT_EQ(Write(client, std::string(3100, 'x'), true), 4136);
        }
        EXPECT_EQ(comm.read(&server.id, buffer.data(), 4096, decode), 4096);
        EXPECT_EQ(errno, platform::kPipeMoreData);
        EXPECT_GT(comm.read(&server.id, buffer.data(), 4096, decode), 0);
        // A read that finishes its message sets errno to 0 rather than leaving it unchanged.
        EXPECT_EQ(errno, 0);
        if (!decode) {
            // errno is set beforehand so the check below shows that the read of the empty message
            // clears it. A 0 with errno 0 is an empty message; a 0 with kPipePeerClosed is a
            // closed peer.
            errno = EINVAL;
            EXPECT_EQ(comm.read(&server.id, buffer.data(), 4096, decode), 0);  // the empty message
            EXPECT_EQ(errno, 0);
        }
    }
    comm.close(&client.id);
    EXPECT_EQ(comm.read(&server.id, buffer.data(), 4096, false), 0);
    EXPECT_EQ(errno, platform::kPipePeerClosed);
}

// The shared-memory exports on a pipe's id, and the port probe without an
// address: their failure codes and a log line each.
TEST_F(ExportsTest, SharedMemoryExportsOnAPipeAnswerWithTheirFailureCodes)
{
    auto server = Record("p", true);
    ASSERT_EQ(comm.init(&server), kCommSuccess);
    // The view starts as a pointer that is not null, so the check below can show that a failed map
    // clears it.
    void* view = &server;
    EXPECT_EQ(comm.map(&server.id, &view, 64), kCommSetupFailed);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(comm.map(&server.id, nullptr, 64), kCommSetupFailed);
    EXPECT_EQ(comm.unmap(&server.id), kCommSuccess);
    EXPECT_EQ(comm.signal(&server.id), kCommSuccess);
    EXPECT_EQ(comm.reset(&server.id), kCommSuccess);
    EXPECT_EQ(comm.wait(&server.id), kCommSetupFailed);
    // Five of the six calls on the pipe's id log this line.
    EXPECT_EQ(CountOf(log(), "channel " + std::to_string(server.id) + " is no open shared memory channel"), 5u)
        << log();
    EXPECT_EQ(comm.map(nullptr, &view, 64), kCommSetupFailed);
    EXPECT_EQ(comm.wait(nullptr), kCommSetupFailed);
    // On a null id, map and wait fail while signal answers success.
    EXPECT_EQ(comm.signal(nullptr), kCommSuccess);
    EXPECT_EQ(comm.isPortOpen(nullptr, 0), kCommSetupFailed);
    // The port probe without an address logs one line, under either function's name.
    EXPECT_EQ(CountOf(log(), "[nvx_comm_is_port_open]") + CountOf(log(), "[socket_is_port_open]"), 1u) << log();
}

TEST_F(ExportsTest, ClosingTheServerDisconnectsTheClient)
{
    CommunicationCommonField_t server;
    CommunicationCommonField_t client;
    OpenPair("p", server, client);
    EXPECT_NE(comm.close(&server.id), 0);
    char buffer[64];
    EXPECT_EQ(comm.read(&client.id, buffer, sizeof buffer, false), 0);
    EXPECT_EQ(Write(client, "late", false), 0);
    // Closing the server also removes the pipe's file.
    EXPECT_FALSE(fs::exists(platform::PipePath("p")));
}

TEST_F(ExportsTest, CloseWakesAThreadBlockedOnTheChannel)
{
    auto waiting = Record("waiting", true);
    ASSERT_EQ(comm.init(&waiting), kCommSuccess);
    testsupport::BlockingCallProbe connecting;
    // Connect on a server with no client waits, and so does a read with no message; both run on
    // their own threads.
    auto connect = std::async(std::launch::async, [&] {
        connecting.Entering();
        return comm.connect(&waiting);
    });

    CommunicationCommonField_t server;
    CommunicationCommonField_t client;
    OpenPair("reading", server, client);
    testsupport::BlockingCallProbe reading;
    auto read = std::async(std::launch::async, [&] {
        char buffer[64];
        reading.Entering();
        return comm.read(&server.id, buffer, sizeof buffer, false);
    });
    // The closes come only after both threads are seen blocked, so the test shows a wake-up and
    // not a call that failed before it waited.
    ASSERT_TRUE(connecting.WaitUntilBlocked());
    ASSERT_TRUE(reading.WaitUntilBlocked());
    int32_t waitingId = waiting.id;
    EXPECT_NE(comm.close(&waitingId), 0);
    EXPECT_NE(comm.close(&server.id), 0);
    // The woken calls answer as on a closed channel: connect with kCommPipeUnreachable, read with
    // 0.
    EXPECT_EQ(connect.get(), kCommPipeUnreachable);
    EXPECT_EQ(read.get(), 0);
}

// Several threads, each with its own channel pairs, all through the one
// registry: every reply reaches the thread that asked for it.
TEST_F(ExportsTest, ConcurrentChannelPairsKeepTheirOwnMessages)
{
    // 8 threads × 40 rounds give 320 pairs, each with a name unique to its thread and round.
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string name = "pair_" + std::to_string(t) + "_" + std::to_string(round);
                auto server = Record(name, true);
                auto client = Record(name, false);
                // A pair that fails to set up counts as a failure and is skipped; nothing is
                // closed for it.
                if (comm.init(&server) != 0 || comm.init(&client) != 0 || comm.connect(&server) != 0) {
                    ++failures;
                    continue;
                }
                const std::string request = "request of " + name;
                std::vector<char> buffer(4096);
                const bool asked = Write(client, request, true) > 0 &&
                                   comm.read(&server.id, buffer.data(), 4096, true) > 0 &&
                                   std::string(buffer.data()) == request;
                const std::string reply = "reply to " + name + "\n";
                std::vector<char> replyBuffer(262144);
                const int32_t got = asked ? (Write(server, reply, false),
                                             comm.read(&client.id, replyBuffer.data(), 262143, false))
                                          : 0;
                // std::max keeps a negative count from reaching the string constructor.
                if (!asked || std::string(replyBuffer.data(), std::max(got, 0)) != reply)
                    ++failures;
                // An open channel closes with a nonzero answer, so 0 from either close means the
                // channel was already gone.
                if (comm.close(&client.id) == 0 || comm.close(&server.id) == 0)
                    ++failures;
            }
        });
    for (auto& thread : threads)
        thread.join();
    // Any failure from any thread fails the test; the atomic counter lets every thread add to it
    // without a lock.
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
