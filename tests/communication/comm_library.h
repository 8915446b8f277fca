// The communication library loaded by path with all its exports looked up by
// name, as the client binds it, and channel records filled as callers fill them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "NVXCommunicationSDK.h"
#include "platform/dynamic_library.h"
#include "temp_folder.h"

namespace testsupport {

// The staged copies: the client's in the stage root, the service's in its library folder.
std::filesystem::path StagedClientCommunicationLibrary();
std::filesystem::path StagedServiceCommunicationLibrary();

class CommunicationLibrary {
public:
    explicit CommunicationLibrary(const std::filesystem::path& file);

    bool loaded() const { return library_ != nullptr && complete_; }
    const std::string& error() const { return error_; }

    InitCommunicationSdkFunction init = nullptr;
    CommConnectFunction connect = nullptr;
    CommWriteFunction write = nullptr;
    CommReadFunction read = nullptr;
    CloseCommunicationSdkFunction close = nullptr;
    CommMapFunction map = nullptr;
    CommIdFunction unmap = nullptr;
    CommIdFunction signal = nullptr;
    CommIdFunction reset = nullptr;
    CommIdFunction wait = nullptr;
    CommIsPortOpenFunction isPortOpen = nullptr;

private:
    std::unique_ptr<platform::DynamicLibrary> library_;
    std::string error_;
    bool complete_ = false;
};

// Points XDG_RUNTIME_DIR, and with it the pipe folder, at a fresh folder for
// the life of the object, so that tests (and the programs they start) never
// meet each other's pipes.
class ScopedRuntimeFolder {
public:
    ScopedRuntimeFolder();
    ~ScopedRuntimeFolder();
    ScopedRuntimeFolder(const ScopedRuntimeFolder&) = delete;
    ScopedRuntimeFolder& operator=(const ScopedRuntimeFolder&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path pipeFolder() const { return folder_.path() / "nvxpipe"; }

private:
    TempFolder folder_;
    bool hadValue_ = false;
    std::string oldValue_;
};

// A zeroed record for a named pipe, texts cut to their fields as the callers cut them.
CommunicationCommonField_t PipeRecord(const std::string& name, bool server, const std::filesystem::path& logDir,
                                      bool byteMode = false);

// The record turned into a shared-memory channel of size bytes.
void MakeSharedMemoryRecord(CommunicationCommonField_t& record, uint32_t size);
// The record turned into a socket channel on 127.0.0.1 (tests use no other address).
void MakeSocketRecord(CommunicationCommonField_t& record, int32_t port);

// A TCP port on 127.0.0.1 that nothing held a moment ago, drawn from below
// the system's ephemeral range.
int32_t FreeLoopbackPort();

// A name that no other test or test run uses at the same time (shared-memory
// names are not kept apart by the runtime folder).
std::string UniqueName(const std::string& stem);

// FNV-1a of bytes as 16 hex digits: lets two processes compare what they sent
// and received.
std::string FingerprintText(std::string_view bytes);

// The bytes of a test message: size bytes that differ from message to message by seed.
std::string PatternBytes(size_t size, uint32_t seed = 0);

}  // namespace testsupport
