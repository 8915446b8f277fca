// Read-only file mappings and the bus-error guard that makes reading them safe.
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/file_io.h"

namespace platform {

namespace {

// Per thread, so a bus error jumps only to the guard of the thread that faulted; null outside a
// guarded scan.
thread_local sigjmp_buf* t_busErrorJump = nullptr;
// Filled once, when the handler is installed, so faults outside a scan go where they went before.
struct sigaction g_previousBusHandler {};

void OnBusError(int signal, siginfo_t* info, void* context)
{
    if (t_busErrorJump != nullptr)
        siglongjmp(*t_busErrorJump, 1);
    // Not raised inside a guarded scan: what the process had before decides.
    if ((g_previousBusHandler.sa_flags & SA_SIGINFO) != 0 && g_previousBusHandler.sa_sigaction != nullptr) {
        g_previousBusHandler.sa_sigaction(signal, info, context);
        return;
    }
    // With no earlier handler, the default is restored and the signal raised again, so the process
    // ends as it would have without this handler.
    if (g_previousBusHandler.sa_handler != SIG_DFL && g_previousBusHandler.sa_handler != SIG_IGN) {
        g_previousBusHandler.sa_handler(signal);
        return;
    }
    ::signal(SIGBUS, SIG_DFL);
    ::raise(SIGBUS);
}

void InstallBusErrorHandler()
{
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    // SA_NODEFER leaves SIGBUS unblocked inside the handler, so the raise at its end takes effect
    // at once.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previousBusHandler);
}

}  // namespace

// An empty file is refused, since a mapping of length zero fails.
std::unique_ptr<ReadOnlyMapping> ReadOnlyMapping::Map(const ReadOnlyFile& file, std::error_code& error)
{
    error.clear();
    if (file.Size() <= 0) {
        error = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    void* data = ::mmap(nullptr, static_cast<size_t>(file.Size()), PROT_READ, MAP_PRIVATE, file.descriptor_, 0);
    if (data == MAP_FAILED) {
        error = {errno, std::generic_category()};
        return nullptr;
    }
    ::madvise(data, static_cast<size_t>(file.Size()), MADV_SEQUENTIAL);
    return std::unique_ptr<ReadOnlyMapping>(new ReadOnlyMapping(static_cast<const uint8_t*>(data), file.Size()));
}

ReadOnlyMapping::~ReadOnlyMapping()
{
    ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
}

// Rounds inward to whole pages. Example with 4096-byte pages: offset 100 and length 10000 give
// start 4096 and end 8192, so one page is dropped.
void ReadOnlyMapping::Release(int64_t offset, int64_t length)
{
    static const int64_t page = ::sysconf(_SC_PAGESIZE);
    const int64_t start = (offset + page - 1) / page * page;  // whole pages inside the range only
    const int64_t end = std::min(offset + length, size_) / page * page;
    if (end > start)
        ::madvise(const_cast<uint8_t*>(data_) + start, static_cast<size_t>(end - start), MADV_DONTNEED);
}

// Returns false when a bus error, such as a read past a file that shrank under its mapping, cut
// the scan short; sigsetjmp saves the signal mask, so the jump restores it.
bool RunGuardedAgainstBusErrors(void (*scan)(void*), void* context)
{
    static std::once_flag installed;
    std::call_once(installed, InstallBusErrorHandler);
    sigjmp_buf jump;
    if (sigsetjmp(jump, 1) != 0) {
        t_busErrorJump = nullptr;
        return false;
    }
    t_busErrorJump = &jump;
    scan(context);
    t_busErrorJump = nullptr;
    return true;
}

}  // namespace platform
