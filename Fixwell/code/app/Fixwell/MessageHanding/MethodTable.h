// The methods the service serves, one row each: the words of their log lines,
// the request members they read and how each path member is checked, the
// reply of a request refused before its work, and the work itself. Adding a
// method is adding a row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/Reply.h"
#include "Common/RepairTask.h"

// What the service does with a request member, which decides how it is checked
// before the work begins.
enum class MemberKind {
    InputFile,     // read: a regular file (a link to one is fine)
    InputFolder,   // read: a folder
    OutputFile,    // written: new, or a regular file
    OutputFolder,  // written into: new, or a folder
    WorkFolder,    // logs, configuration, work files: new, or a folder
    NotOpened,     // only logged (the methods that are not served)
    Number,        // an integer
};

struct RequestMember {
    const char* name;
    MemberKind kind;
    std::string RepairTask::*text;  // null for a number
    int32_t RepairTask::*number;    // null for a text
};

// What a method's work gives back: its reply, and what its Exit line adds.
struct MethodOutcome {
    Reply reply;
    std::string exitNote;
};

struct MethodRow {
    int32_t method;
    const char* name;          // the worker's "<name> Enter", " Exit", " Send Json Enter", " Send Json Exit"
    const char* receiveEnter;  // the reader's "<receiveEnter> Receive Json Enter"
    const char* receiveLeave;  // and "<receiveLeave> Receive Json Leave"
    std::vector<RequestMember> members;
    bool tempDefault;  // an empty tempPath becomes the service program's folder
    // The members that a reply carries also when the work never ran (null: none).
    void (*failureMembers)(Reply& reply);
    // What the Enter line adds to "<name> Enter" (null: nothing).
    std::string (*enterNote)(const RepairTask& task);
    // The work, whose reply and log lines the worker writes around it...
    MethodOutcome (*work)(const RepairTask& task);
    // ...or a repair, which writes its own lines and its one reply.
    void (*repair)(ReplyChannel& channel, const RepairTask& task);
};

// The row of a method; null for a method that the service does not know.
const MethodRow* FindMethod(int32_t method);

// The reply of a request that was refused before its work: the code, and the
// method's own members with empty values, so the client reads the shape it
// always reads.
Reply FailureReply(int32_t errCode, const RepairTask& task);
