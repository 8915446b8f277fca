// Shared memory and manual-reset events as POSIX shared-memory objects. Every
// holder keeps a shared flock on its object; the holder that finds itself alone
// (an exclusive lock is granted) removes the name. Locks die with their
// process, so a killed holder never keeps a name alive.
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <utility>

#include "platform/file_io.h"

namespace platform {

namespace {

// Rounds of open, lock and check before giving up on a name that keeps
// changing under us.
constexpr int kJoinAttempts = 2000;

OsError Error(int code, const std::string& context)
{
    OsError error = OsErrorFromCode(code);
    error.message = context + ": " + error.message;
    return error;
}

// Objects of different users never meet: each user has a namespace of its
// own, and mappings and events one each ('m', 'e'), so that no event is ever
// taken for a mapping.
std::string OsName(char kind, std::string_view name)
{
    return "/nvx-" + std::to_string(::geteuid()) + "-" + kind + "-" + std::string(name);
}

int Lock(int fd, int operation)
{
    int result;
    do
        result = ::flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result;
}

// True when the name still leads to the object behind fd.
bool NameLeadsTo(const std::string& osName, int fd)
{
    const int again = ::shm_open(osName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (again < 0)
        return false;
    struct stat mine {};
    struct stat named {};
    const bool same = ::fstat(fd, &mine) == 0 && ::fstat(again, &named) == 0 && mine.st_dev == named.st_dev &&
                      mine.st_ino == named.st_ino;
    ::close(again);
    return same;
}

// Lets go of an object; the last holder removes the name. While any holder
// keeps its shared lock the exclusive one is refused, and while we hold a lock
// nobody else can remove the name, so it still leads to our object.
void Leave(int fd, const std::string& osName)
{
    if (Lock(fd, LOCK_EX | LOCK_NB) == 0)
        ::shm_unlink(osName.c_str());
    ::close(fd);
}

// Opens the object, or creates it with size bytes (initialize then runs while
// the creator alone holds it), and joins its holders. -1 with error on failure.
int Join(const std::string& osName, uint64_t size, const std::function<bool(int)>& initialize, bool& created,
         OsError& error)
{
    for (int attempt = 0; attempt < kJoinAttempts; ++attempt) {
        created = false;
        int fd = ::shm_open(osName.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0 && errno == ENOENT) {
            if (size == 0) {
                error = Error(EINVAL, osName + " does not exist and cannot be made empty");
                return -1;
            }
            fd = ::shm_open(osName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST)
                continue;  // another process made it first: open that one
            if (fd >= 0) {
                // Sized and set up under an exclusive lock, which openers wait
                // for. The memory is reserved now, as a committed mapping is:
                // a full shared-memory folder fails here, not as a fault on
                // some later access.
                const bool ready = Lock(fd, LOCK_EX) == 0 && ::fchmod(fd, 0600) == 0 &&
                                   ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                                   (errno = ::posix_fallocate(fd, 0, static_cast<off_t>(size))) == 0 && initialize(fd);
                if (!ready) {
                    error = Error(errno != 0 ? errno : EIO, "cannot make " + osName);
                    ::shm_unlink(osName.c_str());
                    ::close(fd);
                    return -1;
                }
                created = true;
            }
        }
        if (fd < 0) {
            error = Error(errno, "cannot open " + osName);
            return -1;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
            error = Error(EACCES, osName + " belongs to another user or is open to others");
            ::close(fd);
            return -1;
        }
        // An object that nobody holds was left by holders that were killed:
        // it no longer exists, and is made anew. (A creator or opener that has
        // not locked yet finds the name gone when it checks below, and starts
        // over.)
        if (!created && Lock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (NameLeadsTo(osName, fd))
                ::shm_unlink(osName.c_str());
            ::close(fd);
            continue;
        }
        // Converting the creator's exclusive lock is not atomic: the name is
        // checked again below like any opener's.
        if (Lock(fd, LOCK_SH) != 0) {
            error = Error(errno, "cannot hold " + osName);
            ::close(fd);
            return -1;
        }
        if (!NameLeadsTo(osName, fd)) {  // the last holder removed it meanwhile
            ::close(fd);
            continue;
        }
        if (::fstat(fd, &info) == 0 && info.st_size > 0)
            return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    error = Error(EAGAIN, osName + " kept changing while it was opened");
    return -1;
}

}  // namespace

bool IsSharedObjectName(std::string_view name)
{
    return !name.empty() && name.size() <= 200 && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

MappedView::MappedView(std::shared_ptr<const SharedMemory> object, void* address, uint64_t size)
    : object_(std::move(object)), address_(address), size_(size)
{
}

MappedView::~MappedView()
{
    ::munmap(address_, size_);
}

std::shared_ptr<SharedMemory> SharedMemory::OpenOrCreate(std::string_view name, uint64_t size, bool& created,
                                                         OsError& error)
{
    error = {};
    created = false;
    if (!IsSharedObjectName(name)) {
        error = Error(EINVAL, "not a shared memory name: \"" + std::string(name) + "\"");
        return nullptr;
    }
    if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        error = Error(EFBIG, "cannot make " + std::to_string(size) + " bytes of shared memory");
        return nullptr;
    }
    const std::string osName = OsName('m', name);
    const int fd = Join(osName, size, [](int) { return true; }, created, error);
    if (fd < 0)
        return nullptr;
    return std::shared_ptr<SharedMemory>(new SharedMemory(fd, osName));
}

SharedMemory::SharedMemory(int fd, std::string osName) : fd_(fd), osName_(std::move(osName)) {}

SharedMemory::~SharedMemory()
{
    Leave(fd_, osName_);
}

uint64_t SharedMemory::size() const
{
    struct stat info {};
    return ::fstat(fd_, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

OsError SharedMemory::CheckHolds(uint64_t size) const
{
    const uint64_t holds = this->size();
    if (size == 0 || size > holds)
        // Bytes past the object's end would fault on first access.
        return Error(EINVAL, "cannot reach " + std::to_string(size) + " bytes of " + osName_ + ", which holds " +
                                 std::to_string(holds));
    return {};
}

std::unique_ptr<MappedView> SharedMemory::Map(uint64_t size, OsError& error) const
{
    error = CheckHolds(size);
    if (error)
        return nullptr;
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (address == MAP_FAILED) {
        error = Error(errno, "cannot map " + osName_);
        return nullptr;
    }
    return std::unique_ptr<MappedView>(new MappedView(shared_from_this(), address, size));
}

namespace {

struct CopyTask {
    void* to;
    const void* from;
    size_t count;
};

void RunCopy(void* context)
{
    const auto* copy = static_cast<const CopyTask*>(context);
    std::memcpy(copy->to, copy->from, copy->count);
}

}  // namespace

// The size is checked right before the copy; the guard catches the object
// shrinking between the check and the copy.
OsError MappedView::Copy(uint64_t offset, uint64_t count, void* to, const void* from) const
{
    if (offset > size_ || count > size_ - offset)
        return Error(EINVAL, "a copy past the view's end");
    if (count == 0)
        return {};
    if (OsError error = object_->CheckHolds(offset + count))
        return error;
    CopyTask copy{to, from, static_cast<size_t>(count)};
    if (!RunGuardedAgainstBusErrors(RunCopy, &copy))
        return Error(EFAULT, "the shared memory shrank during a copy");
    return {};
}

OsError MappedView::CopyIn(uint64_t offset, const char* bytes, uint64_t count)
{
    return Copy(offset, count, data() + offset, bytes);
}

OsError MappedView::CopyOut(uint64_t offset, char* bytes, uint64_t count) const
{
    return Copy(offset, count, bytes, data() + offset);
}

// One word, waited on with futex: bit 0 is the event's state, the bits above
// count its settings. There is no lock in shared memory: a process-shared
// mutex whose memory another process takes away (ftruncate) cannot be given
// up safely, while a word can be read and changed inside the bus-error guard
// and a futex call on missing memory fails with EFAULT instead of a signal.
struct NamedEvent::Segment {
    uint32_t state;
};

namespace {

constexpr uint32_t kSetBit = 1;
constexpr uint32_t kOneSetting = 2;
// A waiter looks again this often: at a segment that another process shrank
// (nobody can wake it then) and at a Close of this process.
constexpr auto kWaitRecheck = std::chrono::milliseconds(100);
// A guarded access can also fail when every guard slot is taken at once; it
// is tried again this many times while the segment is whole.
constexpr int kGuardAttempts = 1000;

std::atomic_ref<uint32_t> StateOf(NamedEvent::Segment* segment)
{
    return std::atomic_ref<uint32_t>(segment->state);
}

long Futex(uint32_t* word, int operation, uint32_t value, const timespec* timeout)
{
    // Not FUTEX_PRIVATE_FLAG: the waiters live in other processes too.
    return ::syscall(SYS_futex, word, operation, value, timeout, nullptr, 0);
}

void WakeAll(NamedEvent::Segment* segment)
{
    Futex(&segment->state, FUTEX_WAKE, std::numeric_limits<int>::max(), nullptr);
}

bool InitializeSegment(int fd)
{
    void* address = ::mmap(nullptr, sizeof(NamedEvent::Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED)
        return false;
    StateOf(static_cast<NamedEvent::Segment*>(address)).store(0);
    ::munmap(address, sizeof(NamedEvent::Segment));
    return true;
}

template <typename Access>
void RunAccess(void* context)
{
    (*static_cast<Access*>(context))();
}

}  // namespace

std::shared_ptr<NamedEvent> NamedEvent::OpenOrCreate(std::string_view name, bool& created, OsError& error)
{
    error = {};
    created = false;
    if (!IsSharedObjectName(name)) {
        error = Error(EINVAL, "not an event name: \"" + std::string(name) + "\"");
        return nullptr;
    }
    const std::string osName = OsName('e', name);
    const int fd = Join(osName, sizeof(Segment), InitializeSegment, created, error);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_size) < sizeof(Segment)) {
        error = Error(EINVAL, osName + " is no event");
        Leave(fd, osName);
        return nullptr;
    }
    void* address = ::mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        error = Error(errno, "cannot map " + osName);
        Leave(fd, osName);
        return nullptr;
    }
    return std::shared_ptr<NamedEvent>(new NamedEvent(fd, osName, static_cast<Segment*>(address)));
}

NamedEvent::NamedEvent(int fd, std::string osName, Segment* segment)
    : fd_(fd), osName_(std::move(osName)), segment_(segment)
{
}

NamedEvent::~NamedEvent()
{
    ::munmap(segment_, sizeof(Segment));
    Leave(fd_, osName_);
}

OsError NamedEvent::CheckSegment(const char* what) const
{
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || static_cast<uint64_t>(info.st_size) < sizeof(Segment))
        return Error(EINVAL, std::string("cannot ") + what + " " + osName_ + ": it no longer holds an event");
    return {};
}

// The size is checked right before each access, as for the data copies; the
// guard catches the segment shrinking between the check and the access.
template <typename Access>
OsError NamedEvent::Guarded(const char* what, Access access) const
{
    for (int attempt = 0; attempt < kGuardAttempts; ++attempt) {
        if (OsError error = CheckSegment(what))
            return error;
        if (RunGuardedAgainstBusErrors(RunAccess<Access>, &access))
            return {};
        std::this_thread::yield();
    }
    return Error(EBUSY, std::string("cannot ") + what + " " + osName_);
}

OsError NamedEvent::Set()
{
    return Guarded("set", [this] {
        auto state = StateOf(segment_);
        uint32_t old = state.load();
        while (!state.compare_exchange_weak(old, (old | kSetBit) + kOneSetting)) {
        }
        WakeAll(segment_);
    });
}

OsError NamedEvent::Reset()
{
    return Guarded("reset", [this] { StateOf(segment_).fetch_and(~kSetBit); });
}

bool NamedEvent::IsSet() const
{
    uint32_t state = 0;
    return !Guarded("read", [this, &state] { state = StateOf(segment_).load(); }) && (state & kSetBit) != 0;
}

OsError NamedEvent::Wait(uint64_t* generation)
{
    timespec recheck{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kWaitRecheck).count()};
    for (;;) {
        if (closed_)
            return Error(ECANCELED, "the event " + osName_ + " was closed while waiting");
        uint32_t state = 0;
        if (OsError error = Guarded("wait for", [this, &state] { state = StateOf(segment_).load(); }))
            return error;
        if ((state & kSetBit) != 0) {
            if (generation != nullptr)
                *generation = state >> 1;
            return {};
        }
        // Returns at a wake, at a change of the word, or after the recheck
        // time; missing memory fails with EFAULT, which the next round sees.
        Futex(&segment_->state, FUTEX_WAIT, state, &recheck);
    }
}

OsError NamedEvent::ResetUnlessSetSince(uint64_t generation)
{
    return Guarded("reset", [this, generation] {
        auto state = StateOf(segment_);
        uint32_t seen = (static_cast<uint32_t>(generation) << 1) | kSetBit;
        state.compare_exchange_strong(seen, seen & ~kSetBit);
    });
}

void NamedEvent::Close()
{
    closed_ = true;
    // Waiters of other processes wake too, find nothing changed and wait on.
    Guarded("close", [this] { WakeAll(segment_); });
}

}  // namespace platform
