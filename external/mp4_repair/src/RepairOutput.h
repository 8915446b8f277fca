// A repaired file under construction: libavformat's muxer writes it (the muxer
// lays out the index) under a temporary name, and it is moved onto its target
// only once it is complete and its first video frame decodes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AvHandles.h"
#include "OutputFileIo.h"
#include "PendingFile.h"
#include "platform/file_io.h"

namespace mp4engine {

class RepairOutput {
public:
    // The container is the one the target's name selects, else MP4; MOV
    // instead of MP4 when MP4 cannot hold one of the codecs. source (may be
    // null) is the damaged file that payloads written with their source
    // offset are copied from.
    RepairOutput(const std::string& target, const std::vector<AVCodecID>& codecs,
                 platform::ReadOnlyFile* source = nullptr);

    bool Ready() const { return muxer_ != nullptr; }
    // A stream like parameters describe (tag kept where the container knows it).
    AVStream& AddStream(const AVCodecParameters& parameters, AVRational timeBase);
    // Opens the temporary file and writes the header. False with a log line.
    bool Start();
    // Writes a packet whose stream_index is an output stream; interleaved: by
    // timestamps across streams (else in the order given). A payload that lies
    // unchanged at sourceOffset of the source (-1: it does not) is copied from
    // there. False with a log line.
    bool Write(AVPacket& packet, bool interleaved, int64_t sourceOffset = -1);
    // Whether, once started, the muxer writes each payload as it is, at once,
    // so that a payload copied from the source needs only its first
    // OutputFileIo::kPayloadHeadBytes in memory (see WriteCopied).
    bool CopiesPayloads() const;
    // Writes a packet of which only the first bytes are in memory: its payload
    // is copied from sourceOffset of the source. False with a log line, also
    // when the muxer would have written the bytes in memory.
    bool WriteCopied(AVPacket& packet, int64_t sourceOffset);
    // Trailer, close, check that the first video frame decodes, move into
    // place. kMp4Ok, kMp4OutputFailed or kMp4NothingDecodable.
    int32_t Finish();

    AVFormatContext* Muxer() const { return muxer_.get(); }

private:
    PendingFile file_;
    platform::ReadOnlyFile* source_;
    std::unique_ptr<OutputFileIo> io_;  // outlives the muxer that writes through it
    OutputContextPtr muxer_;
};

// Whether the first video frame of a finished file decodes.
bool FirstVideoFrameDecodes(const std::string& path);

}  // namespace mp4engine
