// The repair service: started by the client for one exchange, it serves the
// requests of one pipe pair until the client closes its end, and ends in a
// bounded time in every other case (no client, a refused pipe, a signal).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/NumberParser.h>

#include "Common/ServiceFolders.h"
#include "Common/ServiceState.h"
#include "MessageHanding/MessageHanding.h"
#include "MessageHanding/TaskQueue.h"
#include "NVXCommunicationSDK.h"
#include "Repair/AsciiAlias.h"
#include "platform/named_pipe.h"
#include "platform/process_signals.h"
#include "platform/user_folders.h"
#include "util/log.h"

namespace {

constexpr const char* kVersion = "1.0.0.7-m-6dacc268";
constexpr size_t kRequestBufferBytes = 4096;

// How long the service waits for its client to open both pipes. The client
// opens them within 10 s of the start; a service that nobody opens ends.
constexpr std::chrono::milliseconds kClientWaitLimit = std::chrono::seconds(60);
// Tests shorten the wait through this variable (one robustness row must not
// take a minute); the client never sets it.
constexpr const char* kClientWaitOverride = "FIXWELL_TEST_CLIENT_WAIT_MS";
// After an ending signal the running task gets this long to stop by itself:
// within the 3 s that the client gives a terminated service before it kills it,
// so that the clean-up after it always runs.
constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(2);

constexpr int kExitUsage = 2;
constexpr int kExitNoChannel = 3;
constexpr int kExitNoClient = 4;
constexpr int kExitSignalBase = 128;

CommunicationCommonField_t default_comm_fields()
{
    CommunicationCommonField_t fields{};
    fields.userValue = 30;
    return fields;
}

// Copies text into a fixed record field; false when it does not fit.
template <size_t N>
bool CopyField(char (&field)[N], const std::string& text)
{
    if (text.size() >= N)
        return false;
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size());
    return true;
}

struct ChannelNames {
    std::string receive;
    std::string reply;
};

bool FillRecord(CommunicationCommonField_t& record, const std::string& name, const std::string& configDir,
                const std::string& logDir, bool isRead)
{
    record = default_comm_fields();
    record.isServer = 1;
    record.type = NAME_PIPE;
    record.isRead = isRead ? 1 : 0;
    record.byteMode = 0;  // message pipe
    record.userValue = 10;
    return CopyField(record.name, name) && CopyField(record.configDir, configDir) && CopyField(record.logDir, logDir);
}

bool CreateChannel(CommunicationCommonField_t& record)
{
    if (init_communication_sdk(&record) != 0) {
        UTIL_LOG_ERROR("main", "%s fifo Failed, maybe there exist a same fifo file", record.name);
        return false;
    }
    UTIL_LOG_INFO("main", "%s fifo Sucess", record.name);
    return true;
}

// The service's two pipes, closed by whichever ends the service first: the
// main thread's way out or an ending signal. A pipe that no client opened yet
// keeps its name in the pipe folder until it is closed, so none may be left
// open when the process ends.
class ServicePipes {
public:
    // Makes the channel unless the service is ending; false when none was made.
    bool Create(CommunicationCommonField_t& record)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (ending_ || !CreateChannel(record))
            return false;
        ids_.push_back(record.id);
        return true;
    }

    // Closes what was made; nothing is made afterwards.
    void CloseAll()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        CloseLocked();
    }

    // The signal's way out: the pipes are closed and the process ends with
    // the lock held, so that the main thread cannot end it another way meanwhile.
    [[noreturn]] void CloseAllAndExit(int exitCode)
    {
        mutex_.lock();
        CloseLocked();
        std::_Exit(exitCode);
    }

private:
    void CloseLocked()
    {
        ending_ = true;
        for (int32_t id : ids_)
            close_communication_sdk(&id);
        ids_.clear();
    }

    std::mutex mutex_;
    bool ending_ = false;
    std::vector<int32_t> ids_;
};

// Lives as long as the process: the signal thread may use it while main returns.
ServicePipes& Pipes()
{
    static ServicePipes* const pipes = new ServicePipes;
    return *pipes;
}

std::chrono::milliseconds ClientWaitLimit()
{
    int milliseconds = 0;
    if (const auto value = platform::EnvironmentValue(kClientWaitOverride);
        value && Poco::NumberParser::tryParse(*value, milliseconds) && milliseconds > 0)
        return std::chrono::milliseconds(milliseconds);
    return kClientWaitLimit;
}

// Closes both channels when the client has not opened them in time, which
// wakes the waits for it.
class ClientWatch {
public:
    ClientWatch(int32_t requestId, int32_t replyId)
        : thread_([this, requestId, replyId]() mutable {
              std::unique_lock<std::mutex> hold(mutex_);
              if (changed_.wait_for(hold, ClientWaitLimit(), [this] { return done_; }))
                  return;
              expired_ = true;
              UTIL_LOG_ERROR("main", "no client opened the pipes within %lld ms",
                             static_cast<long long>(ClientWaitLimit().count()));
              close_communication_sdk(&requestId);
              close_communication_sdk(&replyId);
          })
    {
    }
    ~ClientWatch() { Finish(); }

    // True when the client came in time.
    bool Finish()
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return !expired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool expired_ = false;
    std::thread thread_;
};

bool ConnectClient(CommunicationCommonField_t& request, CommunicationCommonField_t& reply)
{
    ClientWatch watch(request.id, reply.id);
    const int32_t writeConnected = nvx_comm_connect(&reply);
    if (writeConnected != 0)
        UTIL_LOG_WARNING("main", "Write Failed to Connect!");
    else
        UTIL_LOG_INFO("main", "Write Connect Success!");
    const int32_t readConnected = writeConnected == 0 ? nvx_comm_connect(&request) : writeConnected;
    if (readConnected != 0)
        UTIL_LOG_WARNING("main", "Read Failed to Connect!");
    else
        UTIL_LOG_INFO("main", "Read Connect Success!");
    return watch.Finish() && writeConnected == 0 && readConnected == 0;
}

// Ends the service on terminate, interrupt or hang-up: the work stops, the
// running task gets a short time to end, and nothing of the service's stays.
void ServeEndingSignals(TaskQueue& queue)
{
    std::thread([&queue] {
        const int signal = platform::WaitForEndingSignal();
        UTIL_LOG_WARNING("main", "ending on signal %d", signal);
        queue.drop_pending();
        service_state::RequestStop();
        const auto until = std::chrono::steady_clock::now() + kStopGrace;
        do
            platform::EndChildProcesses();  // an ffmpeg the repair library runs
        while (!service_state::WaitUntilIdle(std::chrono::milliseconds(100)) &&
               std::chrono::steady_clock::now() < until);
        service_state::RemoveAllLeftovers();
        service_folders::RemoveEmptyHeldFolders();
        UTIL_LOG_WARNING("main", "ended on signal %d", signal);
        Pipes().CloseAllAndExit(kExitSignalBase + signal);
    }).detach();
}

// Reads one request message into buffer (decoded, NUL-terminated). Returns
// the raw count, 0 for an empty message, -1 when the client has gone; tooLong
// is set for a message longer than the buffer, whose rest has been dropped.
int32_t ReadRequest(int32_t requestId, char* buffer, bool& tooLong)
{
    tooLong = false;
    std::memset(buffer, 0, kRequestBufferBytes);
    const int32_t count = nvx_comm_read(&requestId, buffer, kRequestBufferBytes, true);
    int ended = platform::LastPipeReadError();
    if (count < 1)
        return ended == 0 ? 0 : -1;
    // The pipe says where a message ends: the rest of a long one follows.
    while (ended == platform::kPipeMoreData) {
        tooLong = true;
        std::memset(buffer, 0, kRequestBufferBytes);
        const int32_t piece = nvx_comm_read(&requestId, buffer, kRequestBufferBytes, true);
        ended = platform::LastPipeReadError();
        if (piece < 1 && ended != 0)
            return -1;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv)
{
    // One or two arguments cannot name the channels.
    if (argc == 2 || argc == 3) {
        std::fprintf(stderr, "usage: %s [CALLER CHANNEL_BASE REQUEST_ID]\n", argv[0]);
        return kExitUsage;
    }
    // Before any work starts: an ending signal stops the work in order.
    platform::CatchEndingSignals();

    const std::filesystem::path current = std::filesystem::current_path();
    const std::string configDir = (current / "config").string();
    const std::string logDir = (current / "Logs").string();
    if (argc == 4) {
        util::log::initLog(configDir, logDir);
        UTIL_LOG_INFO("main", "%s version is %s", util::log::kModuleTag, kVersion);
    }
    remove_orphaned_aliases();

    ChannelNames names{"Nvx_repair_server_receive", "Nvx_repair_server_return"};
    if (argc >= 4)
        names = {std::string(argv[2]) + "_receive_" + argv[3], std::string(argv[2]) + "_return_" + argv[3]};

    CommunicationCommonField_t request;
    CommunicationCommonField_t reply;
    if (!FillRecord(request, names.receive, configDir, logDir, true) ||
        !FillRecord(reply, names.reply, configDir, logDir, false)) {
        UTIL_LOG_ERROR("main", "channel name or working folder too long: %s", names.receive.c_str());
        std::fprintf(stderr, "channel name or working folder too long\n");
        return kExitUsage;
    }
    TaskQueue queue;
    ServeEndingSignals(queue);

    // A pipe that cannot be made (a live service holds the name, the pipe
    // folder is not this user's) leaves nothing to serve.
    const bool requestMade = Pipes().Create(request);
    const bool replyMade = requestMade && Pipes().Create(reply);
    int32_t requestId = request.id;
    int32_t replyId = reply.id;
    if (!replyMade) {
        UTIL_LOG_ERROR("main", "the pipes of %s cannot be made, the service ends", names.receive.c_str());
        Pipes().CloseAll();
        return kExitNoChannel;
    }
    if (!ConnectClient(request, reply)) {
        UTIL_LOG_ERROR("main", "the client did not connect, the service ends");
        Pipes().CloseAll();
        return kExitNoClient;
    }

    std::thread worker(Process_handle_dll, replyId, std::ref(queue));
    char buffer[kRequestBufferBytes];
    for (;;) {
        bool tooLong = false;
        const int32_t count = ReadRequest(requestId, buffer, tooLong);
        if (count < 0)
            break;
        if (tooLong)
            Process_refused_message(queue, "request longer than the request buffer");
        else if (count == 0)
            Process_refused_message(queue, "empty message");
        else
            Process_handle_message(requestId, queue, buffer, count);
    }
    // The client has gone: nobody will read the replies of what is queued.
    if (const size_t dropped = queue.drop_pending(); dropped > 0)
        UTIL_LOG_WARNING("main", "the client has gone; %zu queued requests dropped", dropped);
    service_state::RequestStop();
    queue.stop();
    worker.join();
    Pipes().CloseAll();
    return 0;
}
