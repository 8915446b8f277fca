// The channel registry: ids, what stays after a close, and many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "CommunicationRegistry.h"
#include "comm_library.h"

namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::OsError error;
        pipe = platform::NamedPipe::Create("registry", platform::PipeReadMode::Message, error);
        ASSERT_TRUE(pipe) << error.message;
    }

    ChannelEntry Open(const std::string& name, bool server = true) const
    {
        return ChannelEntry{name, 0, server, !server, pipe};
    }

    testsupport::ScopedRuntimeFolder runtime;
    std::shared_ptr<platform::NamedPipe> pipe;  // any transport will do: the registry only holds it
    CommunicationRegistry registry;
};

TEST_F(RegistryTest, FirstChannelIdIsOneNeverZero)
{
    EXPECT_EQ(registry.Add(Open("a")), 1);
    EXPECT_EQ(registry.Add(Open("b")), 2);
    EXPECT_EQ(registry.Add(Open("c")), 3);
    EXPECT_FALSE(registry.Find(0));
}

TEST_F(RegistryTest, ClosedChannelKeepsItsEntryUntilItsIdIsGivenOutAgain)
{
    registry.Add(Open("a"));
    registry.Add(Open("b", true));
    registry.Add(Open("c"));
    EXPECT_TRUE(registry.TakePipe(2));
    EXPECT_FALSE(registry.TakePipe(2));  // closing twice finds nothing to close
    const auto closed = registry.Find(2);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->name, "b");
    EXPECT_TRUE(closed->isServer);
    EXPECT_FALSE(closed->pipe);

    EXPECT_EQ(registry.Add(Open("d", false)), 2);
    EXPECT_EQ(registry.Find(2)->name, "d");
    EXPECT_FALSE(registry.IsServer(2));
    EXPECT_EQ(registry.Add(Open("e")), 4);
}

TEST_F(RegistryTest, UnknownIdHasNoEntryAndIsNoServer)
{
    registry.Add(Open("a"));
    for (const int32_t id : {0, 2, 12345, -1, -7}) {
        EXPECT_FALSE(registry.Find(id)) << id;
        EXPECT_FALSE(registry.IsServer(id)) << id;
        EXPECT_FALSE(registry.TakePipe(id)) << id;
    }
    EXPECT_FALSE(registry.Find(0));  // looking up does not add entries
}

// A channel of any transport holds its id until its transports are taken out;
// the rest of the entry stays.
TEST_F(RegistryTest, ChannelOfAnyTransportHoldsItsIdUntilTaken)
{
    bool created = false;
    platform::OsError error;
    ChannelEntry memory;
    memory.name = "memory";
    memory.type = 1;
    memory.memory = platform::SharedMemory::OpenOrCreate(testsupport::UniqueName("registry"), 64, created, error);
    ASSERT_TRUE(memory.memory) << error.message;
    ChannelEntry socket;
    socket.name = "socket";
    socket.type = 2;
    socket.socket = platform::TcpSocket::Create(error);
    ASSERT_TRUE(socket.socket) << error.message;

    EXPECT_EQ(registry.Add(memory), 1);
    EXPECT_EQ(registry.Add(socket), 2);
    EXPECT_TRUE(registry.Update(2, [](ChannelEntry& entry) { entry.lastAccepted = 7; }));
    EXPECT_FALSE(registry.Update(3, [](ChannelEntry&) {}));
    EXPECT_EQ(registry.Add(Open("pipe")), 3);

    const auto taken = registry.TakeChannel(2);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->socket);
    EXPECT_FALSE(registry.TakeChannel(2));
    EXPECT_EQ(registry.Find(2)->lastAccepted, 7);
    EXPECT_EQ(registry.Find(2)->type, 2u);
    EXPECT_EQ(registry.Add(Open("next")), 2);
    EXPECT_TRUE(registry.TakeChannel(1)->memory);
}

// Eight threads open, look up and close channels at the same time: no id is
// held by two open channels, and every lookup finds the thread's own entry.
TEST_F(RegistryTest, ThreadsOpeningAndClosingAtOnceNeverShareAnId)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string own = "thread" + std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                const int32_t id = registry.Add(Open(own, round % 2 == 0));
                const auto found = registry.Find(id);
                if (id == 0 || !found || found->name != own || !found->pipe ||
                    registry.IsServer(id) != (round % 2 == 0))
                    ++wrong;
                if (!registry.TakePipe(id))
                    ++wrong;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Never more ids than channels open at once.
    for (int32_t id = kThreads + 1; id < kThreads + 10; ++id)
        EXPECT_FALSE(registry.Find(id)) << id;
}

}  // namespace
