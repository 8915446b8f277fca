// FIFOs on POSIX: mkfifo, a non-blocking open that waits for the reader, and
// writes that never raise SIGPIPE.
#include "platform/fifo.h"
#include "write_all.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr auto kReaderPoll = std::chrono::milliseconds(5);
// Fewer wake-ups of writer and reader than the default 64 KiB.
constexpr int kPipeBytes = 1 << 20;

}  // namespace

bool MakeFifo(const std::filesystem::path& path, std::error_code& error)
{
    if (::mkfifo(path.c_str(), 0600) != 0) {
        error.assign(errno, std::generic_category());
        return false;
    }
    error.clear();
    return true;
}

std::unique_ptr<FifoWriter> FifoWriter::Open(const std::filesystem::path& path, const std::function<bool()>& giveUp,
                                             std::error_code& error)
{
    // A blocking open would wait for a reader that may never come (a child
    // that failed first): ENXIO says none is there yet.
    for (;;) {
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (descriptor >= 0) {
            struct stat status {};
            if (::fstat(descriptor, &status) != 0 || !S_ISFIFO(status.st_mode)) {
                ::close(descriptor);
                error = std::make_error_code(std::errc::invalid_argument);
                return nullptr;
            }
            ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
            ::fcntl(descriptor, F_SETPIPE_SZ, kPipeBytes);  // a smaller pipe only costs wake-ups
            error.clear();
            return std::unique_ptr<FifoWriter>(new FifoWriter(descriptor));
        }
        if (errno == EINTR)
            continue;
        if (errno != ENXIO) {
            error.assign(errno, std::generic_category());
            return nullptr;
        }
        if (giveUp && giveUp()) {
            error = std::make_error_code(std::errc::operation_canceled);
            return nullptr;
        }
        std::this_thread::sleep_for(kReaderPoll);
    }
}

FifoWriter::~FifoWriter()
{
    ::close(descriptor_);
}

namespace {

// Runs transfer with SIGPIPE held back on this thread; one raised by a reader
// that has gone is taken before the signal is let through again.
template <typename Transfer>
auto WithoutPipeSignal(Transfer transfer)
{
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const auto result = transfer();
    const timespec now{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

}  // namespace

bool FifoWriter::Write(const void* bytes, size_t count)
{
    return WithoutPipeSignal([&] { return detail::WriteAll(descriptor_, bytes, count); });
}

int64_t FifoWriter::AppendFrom(ReadOnlyFile& source, int64_t offset, size_t count)
{
    if (spliceRefused_) {
        std::vector<char> piece(count);
        const size_t got = source.ReadAt(offset, piece.data(), count);
        return got == 0 || Write(piece.data(), got) ? static_cast<int64_t>(got) : -1;
    }
    // The file's pages go into the pipe without a copy through this process.
    const ssize_t moved = WithoutPipeSignal([&] {
        ssize_t done;
        do {
            loff_t from = offset;
            done = ::splice(source.descriptor_, &from, descriptor_, nullptr, count, SPLICE_F_MOVE);
        } while (done < 0 && errno == EINTR);
        return done;
    });
    if (moved >= 0)
        return moved;
    if (errno == EINVAL || errno == ENOSYS) {
        spliceRefused_ = true;  // a file system that cannot splice
        return AppendFrom(source, offset, count);
    }
    return -1;
}

}  // namespace platform
