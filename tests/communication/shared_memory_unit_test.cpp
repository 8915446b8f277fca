// The platform's shared memory and manual-reset events: who creates, who
// opens, how long an object lives, what a map may ask for, and the event's
// states.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "comm_library.h"
#include "platform/shared_memory.h"

namespace {

using namespace std::chrono_literals;
using testsupport::UniqueName;

std::shared_ptr<platform::SharedMemory> Open(const std::string& name, uint64_t size, bool expectCreated)
{
    // created starts as the opposite of the expected value, so the EXPECT_EQ below proves
    // OpenOrCreate wrote it rather than passing on the initial value.
    bool created = !expectCreated;
    platform::OsError error;
    auto memory = platform::SharedMemory::OpenOrCreate(name, size, created, error);
    EXPECT_TRUE(memory) << error.message;
    EXPECT_EQ(created, expectCreated) << name;
    return memory;
}

std::string ObjectPath(char kind, const std::string& name)
{
    return "/dev/shm/nvx-" + std::to_string(::geteuid()) + "-" + kind + "-" + name;
}

TEST(SharedMemoryTest, SecondHolderOpensTheFirstsObjectPrivateToTheUser)
{
    const std::string name = UniqueName("shm");
    const auto first = Open(name, 100, true);
    // Opening an existing object ignores the size asked for: the second holder asks for 4096 and
    // still sees the creator's 100 bytes.
    const auto second = Open(name, 4096, false);  // the creator's size holds
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->size(), 100u);
    struct stat info {};
    ASSERT_EQ(::stat(ObjectPath('m', name).c_str(), &info), 0);
    // Only the owning user may read or write the object: mode 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    platform::OsError error;
    const auto written = first->Map(100, error);
    const auto seen = second->Map(100, error);
    ASSERT_TRUE(written && seen) << error.message;
    // A new object starts zero-filled, and bytes written through one holder's view show up in the
    // other holder's view.
    EXPECT_EQ(seen->data()[0], '\0');  // a new object is zero-filled
    std::memcpy(written->data(), "shared", 6);
    EXPECT_EQ(std::string(seen->data(), 6), "shared");
}

TEST(SharedMemoryTest, MapMustFitTheObject)
{
    const auto memory = Open(UniqueName("shm"), 100, true);
    ASSERT_TRUE(memory);
    platform::OsError error;
    // A map must be at least 1 byte and no larger than the object: 101 fails with EINVAL, 0 fails,
    // and exactly 100 works.
    EXPECT_FALSE(memory->Map(101, error));
    EXPECT_EQ(error.code, EINVAL);
    EXPECT_FALSE(memory->Map(0, error));
    EXPECT_TRUE(memory->Map(100, error));
}

TEST(SharedMemoryTest, ObjectLivesWhileAHolderOrAViewDoes)
{
    const std::string name = UniqueName("shm");
    auto first = Open(name, 64, true);
    auto second = Open(name, 64, false);
    platform::OsError error;
    std::memcpy(first->Map(64, error)->data(), "kept", 4);
    // The first holder leaves after writing "kept"; the second still holds the object, so the
    // third opens it (created is false) with the bytes intact.
    first.reset();
    auto third = Open(name, 64, false);  // the second still holds it
    EXPECT_EQ(std::string(third->Map(64, error)->data(), 4), "kept");
    auto view = third->Map(64, error);
    second.reset();
    third.reset();
    // A view keeps the object alive even after all three holders are gone.
    EXPECT_EQ(std::string(view->data(), 4), "kept");  // the view holds it
    // With only the view left, a new holder still opens the existing object rather than creating
    // one.
    auto fourth = Open(name, 64, false);
    fourth.reset();
    view.reset();
    // Every holder has gone: made anew, zero-filled.
    auto again = Open(name, 64, true);
    EXPECT_EQ(again->Map(64, error)->data()[0], '\0');
    again.reset();
    // After the last holder is gone, the object's file under /dev/shm no longer exists.
    EXPECT_NE(::access(ObjectPath('m', name).c_str(), F_OK), 0);
}

TEST(SharedMemoryTest, BadNamesAndAnObjectOpenToOthersAreRefused)
{
    // An empty name, a slash, an embedded NUL and a 201-character name are all refused with
    // EINVAL, by events as well as by memory objects.
    for (const std::string& name : {std::string(), std::string("a/b"), std::string("a\0b", 3), std::string(201, 'n')}) {
        bool created = false;
        platform::OsError error;
        EXPECT_FALSE(platform::SharedMemory::OpenOrCreate(name, 64, created, error)) << name;
        EXPECT_EQ(error.code, EINVAL) << name;
        EXPECT_FALSE(platform::NamedEvent::OpenOrCreate(name, created, error)) << name;
    }
    // An object that anybody could have put there under our name.
    const std::string name = UniqueName("squat");
    const std::string osName = "/nvx-" + std::to_string(::geteuid()) + "-m-" + name;
    // The object is created directly under the library's per-user name and then opened to
    // everybody (0666); OpenOrCreate must refuse it with EACCES rather than use it.
    const int fd = ::shm_open(osName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0666), 0);
    ASSERT_EQ(::ftruncate(fd, 64), 0);
    bool created = false;
    platform::OsError error;
    EXPECT_FALSE(platform::SharedMemory::OpenOrCreate(name, 64, created, error));
    EXPECT_EQ(error.code, EACCES);
    ::close(fd);
    ::shm_unlink(osName.c_str());
}

TEST(SharedMemoryTest, ZeroSizeOnlyOpens)
{
    const std::string name = UniqueName("shm");
    bool created = false;
    platform::OsError error;
    // A size of 0 never creates: with no object yet it fails with EINVAL, and once the object
    // exists it opens it and reports the real size, 32.
    EXPECT_FALSE(platform::SharedMemory::OpenOrCreate(name, 0, created, error));
    EXPECT_EQ(error.code, EINVAL);
    const auto made = Open(name, 32, true);
    const auto opened = Open(name, 0, false);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size(), 32u);
}

// Holders that come and go at once from many threads (each its own holder,
// as processes are): one object at a time, made once.
TEST(SharedMemoryTest, HoldersComingAndGoingAtOnceShareOneObject)
{
    constexpr int kThreads = 8;
    const std::string name = UniqueName("race");
    std::atomic<int> ready{0};
    std::atomic<int> creators{0};
    std::vector<std::shared_ptr<platform::SharedMemory>> held(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread spins until all 8 are ready, so their OpenOrCreate calls start together;
            // exactly one may report that it created the object.
            ++ready;
            while (ready < kThreads)
                std::this_thread::yield();
            bool created = false;
            platform::OsError error;
            held[static_cast<size_t>(t)] = platform::SharedMemory::OpenOrCreate(name, 64, created, error);
            creators += created ? 1 : 0;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(creators.load(), 1);
    platform::OsError error;
    // Bytes written through the first holder must be seen by all eight holders, which proves they
    // share one object.
    std::memcpy(held[0]->Map(64, error)->data(), "one", 3);
    for (const auto& memory : held) {
        ASSERT_TRUE(memory);
        EXPECT_EQ(std::string(memory->Map(64, error)->data(), 3), "one");
    }

    // While the first holder stays, the others leave and come back: they
    // always find its object.
    held.resize(1);
    std::atomic<int> wrong{0};
    threads.clear();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 100; ++round) {
                bool created = false;
                platform::OsError failure;
                const auto memory = platform::SharedMemory::OpenOrCreate(name, 64, created, failure);
                if (!memory || created || std::string(memory->Map(64, failure)->data(), 3) != "one")
                    ++wrong;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

class NamedEventTest : public ::testing::Test {
protected:
    // Same check as Open above: created starts inverted, so it proves OpenOrCreate reported it.
    // Each test gets a new unique name, so no event state is carried over between tests.
    std::shared_ptr<platform::NamedEvent> Event(bool expectCreated)
    {
        bool created = !expectCreated;
        platform::OsError error;
        auto event = platform::NamedEvent::OpenOrCreate(name, created, error);
        EXPECT_TRUE(event) << error.message;
        EXPECT_EQ(created, expectCreated);
        return event;
    }

    std::string name = UniqueName("event");
};

TEST_F(NamedEventTest, SetStaysSetForEveryWaitUntilReset)
{
    const auto setter = Event(true);
    const auto waiter = Event(false);
    EXPECT_FALSE(waiter->IsSet());
    auto waiting = std::async(std::launch::async, [&] { return waiter->Wait(); });
    // The 200 ms timeout shows the wait blocks while the event is unset; 10 s only bounds the test
    // if Set never wakes it.
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(setter->Set());
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    // Manual reset: the event stays set, so later waits return at once, and Reset through either
    // holder clears it for both.
    EXPECT_FALSE(waiter->Wait());  // manual reset: still set
    EXPECT_TRUE(setter->IsSet());
    EXPECT_FALSE(waiter->Reset());
    EXPECT_FALSE(setter->IsSet());
}

// The reader's reset after its wait must not swallow a setting that came
// after the wait returned.
TEST_F(NamedEventTest, SecondSettingSurvivesTheFirstReadersReset)
{
    // Wait stores the generation it saw, and ResetUnlessSetSince clears the event only if no Set
    // came after that generation. Here the first reset is skipped because the second Set came
    // after it; after the next Wait no Set follows, so the reset clears the event.
    const auto event = Event(true);
    ASSERT_FALSE(event->Set());
    uint64_t generation = 0;
    ASSERT_FALSE(event->Wait(&generation));
    ASSERT_FALSE(event->Set());  // the writer's next message
    ASSERT_FALSE(event->ResetUnlessSetSince(generation));
    EXPECT_TRUE(event->IsSet());
    ASSERT_FALSE(event->Wait(&generation));
    ASSERT_FALSE(event->ResetUnlessSetSince(generation));
    EXPECT_FALSE(event->IsSet());
}

TEST_F(NamedEventTest, CloseWakesAWaiterWithAnError)
{
    const auto event = Event(true);
    const auto other = Event(false);
    auto waiting = std::async(std::launch::async, [&] { return event->Wait(); });
    auto otherWaiting = std::async(std::launch::async, [&] { return other->Wait(); });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    // Close wakes only this holder's own waiter, with ECANCELED, and any later Wait through it
    // fails at once.
    event->Close();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get().code, ECANCELED);
    EXPECT_TRUE(event->Wait());  // closed: fails at once
    // Another holder's waiter keeps waiting until the event is set.
    EXPECT_EQ(otherWaiting.wait_for(200ms), std::future_status::timeout);
    // Set through the closed holder still returns no error and wakes the other holder's waiter.
    EXPECT_FALSE(event->Set());
    ASSERT_EQ(otherWaiting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(otherWaiting.get());
}

}  // namespace
