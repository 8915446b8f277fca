// The service client: one service process, one pipe pair, one request and one
// reply per call.
#include "RepairClient.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include "BlockingWork.h"
#include "CallStop.h"
#include "ClientPaths.h"
#include "CommunicationSdk.h"
#include "QtLog.h"
#include "ServiceProcesses.h"
#include "platform/module_path.h"
#include "platform/processes.h"

namespace {

using Clock = std::chrono::steady_clock;

const QString kCallerArgument = QStringLiteral("ZK_File_Repair_Win");
const QString kChannelBase = QStringLiteral("ClipsmithServer");
const QString kConfigFile = QStringLiteral("ZKRepairConfig.dat");
constexpr int kStartWaitMs = 5000;
constexpr int kAfterStartPauseMs = 250;
// Each pipe gets up to 10 s of init and connect attempts, at least kPipeRetryMs apart, so at most
// about a hundred tries.
constexpr int kPipeOpenTimeoutMs = 10000;
constexpr int kPipeRetryMs = 100;
constexpr int kReplyPollMs = 100;
// One byte more than a read may fill, so the zeroed buffer always ends in a zero byte.
constexpr int kReplyBufferBytes = RepairClient::kMaxReplyBytes + 1;

// Atomic and process-wide, so calls on different threads each get their own number.
std::atomic<uint32_t> g_requestCounter{0};

QString serviceProgramName()
{
    return QString::fromStdString(platform::ProgramFileName("Fixwell"));
}

QString libraryFileName(const char* baseName)
{
    return QString::fromStdString(platform::SharedLibraryFileName(baseName));
}

bool isBlank(const QString& text)
{
    return text.trimmed().isEmpty();
}

QString nativeAbsolutePath(const QString& path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// "<folder of the damaged file>/<base>_repaired.<suffix>".
QString defaultRepairedOutputPath(const QString& damagedPath)
{
    const QFileInfo damaged(damagedPath);
    // For /v/clip.part.mp4 this gives /v/clip.part_repaired.mp4; completeBaseName keeps every dot
    // but the last.
    return damaged.dir().filePath(damaged.completeBaseName() + QStringLiteral("_repaired.") + damaged.suffix());
}

// The failure text when the log or work folder cannot be made.
std::optional<QString> createLogAndTempFolders(const RepairRequest& request)
{
    // Both go through ensureDirectory, so they are made private, with the ownership checks when
    // they lie inside the work root.
    if (!ClientPaths::ensureDirectory(request.logPath))
        return QStringLiteral("Failed to create log directory: %1").arg(request.logPath);
    if (!ClientPaths::ensureDirectory(request.tempPath))
        return QStringLiteral("Failed to create temp directory: %1").arg(request.tempPath);
    return std::nullopt;
}

// Where the service lives under its root.
struct ServiceLayout {
    QDir root;
    QString program;
    QString libraryFolder;
};

ServiceLayout resolveLayout(const QString& serviceRoot)
{
    // The root is made absolute first, so the program and library paths built from it stay
    // absolute whatever the current folder is.
    ServiceLayout layout{QDir(QFileInfo(serviceRoot).absoluteFilePath()), {}, {}};
    const QString architecture = RepairClient::serviceArchitecture();
    layout.program = layout.root.filePath(QStringLiteral("bin/%1/%2").arg(architecture, serviceProgramName()));
    layout.libraryFolder = layout.root.filePath(QStringLiteral("lib/%1").arg(architecture));
    QTLOG_INFO(QStringLiteral("Resolved serviceRoot=%1, serviceExe=%2, serviceLibDir=%3")
                   .arg(QDir::toNativeSeparators(layout.root.absolutePath()),
                        QDir::toNativeSeparators(layout.program), QDir::toNativeSeparators(layout.libraryFolder)));
    return layout;
}

// The failure text when the service program or its libraries are missing.
std::optional<QString> layoutProblem(const ServiceLayout& layout)
{
    if (!QFileInfo(layout.program).isFile())
        return QStringLiteral("%1 not found: %2").arg(serviceProgramName(), layout.program);
    if (!QFileInfo(layout.libraryFolder).isDir())
        return QStringLiteral("Fixwell lib directory not found: %1").arg(layout.libraryFolder);
    // The communication library and the log library must both be in the library folder; the first
    // one missing names the failure.
    for (const char* library : {kCommunicationSdkBaseName, "NVXLogSDK"}) {
        const QString file = QDir(layout.libraryFolder).filePath(libraryFileName(library));
        if (!QFileInfo::exists(file))
            return QStringLiteral("%1 not found: %2").arg(libraryFileName(library), file);
    }
    return std::nullopt;
}

bool copyFileIfMissing(const QString& source, const QString& target)
{
    // A target that already exists is left as it is, even when it differs from the source; only a
    // missing one is copied.
    if (QFileInfo::exists(target))
        return true;
    if (!QFileInfo::exists(source))
        return false;
    QDir().mkpath(QFileInfo(target).absolutePath());
    return QFile::copy(source, target);
}

// The request's folders, the service's log folder and its configuration file.
std::optional<QString> prepareFolders(const RepairRequest& request, const ServiceLayout& layout)
{
    if (const auto failure = createLogAndTempFolders(request))
        return failure;
    const QString serviceLogPath = layout.root.filePath(QStringLiteral("Logs"));
    if (!ClientPaths::ensureDirectory(serviceLogPath))
        return QStringLiteral("Failed to create Fixwell log directory: %1").arg(serviceLogPath);
    const QString configFile = QDir(request.configPath).filePath(kConfigFile);
    if (!QFileInfo::exists(configFile))
        return QStringLiteral("%1 not found in config directory: %2").arg(kConfigFile, request.configPath);
    // The copy's result is not checked; the source was seen to exist just above.
    copyFileIfMissing(configFile, layout.root.filePath(kConfigFile));
    QTLOG_INFO(QStringLiteral("Request dirs ready, configPath=%1, logPath=%2, serviceLogPath=%3, tempPath=%4")
                   .arg(request.configPath, request.logPath, serviceLogPath, request.tempPath));
    return std::nullopt;
}

// The client's environment with the library folder first on the search paths.
QProcessEnvironment serviceEnvironment(const QString& libraryFolder)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Whichever spelling is present gives the old search path, and both spellings are then set to
    // the same new value.
    const QString oldPath = environment.contains(QStringLiteral("Path")) ? environment.value(QStringLiteral("Path"))
                                                                          : environment.value(QStringLiteral("PATH"));
    // An empty entry would put the current folder on the search path.
    auto prepend = [&libraryFolder](const QString& old) {
        // With libraryFolder /s/lib/x64 and an old PATH of /usr/bin this gives
        // /s/lib/x64:/usr/bin; with no old value, just /s/lib/x64.
        return old.isEmpty() ? libraryFolder : libraryFolder + QLatin1Char(':') + old;
    };
    environment.insert(QStringLiteral("Path"), prepend(oldPath));
    environment.insert(QStringLiteral("PATH"), prepend(oldPath));
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"), prepend(environment.value(QStringLiteral("LD_LIBRARY_PATH"))));
    return environment;
}

// UTF-8 of the path into a zeroed text field, cut to leave a closing zero byte.
template <size_t Size>
void copyToCharBuffer(char (&destination)[Size], const QString& path)
{
    const QByteArray bytes = QDir::toNativeSeparators(path).toUtf8();
    std::memset(destination, 0, Size);
    // For an 8-byte field and a 10-byte path, 7 bytes are copied and the eighth stays zero.
    std::memcpy(destination, bytes.constData(), std::min<size_t>(static_cast<size_t>(bytes.size()), Size - 1));
}

void initCommunicationField(CommunicationCommonField_t& field, const QString& channelName, bool isRead,
                            const QString& configDir, const QString& logDir)
{
    // Zeroing the whole struct first leaves every member not set below at zero.
    std::memset(&field, 0, sizeof field);
    copyToCharBuffer(field.name, channelName);
    copyToCharBuffer(field.configDir, configDir);
    copyToCharBuffer(field.logDir, logDir);
    field.id = 0;
    field.isServer = 0;  // the service creates both pipes; the client opens them
    field.type = NAME_PIPE;
    field.byteMode = 0;
    field.isRead = isRead ? 1 : 0;
    field.userValue = 10;
}

// Init and connect, retried every 100 ms until they succeed, the time is up or
// the call is stopped. Returns 0 or the last library result.
int32_t initAndConnectPipe(CommunicationCommonField_t& field, int timeoutMs, const CallStop* stop)
{
    // The name field may be full with no closing zero, so strnlen keeps the length within the
    // field.
    const QString name = QString::fromUtf8(field.name, static_cast<int>(strnlen(field.name, sizeof field.name)));
    QTLOG_INFO(QStringLiteral("initAndConnectPipe begin, name=%1, isRead=%2, timeoutMs=%3")
                   .arg(name)
                   .arg(field.isRead)
                   .arg(timeoutMs));
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int32_t lastError = -1;
    // A timeoutMs of 0 or less makes no attempt and returns -1. A stop is seen only between
    // attempts, so an attempt under way finishes first.
    while (timeoutMs > 0 && Clock::now() < deadline && !(stop != nullptr && stop->stopped())) {
        lastError = commInit(&field);
        QTLOG_INFO(QStringLiteral("init_communication_sdk returned %1, name=%2, id=%3").arg(lastError).arg(name).arg(field.id));
        if (lastError == 0) {
            lastError = commConnect(&field);
            QTLOG_INFO(QStringLiteral("nvx_comm_connect returned %1, name=%2, id=%3").arg(lastError).arg(name).arg(field.id));
            if (lastError == 0)
                return 0;
            if (field.id != 0) {  // no half-open channel survives into the next attempt
                commClose(&field.id);
                field.id = 0;
            }
        }
        // The sleep also follows a failed init, so attempts are always at least 100 ms apart.
        QThread::msleep(kPipeRetryMs);
    }
    QTLOG_WARN(QStringLiteral("initAndConnectPipe timeout/fail, name=%1, lastError=%2").arg(name).arg(lastError));
    return lastError;
}

// A reply member as an integer; -1 when it is missing or not an integral number.
int integralMember(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    // JSON numbers arrive as doubles; strings, booleans, null and a missing key all fail here.
    if (!value.isDouble())
        return -1;
    const double number = value.toDouble();
    // 2 gives 2, while 2.5 and 3e10 give -1; the range check comes before the cast, which would be
    // undefined for a value out of int range.
    if (number != std::floor(number) || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max())
        return -1;
    return static_cast<int>(number);
}

// Keeps the reply deadline while the exchange's thread is blocked in a read,
// which has no time-out of its own: at the deadline it ends the service's
// process group, whose end of the pipe then closes and the read returns.
class ReplyWatchdog {
public:
    // The thread starts in the constructor and uses this at once, so it needs the members declared
    // before it already built; that is why thread_ comes last.
    ReplyWatchdog(Clock::time_point deadline, qint64 group) : thread_([this, deadline, group] { run(deadline, group); })
    {
    }
    // Destruction disarms and joins, so no watchdog thread outlives waitForReply on any way out of
    // it.
    ~ReplyWatchdog() { disarm(); }
    ReplyWatchdog(const ReplyWatchdog&) = delete;
    ReplyWatchdog& operator=(const ReplyWatchdog&) = delete;

    // Stops the watch; waits for an ending already under way to finish.
    void disarm()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            disarmed_ = true;
        }
        wake_.notify_all();
        // joinable makes a second disarm harmless: waitForReply disarms itself, then the
        // destructor disarms again.
        if (thread_.joinable())
            thread_.join();
    }

    bool fired() const { return fired_.load(); }

private:
    void run(Clock::time_point deadline, qint64 group)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // With the predicate, spurious wakeups are absorbed: true means disarmed before the
        // deadline, false means the deadline came first.
        if (wake_.wait_until(lock, deadline, [this] { return disarmed_; }))
            return;
        fired_ = true;
        // The lock is dropped before ending the group, so a disarm can still set its flag and then
        // waits in join until endGroup returns.
        lock.unlock();
        QTLOG_WARN(QStringLiteral("Reply deadline passed, ending Fixwell process group %1").arg(group));
        ServiceProcesses::endGroup(group);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool disarmed_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;  // last: starts once everything above exists
};

// The service process of one call: remembered (and known to the call's stop)
// while it may run, and ended with its whole group on every way out of the call.
class ServiceProcessGuard {
public:
    ServiceProcessGuard(QProcess& process, CallStop* stop) : process_(process), stop_(stop) {}
    // Every way out of a call, early returns included, ends the group with the full SIGTERM then
    // SIGKILL waits, unless an explicit end already ran.
    ~ServiceProcessGuard() { end(ServiceProcesses::kTerminateWaitMs, ServiceProcesses::kKillWaitMs); }
    ServiceProcessGuard(const ServiceProcessGuard&) = delete;
    ServiceProcessGuard& operator=(const ServiceProcessGuard&) = delete;

    // False when the call was stopped before the service started.
    bool started(qint64 pid)
    {
        group_ = pid;
        ServiceProcesses::remember(group_);
        // The group is set and remembered before the attach, so when attach fails because of a
        // stop, end still sees group_ and kills the service just started.
        return stop_ == nullptr || stop_->attach(group_);
    }

    // Looks without waiting; true once the service has ended.
    bool stopped()
    {
        // waitForFinished(0) lets QProcess take in an exit it has not yet processed, without
        // blocking.
        return process_.state() == QProcess::NotRunning || process_.waitForFinished(0);
    }

    // SIGTERM, then SIGKILL (at once with terminateWaitMs 0), each with its
    // bounded wait; then the ended service is collected.
    void end(int terminateWaitMs, int killWaitMs)
    {
        // A zero group means never started or already ended, so end may run both explicitly in
        // send and again from the destructor.
        if (group_ == 0)
            return;
        if (stop_ != nullptr)
            stop_->detach(group_);
        ServiceProcesses::endGroup(group_, terminateWaitMs, killWaitMs);
        if (process_.state() != QProcess::NotRunning)
            process_.waitForFinished(killWaitMs);
        ServiceProcesses::forget(group_);
        group_ = 0;
    }

private:
    QProcess& process_;
    CallStop* stop_;
    qint64 group_ = 0;
};

// The two channels of one call, closed (reply first) when the call leaves them.
struct ChannelPair {
    CommunicationCommonField_t reply;
    CommunicationCommonField_t request;
    bool replyOpen = false;
    bool requestOpen = false;

    ChannelPair() = default;
    ChannelPair(const ChannelPair&) = delete;
    ChannelPair& operator=(const ChannelPair&) = delete;
    ~ChannelPair() { close(); }

    void close()
    {
        // Reply channel first, then request; the flags are cleared so the destructor after an
        // explicit close does nothing.
        if (replyOpen)
            commClose(&reply.id);
        if (requestOpen)
            commClose(&request.id);
        replyOpen = requestOpen = false;
    }
};

// What the reply loop saw.
struct ReplyWait {
    QByteArray reply;
    bool serviceStopped = false;
    int exitCode = 0;
    int exitStatus = 0;
};

// Starts the call's service. The failure text when it does not start.
std::optional<QString> startService(QProcess& process, ServiceProcessGuard& service, const ServiceLayout& layout,
                                    const QString& requestId, const CallStop* stop)
{
    // Its own process group, nothing on its standard channels (an undrained
    // pipe would stall a chatty service), the library folder first on its
    // search paths.
    const QStringList arguments{kCallerArgument, kChannelBase, requestId};
    process.setProgram(layout.program);
    process.setArguments(arguments);
    process.setWorkingDirectory(layout.root.absolutePath());
    process.setProcessEnvironment(serviceEnvironment(QFileInfo(layout.libraryFolder).absoluteFilePath()));
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setChildProcessModifier([] { platform::BecomeProcessGroupLeader(); });
    QTLOG_INFO(QStringLiteral("Starting Fixwell, workDir=%1, args=%2")
                   .arg(QDir::toNativeSeparators(layout.root.absolutePath()), arguments.join(QLatin1Char(' '))));

    // A stop seen here means no process is launched at all; one arriving after start is caught by
    // the attach in service.started.
    if (stop != nullptr && stop->stopped())
        return QStringLiteral("Call stopped before %1 started.").arg(serviceProgramName());
    process.start();
    if (!process.waitForStarted(kStartWaitMs))
        return QStringLiteral("Failed to start %1: %2").arg(serviceProgramName(), process.errorString());
    // On this false return the guard already holds the group, so its end kills the service that
    // has just started.
    if (!service.started(process.processId()))
        return QStringLiteral("Call stopped before %1 started.").arg(serviceProgramName());
    return std::nullopt;
}

struct ChannelFailure {
    QString message;
    int32_t code;
};

// Opens both channels; on a failure the service is ended at once.
std::optional<ChannelFailure> openChannels(ChannelPair& channels, ServiceProcessGuard& service,
                                           const RepairRequest& request, const QString& returnPipe,
                                           const QString& receivePipe, const CallStop* stop)
{
    // The reply pipe first, then the request pipe: the order in which the
    // service waits for them.
    initCommunicationField(channels.reply, returnPipe, true, request.configPath, request.logPath);
    initCommunicationField(channels.request, receivePipe, false, request.configPath, request.logPath);
    const int32_t replyResult = initAndConnectPipe(channels.reply, kPipeOpenTimeoutMs, stop);
    if (replyResult != 0) {
        // terminateWaitMs 0: the service is killed at once, with no SIGTERM wait.
        service.end(0, ServiceProcesses::kKillWaitMs);
        return ChannelFailure{
            QStringLiteral("Failed to init/connect return pipe '%1', code=%2").arg(returnPipe).arg(replyResult),
            replyResult};
    }
    channels.replyOpen = true;
    const int32_t requestResult = initAndConnectPipe(channels.request, kPipeOpenTimeoutMs, stop);
    if (requestResult != 0) {
        // The reply channel opened above is closed before the service is ended, the same
        // channels-then-service order as the rest of the call.
        channels.close();
        service.end(0, ServiceProcesses::kKillWaitMs);
        return ChannelFailure{
            QStringLiteral("Failed to init/connect receive pipe '%1', code=%2").arg(receivePipe).arg(requestResult),
            requestResult};
    }
    channels.requestOpen = true;
    return std::nullopt;
}

// One reply, plain text, by the deadline.
ReplyWait waitForReply(CommunicationCommonField_t& replyChannel, QProcess& process, ServiceProcessGuard& service,
                       int timeoutSeconds, const CallStop* stop)
{
    ReplyWait wait;
    std::vector<char> buffer(kReplyBufferBytes);
    // Widened to 64 bits before multiplying, so a large timeoutSeconds cannot overflow int; 900 s
    // puts the deadline 900000 ms ahead.
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds) * 1000);
    // At the deadline the watchdog ends the service's group, which is what makes a commRead
    // blocked with no data return.
    ReplyWatchdog watchdog(deadline, process.processId());
    while (Clock::now() < deadline) {
        // Cleared before each read, so no bytes of an earlier try can follow new data.
        std::fill(buffer.begin(), buffer.end(), 0);
        // Asks for at most kMaxReplyBytes, so the last byte of the buffer stays zero.
        const int32_t count = commRead(&replyChannel.id, buffer.data(), RepairClient::kMaxReplyBytes, false);
        if (count > 0) {
            QTLOG_INFO(QStringLiteral("nvx_comm_read got response, id=%1, bytes=%2").arg(replyChannel.id).arg(count));
            // min caps the copy even if the library reports more bytes than were asked for.
            wait.reply = QByteArray(buffer.data(), std::min(count, RepairClient::kMaxReplyBytes));
            break;
        }
        // Checked only after a read came back empty: once the watchdog has fired, the service is
        // being ended and no reply can follow.
        if (watchdog.fired() || (stop != nullptr && stop->stopped()))
            break;
        if (service.stopped()) {
            wait.serviceStopped = true;
            wait.exitCode = process.exitCode();
            // The exit status becomes 0 for a normal exit and 1 for a crash, the two numbers that
            // the failure text in send reports.
            wait.exitStatus = process.exitStatus() == QProcess::NormalExit ? 0 : 1;
            QTLOG_WARN(QStringLiteral("Fixwell stopped before response, exitCode=%1, status=%2")
                           .arg(wait.exitCode)
                           .arg(wait.exitStatus));
            break;
        }
        QThread::msleep(kReplyPollMs);
    }
    watchdog.disarm();
    return wait;
}

// The response for the reply's text.
RepairResponse evaluateReply(const QByteArray& reply)
{
    // Counted as reply reading, so tests can see on which thread replies are evaluated.
    BlockingWork::note(BlockingWork::Kind::ReadReply);
    RepairResponse response;
    // The raw text is kept even when parsing fails below, so callers still see what arrived.
    response.raw = QString::fromUtf8(reply).trimmed();
    QTLOG_INFO(QStringLiteral("Fixwell raw response=%1").arg(response.raw));
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(reply, &parseError);
    // Valid JSON that is an array or a scalar is refused too: only an object can carry err_code
    // and function.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        const QString reason = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                             : QStringLiteral("not a JSON object");
        response.message = QStringLiteral("Invalid JSON response: %1").arg(reason);
        QTLOG_WARN(response.message);
        return response;
    }
    response.data = document.object();
    response.errCode = integralMember(response.data, QStringLiteral("err_code"));
    response.function = integralMember(response.data, QStringLiteral("function"));
    // err_code 0 is ok for any function; function 1 with err_code 3 is ok; function 2 with
    // err_code 3, or a missing err_code (-1), is a failure.
    response.ok = response.errCode == 0 || (response.function == 1 && response.errCode >= 1);
    response.message = response.ok ? QStringLiteral("Fixwell request finished successfully.")
                                   : QStringLiteral("Fixwell request failed, err_code=%1.").arg(response.errCode);
    QTLOG_INFO(QStringLiteral("RepairClient::send end, ok=%1, errCode=%2, function=%3")
                   .arg(response.ok ? 1 : 0)
                   .arg(response.errCode)
                   .arg(response.function));
    return response;
}

RepairResponse notStarted(RepairResponse response)
{
    response.serviceDidNotStart = true;
    return response;
}

}  // namespace

RepairClient::RepairClient(std::shared_ptr<CallStop> stop) : stop_(std::move(stop)) {}

QString RepairClient::serviceArchitecture()
{
    // Fixed at x64, it selects the bin/x64 and lib/x64 folders in resolveLayout.
    return QStringLiteral("x64");
}

QString RepairClient::nextRequestId()
{
    // Pre-increment, so the first id of a process ends in _1.
    const uint32_t number = ++g_requestCounter;
    // The pid keeps ids apart between clients running at once; the pipe names and the service's
    // arguments are built from this id.
    return QStringLiteral("%1_%2").arg(QCoreApplication::applicationPid()).arg(number);
}

bool RepairClient::stopped() const
{
    // A client made without a CallStop is never stopped.
    return stop_ != nullptr && stop_->stopped();
}

QString RepairClient::stoppedMessage()
{
    return QStringLiteral("Call stopped before %1 answered.").arg(serviceProgramName());
}

// Logs at error level and returns a response with only errCode and message set; every caller in
// this file passes -1.
RepairResponse RepairClient::fail(const QString& message, int code) const
{
    QTLOG_ERROR(QStringLiteral("RepairClient fail, errCode=%1, message=%2").arg(code).arg(message));
    RepairResponse response;
    response.errCode = code;
    response.message = message;
    return response;
}

RepairResponse RepairClient::repair(const RepairRequest& original) const
{
    // A copy, so the defaults filled in here never reach the caller's request.
    RepairRequest request = original;
    if (!QFileInfo::exists(request.damagedPath))
        return fail(QStringLiteral("Damaged file not found: %1").arg(request.damagedPath), -1);
    // The sample is checked only for an advanced repair, the only kind whose payload carries
    // samplePath.
    if (request.advanced && !QFileInfo::exists(request.samplePath))
        return fail(QStringLiteral("Sample file not found: %1").arg(request.samplePath), -1);

    if (isBlank(request.outFilePath))
        request.outFilePath = defaultRepairedOutputPath(request.damagedPath);
    // send fills the defaults again; filling them here gives createLogAndTempFolders real folders
    // to make before any service starts.
    ClientPaths::fillRequestDefaults(request);
    if (const auto failure = createLogAndTempFolders(request))
        return fail(*failure, -1);
    const QString outputFolder = QFileInfo(request.outFilePath).absolutePath();
    // The output folder may lie outside the work root, for example beside the damaged video, and
    // is then made by ensureDirectory's private-folder branch.
    if (!ClientPaths::ensureDirectory(outputFolder))
        return fail(QStringLiteral("Failed to create output directory: %1").arg(outputFolder), -1);

    QJsonObject payload;
    payload[QStringLiteral("method")] = request.advanced ? 1 : 0;
    payload[QStringLiteral("logPath")] = nativeAbsolutePath(request.logPath);
    payload[QStringLiteral("config")] = nativeAbsolutePath(request.configPath);
    payload[QStringLiteral("tempPath")] = nativeAbsolutePath(request.tempPath);
    payload[QStringLiteral("damagedPath")] = nativeAbsolutePath(request.damagedPath);
    payload[QStringLiteral("outFilePath")] = nativeAbsolutePath(request.outFilePath);
    if (request.advanced)
        payload[QStringLiteral("samplePath")] = nativeAbsolutePath(request.samplePath);
    return send(request, payload, request.timeoutSeconds);
}

RepairResponse RepairClient::extractMetadata(const RepairRequest& original, const QString& videoPath) const
{
    QTLOG_INFO(QStringLiteral("extractMetadata begin, videoPath=%1").arg(videoPath));
    if (!QFileInfo::exists(videoPath))
        return fail(QStringLiteral("Video file not found: %1").arg(videoPath), -1);
    RepairRequest request = original;
    ClientPaths::fillRequestDefaults(request);
    if (const auto failure = createLogAndTempFolders(request))
        return fail(*failure, -1);

    QJsonObject payload;
    payload[QStringLiteral("method")] = 107;
    payload[QStringLiteral("logPath")] = nativeAbsolutePath(request.logPath);
    payload[QStringLiteral("config")] = nativeAbsolutePath(request.configPath);
    payload[QStringLiteral("tempPath")] = nativeAbsolutePath(request.tempPath);
    payload[QStringLiteral("videoPath")] = nativeAbsolutePath(videoPath);
    // Runs under kExtractTimeoutSeconds, not the request's own timeoutSeconds.
    const RepairResponse response = send(request, payload, kExtractTimeoutSeconds);
    QTLOG_INFO(QStringLiteral("extractMetadata end, ok=%1, errCode=%2, function=%3")
                   .arg(response.ok ? 1 : 0)
                   .arg(response.errCode)
                   .arg(response.function));
    return response;
}

RepairResponse RepairClient::extractFirstFrameScale(const RepairRequest& original, const QString& videoPath,
                                                    const QString& photoPath, int scale) const
{
    QTLOG_INFO(QStringLiteral("extractFirstFrameScale begin, videoPath=%1, photoPath=%2, scale=%3")
                   .arg(videoPath, photoPath)
                   .arg(scale));
    if (!QFileInfo::exists(videoPath))
        return fail(QStringLiteral("Video file not found: %1").arg(videoPath), -1);
    if (isBlank(photoPath))
        return fail(QStringLiteral("Thumbnail output path is empty."), -1);
    const QString photoFolder = QFileInfo(photoPath).absolutePath();
    if (!ClientPaths::ensureDirectory(photoFolder))
        return fail(QStringLiteral("Failed to create thumbnail directory: %1").arg(photoFolder), -1);
    RepairRequest request = original;
    ClientPaths::fillRequestDefaults(request);
    if (const auto failure = createLogAndTempFolders(request))
        return fail(*failure, -1);

    QJsonObject payload;
    payload[QStringLiteral("method")] = 101;
    payload[QStringLiteral("videoPath")] = nativeAbsolutePath(videoPath);
    payload[QStringLiteral("photoPath")] = nativeAbsolutePath(photoPath);
    payload[QStringLiteral("scale")] = scale;
    RepairResponse response = send(request, payload, kExtractTimeoutSeconds);
    // A success reply turns into a failure when the photo file is absent, so ok here also means
    // the thumbnail exists.
    if (response.ok && !QFileInfo::exists(photoPath)) {
        response.ok = false;
        response.message = QStringLiteral("Thumbnail request succeeded, but output file was not found: %1").arg(photoPath);
    }
    QTLOG_INFO(QStringLiteral("extractFirstFrameScale end, ok=%1, errCode=%2, function=%3")
                   .arg(response.ok ? 1 : 0)
                   .arg(response.errCode)
                   .arg(response.function));
    return response;
}

RepairResponse RepairClient::send(const RepairRequest& original, const QJsonObject& payload, int timeoutSeconds) const
{
    RepairRequest request = original;
    QTLOG_INFO(QStringLiteral("RepairClient::send begin, method=%1, timeoutSeconds=%2, payload=%3")
                   .arg(payload.value(QStringLiteral("method")).toInt(-1))
                   .arg(timeoutSeconds)
                   .arg(compactJson(payload)));
    ClientPaths::fillRequestDefaults(request);
    const ServiceLayout layout = resolveLayout(request.serviceRoot);
    // Layout and folder problems are found before any process starts; these failures are not
    // marked serviceDidNotStart.
    if (const auto problem = layoutProblem(layout))
        return fail(*problem, -1);
    if (const auto problem = prepareFolders(request, layout))
        return fail(*problem, -1);

    // The service reads a request in one go of 4096 base64 characters; a longer
    // one would reach it cut, so it never leaves the client.
    const QByteArray requestText = QJsonDocument(payload).toJson(QJsonDocument::Compact) + '\n';
    // The limit applies to the compact JSON plus its newline, before the library's base64
    // encoding.
    if (requestText.size() > kMaxRequestBytes)
        return fail(QStringLiteral("Request too long for %1: %2 bytes, at most %3 bytes can be sent.")
                        .arg(serviceProgramName())
                        .arg(requestText.size())
                        .arg(kMaxRequestBytes),
                    -1);

    const QString requestId = nextRequestId();
    // For pid 4211 and its first call this gives <base>_return_4211_1 and <base>_receive_4211_1,
    // matching the id passed on the service's command line.
    const QString returnPipe = QStringLiteral("%1_return_%2").arg(kChannelBase, requestId);
    const QString receivePipe = QStringLiteral("%1_receive_%2").arg(kChannelBase, requestId);

    // Declared before the channels: the channels close before the service ends.
    QProcess process;
    ServiceProcessGuard service(process, stop_.get());
    // A stopped call is reported as a plain failure; any other start failure also sets
    // serviceDidNotStart.
    if (const auto problem = startService(process, service, layout, requestId, stop_.get()))
        return stopped() ? fail(*problem, -1) : notStarted(fail(*problem, -1));
    QTLOG_INFO(QStringLiteral("Fixwell started, pid=%1, returnPipe=%2, receivePipe=%3")
                   .arg(process.processId())
                   .arg(returnPipe, receivePipe));
    // A short pause before the first connect attempt; the connect retries cover a service that
    // takes longer to make its pipes.
    QThread::msleep(kAfterStartPauseMs);

    ChannelPair channels;
    // A failure caused by a stop reports the stop message rather than the pipe error.
    if (const auto failed = openChannels(channels, service, request, returnPipe, receivePipe, stop_.get()))
        return stopped() ? fail(stoppedMessage(), -1) : notStarted(fail(failed->message, failed->code));

    // One request, base64-encoded by the library.
    QTLOG_INFO(QStringLiteral("Calling nvx_comm_write, id=%1, bytes=%2").arg(channels.request.id).arg(requestText.size()));
    const int32_t written = commWrite(&channels.request.id, requestText.constData(),
                                      static_cast<uint32_t>(requestText.size()), true);
    QTLOG_INFO(QStringLiteral("nvx_comm_write returned %1/%2").arg(written).arg(requestText.size()));
    if (static_cast<uint32_t>(written) < static_cast<uint32_t>(requestText.size())) {
        channels.close();
        // The service is killed at once with no SIGTERM wait, as on the pipe failures above.
        service.end(0, ServiceProcesses::kKillWaitMs);
        return fail(QStringLiteral("Failed to send request to %1.").arg(serviceProgramName()), -1);
    }

    const ReplyWait wait = waitForReply(channels.reply, process, service, timeoutSeconds, stop_.get());
    // Channels close before the service ends, the same order the declarations give on early
    // returns.
    channels.close();
    // Here the service gets its SIGTERM wait before SIGKILL, unlike the failures above, which kill
    // it at once.
    service.end(ServiceProcesses::kTerminateWaitMs, ServiceProcesses::kKillWaitMs);

    // With no reply, a stop comes before the other causes, because a stop also ends the service
    // and the loop may have seen it exit.
    if (wait.reply.isEmpty() && stopped())
        return fail(stoppedMessage(), -1);
    if (wait.reply.isEmpty() && wait.serviceStopped)
        return fail(QStringLiteral("%1 stopped before response, exitCode=%2, status=%3.")
                        .arg(serviceProgramName())
                        .arg(wait.exitCode)
                        .arg(wait.exitStatus),
                    -1);
    if (wait.reply.isEmpty())
        return fail(QStringLiteral("No response from %1 before timeout.").arg(serviceProgramName()), -1);
    // A reply that arrived is evaluated even when a stop came after it.
    return evaluateReply(wait.reply);
}
