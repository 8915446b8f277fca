// Starts the staged service as the client does and speaks to it over its real
// pipes through the communication library.
#pragma once

#include <chrono>
#include <map>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include <Poco/Process.h>

#include "NVXCommunicationSDK.h"

namespace testsupport {

std::filesystem::path StagedServiceProgram();

// "<process id>_<counter>", unique within the test process.
std::string NewRequestId();

class ServiceUnderTest {
public:
    // Starts the service with args in workingFolder, which gets the service
    // root's "config" and "Logs" folders.
    ServiceUnderTest(const std::filesystem::path& workingFolder, const std::vector<std::string>& args,
                     const std::filesystem::path& program = StagedServiceProgram(),
                     const std::map<std::string, std::string>& environment = {});
    ~ServiceUnderTest();
    ServiceUnderTest(const ServiceUnderTest&) = delete;
    ServiceUnderTest& operator=(const ServiceUnderTest&) = delete;

    // Starts "ZK_File_Repair_Win ClipsmithServer <new id>" and connects both pipes.
    static std::unique_ptr<ServiceUnderTest> StartAndConnect(
        const std::filesystem::path& workingFolder, const std::filesystem::path& program = StagedServiceProgram(),
        const std::map<std::string, std::string>& environment = {});

    // Opens the reply pipe, then the request pipe, each retried every 100 ms
    // for up to 10 s, as the client does.
    bool Connect(const std::string& base, const std::string& requestId);
    bool ConnectNames(const std::string& requestName, const std::string& replyName);
    // One write of text (plus a line feed unless told otherwise), base64-encoded.
    int32_t Send(const std::string& text, bool lineFeed = true);
    // The next whole reply text, read as the client reads (262144-byte buffer);
    // nothing when the service closed its end or the deadline passed.
    std::optional<std::string> NextReply(std::chrono::seconds deadline = std::chrono::seconds(120));
    // NextReply parsed; a null value when there was none or it is not JSON.
    Json::Value NextReplyJson(std::chrono::seconds deadline = std::chrono::seconds(120));
    // Closes the client's ends of both pipes.
    void CloseChannels();
    // The service's exit code once it has ended within the time, or nothing.
    // The default is only a bound for a service that hangs: a busy machine
    // (and the sanitizers' exit checks) can make an ordinary exit slow.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::minutes(5));

    const std::string& requestId() const { return requestId_; }
    int pid() const { return process_->id(); }
    std::filesystem::path logFile() const { return workingFolder_ / "Logs" / "DuvevoDireza.log"; }
    std::string LogText() const;

private:
    std::filesystem::path workingFolder_;
    std::string requestId_;
    std::unique_ptr<Poco::ProcessHandle> process_;
    std::optional<int> exitCode_;
    int32_t requestChannel_ = 0;
    int32_t replyChannel_ = 0;
    std::string pending_;  // bytes read past the last whole reply
};

// The reply's keys in the order they were written.
std::vector<std::string> KeysInOrder(const std::string& replyText);

// A service tree of its own for a test: a copy of the staged service program
// with ffmpeg beside it, links to the staged libraries, and the given
// libraries copied over them (scripted plug-ins). Returns the program's path.
std::filesystem::path MakeServiceTree(const std::filesystem::path& root,
                                      const std::vector<std::filesystem::path>& overrides);

// A compact request text.
std::string Request(const Json::Value& members);

}  // namespace testsupport
