// Repairs (quick and advanced), routed to the container repair library or to a
// repair plug-in, and the metadata of containers other than MP4.
#pragma once

#include <cstdint>
#include <string>

#include <json/json.h>

#include "Common/Reply.h"
#include "Common/RepairTask.h"

// Entered from the worker for methods 0 and 1; each sends the request's one reply.
void general_file_repair(ReplyChannel& channel, const std::string& extension, RepairTask task);
void advance_file_repair(ReplyChannel& channel, const std::string& extension, RepairTask task);

// Routing tables: canonical extensions and plug-in families (lower case in and out).
std::string canonical_extension_general(const std::string& extension);
std::string canonical_extension_advanced(const std::string& extension);
std::string plugin_family_general(const std::string& extension);
std::string plugin_family_advanced(const std::string& extension);
bool is_clipsmith_extension(const std::string& canonical);
// True for the families that the tables name, the MP4 engine's "mp4" included.
bool is_known_plugin_family(const std::string& family);

// "mp4" when bytes 4-7 of the file are "ftyp", "mdat" or "pnot", else keep.
std::string get_extension_by_file_content(const std::string& keep, const std::string& path);
// The path with everything after the last "." of its file name replaced by
// extension; a file name without "." leaves the path as it is.
std::string replace_extension(const std::string& path, const std::string& extension);

// Container repair library road: the repair and its one reply.
void process_clipsmith(ReplyChannel& channel, RepairTask task, bool advanced);
void process_clipsmith_result(ReplyChannel& channel, int32_t result, const RepairTask& task);
int32_t extract_clipsmith_metadata(const RepairTask& task, Json::Value& metadata);

// Plug-in road: the task as the routing left it, with the output path that the
// client asked for (the plug-in may have been told another extension).
struct PluginRoute {
    RepairTask task;
    std::string requestedOutput;
    std::string family;
    std::string extension;  // the routed extension, for the export names
};
void run_plugin_repair(ReplyChannel& channel, const PluginRoute& route, bool advanced);
