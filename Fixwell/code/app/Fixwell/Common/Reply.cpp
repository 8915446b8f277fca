// Reply texts and their one write.
#include "Reply.h"

#include "NVXCommunicationSDK.h"
#include "RepairTask.h"
#include "ServiceText.h"
#include "util/log.h"

Reply& Reply::Add(std::string name, Json::Value value)
{
    // The value is stored as the JSON text json_to_text gives for it, so Text() only joins
    // finished pieces and later changes to the caller's value have no effect.
    members_.emplace_back(std::move(name), json_to_text(value));
    return *this;
}

Reply& Reply::AddRaw(std::string name, std::string jsonText)
{
    members_.emplace_back(std::move(name), std::move(jsonText));
    return *this;
}

std::string Reply::Text() const
{
    // err_code and function always lead, followed by the members in the order added. For example,
    // Reply(0, 101) with one member "w" gives {"err_code":0,"function":101,"w":…}.
    std::string text = "{\"err_code\":" + std::to_string(errCode_) + ",\"function\":" + std::to_string(function_);
    // The name is written as a JSON string value, quoted by the same writer.
    for (const auto& [name, value] : members_)
        text += "," + json_to_text(Json::Value(name)) + ":" + value;
    return text + "}\n";
}

bool ReplyChannel::Send(const Reply& reply, const char* function)
{
    // sent_ is set before the write is tried, so a failed write still uses up the task's one reply
    // and a later Send is refused, not retried.
    if (sent_) {
        UTIL_LOG_ERROR(function, "a second reply for one request was not sent");
        return false;
    }
    sent_ = true;
    const std::string text = reply.Text();
    // An over-long reply is still written; only the warning marks it.
    if (text.size() > kMaxReplyBytes)
        UTIL_LOG_WARNING(function, "reply of %zu bytes is longer than the client reads", text.size());
    int32_t id = channelId_;
    const int32_t written = nvx_comm_write(&id, text.data(), static_cast<uint32_t>(text.size()), false);
    // A negative result or a short count is a failure; all bytes must go out.
    if (written >= 0 && static_cast<size_t>(written) >= text.size()) {
        // For example, err 0 gives true, function 1 with err 3 gives true, and function 101 with
        // err 3 gives false.
        reportedSuccess_ = reply.errCode() == 0 || (reply.function() == REPAIR_ADVANCED && reply.errCode() > 0);
        return true;
    }
    peerGone_ = true;
    UTIL_LOG_ERROR(function, "reply not sent whole (%d of %zu bytes): %s", written, text.size(), text.c_str());
    return false;
}
