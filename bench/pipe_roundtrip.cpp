// Request/reply throughput of the communication library's pipes between two
// processes, as a ratio to the same traffic over a raw Unix socket pair measured
// in the same run, and the time from a client's connect to its first reply byte.
//
//   pipe_roundtrip_bench [EXCHANGES]      (10000 by default; bench/pipe_roundtrip runs it)
//
// The exchanges run in rounds, each a raw run and a library run back to back,
// and the ratio is the median of the rounds' ratios: on a shared machine the
// load changes from second to second, and two runs minutes apart would measure
// the load rather than the pipes.
//
// Traffic per exchange, as between the client and the service: a request of
// 2304 bytes sent as 3072 base64 characters and decoded by the server into its
// 4096-byte buffer, and a plain 64 KiB reply read into a 262144-byte buffer.
//
// The baseline is the operating system's own socket pair, so this program (a
// measuring tool, not part of the system) calls the system directly.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "NVXCommunicationSDK.h"
#include "platform/dynamic_library.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRequestBytes = 2304;  // 3072 characters of base64
constexpr size_t kEncodedRequestBytes = 3072;
constexpr size_t kReplyBytes = 65536;
constexpr uint32_t kServerBuffer = 4096;
constexpr uint32_t kClientBuffer = 262144;

struct Exports {
    std::unique_ptr<platform::DynamicLibrary> library;
    InitCommunicationSdkFunction init = nullptr;
    CommConnectFunction connect = nullptr;
    CommWriteFunction write = nullptr;
    CommReadFunction read = nullptr;
    CloseCommunicationSdkFunction close = nullptr;

    explicit Exports(const std::filesystem::path& file)
    {
        std::string error;
        library = platform::DynamicLibrary::Load(file, error);
        if (!library) {
            std::fprintf(stderr, "cannot load %s: %s\n", file.c_str(), error.c_str());
            std::exit(2);
        }
        init = library->FindFunction<InitCommunicationSdkFunction>(kInitCommunicationSdkName);
        connect = library->FindFunction<CommConnectFunction>(kCommConnectName);
        write = library->FindFunction<CommWriteFunction>(kCommWriteName);
        read = library->FindFunction<CommReadFunction>(kCommReadName);
        close = library->FindFunction<CloseCommunicationSdkFunction>(kCloseCommunicationSdkName);
    }
};

CommunicationCommonField_t Record(const std::string& name, bool server, const std::filesystem::path& logs)
{
    CommunicationCommonField_t record;
    std::memset(&record, 0, sizeof record);
    std::snprintf(record.name, sizeof record.name, "%s", name.c_str());
    std::snprintf(record.configDir, sizeof record.configDir, "%s", logs.c_str());
    std::snprintf(record.logDir, sizeof record.logDir, "%s", logs.c_str());
    record.isServer = server ? 1 : 0;
    record.type = NAME_PIPE;
    record.userValue = 10;
    return record;
}

bool SendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool ReceiveAll(int fd, char* data, size_t size)
{
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, MSG_WAITALL);
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

struct Measurement {
    double seconds = 0;                 // all exchanges, from the connect on
    double firstReplyMilliseconds = 0;  // from the connect to the first reply byte
};

void Signal(int ready)
{
    const char byte = 'r';
    if (::write(ready, &byte, 1) != 1)
        std::_Exit(1);
}

void AwaitSignal(int ready)
{
    char byte = 0;
    if (::read(ready, &byte, 1) != 1)
        std::exit(1);
}

double MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The server side of the library run, in the child: the service's order of
// pipes, buffers ready before the client is told to come.
int ServePipes(int ready, const std::string& name, const std::filesystem::path& logs, int exchanges)
{
    Exports comm(std::filesystem::path(VR_STAGE_DIR) / "Fixwell/lib/x64/NVXCommunicationSDK.so");
    auto request = Record(name + "_receive", true, logs);
    auto reply = Record(name + "_return", true, logs);
    std::vector<char> buffer(kServerBuffer);
    const std::string answer(kReplyBytes, 'a');
    if (comm.init(&request) != 0 || comm.init(&reply) != 0)
        return 1;
    Signal(ready);
    if (comm.connect(&reply) != 0 || comm.connect(&request) != 0)
        return 1;
    for (int i = 0; i < exchanges; ++i) {
        if (comm.read(&request.id, buffer.data(), kServerBuffer, true) < 1)
            return 1;
        comm.write(&reply.id, answer.data(), kReplyBytes, false);
    }
    comm.close(&request.id);
    comm.close(&reply.id);
    return 0;
}

Measurement ClientOfPipes(int ready, const std::string& name, const std::filesystem::path& logs, int exchanges)
{
    static Exports comm(std::filesystem::path(VR_STAGE_DIR) / "NVXCommunicationSDK.so");
    const std::string text(kRequestBytes, 'q');
    std::vector<char> buffer(kClientBuffer);
    AwaitSignal(ready);  // both pipes exist now

    Measurement result;
    const auto start = Clock::now();
    auto reply = Record(name + "_return", false, logs);
    auto request = Record(name + "_receive", false, logs);
    if (comm.init(&reply) != 0 || comm.init(&request) != 0) {
        std::fprintf(stderr, "cannot open the pipes\n");
        std::exit(1);
    }
    for (int i = 0; i < exchanges; ++i) {
        comm.write(&request.id, text.data(), kRequestBytes, true);
        size_t received = 0;
        while (received < kReplyBytes) {
            const int32_t got = comm.read(&reply.id, buffer.data(), kClientBuffer - 1, false);
            if (got < 1) {
                std::fprintf(stderr, "the server went away\n");
                std::exit(1);
            }
            if (i == 0 && received == 0)
                result.firstReplyMilliseconds = MillisecondsSince(start);
            received += static_cast<size_t>(got);
        }
    }
    result.seconds = MillisecondsSince(start) / 1000;
    comm.close(&reply.id);
    comm.close(&request.id);
    return result;
}

sockaddr_un RawAddress(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
}

int ServeRaw(int ready, const std::filesystem::path& path, int exchanges)
{
    std::vector<char> buffer(kServerBuffer);
    const std::string answer(kReplyBytes, 'a');
    const sockaddr_un address = RawAddress(path);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0)
        return 1;
    Signal(ready);
    const int fd = ::accept(listener, nullptr, nullptr);
    for (int i = 0; i < exchanges; ++i)
        if (!ReceiveAll(fd, buffer.data(), kEncodedRequestBytes) || !SendAll(fd, answer.data(), kReplyBytes))
            return 1;
    ::close(fd);
    ::close(listener);
    ::unlink(path.c_str());
    return 0;
}

Measurement ClientOfRaw(int ready, const std::filesystem::path& path, int exchanges)
{
    const std::string request(kEncodedRequestBytes, 'Q');
    std::vector<char> buffer(kClientBuffer);
    AwaitSignal(ready);

    Measurement result;
    const auto start = Clock::now();
    const sockaddr_un address = RawAddress(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        std::exit(1);
    for (int i = 0; i < exchanges; ++i) {
        SendAll(fd, request.data(), request.size());
        if (!ReceiveAll(fd, buffer.data(), 1)) {
            std::fprintf(stderr, "the raw server went away\n");
            std::exit(1);
        }
        if (i == 0)
            result.firstReplyMilliseconds = MillisecondsSince(start);
        if (!ReceiveAll(fd, buffer.data() + 1, kReplyBytes - 1))
            std::exit(1);
    }
    result.seconds = MillisecondsSince(start) / 1000;
    ::close(fd);
    return result;
}

// The server runs in a child process; the two sides meet over a socket pair
// that only carries the "ready" signal.
template <typename Server, typename Client>
Measurement RunPair(Server server, Client client)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        std::exit(2);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        std::_Exit(server(pair[1]));
    }
    ::close(pair[1]);
    const Measurement result = client(pair[0]);
    ::close(pair[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the server process failed\n");
        std::exit(1);
    }
    return result;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const int exchanges = argc > 1 ? std::atoi(argv[1]) : 10000;
    if (exchanges < 1)
        return 2;
    const auto work = std::filesystem::temp_directory_path() / ("pipe_roundtrip-" + std::to_string(::getpid()));
    const auto logs = work / "logs";
    std::filesystem::create_directories(logs);
    ::setenv("XDG_RUNTIME_DIR", work.c_str(), 1);
    const auto rawPath = work / "raw";

    const auto runRaw = [&](int count) {
        return RunPair([&](int ready) { return ServeRaw(ready, rawPath, count); },
                       [&](int ready) { return ClientOfRaw(ready, rawPath, count); });
    };
    int trial = 0;
    const auto runPipes = [&](int count) {
        const std::string name = "bench_" + std::to_string(++trial);
        return RunPair([&](int ready) { return ServePipes(ready, name, logs, count); },
                       [&](int ready) { return ClientOfPipes(ready, name, logs, count); });
    };

    constexpr int kRounds = 5;
    const int perRound = std::max(1, exchanges / kRounds);
    std::vector<double> rawRates;
    std::vector<double> pipeRates;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        rawRates.push_back(perRound / runRaw(perRound).seconds);
        pipeRates.push_back(perRound / runPipes(perRound).seconds);
        ratios.push_back(pipeRates.back() / rawRates.back());
    }

    // The first reply of a fresh connection: the median of many, as one
    // sample depends much on when each process is scheduled.
    constexpr int kFirstReplyTrials = 21;
    std::vector<double> rawFirst;
    std::vector<double> pipeFirst;
    for (int i = 0; i < kFirstReplyTrials; ++i) {
        rawFirst.push_back(runRaw(1).firstReplyMilliseconds);
        pipeFirst.push_back(runPipes(1).firstReplyMilliseconds);
    }
    std::filesystem::remove_all(work);

    std::printf("exchanges                        %d in %d rounds (request 3072 base64 characters, reply %zu bytes)\n",
                perRound * kRounds, kRounds, kReplyBytes);
    std::printf("raw Unix socket                  %.0f exchanges/s (median of the rounds)\n", Median(rawRates));
    std::printf("library pipes                    %.0f exchanges/s (median of the rounds)\n", Median(pipeRates));
    std::printf("throughput ratio (pipes/raw)     %.2f  (median of the rounds' ratios; goal at least 0.70)\n",
                Median(ratios));
    std::printf("connect to first reply byte      pipes %.2f ms, raw socket %.2f ms (median of %d; goal under 5 ms)\n",
                Median(pipeFirst), Median(rawFirst), kFirstReplyTrials);
    return 0;
}
