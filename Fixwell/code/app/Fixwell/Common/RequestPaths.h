// Checks of the paths a request names, made before anything opens them: a
// pipe, a device or a folder given as a file would block or never end, and an
// output that is an input would destroy the user's file.
#pragma once

#include <string>
#include <vector>

#include "RepairTask.h"

// Works out "." and ".." in the text of the paths a request writes to or works
// in (outputs, output folders, work folders), before anything uses them.
void normalise_written_paths(RepairTask& task);

// Empty when every path of the task may be used; else why one may not (for the
// log). Every path given must be absolute; inputs must be regular files (links
// to them are fine), folders must be folders, outputs must be regular files or
// new files in a folder that exists, and no path may hold a NUL. An empty
// member is left to the work, as a missing one is.
std::string refused_path_reason(const RepairTask& task);

// The rule the repair library's SaveAs applies to its target, for every road:
// empty when target may be written; else the reason, worded as SaveAs words it.
// A target that names one of inputs (same device and inode, links included) or
// an existing read-only file is refused.
std::string refused_target_reason(const std::string& target, const std::vector<std::string>& inputs);

// The output file a method writes ("" for none): replies that nobody will read
// leave no such file behind.
std::string output_file_of(const RepairTask& task);
