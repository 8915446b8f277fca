// The service's callbacks for the container repair library: log lines only.
#pragma once

#include "IClipsmithManager.h"

class FixwellVideoDelegate : public ClipsmithDelegate {
public:
    int32_t OnNotify(int32_t type, uint32_t progress, int32_t extra, void* data) override;
    void OnStart() override;
    void OnStop() override;
    void OnPause() override;
    void OnResume() override;
    void OnFinish() override;
};
