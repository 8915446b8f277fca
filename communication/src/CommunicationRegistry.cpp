// The channel registry.
#include "CommunicationRegistry.h"

#include <limits>

CommunicationRegistry::~CommunicationRegistry()
{
    // Declared outside the locked block, so the swapped-out channels and views are destroyed after
    // lock_ is released; being declared later, the views unmap before the channels close.
    std::map<uint32_t, ChannelEntry> ending;
    std::map<uint32_t, std::unique_ptr<platform::MappedView>> unmapped;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Cleared first, so every later call finds no entry and Add answers 0, even while the maps
        // are being emptied.
        open_ = false;
        ending.swap(entries_);
        unmapped.swap(views_);
    }
    // Channels close and views unmap here, outside the lock.
}

int32_t CommunicationRegistry::Add(ChannelEntry entry)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!open_)
        return 0;
    // Like a system handle, a closed channel's id is given out again; the
    // table stays as small as the most channels ever open at once.
    constexpr uint32_t kLastId = std::numeric_limits<int32_t>::max();
    uint32_t id = 1;
    // Walks ids upward from 1 and stops at the first id that is missing or belongs to a closed
    // entry. With 1, 2 and 4 open, the walk reaches 3 and stops, because the next key is 4.
    for (auto it = entries_.lower_bound(id); it != entries_.end() && it->first == id && it->second.IsOpen(); ++it) {
        // Checked before the increment, so an id never exceeds the largest int32 and stays
        // positive when returned.
        if (id == kLastId)
            return 0;
        ++id;
    }
    // This may overwrite a closed entry left behind by TakeChannel or TakePipe.
    entries_[id] = std::move(entry);
    return static_cast<int32_t>(id);
}

std::optional<ChannelEntry> CommunicationRegistry::Find(int32_t id) const
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(Key(id));
    if (!open_ || found == entries_.end())
        return std::nullopt;
    // The copy shares ownership of the transports, which keeps them alive for the caller.
    return found->second;
}

bool CommunicationRegistry::IsServer(int32_t id) const
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(Key(id));
    return open_ && found != entries_.end() && found->second.isServer;
}

std::optional<uint32_t> CommunicationRegistry::TypeOf(int32_t id) const
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(Key(id));
    if (!open_ || found == entries_.end())
        return std::nullopt;
    return found->second.type;
}

std::unique_ptr<platform::MappedView> CommunicationRegistry::ReplaceView(int32_t id,
                                                                         std::unique_ptr<platform::MappedView> view)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!open_)
        return view;
    // operator[] inserts an empty slot when none exists; a null view leaves that slot null, and
    // the slot is erased again.
    auto& held = views_[Key(id)];
    std::swap(held, view);
    if (!held)
        views_.erase(Key(id));
    return view;
}

std::shared_ptr<platform::NamedPipe> CommunicationRegistry::TakePipe(int32_t id)
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(Key(id));
    if (!open_ || found == entries_.end())
        return nullptr;
    // Only the pipe leaves the entry, so the id becomes reusable only if memory and socket are
    // already null.
    return std::move(found->second.pipe);
}

bool CommunicationRegistry::Update(int32_t id, const std::function<void(ChannelEntry&)>& change)
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(Key(id));
    if (!open_ || found == entries_.end())
        return false;
    // change runs while lock_ is held, so it must not call back into this registry.
    change(found->second);
    return true;
}

std::optional<ChannelEntry> CommunicationRegistry::TakeChannel(int32_t id)
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(Key(id));
    if (!open_ || found == entries_.end() || !found->second.IsOpen())
        return std::nullopt;
    // Only the name, type, isServer and the transports go to the caller. Once they are moved out,
    // the stored entry is closed and Add may reuse its id.
    ChannelEntry taken;
    taken.name = found->second.name;
    taken.type = found->second.type;
    taken.isServer = found->second.isServer;
    taken.pipe = std::move(found->second.pipe);
    taken.memory = std::move(found->second.memory);
    taken.event = std::move(found->second.event);
    taken.socket = std::move(found->second.socket);
    return taken;
}
