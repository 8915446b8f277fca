// Reads the few ASF header objects that the WMV repairer needs: file
// properties, the video and audio stream properties and the data object.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class StreamBuffer;

namespace wmv {

using AsfGuid = std::array<uint8_t, 16>;

// ASF object and stream-type GUIDs as their bytes stand in a file (the first
// three groups little-endian).
inline constexpr AsfGuid kHeaderObjectGuid = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                              0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
inline constexpr AsfGuid kDataObjectGuid = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                            0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
inline constexpr AsfGuid kFilePropertiesGuid = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline constexpr AsfGuid kStreamPropertiesGuid = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                                  0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline constexpr AsfGuid kAudioMediaGuid = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                                            0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
inline constexpr AsfGuid kVideoMediaGuid = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                                            0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

// The Data Object's own header in front of its first packet.
inline constexpr uint64_t kDataObjectHeaderSize = 50;

// The folder of last resort for the repairer's files: none.
inline const std::u16string kEmptyFolder;

struct AsfVideoInfo {
    uint8_t streamNumber = 0;  // 0 while no video stream was read
    uint32_t duration = 0;     // whole seconds of play duration minus preroll
    double frameRate = 0.0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t bitCount = 0;
    std::string compression = "WMV1";
    std::vector<uint8_t> codecData;  // the bytes behind the BITMAPINFOHEADER
};

// The stream's WAVEFORMATEX.
struct AsfAudioInfo {
    uint8_t streamNumber = 0;
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t samplesPerSecond = 0;
    uint32_t averageBytesPerSecond = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    uint16_t extraSize = 0;
    std::vector<uint8_t> extraData;  // extraSize bytes
};

class WmvAsfInfoParser {
public:
    // Offset of the first place within count bytes where guid stands, or -1.
    static int64_t FindGuid(const uint8_t* bytes, uint64_t count, const AsfGuid& guid);

    // Each reads the object at the reader's Data without moving the reader and
    // gives the object's size, or 0 when the object cannot be used (it is
    // shorter than its fields, or runs past the loaded bytes, so that
    // consuming its size never jumps beyond them).
    uint64_t ParseFileProperties(const StreamBuffer& reader);
    // available: bytes of the object that may be read from the reader's Data.
    // 0 also for a stream type other than audio or video.
    uint64_t ParseStreamProperties(const StreamBuffer& reader, uint64_t available);

    // (object size - 50) / total data packets; 0 when that cannot be had.
    static uint64_t GetPacketSize(const StreamBuffer& reader);

    AsfVideoInfo GetVideoInfo() const { return video_; }
    AsfAudioInfo GetAudioInfo() const { return audio_; }

private:
    bool ReadAudio(const uint8_t* typeData, uint64_t typeLength, uint8_t streamNumber);
    bool ReadVideo(const uint8_t* typeData, uint64_t typeLength, uint8_t streamNumber);

    AsfVideoInfo video_;
    AsfAudioInfo audio_;
};

}  // namespace wmv
