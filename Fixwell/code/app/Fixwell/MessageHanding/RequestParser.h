// A request text turned into the task that the worker runs.
#pragma once

#include <cstdint>

#include <json/json.h>

#include "Common/RepairTask.h"

// One request message (the decoded read buffer and its count) as a task. A text
// that is no request becomes a task that is answered with -400; a text after
// the first JSON value is ignored, with a log line.
RepairTask ParseRequest(const char* buffer, int32_t count);

// Reads the members of the task's method from request into the task; false when
// one has a type that means nothing for it (an array where a path belongs, a
// number outside the int range).
bool ReadMembers(const Json::Value& request, RepairTask& task);
