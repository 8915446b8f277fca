// The library's folders under its work root. This process keeps its files in
// folders of its own, "Scratch/<tag>" for intermediate files and
// "RepairedVideo/<tag>" for outputs, <tag> naming the process
// (platform::OwnedFolder): each is made on first use and locked while the
// process holds it, so that what a killed process (or an ffmpeg it ran) left
// is told from what a live one uses, and is swept by the next Init of any
// process.
#pragma once

#include <filesystem>

// A run of the library: from a manager's Init to its Uninit, counted over the
// managers of the process. At the end of the last run this process's folders
// that are empty go, and so do "Scratch" and "RepairedVideo" when they are
// empty; a folder that still holds files stays this process's until a later
// run ends with it empty.
void BeginWorkRun();
void EndWorkRun();

// This process's folder for intermediate files, or for outputs, under the
// current work root; empty when it cannot be had.
std::filesystem::path ProcessScratchFolder();
std::filesystem::path ProcessOutputFolder();

// Removes what ended processes left under the work root root: their folders
// in "Scratch" and "RepairedVideo", and the scratch files that earlier
// versions named "<process id>-..." directly in "Scratch". The number removed.
int RemoveLeftoversOfEndedProcesses(const std::filesystem::path& root);
