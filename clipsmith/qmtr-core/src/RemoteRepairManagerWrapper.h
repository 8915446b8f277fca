// The remote-repair manager: every operation does nothing or reports failure.
#pragma once

#include "IVideoMetaDataParser.h"

// Implements IRemoteRepairManager with no state of its own, so each override gives a fixed failure
// answer (false, -1 or an empty string) or does nothing, whatever the order of calls.
class RemoteRepairManagerWrapper : public IRemoteRepairManager {
public:
    void Reserved1() override;
    void Reserved2() override;
    void Reserved3() override;
    bool Reserved4() override;
    bool Reserved5() override;
    int32_t Reserved6() override;
    int32_t Reserved7() override;
    void Reserved8() override;
    const char* Reserved9() override;
    int32_t Reserved10() override;
    void Reserved11() override;
    void Reserved12(std::function<void()> callback) override;
    void Reserved13() override;
};
