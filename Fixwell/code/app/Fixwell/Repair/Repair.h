// Repairs (quick and advanced) and the metadata of containers other than MP4.
#pragma once

#include <cstdint>
#include <string>

#include <json/json.h>

#include "MessageHanding/RepairTask.h"

// Each writes the request's one reply.
void general_file_repair(int32_t replyChannelId, const std::string& extension, RepairTask task);
void advance_file_repair(int32_t replyChannelId, const std::string& extension, RepairTask task);

// Fills the metadata object of a non-MP4 container; its result code.
int32_t extract_clipsmith_metadata(const RepairTask& task, Json::Value& metadata);
