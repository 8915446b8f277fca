/*
 * Test helpers for the communication library: a loader that resolves its eleven exports by name, a
 * guard that points XDG_RUNTIME_DIR at a temporary folder, builders of zeroed channel records, and
 * generators of loopback ports, unique names, fingerprints and pattern bytes. A record starts as a
 * pipe from PipeRecord and may then be turned into a shared-memory or socket channel.
 */
#include "comm_library.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Poco/Environment.h>
#include <Poco/Process.h>

#include "platform/tcp_socket.h"

namespace testsupport {

std::filesystem::path StagedClientCommunicationLibrary()
{
    return std::filesystem::path(VR_STAGE_DIR) / "NVXCommunicationSDK.so";
}

std::filesystem::path StagedServiceCommunicationLibrary()
{
    return std::filesystem::path(VR_STAGE_DIR) / "Fixwell/lib/x64/NVXCommunicationSDK.so";
}

CommunicationLibrary::CommunicationLibrary(const std::filesystem::path& file)
{
    // On failure Load fills error_, and every export pointer stays null.
    library_ = platform::DynamicLibrary::Load(file, error_);
    if (!library_)
        return;
    init = library_->FindFunction<InitCommunicationSdkFunction>(kInitCommunicationSdkName);
    connect = library_->FindFunction<CommConnectFunction>(kCommConnectName);
    write = library_->FindFunction<CommWriteFunction>(kCommWriteName);
    read = library_->FindFunction<CommReadFunction>(kCommReadName);
    close = library_->FindFunction<CloseCommunicationSdkFunction>(kCloseCommunicationSdkName);
    map = library_->FindFunction<CommMapFunction>(kCommMapName);
    unmap = library_->FindFunction<CommIdFunction>(kCommUnmapName);
    signal = library_->FindFunction<CommIdFunction>(kCommSignalName);
    reset = library_->FindFunction<CommIdFunction>(kCommResetName);
    wait = library_->FindFunction<CommIdFunction>(kCommWaitName);
    isPortOpen = library_->FindFunction<CommIsPortOpenFunction>(kCommIsPortOpenName);
    // All eleven exports must resolve; loaded() also checks this flag, so a library lacking even
    // one is reported as not loaded.
    complete_ = init && connect && write && read && close && map && unmap && signal && reset && wait && isPortOpen;
    if (!complete_)
        error_ = "an export is missing from " + file.string();
}

ScopedRuntimeFolder::ScopedRuntimeFolder()
{
    // The earlier value is saved so that the destructor can put it back, or unset it if there was
    // none.
    hadValue_ = Poco::Environment::has("XDG_RUNTIME_DIR");
    if (hadValue_)
        oldValue_ = Poco::Environment::get("XDG_RUNTIME_DIR");
    Poco::Environment::set("XDG_RUNTIME_DIR", folder_.path().string());
}

ScopedRuntimeFolder::~ScopedRuntimeFolder()
{
    if (hadValue_)
        Poco::Environment::set("XDG_RUNTIME_DIR", oldValue_);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

namespace {

// Copies at most Size - 1 characters and always ends the field with a zero byte, so that with Size
// 8, "abcdefghij" becomes "abcdefg".
template <size_t Size>
void CopyText(char (&field)[Size], const std::string& text)
{
    std::strncpy(field, text.c_str(), Size - 1);
    field[Size - 1] = '\0';
}

}  // namespace

CommunicationCommonField_t PipeRecord(const std::string& name, bool server, const std::filesystem::path& logDir,
                                      bool byteMode)
{
    CommunicationCommonField_t record;
    // Zeroing first leaves every field this function does not set, such as id and port, at zero.
    std::memset(&record, 0, sizeof record);
    CopyText(record.name, name);
    // The config folder is the log folder's sibling: /tmp/x/logs gives /tmp/x/config.
    CopyText(record.configDir, (logDir.parent_path() / "config").string());
    CopyText(record.logDir, logDir.string());
    record.isServer = server ? 1 : 0;
    record.type = NAME_PIPE;
    // The server side is the reading side.
    record.isRead = server ? 1 : 0;
    record.byteMode = byteMode ? 1 : 0;
    record.userValue = 10;
    return record;
}

void MakeSharedMemoryRecord(CommunicationCommonField_t& record, uint32_t size)
{
    record.type = SHARED_MEMORY;
    record.memorySize = size;
}

void MakeSocketRecord(CommunicationCommonField_t& record, int32_t port)
{
    record.type = NET_SOCKET;
    CopyText(record.ip, "127.0.0.1");
    record.port = port;
}

int32_t FreeLoopbackPort()
{
    // Below the system's ephemeral range, so that no outgoing connection of
    // this or another test takes it meanwhile.
    static std::atomic<uint32_t> state{static_cast<uint32_t>(Poco::Process::id()) * 2654435761u};
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Each call advances the shared state by a fixed step, and the multiplication scatters it
        // before the port is picked.
        const uint32_t draw = state.fetch_add(40503u) * 2654435761u;
        // Ports fall in 20000 to 31999.
        const auto port = static_cast<uint16_t>(20000 + (draw >> 8) % 12000);
        platform::OsError error;
        const auto socket = platform::TcpSocket::Create(error);
        if (!socket)
            return 0;
        if (!socket->Bind("127.0.0.1", port))
            return port;
    }
    // Zero means no port was found within 100 draws.
    return 0;
}

std::string UniqueName(const std::string& stem)
{
    static std::atomic<int> counter{0};
    // The process id keeps parallel runs apart and the counter keeps calls within one run apart,
    // as in "shm_1234_1".
    return stem + "_" + std::to_string(Poco::Process::id()) + "_" + std::to_string(++counter);
}

std::string FingerprintText(std::string_view bytes)
{
    // FNV-1a offset basis; the multiply by the FNV prime follows each xor.
    uint64_t hash = 14695981039346656037ull;
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ull;
    }
    char text[17];
    // Sixteen hex digits plus the terminator fill the 17-byte buffer.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::string PatternBytes(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    // An xorshift generator: the same size and seed always give the same bytes.
    uint32_t state = 2463534242u ^ seed;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xFF);
    }
    return bytes;
}

}  // namespace testsupport
