// The platform's named pipes: where they live, who may use them, and how each
// end reads what the other wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <Poco/Environment.h>

#include "blocked_thread.h"
#include "comm_library.h"
#include "platform/named_pipe.h"

namespace {

namespace fs = std::filesystem;
using platform::NamedPipe;
using platform::OsError;
using platform::PipeReadMode;
using platform::PipeTransfer;
using testsupport::PatternBytes;
using testsupport::ScopedRuntimeFolder;

// Server and Client report a failure through a non-fatal EXPECT carrying the OS message and then
// return null, so callers ASSERT on the result before using it.
class NamedPipeTest : public ::testing::Test {
protected:
    std::unique_ptr<NamedPipe> Server(const std::string& name, PipeReadMode mode = PipeReadMode::Message)
    {
        OsError error;
        // The read mode sets how the server end reads: Message keeps the boundaries between the
        // client's writes, and Byte joins them.
        auto pipe = NamedPipe::Create(name, mode, error);
        EXPECT_TRUE(pipe) << error.message;
        return pipe;
    }

    std::unique_ptr<NamedPipe> Client(const std::string& name)
    {
        OsError error;
        // Open needs a server of that name that is still free; otherwise it fails at once with
        // ENOENT, as the tests below show.
        auto pipe = NamedPipe::Open(name, error);
        EXPECT_TRUE(pipe) << error.message;
        return pipe;
    }

    // A connected pair: server first, then the client, then the server's wait.
    void Connect(const std::string& name, PipeReadMode mode = PipeReadMode::Message)
    {
        // Order matters: Open needs the listening pipe to exist first. A client that opened before
        // the wait is taken at once, so WaitForClient returns no error without a second thread.
        server = Server(name, mode);
        ASSERT_TRUE(server);
        client = Client(name);
        ASSERT_TRUE(client);
        ASSERT_FALSE(server->WaitForClient());
    }

    static PipeTransfer Put(NamedPipe& pipe, const std::string& bytes)
    {
        // The string size is cast to uint32_t; the PipeTransfer returned carries the count written
        // and the error.
        return pipe.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }

    // One read; the bytes it returned.
    static std::string Take(NamedPipe& pipe, uint32_t size, PipeTransfer* transfer = nullptr)
    {
        // The buffer is sized to the request and cut to got.count afterwards, so only the bytes
        // read are compared. A zero-byte read gives "", which is how a closed peer and a
        // disconnect show up below.
        std::string buffer(size, '\0');
        const PipeTransfer got = pipe.Read(buffer.data(), size);
        if (transfer != nullptr)
            *transfer = got;
        buffer.resize(got.count);
        return buffer;
    }

    // Declared before server and client, so it is built first and destroyed last: the pipes are
    // closed before the runtime folder goes away.
    ScopedRuntimeFolder runtime;
    std::unique_ptr<NamedPipe> server;
    std::unique_ptr<NamedPipe> client;
};

TEST_F(NamedPipeTest, PipesLiveInAPrivateFolderUnderTheRuntimeFolder)
{
    // PipePath joins the pipe name to the pipe folder under the runtime folder. After the first
    // Create that folder exists with owner-only permissions (0700).
    EXPECT_EQ(platform::PipePath("ClipsmithServer_receive_1_1"), runtime.pipeFolder() / "ClipsmithServer_receive_1_1");
    Connect("p");
    EXPECT_EQ(fs::status(runtime.pipeFolder()).permissions(), fs::perms::owner_all);
}

TEST_F(NamedPipeTest, WithoutARuntimeFolderPipesLiveInTmp)
{
    // An empty or relative XDG_RUNTIME_DIR is ignored and the folder falls back under /tmp. The
    // rfind(prefix, 0) == 0 check is a starts-with test on the folder name.
    for (const char* value : {"", "relative/folder"}) {
        Poco::Environment::set("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(platform::PipeFolder().parent_path(), fs::path("/tmp")) << value;
        EXPECT_EQ(platform::PipeFolder().filename().string().rfind("nvxpipe-", 0), 0u) << value;
    }
}

TEST_F(NamedPipeTest, LooseFolderIsMadePrivateAgain)
{
    fs::create_directory(runtime.pipeFolder());
    // The folder is opened up to 0777 before the first Create, which must tighten it back to 0700
    // rather than fail.
    fs::permissions(runtime.pipeFolder(), fs::perms::all);
    Connect("p");
    EXPECT_EQ(fs::status(runtime.pipeFolder()).permissions(), fs::perms::owner_all);
}

TEST_F(NamedPipeTest, FolderThatIsALinkIsRefused)
{
    fs::create_directory(runtime.path() / "elsewhere");
    // With a symbolic link in place of the pipe folder, both Create and Open fail with EACCES, and
    // nothing is created in the link's target.
    fs::create_directory_symlink(runtime.path() / "elsewhere", runtime.pipeFolder());
    OsError error;
    EXPECT_FALSE(NamedPipe::Create("p", PipeReadMode::Message, error));
    EXPECT_EQ(error.code, EACCES) << error.message;
    EXPECT_FALSE(NamedPipe::Open("p", error));
    EXPECT_EQ(error.code, EACCES) << error.message;
    EXPECT_TRUE(fs::is_empty(runtime.path() / "elsewhere"));
}

TEST_F(NamedPipeTest, NamesThatAreNotFileNamesAreRefused)
{
    // The three-argument string constructor keeps the embedded NUL; built from a C string, the
    // name would stop at "a".
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "../escape", std::string("a\0b", 3)}) {
        OsError error;
        EXPECT_FALSE(NamedPipe::Create(name, PipeReadMode::Message, error)) << name;
        EXPECT_EQ(error.code, EINVAL) << name;
        EXPECT_FALSE(NamedPipe::Open(name, error)) << name;
        EXPECT_EQ(error.code, EINVAL) << name;
    }
    EXPECT_FALSE(fs::exists(runtime.path() / "escape"));
}

TEST_F(NamedPipeTest, NameTooLongForASocketPathIsRefused)
{
    OsError error;
    // 120 characters plus the folder path exceed the path limit of a Unix socket address, so
    // Create refuses the name with ENAMETOOLONG.
    EXPECT_FALSE(NamedPipe::Create(std::string(120, 'n'), PipeReadMode::Message, error));
    EXPECT_EQ(error.code, ENAMETOOLONG);
}

TEST_F(NamedPipeTest, MissingPipeFailsAtOnce)
{
    OsError error;
    // Open reports ENOENT at once instead of waiting for a server, both before the folder exists
    // and when only other pipes are in it.
    EXPECT_FALSE(NamedPipe::Open("p", error));  // not even the folder exists yet
    EXPECT_EQ(error.code, ENOENT) << error.message;
    auto other = Server("other");
    EXPECT_FALSE(NamedPipe::Open("p", error));
    EXPECT_EQ(error.code, ENOENT) << error.message;
}

TEST_F(NamedPipeTest, ClientThatOpenedBeforeTheWaitIsTakenAtOnce)
{
    server = Server("p");
    client = Client("p");
    ASSERT_TRUE(server && client);
    EXPECT_FALSE(server->WaitForClient());
    // A second wait on a pipe whose client is already in also returns no error at once.
    EXPECT_FALSE(server->WaitForClient());  // already connected: nothing to wait for
    EXPECT_EQ(Put(*client, "x").count, 1u);
    EXPECT_EQ(Take(*server, 10), "x");
}

TEST_F(NamedPipeTest, PipeServesOneClient)
{
    Connect("p");
    OsError error;
    // Once one client is connected, the name takes no second client: Open fails with ENOENT.
    EXPECT_FALSE(NamedPipe::Open("p", error));
    EXPECT_EQ(error.code, ENOENT) << error.message;
}

TEST_F(NamedPipeTest, NewServerOfTheSameNameTakesTheName)
{
    auto older = Server("p");
    server = Server("p");
    ASSERT_TRUE(older && server);
    // The older server shares the name, so closing it must leave the newer server's pipe in place;
    // the client opened afterwards still reaches the newer one.
    older.reset();  // must not take the newer server's name with it
    client = Client("p");
    ASSERT_TRUE(client);
    EXPECT_FALSE(server->WaitForClient());
    EXPECT_EQ(Put(*client, "hello").count, 5u);
    EXPECT_EQ(Take(*server, 100), "hello");
}

TEST_F(NamedPipeTest, ServerReadsEachWriteAsOneMessage)
{
    Connect("p");
    EXPECT_EQ(Put(*client, "first").count, 5u);
    EXPECT_EQ(Put(*client, "second").count, 6u);
    // In Message mode each write is its own read, even though 4096 bytes of room would hold both.
    EXPECT_EQ(Take(*server, 4096), "first");
    EXPECT_EQ(Take(*server, 4096), "second");
}

TEST_F(NamedPipeTest, LongMessageContinuesInTheNextServerRead)
{
    Connect("p");
    const std::string message = PatternBytes(5000);
    EXPECT_EQ(Put(*client, message).count, 5000u);
    PipeTransfer first;
    PipeTransfer second;
    // A 5000-byte message read into 4096 bytes gives the first 4096 bytes and kPipeMoreData; the
    // next read gives the remaining 904 bytes and error 0.
    EXPECT_EQ(Take(*server, 4096, &first), message.substr(0, 4096));
    EXPECT_EQ(first.error, platform::kPipeMoreData);
    EXPECT_EQ(Take(*server, 4096, &second), message.substr(4096));
    EXPECT_EQ(second.error, 0);
}

TEST_F(NamedPipeTest, EmptyMessageIsAnEmptyServerRead)
{
    Connect("p");
    // A zero-length write is delivered as an empty message of its own with error 0, which the
    // error code tells apart from a closed peer's kPipePeerClosed.
    EXPECT_EQ(Put(*client, "").count, 0u);
    EXPECT_EQ(Put(*client, "after").count, 5u);
    PipeTransfer empty;
    EXPECT_EQ(Take(*server, 100, &empty), "");
    EXPECT_EQ(empty.error, 0);
    EXPECT_EQ(Take(*server, 100), "after");
}

TEST_F(NamedPipeTest, ClientReadsWhatHasArrivedAcrossMessages)
{
    Connect("p");
    for (const char* part : {"ab", "", "cd", "ef"})
        Put(*server, part);
    // Client reads are a byte stream: the server's four writes, the empty one included, come back
    // joined in one read.
    EXPECT_EQ(Take(*client, 100), "abcdef");
}

TEST_F(NamedPipeTest, ClientReadStopsAtItsBufferAndTheRestFollows)
{
    Connect("p");
    Put(*server, "0123456789");
    EXPECT_EQ(Take(*client, 4), "0123");
    // A 4-byte read takes "0123" and leaves the other 6 bytes for the next read.
    EXPECT_EQ(Take(*client, 100), "456789");
}

TEST_F(NamedPipeTest, LargestReplyArrivesWholeInOneClientRead)
{
    Connect("p");
    const std::string reply = PatternBytes(262143, 7);
    // The reply is larger than the socket's buffer: the write finishes only
    // while the client reads.
    auto writing = std::async(std::launch::async, [&] { return Put(*server, reply).count; });
    // The buffer is one byte larger than the 262143-byte reply, and a single client read must
    // return all of it while the server's write is still going on.
    EXPECT_EQ(Take(*client, 262144), reply);
    // get() waits for the write to end and checks that it reported every byte as written.
    EXPECT_EQ(writing.get(), 262143u);
}

TEST_F(NamedPipeTest, ServerInByteModeReadsAcrossMessages)
{
    Connect("p", PipeReadMode::Byte);
    Put(*client, "ab");
    Put(*client, "cd");
    // In Byte mode the server's read joins the two writes into "abcd".
    EXPECT_EQ(Take(*server, 100), "abcd");
}

TEST_F(NamedPipeTest, PeerThatClosedReadsAsZeroAndWritesFailWithoutASignal)
{
    Connect("p");
    Put(*client, "last words");
    client.reset();
    // Bytes the client wrote before closing are still read first; only the read after them sees
    // the close.
    EXPECT_EQ(Take(*server, 100), "last words");
    PipeTransfer closed;
    EXPECT_EQ(Take(*server, 100, &closed), "");
    EXPECT_EQ(closed.error, platform::kPipePeerClosed);
    // The write fails with count 0 and EPIPE and returns normally; had a SIGPIPE been raised, it
    // would have ended the test process here.
    const PipeTransfer written = Put(*server, "anyone?");
    EXPECT_EQ(written.count, 0u);
    EXPECT_EQ(written.error, EPIPE);
}

TEST_F(NamedPipeTest, DisconnectWakesAThreadWaitingForItsClient)
{
    server = Server("p");
    ASSERT_TRUE(server);
    testsupport::BlockingCallProbe probe;
    auto waiting = std::async(std::launch::async, [&] {
        probe.Entering();
        return server->WaitForClient();
    });
    // The test goes on only after the probe reports the waiting thread blocked, so Disconnect hits
    // a thread that is already inside WaitForClient.
    ASSERT_TRUE(probe.WaitUntilBlocked());
    server->Disconnect();
    // The woken wait returns an error, and Disconnect also removes the pipe's file from the pipe
    // folder.
    EXPECT_TRUE(waiting.get());
    EXPECT_FALSE(fs::exists(platform::PipePath("p")));
}

TEST_F(NamedPipeTest, DisconnectWakesAThreadBlockedInARead)
{
    Connect("p");
    testsupport::BlockingCallProbe probe;
    auto reading = std::async(std::launch::async, [&] {
        probe.Entering();
        return Take(*server, 100);
    });
    ASSERT_TRUE(probe.WaitUntilBlocked());
    server->Disconnect();
    // The blocked read returns with no bytes, and the client then reads zero bytes as well,
    // because its server is gone.
    EXPECT_EQ(reading.get(), "");
    EXPECT_EQ(Take(*client, 100), "");  // the client sees the server gone
}

}  // namespace
