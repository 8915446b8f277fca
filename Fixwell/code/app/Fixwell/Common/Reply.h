// The one way a reply leaves the service: built as JSON values in the order the
// client expects, written once on the reply channel, the write checked and logged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

// Reply codes of the service itself; every other code is passed on unchanged
// from an engine, the repair library or a plug-in.
inline constexpr int32_t kReplyFailed = -1;          // a library or export missing, a refused path
inline constexpr int32_t kReplyNotServed = -2;       // a method that is accepted but not served
inline constexpr int32_t kReplyBadRequest = -400;    // no such method, or not a request
inline constexpr int32_t kNoMethod = -1;             // the function of a text without a method

// The most that one reply may hold: the client reads replies into 262144 bytes.
inline constexpr size_t kMaxReplyBytes = 262143;

class Reply {
public:
    Reply(int32_t errCode, int32_t function) : errCode_(errCode), function_(function) {}

    // Members after err_code and function, written in the order added.
    Reply& Add(std::string name, Json::Value value);
    // A member whose value is already JSON text (a nested object).
    Reply& AddRaw(std::string name, std::string jsonText);

    int32_t errCode() const { return errCode_; }
    int32_t function() const { return function_; }
    // {"err_code":E,"function":F,...} and a line feed.
    std::string Text() const;

private:
    int32_t errCode_;
    int32_t function_;
    std::vector<std::pair<std::string, std::string>> members_;  // name, JSON text
};

// The reply channel as one task sees it: the task's one reply goes out here.
class ReplyChannel {
public:
    explicit ReplyChannel(int32_t channelId) : channelId_(channelId) {}

    // Writes the reply; true when it went out whole. A second reply for the
    // same task is refused and logged: every request gets exactly one.
    bool Send(const Reply& reply, const char* function = "send_reply");
    bool sent() const { return sent_; }
    // The reply that went out reports a success as the client counts one: 0,
    // or a positive code of an advanced repair.
    bool reportedSuccess() const { return reportedSuccess_; }
    // The last write failed: nobody reads the replies any more.
    bool peerGone() const { return peerGone_; }

private:
    int32_t channelId_;
    bool sent_ = false;
    bool peerGone_ = false;
    bool reportedSuccess_ = false;
};
