// The shared-memory transport over the platform's shared memory and events,
// with its log lines.
#include "SharedMemory.h"

#include <algorithm>
#include <cstring>

#include "NVXCommunicationSDK.h"
#include "util/log.h"

namespace {

// Appended to the mapping's name to name its event, so a mapping "cam" is paired with the event
// "cam_event" and both sides that open the same name meet on the same event.
constexpr const char* kEventSuffix = "_event";

// The open channel's entry; logs and gives nothing for an id that is no open
// shared-memory channel.
std::optional<ChannelEntry> OpenChannel(const char* function, int32_t id, CommunicationRegistry& registry)
{
    auto entry = registry.Find(id);
    // Both the mapping and the event must be present, so read, write, map, signal, reset and wait
    // all fail for a channel whose shared_memory_event_init has not succeeded.
    if (entry && entry->type == SHARED_MEMORY && entry->memory && entry->event)
        return entry;
    UTIL_LOG_ERROR(function, "channel %d is no open shared memory channel", id);
    return std::nullopt;
}

}  // namespace

int32_t shared_memory_init(int32_t* id, const std::string& name, uint32_t size, bool isServer,
                           CommunicationRegistry& registry)
{
    bool created = false;
    platform::OsError error;
    // created tells which of the two cases happened, and it picks the log line below.
    auto memory = platform::SharedMemory::OpenOrCreate(name, size, created, error);
    if (!memory) {
        UTIL_LOG_ERROR(__func__, "%s is create failed, errror code is %d", name.c_str(), error.code);
        UTIL_LOG_ERROR(__func__, "%s", error.message.c_str());
        return kCommCreateFailed;
    }
    if (created)
        UTIL_LOG_INFO(__func__, "%s is create", name.c_str());
    else
        UTIL_LOG_INFO(__func__, "%s is open", name.c_str());
    ChannelEntry entry;
    entry.name = name;
    entry.type = SHARED_MEMORY;
    entry.isServer = isServer;
    entry.memorySize = size;
    entry.memory = std::move(memory);
    const int32_t newId = registry.Add(std::move(entry));
    // Add answers 0 when it hands out no id; *id is written only after a nonzero id, so a failed
    // init leaves the caller's id as it was.
    if (newId == 0) {
        UTIL_LOG_ERROR(__func__, "%s: no channel id left", name.c_str());
        return kCommCreateFailed;
    }
    *id = newId;
    return kCommSuccess;
}

int32_t shared_memory_event_init(int32_t id, CommunicationRegistry& registry)
{
    const auto entry = registry.Find(id);
    const std::string eventName = (entry ? entry->name : std::string()) + kEventSuffix;
    // The event's name is stored before the event is opened, so it stays on the channel even when
    // the open below fails.
    registry.Update(id, [&](ChannelEntry& channel) { channel.eventName = eventName; });
    bool created = false;
    platform::OsError error;
    auto event = platform::NamedEvent::OpenOrCreate(eventName, created, error);
    if (!event) {
        UTIL_LOG_ERROR(__func__, "%s is create failed, error is %d", eventName.c_str(), error.code);
        UTIL_LOG_ERROR(__func__, "%s", error.message.c_str());
        return kCommCreateFailed;
    }
    if (created)
        UTIL_LOG_INFO(__func__, "%s is create", eventName.c_str());
    else
        UTIL_LOG_INFO(__func__, "%s is open", eventName.c_str());
    // The event is attached only after it opened, and until then OpenChannel rejects the channel.
    registry.Update(id, [&](ChannelEntry& channel) { channel.event = std::move(event); });
    return kCommSuccess;
}

void shared_memory_read(int32_t id, char* buffer, uint32_t size, uint32_t* count, CommunicationRegistry& registry)
{
    *count = 0;
    const auto entry = OpenChannel(__func__, id, registry);
    if (!entry)
        return;
    platform::OsError error;
    // Mapping comes before the wait, so a size the mapping cannot hold fails at once instead of
    // blocking on the event first.
    const auto view = entry->memory->Map(size, error);
    if (!view) {
        // Nothing is consumed: the event stays as it is for a read that fits.
        UTIL_LOG_ERROR(__func__, "%s: %s", entry->name.c_str(), error.message.c_str());
        return;
    }
    // Wait fills in the event's generation at wake-up, and it is kept for the reset at the end.
    uint64_t generation = 0;
    if (const platform::OsError waited = entry->event->Wait(&generation)) {
        UTIL_LOG_ERROR(__func__, "%s: %s", entry->name.c_str(), waited.message.c_str());
        return;
    }
    // The writer's process may have shrunk the object while this side waited.
    if (const platform::OsError copied = view->CopyOut(0, buffer, size)) {
        UTIL_LOG_ERROR(__func__, "%s: %s", entry->name.c_str(), copied.message.c_str());
        return;
    }
    *count = size;
    // The event is reset only when no Set came after the recorded generation, so a writer that
    // signals again while this copy runs keeps its signal.
    entry->event->ResetUnlessSetSince(generation);
}

void shared_memory_write(int32_t id, const char* data, uint32_t length, bool endWithZero, uint32_t* count,
                         CommunicationRegistry& registry)
{
    *count = 0;
    const auto entry = OpenChannel(__func__, id, registry);
    if (!entry)
        return;
    // A zero length copies nothing but still sets the event, and count stays 0.
    if (length > 0) {
        // Example with a 64-byte mapping: length 10 with endWithZero maps 11 bytes and puts a zero
        // at offset 10, while length 64 maps min(65, 64) = 64 and leaves no room for the zero.
        // Without endWithZero exactly length is asked for.
        const uint64_t mapped = endWithZero ? std::min<uint64_t>(uint64_t{length} + 1, entry->memory->size()) : length;
        platform::OsError error;
        // When length exceeds the mapping, min gives the mapping's size and max raises the request
        // back to length, so the whole message is asked for and an over-long one fails before
        // anything is signalled.
        const auto view = entry->memory->Map(std::max<uint64_t>(mapped, length), error);
        if (view)
            error = view->CopyIn(0, data, length);
        // error is tested first so that view is used only when Map succeeded; the zero goes in
        // only when the view reaches past the message's last byte.
        if (!error && view->size() > length)
            error = view->CopyIn(length, "", 1);
        if (error) {
            UTIL_LOG_ERROR(__func__, "%s: %s", entry->name.c_str(), error.message.c_str());
            return;  // nothing written, nothing to signal
        }
    }
    // A message that the reader is never told of has not been sent.
    if (const platform::OsError set = entry->event->Set()) {
        UTIL_LOG_ERROR(__func__, "%s: %s", entry->name.c_str(), set.message.c_str());
        return;
    }
    *count = length;
}

int32_t shared_memory_close(int32_t id, CommunicationRegistry& registry)
{
    const auto taken = registry.TakeChannel(id);
    // Answers 0 for an id that yields no entry, or for an entry holding neither a mapping nor an
    // event; otherwise it answers 1.
    if (!taken || (!taken->memory && !taken->event)) {
        UTIL_LOG_WARNING(__func__, "channel %d is not open", id);
        return 0;
    }
    // Threads of this process that wait for the event wake up; the objects go
    // when the last of them lets go.
    if (taken->event)
        taken->event->Close();
    return 1;
}

int32_t shared_memory_map(int32_t id, void** view, uint32_t size, CommunicationRegistry& registry)
{
    // Cleared before any check, so every failure path leaves the caller a null address rather than
    // an old one.
    if (view != nullptr)
        *view = nullptr;
    const auto entry = OpenChannel(__func__, id, registry);
    if (!entry)
        return kCommSetupFailed;
    if (view == nullptr) {
        UTIL_LOG_ERROR(__func__, "%s: no place for the view's address", entry->name.c_str());
        return kCommSetupFailed;
    }
    platform::OsError error;
    std::unique_ptr<platform::MappedView> mapped = entry->memory->Map(size, error);
    if (!mapped) {
        UTIL_LOG_ERROR(__func__, "%s: %s", entry->name.c_str(), error.message.c_str());
        return kCommSetupFailed;
    }
    *view = mapped->data();
    // The channel holds one view: the one this map replaces is unmapped here,
    // outside the registry's lock.
    registry.ReplaceView(id, std::move(mapped));
    return kCommSuccess;
}

int32_t shared_memory_unmap(int32_t id, CommunicationRegistry& registry)
{
    // A false answer is only logged, and the result is still 0.
    if (!registry.ReplaceView(id, nullptr))
        UTIL_LOG_WARNING(__func__, "channel %d has no mapped view", id);
    return kCommSuccess;  // the view is unmapped here, outside the registry's lock
}

int32_t shared_memory_signal(int32_t id, CommunicationRegistry& registry)
{
    // Signal and reset only log their failures and always answer 0, so the result does not tell
    // whether the event changed.
    if (const auto entry = OpenChannel(__func__, id, registry))
        if (const platform::OsError error = entry->event->Set())
            UTIL_LOG_ERROR(__func__, "%s: %s", entry->name.c_str(), error.message.c_str());
    return kCommSuccess;
}

int32_t shared_memory_reset(int32_t id, CommunicationRegistry& registry)
{
    // Clears the manual-reset event, so a later wait blocks until the next Set.
    if (const auto entry = OpenChannel(__func__, id, registry))
        if (const platform::OsError error = entry->event->Reset())
            UTIL_LOG_ERROR(__func__, "%s: %s", entry->name.c_str(), error.message.c_str());
    return kCommSuccess;
}

int32_t shared_memory_wait(int32_t id, CommunicationRegistry& registry)
{
    const auto entry = OpenChannel(__func__, id, registry);
    if (!entry)
        return kCommSetupFailed;
    // Waits without taking a generation and does not reset, so after a wake-up the event stays set
    // until a reset or a read clears it.
    if (const platform::OsError error = entry->event->Wait()) {
        UTIL_LOG_ERROR(__func__, "%s: %s", entry->name.c_str(), error.message.c_str());
        return kCommSetupFailed;
    }
    return kCommSuccess;
}
