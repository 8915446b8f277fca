// Builds a RIFF WAVE file from ASF audio payloads, fed as the scan finds
// them, copying the payload bytes out of the damaged file, through the
// repair's reader, behind the stream's own WAVEFORMATEX.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AsfDataPacketParser.h"
#include "RepairOutputFile.h"
#include "RiffWriter.h"
#include "WmvAsfInfoParser.h"
#include "platform/file_io.h"

class RandomAccessReader;

class WavGenerator {
public:
    // input: the damaged file, open in the calling repair.
    WavGenerator(RandomAccessReader& input, std::string outputPath, wmv::AsfAudioInfo info);
    ~WavGenerator();

    // Begin, an Add per payload (in list order), Finish.
    bool Begin(const std::vector<platform::FileIdentity>& inputs);
    // loaded: the payload's bytes when the caller holds them in memory; else
    // they are read from the input.
    bool Add(const wmv::AsfPayload& payload, const std::function<bool()>& stopRequested,
             const uint8_t* loaded = nullptr);
    int32_t Finish();

    // After Begin: the headers take the size of dataBytes of sound at once,
    // so that the file can be read while it grows. Finish writes them again.
    void Expect(uint64_t dataBytes);
    // After Finish: whether the file came out as Expect said.
    bool AsExpected() const;
    // Bytes written so far, none of them rewritten later but for the sizes.
    int64_t SettledBytes() const;
    // Writes what is gathered, so that a reader of the growing file has it.
    bool Flush();

private:
    RandomAccessReader& input_;
    std::string outputPath_;
    wmv::AsfAudioInfo info_;
    RepairOutputFile out_;
    std::unique_ptr<RiffWriter> riff_;
    bool good_ = false;
    int64_t dataAt_ = 0;  // the data chunk's header
    int64_t expectedSize_ = -1;
};
