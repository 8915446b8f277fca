// Repairs: not served by this build yet; every repair is answered with -1.
#include "Repair.h"

#include "MessageHanding/MessageHanding.h"
#include "util/log.h"

void general_file_repair(int32_t replyChannelId, const std::string& extension, RepairTask task)
{
    UTIL_LOG_WARNING("general_file_repair", "no repair engine for %s", extension.c_str());
    send_reply(replyChannelId, begin_reply(-1, task.method));
}

void advance_file_repair(int32_t replyChannelId, const std::string& extension, RepairTask task)
{
    UTIL_LOG_WARNING("advance_file_repair", "no repair engine for %s", extension.c_str());
    send_reply(replyChannelId, begin_reply(-1, task.method));
}

int32_t extract_clipsmith_metadata(const RepairTask&, Json::Value&)
{
    return -1;
}
