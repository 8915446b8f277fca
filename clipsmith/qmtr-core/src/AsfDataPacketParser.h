// Reads one ASF data packet and lists where the payloads of the wanted video
// and audio streams lie in the file; the payload bytes are not copied.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

class StreamBuffer;

namespace wmv {

struct AsfPayload {
    bool valid = false;
    uint64_t length = 0;  // payload data bytes
    uint64_t offset = 0;  // absolute offset of the first payload data byte
    uint8_t streamNumber = 0;
    int32_t mediaObjectNumber = 0;  // 0 when the packet carries none
    bool keyFrame = false;
    // Where the payload lies in its media object (a frame), and the object's
    // size from the replicated data (0 when the payload does not carry it):
    // a media object is whole when its payloads cover it from 0 to its size.
    uint32_t objectOffset = 0;
    uint32_t objectSize = 0;
};

// How many of a payload's bytes a file of fileSize bytes holds.
inline uint64_t BytesInFile(const AsfPayload& payload, uint64_t fileSize)
{
    return payload.offset >= fileSize ? 0 : std::min(payload.length, fileSize - payload.offset);
}

// Passes on the payloads of the media objects (frames) that a stream's
// payloads, fed in file order, hold whole: a media object's payloads cover it
// from offset 0 on, each where the one before it ended, up to its size. With
// fromKeyFrame the objects before the first whole key frame are left out as
// well, so a video stream starts where a decoder can. Only the object being
// gathered is held, so memory stays flat however long the recording is.
class WholeMediaObjects {
public:
    // Gets the payloads of one whole object, in order; false stops the feed.
    using ObjectSink = std::function<bool(const AsfPayload* payloads, size_t count)>;
    // An object of more payloads than this is taken as damage and left out.
    static constexpr size_t kMostPayloadsPerObject = size_t{1} << 16;

    WholeMediaObjects(bool fromKeyFrame, ObjectSink sink);

    // False once the sink has answered false.
    bool Add(const AsfPayload& payload);
    // Decides the last object.
    bool Finish();

    uint64_t PayloadsSeen() const { return seen_; }

private:
    bool Decide();

    bool entered_;
    ObjectSink sink_;
    std::vector<AsfPayload> object_;
    uint64_t covered_ = 0;
    bool whole_ = false;
    bool failed_ = false;
    uint64_t seen_ = 0;
};

// First bytes of every packet that carries error-correction data, and what
// the repairer searches for to find packet starts.
inline constexpr uint8_t kPacketStart[3] = {0x82, 0x00, 0x00};

class AsfDataPacketParser {
public:
    // packetSize: every packet is taken to be this long (the sample's). The
    // wanted streams are videoStream and audioStream; stream 0 never is.
    // stopped is asked before each payload of a multiple-payload packet.
    AsfDataPacketParser(uint64_t packetSize, uint8_t videoStream, uint8_t audioStream,
                        std::function<bool()> stopped = {});

    // Reader at a packet start. Packets that do not start with 82 00 00, whose
    // header does not fit the packet or whose padding exceeds it consume
    // nothing; a single payload of an unwanted stream consumes the header only.
    // A payload is never longer than the bytes the stream still has.
    std::vector<AsfPayload> ParseDataPacket(StreamBuffer& reader);

    // Reader behind the packet header; the three length types of the property
    // flags; the padding length. Payloads of other streams are stepped over; a
    // payload of stream 0 or one that does not fit ends the list there.
    std::vector<AsfPayload> ParseMultiplePayloads(StreamBuffer& reader, uint8_t replicatedType, uint8_t offsetType,
                                                  uint8_t objectType, uint32_t padding);

private:
    bool Wanted(uint8_t streamNumber) const;

    uint64_t packetSize_;
    uint8_t videoStream_;
    uint8_t audioStream_;
    std::function<bool()> stopped_;
};

}  // namespace wmv
