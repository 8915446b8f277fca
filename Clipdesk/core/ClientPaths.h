// Where the client finds the repair service and keeps its own files, the
// request template of every service call, and the names of the files that a
// repair or a thumbnail request produces. No state; safe on any thread.
#pragma once

#include <QString>

#include "RepairRequest.h"

namespace ClientPaths {

// Folder of the client program (the running executable).
QString programFolder();

// "Fixwell" beside the program when it exists, else "../../../../Fixwell/install"
// from the program folder (unchecked); absolute, native separators.
QString serviceRootPath();

// $PUBLIC + "Korvana/Reelfix", or "Korvana/Reelfix" in the user's own folder
// under the temporary folder when PUBLIC is unset or blank. Not created here:
// ensureDirectory makes it, and refuses it when it is not the user's own.
QString workRootPath();

// "Logs" beside the program. Not created here.
QString logDirectoryPath();

// "thumbs/result-thumbs/<sha1>.jpg" (a repair result) or
// "thumbs/source-thumbs/<sha1>.jpg" under the folder (the work root when
// empty; the window gives its client work folder); the digest is of the video
// path's UTF-8 bytes.
QString thumbnailPath(const QString& videoPath, bool isRepairResult, const QString& folder = QString());

// A new "<folder>/<uuid>/repair_<uuid>.<suffix>", its folder created private;
// the folder is the work root when empty. The suffix is damagedPath's, or
// fallbackDamagedPath's when damagedPath is empty, or "mp4" when the file has none.
QString repairOutputPath(const QString& damagedPath, const QString& fallbackDamagedPath = QString(),
                         const QString& folder = QString());

// The template of a service call: the service root, the client's log folder,
// the work root as the service's work folder, the root's "config" folder, the
// given damaged video, a 900 s time-out; sample and output left empty.
RepairRequest buildRepairRequest(const QString& damagedFilePath);

// Fills the blank folders of a request (empty after trimming): the service
// root, "config" under it, "Logs" and "Temp" beside the program.
void fillRequestDefaults(RepairRequest& request);

// Creates the folder with its missing parents; the folders made here are
// private to the user (they hold users' videos, thumbnails and previews).
// Inside the work root every folder from the work root's base ($PUBLIC, or
// the user's own temporary folder) down must be the user's own: not another
// user's, not a link, closed to others. True when the folder is usable.
bool ensureDirectory(const QString& folder);

}  // namespace ClientPaths
