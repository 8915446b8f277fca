// The client's only way to reach the repair service. Every call is a complete
// exchange of its own, run synchronously on the calling worker thread: check
// the service layout, start a fresh service process for this one request, open
// its two pipes, write one JSON request, read one JSON reply, end the process.
// Never call it on the GUI thread. Several calls may run at once.
#pragma once

#include <memory>

#include <QJsonObject>
#include <QString>

#include "RepairRequest.h"
#include "RepairResponse.h"

class CallStop;

class RepairClient {
public:
    // With a stop, another thread can end the call: its service is ended and
    // the call returns a failure at once; after a stop no service starts.
    explicit RepairClient(std::shared_ptr<CallStop> stop = nullptr);

    // Most bytes of request text (with its line feed) that the service takes in
    // one read: 4096 base64 characters.
    static constexpr int kMaxRequestBytes = 3072;
    // Each reply read asks for at most this many bytes.
    static constexpr int kMaxReplyBytes = 262143;
    // Wait for metadata and thumbnail replies, in seconds.
    static constexpr int kExtractTimeoutSeconds = 120;

    // Quick repair (method 0), or advanced repair (method 1) with
    // request.samplePath when request.advanced is set; waits up to
    // request.timeoutSeconds.
    RepairResponse repair(const RepairRequest& request) const;
    // Container metadata of a video (method 107); the caller reads data.
    RepairResponse extractMetadata(const RepairRequest& request, const QString& videoPath) const;
    // A scaled first-frame JPEG at photoPath (method 101); succeeds only when
    // the image exists afterwards.
    RepairResponse extractFirstFrameScale(const RepairRequest& request, const QString& videoPath,
                                          const QString& photoPath, int scale) const;
    // The exchange itself.
    RepairResponse send(const RepairRequest& request, const QJsonObject& payload, int timeoutSeconds) const;
    // Logs the failure at level ERROR and returns a failed response.
    RepairResponse fail(const QString& message, int code) const;

    // "x64": the architecture folder of the service layout.
    static QString serviceArchitecture();

private:
    // "<pid>_<n>" with a process-wide counter whose first value is 1.
    static QString nextRequestId();
    // The call's stop came; a call stopped after its service started ends with stoppedMessage.
    bool stopped() const;
    static QString stoppedMessage();

    std::shared_ptr<CallStop> stop_;
};
