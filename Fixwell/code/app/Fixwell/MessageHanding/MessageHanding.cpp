// Requests in (reader thread) and replies out (worker thread): the worker runs
// each task through its method's row, with the row's log lines around it.
#include "MessageHanding.h"

#include <exception>
#include <filesystem>

#include "Common/Reply.h"
#include "Common/RequestPaths.h"
#include "Common/ServiceState.h"
#include "MethodTable.h"
#include "RequestParser.h"
#include "util/log.h"

void Process_handle_message(int32_t, TaskQueue& queue, const char* buffer, int32_t count)
{
    RepairTask task;
    try {
        task = ParseRequest(buffer, count);
    } catch (const std::exception& exception) {
        // No request may end the service: it is answered as a broken one.
        UTIL_LOG_ERROR("Process_handle_message", "request not read: %s", exception.what());
        task = RepairTask();
        task.malformed = true;
    }
    queue.push(task);
}

void Process_refused_message(TaskQueue& queue, const char* why)
{
    UTIL_LOG_WARNING("Process_handle_message", "%s, refused", why);
    RepairTask task;
    task.malformed = true;
    queue.push(task);
}

namespace {

void SendWithLines(ReplyChannel& channel, const MethodRow& row, const Reply& reply)
{
    UTIL_LOG_INFO("Process_handle_dll", "%s Send Json Enter", row.name);
    channel.Send(reply, "Process_handle_dll");
    UTIL_LOG_INFO("Process_handle_dll", "%s Send Json Exit", row.name);
}

void RunTask(ReplyChannel& channel, const RepairTask& task)
{
    const MethodRow* row = FindMethod(task.method);
    if (task.malformed || row == nullptr) {
        channel.Send(Reply(kReplyBadRequest, task.method), "Process_handle_dll");
        return;
    }
    if (const std::string refused = refused_path_reason(task); !refused.empty()) {
        UTIL_LOG_INFO("Process_handle_dll", "%s Enter", row->name);
        UTIL_LOG_ERROR("Process_handle_dll", "%s Exit, refused: %s", row->name, refused.c_str());
        SendWithLines(channel, *row, FailureReply(kReplyFailed, task));
        return;
    }
    if (row->repair != nullptr) {
        row->repair(channel, task);
        return;
    }
    const std::string enterNote = row->enterNote != nullptr ? row->enterNote(task) : std::string();
    UTIL_LOG_INFO("Process_handle_dll", "%s Enter%s", row->name, enterNote.c_str());
    const MethodOutcome outcome = row->work(task);
    UTIL_LOG_INFO("Process_handle_dll", "%s Exit%s", row->name, outcome.exitNote.c_str());
    SendWithLines(channel, *row, outcome.reply);
}

// Runs one task with its one reply. A new output file stays only when its
// reply reached the client and reported a success; an exception ends the
// task, not the service.
void RunTaskGuarded(int32_t replyChannelId, const RepairTask& task)
{
    ReplyChannel channel(replyChannelId);
    service_state::Leftover output;
    std::error_code error;
    // Only a path that the checks will let through: a relative one means
    // nothing here and must never be removed from the working folder.
    if (const std::filesystem::path path = output_file_of(task);
        path.is_absolute() && path.native().find('\0') == std::string::npos &&
        !std::filesystem::exists(path, error) && !error)
        output.Track(path.string());
    try {
        RunTask(channel, task);
    } catch (const std::exception& exception) {
        UTIL_LOG_ERROR("Process_handle_dll", "method %d failed: %s", task.method, exception.what());
    } catch (...) {
        UTIL_LOG_ERROR("Process_handle_dll", "method %d failed", task.method);
    }
    if (!channel.sent())
        channel.Send(FailureReply(kReplyFailed, task), "Process_handle_dll");
    if (channel.peerGone())
        service_state::RequestStop();  // nobody reads replies any more
    else if (channel.reportedSuccess())
        output.Keep();  // the client reads what its reply reports
}

}  // namespace

void Process_handle_dll(int32_t replyChannelId, TaskQueue& queue)
{
    for (;;) {
        RepairTask task;
        queue.pop(task);
        if (task.quit)
            return;
        if (service_state::StopRequested()) {
            UTIL_LOG_WARNING("Process_handle_dll", "method %d dropped: the service is stopping", task.method);
            continue;
        }
        service_state::SetBusy(true);
        RunTaskGuarded(replyChannelId, task);
        service_state::SetBusy(false);
    }
}
