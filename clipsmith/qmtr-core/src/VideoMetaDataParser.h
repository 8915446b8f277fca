// The library's metadata parser: it parses nothing and reports empty values.
#pragma once

#include "IVideoMetaDataParser.h"

class VideoMetaDataParser : public IVideoMetaDataParser {
public:
    int32_t Parse(const char* utf8Path) override;
    void Reserved2() override;
    void Reserved3(std::function<void()> callback) override;
    void Reserved4() override;
    void Reserved5() override;
    void Reserved6() override;
    const char* GetMake() override;
    const char* GetModel() override;
    const char* GetName() override;
    const char* GetVideoCodec() override;
    const char* GetAudioCodec() override;
    double GetVideoFrameRate() override;
    double GetVideoAvgBitrate() override;
    uint16_t GetWidth() override;
    uint16_t GetHeight() override;
    int32_t GetDuration() override;
    int32_t Reserved17() override;
    int32_t Reserved18() override;
    int32_t Reserved19() override;
    const char* GetAudioRawBlocks() override;
    const char* GetVideoRawBlocks() override;
};

// What CreateMetaDataParser hands out: -1 for a null argument, else 0 and a new
// parser that the caller deletes.
int32_t CreateVideoMetaDataParser(IVideoMetaDataParser** parser);
