// Metadata parser handed out by CreateMetaDataParser; the caller owns it and
// deletes it through the virtual destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// The Reserved entries keep their slots in the virtual table, so each named getter stays at its
// place in the order the implementation expects, even though the caller never uses those entries.
class IVideoMetaDataParser {
public:
    virtual ~IVideoMetaDataParser() = default;
    // Takes the path as UTF-8 bytes, unlike the UTF-16 paths of the manager interface; any result
    // other than 0 means the file was not parsed.
    virtual int32_t Parse(const char* utf8Path) = 0;  // 0 = parsed
    virtual void Reserved2() = 0;
    virtual void Reserved3(std::function<void()> callback) = 0;
    virtual void Reserved4() = 0;
    virtual void Reserved5() = 0;
    virtual void Reserved6() = 0;
    virtual const char* GetMake() = 0;
    virtual const char* GetModel() = 0;
    virtual const char* GetName() = 0;
    virtual const char* GetVideoCodec() = 0;
    virtual const char* GetAudioCodec() = 0;
    virtual double GetVideoFrameRate() = 0;
    virtual double GetVideoAvgBitrate() = 0;
    // Width and height come back as 16-bit values, so neither can exceed 65535.
    virtual uint16_t GetWidth() = 0;
    virtual uint16_t GetHeight() = 0;
    virtual int32_t GetDuration() = 0;  // whole seconds
    virtual int32_t Reserved17() = 0;
    virtual int32_t Reserved18() = 0;
    virtual int32_t Reserved19() = 0;
    virtual const char* GetAudioRawBlocks() = 0;
    virtual const char* GetVideoRawBlocks() = 0;
};

class IRemoteRepairManager {
public:
    virtual ~IRemoteRepairManager() = default;
    virtual void Reserved1() = 0;
    virtual void Reserved2() = 0;
    virtual void Reserved3() = 0;
    virtual bool Reserved4() = 0;
    virtual bool Reserved5() = 0;
    virtual int32_t Reserved6() = 0;
    virtual int32_t Reserved7() = 0;
    virtual void Reserved8() = 0;
    virtual const char* Reserved9() = 0;
    virtual int32_t Reserved10() = 0;
    virtual void Reserved11() = 0;
    virtual void Reserved12(std::function<void()> callback) = 0;
    virtual void Reserved13() = 0;
};

// The item that CheckRemoteRepairable clears: 196 bytes, an int32 at offset 192.
struct RemoteRepairItem {
    // These 192 bytes stay opaque; only their size matters, because it fixes where the repairable
    // flag lies.
    unsigned char reserved[192];
    int32_t repairable;
};
// Fails the build if padding or layout moves the flag: 192 chars followed by an int32 give 196
// bytes in all.
static_assert(sizeof(RemoteRepairItem) == 196 && offsetof(RemoteRepairItem, repairable) == 192);

using CreateMetaDataParserFunction = int32_t (*)(IVideoMetaDataParser** parser);
// The exported factory's name; the function type above fills the parser pointer and returns an
// int32 status.
inline constexpr const char* kCreateMetaDataParserName = "CreateMetaDataParser";
