// One side of a two-process channel test: loads the communication library by
// path and runs a script of operations, printing one line per operation so that
// a test can compare what each side saw.
//
//   comm_peer LIBRARY server|client [--logs DIR] [--sync DIR] [--service-log DIR]
//             [--byte-mode] [--shared-memory SIZE] [--socket PORT] [--tag TEXT]
//             [--deadline SECONDS] OPERATION...
//
// Channels are named pipes, or shared memory of SIZE bytes, or sockets on
// 127.0.0.1:PORT; TEXT follows every channel's name in its record (lines
// print the name without it). Operations (each NAME gets its own channel record; where an
// operation takes an id, NAME#I stands for the record's clientSockets[I]):
//   init:NAME                 init_communication_sdk     -> "init NAME <result>"
//   retry-init:NAME:MS        init every 100 ms until 0 or MS pass, as the client does
//   connect:NAME              nvx_comm_connect           -> "connect NAME <result>"
//   connect-at-once:NAME      the same, for a client that is already there
//   write:NAME:SIZE[:SEED]    SIZE pattern bytes, plain  -> "write NAME <count>"
//   write-text:NAME:TEXT      TEXT plain; write-enc:NAME:TEXT base64-encoded
//   read:NAME:SIZE            plain read                 -> "read NAME <count> <fingerprint>"
//                             (nothing after the count when it is 0)
//   read-text:NAME:SIZE       plain read                 -> "read NAME <count> <text>"
//   read-dec:NAME:SIZE        read with decoding         -> "read NAME <count> <decoded text>"
//   echo:IN:OUT:COUNT         COUNT times: read-dec IN, write "OUT:" and the text to OUT
//   close:NAME                close_communication_sdk    -> "close NAME <result>"
//   map:NAME:SIZE  unmap:NAME  signal:NAME  reset:NAME  wait:NAME
//                             the shared-memory exports  -> "map NAME <result>" ...
//   view-write:NAME:TEXT      TEXT into the mapped view  -> "view-write NAME"
//   view-read:NAME:SIZE       the view's text            -> "view NAME <text up to a zero byte>"
//   probe:PORT                nvx_comm_is_port_open on 127.0.0.1 -> "probe <result>"
//   churn:NAME:COUNT          COUNT rounds of signal and reset, every 1000th also
//                             signal and wait -> "churn NAME COUNT" when each call
//                             answered a code the library documents for it (signal
//                             and reset 0, wait 0 or 1103), else
//                             "churn NAME unexpected <call> <result>"
//   shrink-loop:NAME          until the --sync folder holds "done": shrinks NAME's
//                             event object to nothing and gives it its size again,
//                             as fast as it can (touches "looping" after the first
//                             round) -> "shrink-loop NAME ran"
//   sleep:MS  touch:FILE  await:FILE (files in the --sync folder)
//   exit                      ends the process without closing anything
//   kill                      the process kills itself
// An init, or a connect-at-once, that takes over a second adds "slow ...".
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Process.h>

#include "comm_library.h"
#include "util/log.h"

namespace util::log {
// This program stands where the service stands.
const char kModuleTag[] = "DuvevoDireza";
}  // namespace util::log

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    fs::path library;
    bool server = false;
    fs::path logs = fs::current_path();
    fs::path sync = fs::current_path();
    fs::path serviceLog;
    bool byteMode = false;
    uint32_t type = NAME_PIPE;
    uint32_t memorySize = 0;
    int32_t port = 0;
    std::string tag;
    int deadlineSeconds = 30;
    std::vector<std::string> operations;
};

void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::vector<std::string> Split(const std::string& text, size_t maxParts)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() + 1 < maxParts) {
        const size_t colon = text.find(':', start);
        if (colon == std::string::npos)
            break;
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

class Peer {
public:
    Peer(const Options& options, testsupport::CommunicationLibrary& library) : options_(options), comm_(library) {}

    // False when the script cannot go on.
    bool Run(const std::string& operation)
    {
        const auto parts = Split(operation, 4);
        const std::string& verb = parts[0];
        const std::string name = parts.size() > 1 ? parts[1] : "";
        if (verb == "init") {
            Timed("init " + name, [&] { Say("init " + name + " " + std::to_string(comm_.init(&Record(name)))); });
        } else if (verb == "retry-init") {
            RetryInit(name, std::stoi(parts.at(2)));
        } else if (verb == "connect") {
            Connect(name);
        } else if (verb == "connect-at-once") {
            Timed("connect " + name,
                  [&] { Say("connect " + name + " " + std::to_string(comm_.connect(&Record(name)))); });
        } else if (verb == "write") {
            const auto seed = parts.size() > 3 ? static_cast<uint32_t>(std::stoul(parts[3])) : 0u;
            Write(name, testsupport::PatternBytes(std::stoul(parts.at(2)), seed), false);
        } else if (verb == "write-text" || verb == "write-enc") {
            Write(name, Split(operation, 3).at(2), verb == "write-enc");
        } else if (verb == "read" || verb == "read-text" || verb == "read-dec") {
            Read(name, std::stoul(parts.at(2)), verb);
        } else if (verb == "echo") {
            Echo(name, parts.at(2), std::stoi(parts.at(3)));
        } else if (verb == "close") {
            Say("close " + name + " " + std::to_string(comm_.close(&IdOf(name))));
        } else if (verb == "map") {
            void* view = nullptr;
            Say("map " + name + " " + std::to_string(comm_.map(&IdOf(name), &view, std::stoul(parts.at(2)))));
            views_[name] = static_cast<char*>(view);
        } else if (verb == "unmap" || verb == "signal" || verb == "reset" || verb == "wait") {
            const auto call = verb == "unmap" ? comm_.unmap : verb == "signal" ? comm_.signal
                              : verb == "reset" ? comm_.reset : comm_.wait;
            Say(verb + " " + name + " " + std::to_string(call(&IdOf(name))));
        } else if (verb == "view-write") {
            const std::string text = Split(operation, 3).at(2);
            std::memcpy(views_.at(name), text.data(), text.size());
            Say("view-write " + name);
        } else if (verb == "view-read") {
            Say("view " + name + " " + std::string(views_.at(name), strnlen(views_.at(name), std::stoul(parts.at(2)))));
        } else if (verb == "churn") {
            Churn(name, std::stoi(parts.at(2)));
        } else if (verb == "shrink-loop") {
            return ShrinkLoop(name);
        } else if (verb == "probe") {
            Say("probe " + std::to_string(comm_.isPortOpen("127.0.0.1", std::stoi(name))));
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(name)));
        } else if (verb == "touch") {
            std::ofstream(options_.sync / name).put('\n');
        } else if (verb == "await") {
            return Await(options_.sync / name);
        } else if (verb == "exit") {
            std::fflush(stdout);
            std::_Exit(0);
        } else if (verb == "kill") {
            std::fflush(stdout);
            Poco::Process::kill(Poco::Process::id());
        } else {
            Say("unknown operation " + operation);
            return false;
        }
        return true;
    }

private:
    CommunicationCommonField_t& Record(const std::string& name)
    {
        auto found = records_.find(name);
        if (found == records_.end()) {
            auto record = testsupport::PipeRecord(name + options_.tag, options_.server, options_.logs, options_.byteMode);
            if (options_.type == SHARED_MEMORY)
                testsupport::MakeSharedMemoryRecord(record, options_.memorySize);
            else if (options_.type == NET_SOCKET)
                testsupport::MakeSocketRecord(record, options_.port);
            found = records_.emplace(name, record).first;
        }
        return found->second;
    }

    // The id of NAME's channel, or of the client that NAME#I lists.
    int32_t& IdOf(const std::string& name)
    {
        const size_t hash = name.find('#');
        if (hash == std::string::npos)
            return ids_[name] = Record(name).id;
        const int32_t client = Record(name.substr(0, hash)).clientSockets[std::stoi(name.substr(hash + 1)) & 7];
        return ids_[name] = client;
    }

    void Connect(const std::string& name)
    {
        auto& record = Record(name);
        const int32_t result = comm_.connect(&record);
        Say("connect " + name + " " + std::to_string(result) +
            (options_.type == NET_SOCKET && options_.server ? " clients " + std::to_string(record.clientCount) : ""));
    }

    template <typename Call>
    void Timed(const std::string& what, Call call)
    {
        const auto start = Clock::now();
        call();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (took > 1000)
            Say("slow " + what + " " + std::to_string(took) + " ms");
    }

    void RetryInit(const std::string& name, int milliseconds)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        int32_t result = -1;
        while (Clock::now() < deadline) {
            result = comm_.init(&Record(name));
            if (result == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        Say("init " + name + " " + std::to_string(result));
    }

    void Write(const std::string& name, const std::string& bytes, bool encode)
    {
        const int32_t count = comm_.write(&IdOf(name), bytes.data(), static_cast<uint32_t>(bytes.size()), encode);
        Say("write " + name + " " + std::to_string(count));
    }

    void Read(const std::string& name, size_t size, const std::string& verb)
    {
        // Exactly size bytes, so that the sanitizer sees any write past them.
        std::vector<char> buffer(size);
        const int32_t count =
            comm_.read(&IdOf(name), buffer.data(), static_cast<uint32_t>(size), verb == "read-dec");
        const std::string_view got(buffer.data(), std::min(static_cast<size_t>(std::max(count, 0)), size));
        std::string seen;
        if (count > 0 && verb == "read-dec") {
            seen = std::string(buffer.data(), strnlen(buffer.data(), size));
        } else if (count > 0 && verb == "read-text") {
            seen = got;
        } else if (count > 0) {
            seen = testsupport::FingerprintText(got);
        }
        Say("read " + name + " " + std::to_string(count) + (seen.empty() ? "" : " " + seen));
    }

    void Echo(const std::string& in, const std::string& out, int times)
    {
        int served = 0;
        std::string buffer(4096, '\0');
        for (; served < times; ++served) {
            if (comm_.read(&Record(in).id, buffer.data(), 4096, true) < 1)
                break;
            const std::string reply = out + ":" + buffer.c_str();
            if (comm_.write(&Record(out).id, reply.data(), static_cast<uint32_t>(reply.size()), false) !=
                static_cast<int32_t>(reply.size()))
                break;
        }
        Say("echo " + std::to_string(served));
    }

    void Churn(const std::string& name, int rounds)
    {
        int32_t& id = IdOf(name);
        for (int round = 1; round <= rounds; ++round) {
            std::vector<std::pair<const char*, int32_t>> answers{{"signal", comm_.signal(&id)},
                                                                  {"reset", comm_.reset(&id)}};
            if (round % 1000 == 0) {
                answers.emplace_back("signal", comm_.signal(&id));
                answers.emplace_back("wait", comm_.wait(&id));
            }
            for (const auto& [call, answer] : answers) {
                const bool documented = answer == kCommSuccess || (call == std::string("wait") && answer == kCommSetupFailed);
                if (!documented) {
                    Say("churn " + name + " unexpected " + call + " " + std::to_string(answer));
                    return;
                }
            }
        }
        Say("churn " + name + " " + std::to_string(rounds));
    }

    // What another process of the user may do to the event's object at any time.
    bool ShrinkLoop(const std::string& name)
    {
        const fs::path object = "/dev/shm/nvx-" + std::to_string(::geteuid()) + "-e-" + name + options_.tag + "_event";
        const int fd = ::open(object.c_str(), O_RDWR | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            Say("shrink-loop cannot open " + object.string());
            return false;
        }
        long rounds = 0;
        for (bool done = false; !done; ++rounds) {
            const bool shrunk = ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, info.st_size) == 0;
            if (!shrunk) {
                Say("shrink-loop failed");
                ::close(fd);
                return false;
            }
            if (rounds == 0)
                std::ofstream(options_.sync / "looping").put('\n');
            if (rounds % 256 == 0)
                done = fs::exists(options_.sync / "done");
        }
        ::close(fd);
        Say("shrink-loop " + name + " ran");
        return true;
    }

    bool Await(const fs::path& file)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!fs::exists(file)) {
            if (Clock::now() > deadline) {
                Say("await timeout " + file.filename().string());
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    const Options& options_;
    testsupport::CommunicationLibrary& comm_;
    std::map<std::string, CommunicationCommonField_t> records_;
    std::map<std::string, int32_t> ids_;
    std::map<std::string, char*> views_;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    if (argc < 3)
        return false;
    options.library = argv[1];
    const std::string role = argv[2];
    if (role != "server" && role != "client")
        return false;
    options.server = role == "server";
    for (int i = 3; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--logs" && hasValue)
            options.logs = argv[++i];
        else if (argument == "--sync" && hasValue)
            options.sync = argv[++i];
        else if (argument == "--service-log" && hasValue)
            options.serviceLog = argv[++i];
        else if (argument == "--deadline" && hasValue)
            options.deadlineSeconds = std::atoi(argv[++i]);
        else if (argument == "--byte-mode")
            options.byteMode = true;
        else if (argument == "--shared-memory" && hasValue) {
            options.type = SHARED_MEMORY;
            options.memorySize = static_cast<uint32_t>(std::stoul(argv[++i]));
        } else if (argument == "--tag" && hasValue) {
            options.tag = argv[++i];
        } else if (argument == "--socket" && hasValue) {
            options.type = NET_SOCKET;
            options.port = std::stoi(argv[++i]);
        }
        else
            options.operations.push_back(argument);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s LIBRARY server|client [options] OPERATION...\n", argv[0]);
        return 2;
    }
    // A side that hangs is reported instead of stalling the test run.
    std::thread([seconds = options.deadlineSeconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        Say("deadline");
        std::_Exit(99);
    }).detach();

    if (!options.serviceLog.empty())
        util::log::initLog(options.serviceLog.string() + "/config", options.serviceLog.string());
    testsupport::CommunicationLibrary library(options.library);
    if (!library.loaded()) {
        Say("cannot load " + options.library.string() + ": " + library.error());
        return 2;
    }
    Peer peer(options, library);
    for (const auto& operation : options.operations)
        if (!peer.Run(operation))
            return 1;
    return 0;
}
