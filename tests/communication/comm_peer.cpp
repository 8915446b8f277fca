// One side of a two-process channel test: loads the communication library by
// path and runs a script of operations, printing one line per operation so that
// a test can compare what each side saw.
//
//   comm_peer LIBRARY server|client [--logs DIR] [--sync DIR] [--service-log DIR]
//             [--byte-mode] [--deadline SECONDS] OPERATION...
//
// Operations (NAME is a pipe name; each name gets its own channel record):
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
//   sleep:MS  touch:FILE  await:FILE (files in the --sync folder)
//   exit                      ends the process without closing anything
//   kill                      the process kills itself
// An init, or a connect-at-once, that takes over a second adds "slow ...".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
            Say("connect " + name + " " + std::to_string(comm_.connect(&Record(name))));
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
            Say("close " + name + " " + std::to_string(comm_.close(&Record(name).id)));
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
        if (found == records_.end())
            found = records_.emplace(name, testsupport::PipeRecord(name, options_.server, options_.logs,
                                                                    options_.byteMode))
                        .first;
        return found->second;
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
        const int32_t count =
            comm_.write(&Record(name).id, bytes.data(), static_cast<uint32_t>(bytes.size()), encode);
        Say("write " + name + " " + std::to_string(count));
    }

    void Read(const std::string& name, size_t size, const std::string& verb)
    {
        std::string buffer(size, '\0');
        const int32_t count =
            comm_.read(&Record(name).id, buffer.data(), static_cast<uint32_t>(size), verb == "read-dec");
        std::string seen;
        if (count > 0 && verb == "read-dec") {
            seen = buffer.c_str();
        } else if (count > 0 && verb == "read-text") {
            seen = buffer.substr(0, static_cast<size_t>(count));
        } else if (count > 0) {
            seen = testsupport::FingerprintText(std::string_view(buffer.data(), static_cast<size_t>(count)));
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
