// The shared-memory and socket transports through the staged library's
// exports, in one process: status codes, log lines, the faults they must not
// have, and bad input. Sockets use 127.0.0.1 only.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fstream>

#include "blocked_thread.h"
#include "comm_library.h"
#include "platform/tcp_socket.h"
#include "temp_folder.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class TransportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(comm.loaded()) << comm.error();
        fs::create_directories(logs);
    }

    CommunicationCommonField_t Memory(const std::string& name, uint32_t size, bool server = true) const
    {
        auto record = PipeRecord(name, server, logs);
        MakeSharedMemoryRecord(record, size);
        return record;
    }

    CommunicationCommonField_t Socket(bool server, int32_t onPort) const
    {
        auto record = PipeRecord(server ? "listener" : "client", server, logs);
        MakeSocketRecord(record, onPort);
        return record;
    }

    int32_t Write(int32_t id, const std::string& bytes, bool encode)
    {
        return comm.write(&id, bytes.data(), static_cast<uint32_t>(bytes.size()), encode);
    }

    std::string Read(int32_t id, uint32_t size, bool decode, int32_t* count = nullptr)
    {
        std::vector<char> buffer(size);
        const int32_t got = comm.read(&id, buffer.data(), size, decode);
        if (count != nullptr)
            *count = got;
        if (decode)
            return std::string(buffer.data(), strnlen(buffer.data(), size));
        return std::string(buffer.data(), static_cast<size_t>(std::max(got, 0)));
    }

    // A listening server, a connected client and the server's side of the
    // connection (the id that the server's record lists).
    struct SocketPair {
        CommunicationCommonField_t server;
        CommunicationCommonField_t client;
        int32_t accepted = 0;
    };
    void OpenSockets(SocketPair& pair)
    {
        pair.server = Socket(true, port);
        pair.client = Socket(false, port);
        ASSERT_EQ(comm.init(&pair.server), kCommSuccess);
        ASSERT_EQ(comm.init(&pair.client), kCommSuccess);
        ASSERT_EQ(comm.connect(&pair.client), kCommSuccess);
        ASSERT_EQ(comm.connect(&pair.server), kCommSuccess);
        ASSERT_EQ(int32_t{pair.server.clientCount}, 1);  // copied: the record is packed
        pair.accepted = pair.server.clientSockets[0];
    }

    std::string log() const { return ReadText(logs / "NVXCommunication.log"); }

    TempFolder folder;
    fs::path logs = folder / "Logs";
    CommunicationLibrary comm{StagedClientCommunicationLibrary()};
    int32_t port = FreeLoopbackPort();
};

// --- shared memory ---

TEST_F(TransportsTest, SecondChannelOfANameOpensTheFirstsMapping)
{
    const std::string name = UniqueName("m");
    auto first = Memory(name, 64);
    auto second = Memory(name, 64, false);
    ASSERT_EQ(comm.init(&first), kCommSuccess);
    ASSERT_EQ(comm.init(&second), kCommSuccess);
    EXPECT_NE(first.id, 0);
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(comm.connect(&first), kCommBadRequest);  // shared memory needs no connect
    EXPECT_EQ(CountOf(log(), "Shared memory is " + name + " init\n"), 2u);
    EXPECT_EQ(CountOf(log(), "): " + name + " is create\n"), 1u) << log();
    EXPECT_EQ(CountOf(log(), "): " + name + " is open\n"), 1u) << log();
    EXPECT_EQ(CountOf(log(), "): " + name + "_event is create\n"), 1u) << log();
    EXPECT_EQ(CountOf(log(), "): " + name + "_event is open\n"), 1u) << log();

    // A read takes the whole buffer: the message and what the mapping holds behind it.
    const std::string message = PatternBytes(10);
    ASSERT_EQ(Write(first.id, message, false), 10);
    int32_t count = 0;
    EXPECT_EQ(Read(second.id, 64, false, &count), message + std::string(54, '\0'));
    EXPECT_EQ(count, 64);
    EXPECT_NE(comm.close(&first.id), 0);
    EXPECT_NE(comm.close(&second.id), 0);
    EXPECT_EQ(comm.close(&second.id), 0);
}

TEST_F(TransportsTest, LeftoversOfALongerMessageDoNotExtendADecodedShorterOne)
{
    auto memory = Memory(UniqueName("m"), 64);
    ASSERT_EQ(comm.init(&memory), kCommSuccess);
    ASSERT_EQ(Write(memory.id, "abcdef", true), 8);  // "YWJjZGVm"
    EXPECT_EQ(Read(memory.id, 64, true), "abcdef");
    ASSERT_EQ(Write(memory.id, "abc", true), 4);  // "YWJj": no padding to stop at
    int32_t count = 0;
    EXPECT_EQ(Read(memory.id, 64, true, &count), "abc");
    EXPECT_EQ(count, 64);
    // A plain read still sees the bytes behind the message.
    ASSERT_EQ(Write(memory.id, "xy", false), 2);
    EXPECT_EQ(Read(memory.id, 8, false), std::string("xyJj\0GVm", 8));
}

TEST_F(TransportsTest, MoreThanTheMappingHoldsFailsWithoutAFault)
{
    auto small = Memory(UniqueName("m"), 64);
    ASSERT_EQ(comm.init(&small), kCommSuccess);
    auto large = Memory(small.name, 1 << 20, false);  // opens the 64-byte mapping
    ASSERT_EQ(comm.init(&large), kCommSuccess);

    void* view = &large;
    EXPECT_EQ(comm.map(&large.id, &view, 1 << 20), kCommSetupFailed);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(comm.map(&large.id, &view, 0), kCommSetupFailed);
    int32_t count = -1;
    Read(large.id, 65, false, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Write(large.id, std::string(65, 'x'), false), 0);
    EXPECT_GE(CountOf(log(), "which holds 64"), 4u) << log();

    // The whole mapping is fine, and a view lives on after its channel closed.
    ASSERT_EQ(comm.map(&large.id, &view, 64), kCommSuccess);
    ASSERT_NE(view, nullptr);
    std::memcpy(view, "through the view", 16);
    ASSERT_EQ(comm.signal(&large.id), kCommSuccess);
    EXPECT_NE(comm.close(&large.id), 0);
    EXPECT_EQ(std::string(static_cast<char*>(view), 16), "through the view");

    // A read that asked for too much consumed nothing: the signal is still there.
    Read(small.id, 65, false, &count);
    EXPECT_EQ(count, 0);
    auto read = std::async(std::launch::async, [&] { return Read(small.id, 16, false); });
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(read.get(), "through the view");
    EXPECT_EQ(comm.unmap(&large.id), kCommSuccess);
}

// A write that could not be placed raises no event, and a read whose wait
// failed reports nothing read.
TEST_F(TransportsTest, FailedWriteDoesNotSignalAndAFailedWaitReadsNothing)
{
    auto memory = Memory(UniqueName("m"), 16);
    ASSERT_EQ(comm.init(&memory), kCommSuccess);
    EXPECT_EQ(Write(memory.id, std::string(17, 'x'), false), 0);
    auto waited = std::async(std::launch::async, [&] {
        int32_t id = memory.id;
        return comm.wait(&id);
    });
    EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
    ASSERT_EQ(Write(memory.id, "fits", false), 4);
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waited.get(), kCommSuccess);

    ASSERT_EQ(comm.reset(&memory.id), kCommSuccess);
    auto read = std::async(std::launch::async, [&] {
        int32_t count = -1;
        Read(memory.id, 16, false, &count);
        return count;
    });
    EXPECT_EQ(read.wait_for(300ms), std::future_status::timeout);
    EXPECT_NE(comm.close(&memory.id), 0);  // the wait fails
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(read.get(), 0);
    EXPECT_NE(log().find("was closed while waiting"), std::string::npos) << log();
}

TEST_F(TransportsTest, SharedMemoryBadInputGetsItsCodeAndALogLine)
{
    struct Case {
        const char* what;
        std::string name;
        uint32_t size;
    };
    const Case cases[] = {
        {"empty name", "", 64},
        {"name with a slash", "a/b", 64},
        {"size 0 for a new mapping", UniqueName("zero"), 0},
    };
    for (const auto& c : cases) {
        auto record = Memory(c.name, c.size);
        record.id = 77;
        EXPECT_EQ(comm.init(&record), kCommCreateFailed) << c.what;
        EXPECT_EQ(record.id, 77) << c.what;
        EXPECT_EQ(CountOf(log(), "): " + c.name + " is create failed, errror code is "), 1u) << c.what << log();
    }

    // A closed channel: every export answers with its code.
    auto closed = Memory(UniqueName("m"), 64);
    ASSERT_EQ(comm.init(&closed), kCommSuccess);
    ASSERT_NE(comm.close(&closed.id), 0);
    void* view = nullptr;
    EXPECT_EQ(comm.map(&closed.id, &view, 64), kCommSetupFailed);
    EXPECT_EQ(comm.wait(&closed.id), kCommSetupFailed);
    EXPECT_EQ(comm.signal(&closed.id), kCommSuccess);
    EXPECT_EQ(comm.reset(&closed.id), kCommSuccess);
    EXPECT_EQ(comm.unmap(&closed.id), kCommSuccess);
    EXPECT_EQ(Write(closed.id, "x", false), 0);
    int32_t count = -1;
    Read(closed.id, 8, false, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(comm.close(&closed.id), 0);
    EXPECT_EQ(CountOf(log(), "channel " + std::to_string(closed.id) + " is no open shared memory channel"), 6u)
        << log();
}

// Lines of this process's memory map that map the shared-memory object.
size_t MappingsOf(const std::string& name)
{
    std::ifstream maps("/proc/self/maps");
    size_t count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0)
            ++count;
    return count;
}

// Another process of the same user shrinks the object under a channel that has
// a view and a read waiting on it: every later access is refused with its
// failure code and a log line, never raised as a bus error.
TEST_F(TransportsTest, ObjectShrunkByAnotherProcessIsRefusedWithoutABusError)
{
    auto memory = Memory(UniqueName("shrunk"), 4096);
    ASSERT_EQ(comm.init(&memory), kCommSuccess);
    void* view = nullptr;
    ASSERT_EQ(comm.map(&memory.id, &view, 4096), kCommSuccess);
    auto waiting = std::async(std::launch::async, [&] {
        int32_t count = -1;
        Read(memory.id, 4096, false, &count);  // mapped while the object was whole
        return count;
    });
    ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    const std::string object = "/dev/shm/nvx-" + std::to_string(::geteuid()) + "-m-" + memory.name;
    const ProgramResult shrink = RunProgram("truncate", {"-s", "16", object});
    ASSERT_EQ(shrink.exitCode, 0) << shrink.output;
    ASSERT_EQ(comm.signal(&memory.id), kCommSuccess);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0);

    EXPECT_EQ(Write(memory.id, std::string(64, 'w'), false), 0);
    void* again = &memory;
    EXPECT_EQ(comm.map(&memory.id, &again, 4096), kCommSetupFailed);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(CountOf(log(), "which holds 16"), 3u) << log();
    // What still fits is still served.
    EXPECT_EQ(Write(memory.id, "fits", false), 4);
    EXPECT_EQ(Read(memory.id, 16, false).substr(0, 4), "fits");
    EXPECT_EQ(comm.unmap(&memory.id), kCommSuccess);
    EXPECT_NE(comm.close(&memory.id), 0);
}

// The same for the event's object: a wait blocked on it is released with the
// wait's failure code (nobody could wake it any more), as it is by closing the
// channel, and later calls answer their codes with a log line.
TEST_F(TransportsTest, WaitIsReleasedWhenTheEventsObjectShrinksOrTheChannelCloses)
{
    for (const bool shrinks : {true, false}) {
        SCOPED_TRACE(shrinks ? "the event's object shrunk by another process" : "the channel closed");
        auto memory = Memory(UniqueName("released"), 64);
        ASSERT_EQ(comm.init(&memory), kCommSuccess);
        BlockingCallProbe waiting;
        auto wait = std::async(std::launch::async, [&] {
            int32_t id = memory.id;
            waiting.Entering();
            return comm.wait(&id);
        });
        ASSERT_TRUE(waiting.WaitUntilBlocked());
        if (shrinks) {
            const std::string object = "/dev/shm/nvx-" + std::to_string(::geteuid()) + "-e-" + memory.name + "_event";
            const ProgramResult shrink = RunProgram("truncate", {"-s", "0", object});
            ASSERT_EQ(shrink.exitCode, 0) << shrink.output;
        } else {
            EXPECT_NE(comm.close(&memory.id), 0);
        }
        ASSERT_EQ(wait.wait_for(60s), std::future_status::ready) << "the waiter stays blocked";
        EXPECT_EQ(wait.get(), kCommSetupFailed);
        if (!shrinks)
            continue;
        EXPECT_EQ(comm.signal(&memory.id), kCommSuccess);
        EXPECT_EQ(comm.reset(&memory.id), kCommSuccess);
        EXPECT_EQ(comm.wait(&memory.id), kCommSetupFailed);
        int32_t count = -1;
        Read(memory.id, 64, false, &count);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(CountOf(log(), "it no longer holds an event"), 5u) << log();
        EXPECT_NE(comm.close(&memory.id), 0);
    }
}

TEST_F(TransportsTest, ViewReplacedByASecondMapIsUnmapped)
{
    auto memory = Memory(UniqueName("views"), 64);
    ASSERT_EQ(comm.init(&memory), kCommSuccess);
    const std::string object = "nvx-" + std::to_string(::geteuid()) + "-m-" + memory.name;
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(comm.map(&memory.id, &first, 64), kCommSuccess);
    EXPECT_EQ(MappingsOf(object), 1u);
    ASSERT_EQ(comm.map(&memory.id, &second, 32), kCommSuccess);
    EXPECT_EQ(MappingsOf(object), 1u) << "the first view is still mapped";
    std::memcpy(second, "second", 6);
    EXPECT_EQ(comm.unmap(&memory.id), kCommSuccess);
    EXPECT_EQ(MappingsOf(object), 0u);
    EXPECT_NE(comm.close(&memory.id), 0);
}

// --- sockets ---

TEST_F(TransportsTest, SocketServerListsItsClientWhoseIdCarriesTheExchange)
{
    ASSERT_NE(port, 0);
    SocketPair pair;
    OpenSockets(pair);
    EXPECT_NE(pair.accepted, 0);
    EXPECT_NE(pair.accepted, int32_t{pair.server.id});
    EXPECT_NE(pair.accepted, int32_t{pair.client.id});
    EXPECT_EQ(CountOf(log(), "Net socket is listener init\n"), 1u);

    EXPECT_EQ(Write(pair.client.id, "hello", false), 5);
    EXPECT_EQ(Read(pair.accepted, 64, false), "hello");
    EXPECT_EQ(Write(pair.accepted, "a reply", true), 12);
    int32_t count = 0;
    EXPECT_EQ(Read(pair.client.id, 64, true, &count), "a reply");
    EXPECT_EQ(count, 12);
    EXPECT_EQ(Write(pair.client.id, "", false), 0);  // an empty message is a message
    EXPECT_EQ(Write(pair.client.id, "after", false), 5);
    EXPECT_EQ(Read(pair.accepted, 64, false, &count), "");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Read(pair.accepted, 64, false), "after");

    EXPECT_EQ(comm.close(&pair.client.id), 0);
    EXPECT_EQ(comm.close(&pair.accepted), 0);
    EXPECT_EQ(comm.close(&pair.server.id), 0);
    EXPECT_EQ(comm.close(&pair.server.id), -1);
}

// The peer's close ends the read and shuts the socket; the id stays the
// channel's until its caller closes it, so no later channel is closed by it.
TEST_F(TransportsTest, SocketThatAReadFoundClosedKeepsItsIdUntilClosed)
{
    ASSERT_NE(port, 0);
    SocketPair pair;
    OpenSockets(pair);
    ASSERT_EQ(comm.close(&pair.client.id), 0);
    int32_t count = -1;
    Read(pair.accepted, 64, false, &count);
    EXPECT_EQ(count, 0);
    Read(pair.accepted, 64, false, &count);  // at once, not blocked
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Write(pair.accepted, "late", false), 0);

    // New channels get ids of their own while the retired one is not closed.
    SocketPair next;
    auto otherPort = FreeLoopbackPort();
    next.server = Socket(true, otherPort);
    next.client = Socket(false, otherPort);
    ASSERT_EQ(comm.init(&next.server), kCommSuccess);
    ASSERT_EQ(comm.init(&next.client), kCommSuccess);
    EXPECT_NE(int32_t{next.server.id}, pair.accepted);
    EXPECT_NE(int32_t{next.client.id}, pair.accepted);
    ASSERT_EQ(comm.connect(&next.client), kCommSuccess);
    ASSERT_EQ(comm.connect(&next.server), kCommSuccess);
    EXPECT_EQ(comm.close(&pair.accepted), 0);
    EXPECT_EQ(Write(next.client.id, "still here", false), 10);
    EXPECT_EQ(Read(next.server.clientSockets[0], 64, false), "still here");
    for (int32_t id : {next.client.id, next.server.clientSockets[0], next.server.id, pair.server.id})
        EXPECT_EQ(comm.close(&id), 0) << id;
}

// A write that finds the connection broken shuts the socket too; the id
// answers as closed until its caller closes it, and only once.
TEST_F(TransportsTest, SocketThatAWriteFoundBrokenAnswersAsClosed)
{
    ASSERT_NE(port, 0);
    SocketPair pair;
    OpenSockets(pair);
    ASSERT_EQ(comm.close(&pair.client.id), 0);
    // The first writes may still be taken by the system; a bounded number of
    // them meets the peer's reset.
    int32_t written = 4096;
    for (int attempt = 0; attempt < 200 && written == 4096; ++attempt) {
        written = Write(pair.accepted, std::string(4096, 'w'), false);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_LT(written, 4096);
    EXPECT_EQ(Write(pair.accepted, "x", false), 0);  // not even the header goes
    int32_t count = -1;
    Read(pair.accepted, 8, false, &count);
    EXPECT_EQ(count, 0);
    EXPECT_GE(CountOf(log(), "send failed !"), 1u);
    EXPECT_EQ(comm.close(&pair.accepted), 0);
    EXPECT_EQ(comm.close(&pair.accepted), -1);
    EXPECT_EQ(Write(pair.accepted, "x", false), 0);
    Read(pair.accepted, 8, false, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(CountOf(log(), "channel " + std::to_string(pair.accepted) + " is not open"), 3u) << log();
    EXPECT_EQ(comm.close(&pair.server.id), 0);
}

// A header that announces more than the peer sends, or more than the buffer
// holds, never makes the read write past the buffer.
TEST_F(TransportsTest, HostileLengthHeaderIsHandledSafely)
{
    ASSERT_NE(port, 0);
    auto server = Socket(true, port);
    ASSERT_EQ(comm.init(&server), kCommSuccess);
    platform::OsError error;
    auto raw = platform::TcpSocket::Create(error);
    ASSERT_TRUE(raw) << error.message;
    ASSERT_FALSE(raw->Connect("127.0.0.1", static_cast<uint16_t>(port)));
    ASSERT_EQ(comm.connect(&server), kCommSuccess);
    const int32_t accepted = server.clientSockets[0];

    // 0xFFFFFFFF announced, 20 bytes sent, then the peer goes.
    const char header[8] = {0, 0, 0, 0, '\xFF', '\xFF', '\xFF', '\xFF'};
    ASSERT_EQ(raw->SendSome(header, sizeof header).count, 8u);
    ASSERT_EQ(raw->SendSome("twenty bytes of data", 20).count, 20u);
    raw.reset();
    int32_t count = -1;
    EXPECT_EQ(Read(accepted, 16, false, &count), "twenty bytes of ");
    EXPECT_EQ(count, 16);
    EXPECT_NE(log().find("a message of 4294967295 bytes does not fit into 16 bytes"), std::string::npos) << log();
    Read(accepted, 16, false, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(comm.close(&server.id), 0);
}

TEST_F(TransportsTest, ServerRecordRefusesANinthOrNegativeClientCount)
{
    ASSERT_NE(port, 0);
    auto server = Socket(true, port);
    ASSERT_EQ(comm.init(&server), kCommSuccess);
    for (const int32_t listed : {8, 9, -1, INT32_MIN}) {
        server.clientCount = listed;
        std::memset(server.clientSockets, 0x5A, sizeof server.clientSockets);
        const auto before = server;
        EXPECT_EQ(comm.connect(&server), kCommBadRequest) << listed;
        EXPECT_EQ(std::memcmp(&before, &server, sizeof server), 0) << listed;
    }
    EXPECT_EQ(CountOf(log(), "clients; at most 8 fit"), 4u) << log();
    EXPECT_EQ(comm.close(&server.id), 0);
}

// An accept that fails (the listener is closed meanwhile) leaves the record
// as it was.
TEST_F(TransportsTest, FailedAcceptLeavesTheClientListAlone)
{
    ASSERT_NE(port, 0);
    auto server = Socket(true, port);
    ASSERT_EQ(comm.init(&server), kCommSuccess);
    const auto before = server;
    auto accepting = std::async(std::launch::async, [&] { return comm.connect(&server); });
    EXPECT_EQ(accepting.wait_for(200ms), std::future_status::timeout);
    int32_t id = server.id;
    EXPECT_EQ(comm.close(&id), 0);
    ASSERT_EQ(accepting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(accepting.get(), kCommSetupFailed);
    EXPECT_EQ(std::memcmp(&before, &server, sizeof server), 0);
    EXPECT_NE(log().find("Server accept failed !"), std::string::npos) << log();
}

TEST_F(TransportsTest, ServerBindsOnlyToTheAddressItsRecordNames)
{
    ASSERT_NE(port, 0);
    for (const std::string ip : {"", "localhost", "127.0.0.1 ", "1.2.3", "not an address!!"}) {
        auto server = Socket(true, port);
        std::memset(server.ip, 0, sizeof server.ip);
        std::memcpy(server.ip, ip.data(), std::min(ip.size(), sizeof server.ip));
        server.id = 77;
        EXPECT_EQ(comm.init(&server), kCommSetupFailed) << ip;
        EXPECT_EQ(server.id, 77) << ip;
    }
    EXPECT_EQ(CountOf(log(), "Server bind failed !"), 5u) << log();
    EXPECT_EQ(comm.isPortOpen("localhost", port), kCommSetupFailed);

    // A client whose address is no address fails to connect.
    auto client = Socket(false, port);
    std::strcpy(client.ip, "nowhere");
    ASSERT_EQ(comm.init(&client), kCommSuccess);
    EXPECT_EQ(comm.connect(&client), kCommSetupFailed);
    EXPECT_NE(log().find("Client connect failed !"), std::string::npos);
    EXPECT_EQ(comm.close(&client.id), 0);
}

// Address reuse is really granted: a server can listen again on the port of
// one whose connection just ended.
TEST_F(TransportsTest, ServerListensAgainOnThePortOfAClosedOne)
{
    ASSERT_NE(port, 0);
    SocketPair pair;
    OpenSockets(pair);
    EXPECT_EQ(Write(pair.accepted, "bye", false), 3);
    EXPECT_EQ(Read(pair.client.id, 8, false), "bye");
    for (int32_t id : {pair.accepted, pair.client.id, pair.server.id})
        ASSERT_EQ(comm.close(&id), 0);
    auto again = Socket(true, port);
    EXPECT_EQ(comm.init(&again), kCommSuccess);
    EXPECT_EQ(log().find("Port multiplexing failed"), std::string::npos);
    EXPECT_EQ(comm.close(&again.id), 0);
}

TEST_F(TransportsTest, PortProbeTellsAFreePortFromAUsedOne)
{
    ASSERT_NE(port, 0);
    EXPECT_EQ(comm.isPortOpen("127.0.0.1", port), kCommSuccess);
    auto server = Socket(true, port);
    ASSERT_EQ(comm.init(&server), kCommSuccess);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(comm.isPortOpen("127.0.0.1", port), kCommSetupFailed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);  // the probe's pause
    EXPECT_EQ(comm.isPortOpen("127.0.0.1", port + 0x10000), kCommSetupFailed);  // only the low 16 bits count
    EXPECT_EQ(comm.close(&server.id), 0);
}

}  // namespace
