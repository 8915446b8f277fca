// Named shared memory and named manual-reset events between processes of one
// user. An object lives while any process holds it: the last holder to let go
// removes its name, so one made again under that name starts zero-filled.
// Another process of the user may shrink an object at any time; every access
// here checks the object's size first, so that such a change is reported as an
// error, never raised as a bus error.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace platform {

// True for a name that can name a shared object: not empty, no "/" and no zero byte.
bool IsSharedObjectName(std::string_view name);

class SharedMemory;

// Bytes of a shared-memory object mapped into this process; unmapped when the
// view is destroyed. A view keeps its object alive, as a holder does.
class MappedView {
public:
    ~MappedView();
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;

    // For callers that access the bytes themselves (the view an export hands
    // out); the copies below are the checked way.
    char* data() const { return static_cast<char*>(address_); }
    uint64_t size() const { return size_; }

    // Copies count bytes into the view at offset, or out of it, after checking
    // that the object still holds them; a bus error during the copy (the object
    // shrank just then) fails the copy as well.
    OsError CopyIn(uint64_t offset, const char* bytes, uint64_t count);
    OsError CopyOut(uint64_t offset, char* bytes, uint64_t count) const;

private:
    friend class SharedMemory;
    MappedView(std::shared_ptr<const SharedMemory> object, void* address, uint64_t size);
    OsError Copy(uint64_t offset, uint64_t count, void* to, const void* from) const;

    std::shared_ptr<const SharedMemory> object_;
    void* address_;
    uint64_t size_;
};

class SharedMemory : public std::enable_shared_from_this<SharedMemory> {
public:
    // Opens the object of that name when one exists (its size is then the
    // creator's), else creates it with size bytes, zero-filled and private to
    // the user (0600). Objects of another user are refused. A size of 0 can
    // only open.
    static std::shared_ptr<SharedMemory> OpenOrCreate(std::string_view name, uint64_t size, bool& created,
                                                      OsError& error);

    // Lets go of the object.
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // What the object holds now (0 when that cannot be learnt).
    uint64_t size() const;

    // Maps the first size bytes. Fails (never a fault on first access) when
    // size is 0 or more than the object holds now.
    std::unique_ptr<MappedView> Map(uint64_t size, OsError& error) const;

private:
    friend class MappedView;
    SharedMemory(int fd, std::string osName);
    // Fails when the object holds fewer than size bytes now.
    OsError CheckHolds(uint64_t size) const;

    const int fd_;
    const std::string osName_;
};

// A manual-reset event: once set it stays set, and every wait returns, until
// it is reset. Its state is one word in a small shared segment, which another
// process may shrink as it may a mapping: each access checks the segment
// first and is guarded against bus errors, and a waiter looks again now and
// then, so that it fails instead of blocking for ever.
class NamedEvent {
public:
    // Opens the event of that name, or creates it not set.
    static std::shared_ptr<NamedEvent> OpenOrCreate(std::string_view name, bool& created, OsError& error);
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    OsError Set();
    OsError Reset();
    bool IsSet() const;

    // Blocks until the event is set. generation, when given, names the setting
    // that the wait saw. Fails when Close() is called meanwhile or the segment
    // no longer holds the event.
    OsError Wait(uint64_t* generation = nullptr);

    // Resets the event unless it was set again after the wait that returned
    // generation, so that a second setting is not lost.
    OsError ResetUnlessSetSince(uint64_t generation);

    // Wakes this object's waiters with an error; later waits fail at once.
    void Close();

    // The shared state (defined where the event is implemented).
    struct Segment;

private:
    NamedEvent(int fd, std::string osName, Segment* segment);
    // Fails when the segment was shrunk below its state.
    OsError CheckSegment(const char* what) const;
    // Runs access on the segment after the check above, guarded against bus
    // errors; access must hold nothing that needs undoing.
    template <typename Access>
    OsError Guarded(const char* what, Access access) const;

    const int fd_;
    const std::string osName_;
    Segment* const segment_;
    std::atomic<bool> closed_{false};
};

}  // namespace platform
