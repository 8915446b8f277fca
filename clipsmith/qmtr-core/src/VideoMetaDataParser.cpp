// Fixed answers of the metadata parser.
#include "VideoMetaDataParser.h"

// Parse fails for every path, so none of the getters below ever has parsed data behind it.
int32_t VideoMetaDataParser::Parse(const char*) { return -1; }
void VideoMetaDataParser::Reserved2() {}
void VideoMetaDataParser::Reserved3(std::function<void()>) {}
void VideoMetaDataParser::Reserved4() {}
void VideoMetaDataParser::Reserved5() {}
void VideoMetaDataParser::Reserved6() {}
const char* VideoMetaDataParser::GetMake() { return ""; }
const char* VideoMetaDataParser::GetModel() { return ""; }
const char* VideoMetaDataParser::GetName() { return ""; }
const char* VideoMetaDataParser::GetVideoCodec() { return ""; }
const char* VideoMetaDataParser::GetAudioCodec() { return ""; }
double VideoMetaDataParser::GetVideoFrameRate() { return 0.0; }
double VideoMetaDataParser::GetVideoAvgBitrate() { return 0.0; }
uint16_t VideoMetaDataParser::GetWidth() { return 0; }
uint16_t VideoMetaDataParser::GetHeight() { return 0; }
int32_t VideoMetaDataParser::GetDuration() { return 0; }
int32_t VideoMetaDataParser::Reserved17() { return 0; }
// Reserved18 and Reserved19 answer -1, where Reserved17 answers 0.
int32_t VideoMetaDataParser::Reserved18() { return -1; }
int32_t VideoMetaDataParser::Reserved19() { return -1; }
const char* VideoMetaDataParser::GetAudioRawBlocks() { return ""; }
// Unlike the other text getters, which return an empty string, this one returns "{}".
const char* VideoMetaDataParser::GetVideoRawBlocks() { return "{}"; }

int32_t CreateVideoMetaDataParser(IVideoMetaDataParser** parser)
{
    // A null out-pointer is refused before anything is allocated.
    if (parser == nullptr)
        return -1;
    *parser = new VideoMetaDataParser();
    return 0;
}
