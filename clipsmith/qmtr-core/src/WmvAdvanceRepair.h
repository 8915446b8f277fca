// Advanced repair of WMV and ASF files: learns the packet size, streams and
// frame rate from the sample, lists the video and audio payloads of every data
// packet found in the damaged file, writes them as an AVI and a WAV and has
// ffmpeg merge those and copy the result into the damaged file's container.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AdvanceClipsmithBase.h"
#include "AsfDataPacketParser.h"
#include "StreamBuffer.h"
#include "WmvAsfInfoParser.h"

namespace platform {
class ReadOnlyFile;
}

class WmvAdvanceRepair : public AdvanceClipsmithBase {
public:
    // Both byte readers hold this much of their file.
    static constexpr uint64_t kBufferCapacity = 0x2000000;
    // The damaged scan keeps at least this much buffered and searches it at once.
    static constexpr uint64_t kScanWindow = 4 << 20;
    // Packets longer than the scan window cannot be searched for; no ASF writer makes them.
    static constexpr uint64_t kLargestPacketSize = kScanWindow;
    static constexpr uint64_t kMostFailedPacketStarts = 0x80000000;
    static constexpr int kMergeLimitSeconds = 180;
    static constexpr int kConvertLimitSeconds = 150;

    WmvAdvanceRepair();
    ~WmvAdvanceRepair() override;

    // 0 once the sample was understood and the damaged file gave video
    // payloads; -1 when the sample cannot be used, the damaged file cannot be
    // read or holds no video payload, or the run was stopped.
    int32_t Repair() override;
    std::u16string GetRepairedVideo(std::u16string input, std::u16string outputPlace, int32_t keepName) override;
    void Close() override;

    // Where the intermediate AVI, WAV and raw files go (the library's work folder).
    void SetWorkFolder(std::u16string folder) { workFolder_ = std::move(folder); }

    const std::vector<wmv::AsfPayload>& VideoPayloads() const { return videoPayloads_; }
    const std::vector<wmv::AsfPayload>& AudioPayloads() const { return audioPayloads_; }
    const wmv::AsfVideoInfo& ChosenVideo() const { return chosenVideo_; }
    const wmv::AsfAudioInfo& ChosenAudio() const { return chosenAudio_; }
    uint64_t PacketSize() const { return packetSize_; }

private:
    using Reader = std::shared_ptr<StreamBuffer>;

    int32_t ParseSampleVideo();
    uint32_t ScanSamplePackets(StreamBuffer& reader);
    void ReadDamagedHeader(StreamBuffer& reader);
    void ScanDamagedPackets(StreamBuffer& reader);
    Reader OpenDamagedStream();
    Reader OpenSampleStream();
    Reader OpenStream(const std::u16string& path, std::unique_ptr<platform::ReadOnlyFile>& file, uint64_t& size);
    int32_t WritePayloads(const std::vector<wmv::AsfPayload>& payloads, const std::string& path);
    int32_t MergeVideoAduio(const std::string& videoAvi, const std::string& audioWav, const std::string& mergedAvi,
                            int32_t keepName);
    int32_t ConvertAviToWmv(const std::string& mergedAvi, const std::string& output);
    void ReportPayloadLists();
    void ReportFraction(uint64_t done, uint64_t total);

    std::shared_ptr<wmv::WmvAsfInfoParser> headerParser_;
    uint64_t damagedSize_ = 0;
    uint64_t sampleSize_ = 0;
    std::vector<wmv::AsfPayload> videoPayloads_;
    std::vector<wmv::AsfPayload> audioPayloads_;
    std::unique_ptr<platform::ReadOnlyFile> damagedFile_;
    std::unique_ptr<platform::ReadOnlyFile> sampleFile_;
    wmv::AsfVideoInfo sampleVideo_;
    wmv::AsfAudioInfo sampleAudio_;
    wmv::AsfVideoInfo damagedVideo_;
    wmv::AsfAudioInfo damagedAudio_;
    wmv::AsfVideoInfo chosenVideo_;
    wmv::AsfAudioInfo chosenAudio_;
    uint64_t packetSize_ = 0;
    std::u16string workFolder_;
    int32_t lastPercent_ = -1;
};
