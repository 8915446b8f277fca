/*
 * Gives tests a way to run the service as a child process and talk to it. MakeServiceTree can
 * build a private program tree whose libraries link back to the staged build. StartAndConnect
 * launches the service with a chosen environment and a fresh request id. It then opens two
 * named-pipe client channels whose names carry that id, one for requests and one for replies.
 * Replies are newline-ended JSON objects, and NextReply joins partial reads in pending_ so it can
 * hand back one whole object per call. The destructor closes both channels before it waits on the
 * process, and kills the process if it lingers.
 */
#include "service_client.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <Poco/Process.h>

#include "media_fixtures.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Each read asks for at most 256 KiB; a longer reply simply takes several reads, joined in
// pending_.
constexpr size_t kReplyBufferBytes = 262144;

// Length of the first whole JSON object at the start of text followed by a line
// feed, or 0 when it has not all arrived yet.
size_t WholeReplyLength(const std::string& text)
{
    // Depth counts only braces outside strings, and a backslash inside a string skips the next
    // character. For {"a":"}"} plus a line feed, the quoted brace is ignored and the last brace
    // closes depth 1 at i=8, so the length is 10.
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '{')
            ++depth;
        else if (c == '}' && --depth == 0)
            return i + 2 <= text.size() ? i + 2 : 0;  // the brace and its line feed
    }
    return 0;
}

bool OpenClientChannel(const std::string& name, const fs::path& logDir, int32_t& id)
{
    // Zero-filled and copied with size-1 limits, so every name and folder stays terminated; the
    // log folder also serves as the config folder.
    CommunicationCommonField_t record{};
    std::strncpy(record.name, name.c_str(), sizeof(record.name) - 1);
    std::strncpy(record.logDir, logDir.c_str(), sizeof(record.logDir) - 1);
    std::strncpy(record.configDir, logDir.c_str(), sizeof(record.configDir) - 1);
    record.isServer = 0;
    record.type = NAME_PIPE;
    record.userValue = 10;
    // Retries every 100 ms for up to ten seconds, since the pipe may not yet exist right after the
    // launch.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (init_communication_sdk(&record) == 0 && nvx_comm_connect(&record) == 0) {
            id = record.id;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

fs::path StagedServiceProgram()
{
    return fs::path(VR_STAGE_DIR) / "Fixwell/bin/x64/Fixwell";
}

std::string NewRequestId()
{
    // Process id plus a per-process counter keeps ids apart across test processes and across calls
    // in one, e.g. 4211_1 then 4211_2.
    static std::atomic<int> counter{0};
    return std::to_string(Poco::Process::id()) + "_" + std::to_string(++counter);
}

ServiceUnderTest::ServiceUnderTest(const fs::path& workingFolder, const std::vector<std::string>& args,
                                   const fs::path& program, const std::map<std::string, std::string>& environment)
    : workingFolder_(workingFolder)
{
    // Both folders exist before launch, inside the working folder the service starts in.
    fs::create_directories(workingFolder / "config");
    fs::create_directories(workingFolder / "Logs");
    Poco::Process::Env env(environment.begin(), environment.end());
    process_ = std::make_unique<Poco::ProcessHandle>(
        Poco::Process::launch(program.string(), args, workingFolder.string(), nullptr, nullptr, nullptr, env));
}

ServiceUnderTest::~ServiceUnderTest()
{
    CloseChannels();
    // The service gets ten seconds to exit after the channels close; it is then killed and waited
    // on for five more.
    if (!WaitForExit(std::chrono::seconds(10))) {
        Poco::Process::kill(*process_);
        WaitForExit(std::chrono::seconds(5));
    }
}

std::unique_ptr<ServiceUnderTest> ServiceUnderTest::StartAndConnect(
    const fs::path& workingFolder, const fs::path& program, const std::map<std::string, std::string>& environment)
{
    const std::string requestId = NewRequestId();
    auto service = std::make_unique<ServiceUnderTest>(
        workingFolder, std::vector<std::string>{"ZK_File_Repair_Win", "ClipsmithServer", requestId}, program,
        environment);
    // On failure the unconnected service is destroyed here, and its destructor waits for or kills
    // the process.
    if (!service->Connect("ClipsmithServer", requestId))
        return nullptr;
    return service;
}

bool ServiceUnderTest::Connect(const std::string& base, const std::string& requestId)
{
    requestId_ = requestId;
    // With base ClipsmithServer and id 4211_1, requests go to ClipsmithServer_receive_4211_1 and
    // replies come from ClipsmithServer_return_4211_1, matching the arguments given at launch.
    return ConnectNames(base + "_receive_" + requestId, base + "_return_" + requestId);
}

bool ServiceUnderTest::ConnectNames(const std::string& requestName, const std::string& replyName)
{
    const fs::path clientLogs = workingFolder_ / "client-logs";
    fs::create_directories(clientLogs);
    // The reply channel is opened first; if it fails, the request channel is never tried.
    return OpenClientChannel(replyName, clientLogs, replyChannel_) &&
           OpenClientChannel(requestName, clientLogs, requestChannel_);
}

int32_t ServiceUnderTest::Send(const std::string& text, bool lineFeed)
{
    // Passing lineFeed false lets a test send a message without its terminating line feed.
    const std::string message = lineFeed ? text + "\n" : text;
    return nvx_comm_write(&requestChannel_, message.data(), static_cast<uint32_t>(message.size()), true);
}

std::optional<std::string> ServiceUnderTest::NextReply(std::chrono::seconds deadline)
{
    // Reads block; the deadline is checked between reads.
    const auto until = std::chrono::steady_clock::now() + deadline;
    // Reads until pending_ holds a whole reply, and any surplus stays for the next call. A read of
    // 0 or less, a closed reply channel or a passed deadline gives nullopt and leaves the partial
    // text buffered.
    while (WholeReplyLength(pending_) == 0) {
        if (std::chrono::steady_clock::now() >= until || replyChannel_ == 0)
            return std::nullopt;
        std::vector<char> buffer(kReplyBufferBytes, '\0');
        const int32_t got = nvx_comm_read(&replyChannel_, buffer.data(), kReplyBufferBytes, false);
        if (got < 1)
            return std::nullopt;
        pending_.append(buffer.data(), static_cast<size_t>(got));
    }
    const size_t length = WholeReplyLength(pending_);
    std::string reply = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
}

// Both a timeout and unparsable text give a null Json value, so callers cannot tell them apart
// from the value.
Json::Value ServiceUnderTest::NextReplyJson(std::chrono::seconds deadline)
{
    const auto text = NextReply(deadline);
    Json::Value value;
    if (!text)
        return value;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text->data(), text->data() + text->size(), &value, &errors))
        return Json::Value();
    return value;
}

void ServiceUnderTest::CloseChannels()
{
    if (requestChannel_ != 0)
        close_communication_sdk(&requestChannel_);
    if (replyChannel_ != 0)
        close_communication_sdk(&replyChannel_);
    // Zeroing both ids lets a later call, such as the destructor's, skip channels already closed.
    requestChannel_ = replyChannel_ = 0;
}

std::optional<int> ServiceUnderTest::WaitForExit(std::chrono::milliseconds timeout)
{
    // The exit code is cached once seen, so later calls return it at once without polling.
    if (exitCode_)
        return exitCode_;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // tryWait answers -1 while the child still runs, so the loop polls every 20 ms until the
        // timeout.
        const int code = process_->tryWait();
        if (code != -1) {
            exitCode_ = code;
            return exitCode_;
        }
        if (std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string ServiceUnderTest::LogText() const
{
    // A missing log file yields an empty string.
    std::ifstream in(logFile());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists top-level keys in written order, which a parsed Json::Value does not keep. A quoted string
// counts only at depth 1 with a colon right after it, so {"a":{"b":1},"c":"d"} gives a and c.
std::vector<std::string> KeysInOrder(const std::string& replyText)
{
    std::vector<std::string> keys;
    int depth = 0;
    for (size_t i = 0; i < replyText.size(); ++i) {
        const char c = replyText[i];
        if (c == '{')
            ++depth;
        else if (c == '}')
            --depth;
        else if (c == '"') {
            const size_t end = replyText.find('"', i + 1);
            if (depth == 1 && end != std::string::npos && end + 1 < replyText.size() && replyText[end + 1] == ':')
                keys.push_back(replyText.substr(i + 1, end - i - 1));
            // skip the string, escapes included
            size_t j = i + 1;
            // Resuming after the closing quote keeps braces and quotes inside strings from
            // changing depth or starting a key.
            while (j < replyText.size() && replyText[j] != '"')
                j += replyText[j] == '\\' ? 2 : 1;
            i = j;
        }
    }
    return keys;
}

fs::path MakeServiceTree(const fs::path& root, const std::vector<fs::path>& overrides)
{
    const fs::path stage = fs::path(VR_STAGE_DIR) / "Fixwell";
    const fs::path bin = root / "bin" / "x64";
    const fs::path lib = root / "lib" / "x64";
    fs::create_directories(bin);
    fs::create_directories(lib);
    // A copy, so that the program's own folder (and the library folder next to
    // it) is this tree's; the libraries are links, so the linked engine and the
    // one opened as a plug-in stay one module.
    fs::copy_file(StagedServiceProgram(), bin / "Fixwell");
    // ffmpeg is linked beside the program from the build's VR_FFMPEG path.
    fs::create_symlink(VR_FFMPEG, bin / "ffmpeg");
    for (const auto& entry : fs::directory_iterator(stage / "lib" / "x64"))
        fs::create_symlink(fs::canonical(entry.path()), lib / entry.path().filename());
    // Each override replaces the link of the same file name with a real copy, so a test can swap
    // one library while the others stay linked to the stage.
    for (const auto& library : overrides) {
        fs::remove(lib / library.filename());
        fs::copy_file(library, lib / library.filename());
    }
    return bin / "Fixwell";
}

std::string Request(const Json::Value& members)
{
    Json::StreamWriterBuilder builder;
    // Empty indentation writes the object on one line, so Send's line feed ends the whole request.
    builder["indentation"] = "";
    return Json::writeString(builder, members);
}

}  // namespace testsupport
