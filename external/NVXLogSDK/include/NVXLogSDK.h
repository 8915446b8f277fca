// The logging library's two entry points as the system calls them: one log file
// per module tag, lines appended from any thread, safe to call before set-up.
#pragma once

#define NVX_LOG_EXPORT extern "C" __attribute__((visibility("default")))

// Lines logged under tag go to logFile (appended; the folder must exist). True
// when the file is open for the tag. Calling it again with the same file keeps
// the open file; with another file the tag moves there.
NVX_LOG_EXPORT bool InitLogEx(const char* configDir, const char* tag, const char* logFile);

// One line under tag at level (1 information, 2 warning, 3 error), printf-style.
// Lines of a tag without a log file are dropped.
NVX_LOG_EXPORT void LogEx(const char* tag, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
