// ISO/IEC 14496-12 sample tables: stsd describes the track's coding (for
// video an avc1/avc3/hvc1/hev1 entry holding avcC/hvcC; for sound mp4a with
// esds, or linear PCM), and stsz, stsc and stco/co64 give each sample's size
// and place. Only one video track and at most one sound track are followed,
// as the rebuild uses them; anything else is left to libavformat.
#include "SampleIndex.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "ByteOrder.h"
#include "Mp4Layout.h"
#include "platform/file_io.h"

namespace mp4engine {

namespace {

// The largest moov box, header included, that ReadSampleIndex will load into memory: 16 MiB.
constexpr int64_t kMaxIndexBytes = 16 << 20;

constexpr uint32_t kTrak = FourCc("trak");
constexpr uint32_t kMdia = FourCc("mdia");
constexpr uint32_t kHdlr = FourCc("hdlr");
constexpr uint32_t kMinf = FourCc("minf");
constexpr uint32_t kStbl = FourCc("stbl");
constexpr uint32_t kVide = FourCc("vide");
constexpr uint32_t kSoun = FourCc("soun");

// A box's type and its payload after the size and type header, including the 64-bit size field
// when present. payload points into the caller's buffer, which must outlive the Box.
struct Box {
    uint32_t type = 0;
    const uint8_t* payload = nullptr;
    size_t size = 0;
};

// The boxes that fill [bytes, bytes + size) one after another; nullopt when one runs past the end.
std::optional<std::vector<Box>> Children(const uint8_t* bytes, size_t size)
{
    std::vector<Box> boxes;
    size_t at = 0;
    // Trailing bytes fewer than a box header are ignored, not an error. at never passes size,
    // because each box is checked to fit before it is taken.
    while (size - at >= 8) {
        uint64_t boxSize = ReadBe32(bytes + at);
        size_t header = 8;
        // Size 1 means the real size is in the 64 bits after the type, and the header is 16 bytes.
        if (boxSize == 1) {
            if (size - at < 16)
                return std::nullopt;
            boxSize = ReadBe64(bytes + at + 8);
            header = 16;
        } else if (boxSize == 0) {
            boxSize = size - at;
        }
        // A size smaller than its own header, or one that runs past the range, rejects the whole
        // list. So no caller ever walks a truncated box.
        if (boxSize < header || boxSize > size - at)
            return std::nullopt;
        boxes.push_back({ReadBe32(bytes + at + 4), bytes + at + header, static_cast<size_t>(boxSize) - header});
        at += static_cast<size_t>(boxSize);
    }
    return boxes;
}

// The one child of this type: nullopt when there is none, more than one, or the children do not parse.
std::optional<Box> OnlyChild(const Box& parent, uint32_t type, size_t skip = 0)
{
    // skip lets the children start after a fixed part of the parent's payload, such as a sample
    // entry's fields.
    if (parent.size < skip)
        return std::nullopt;
    const auto children = Children(parent.payload + skip, parent.size - skip);
    if (!children)
        return std::nullopt;
    std::optional<Box> found;
    for (const Box& child : *children) {
        if (child.type != type)
            continue;
        // A duplicate is treated like a missing box, so an ambiguous index is never picked from.
        if (found)
            return std::nullopt;
        found = child;
    }
    return found;
}

// handler is the handler type from hdlr, compared against vide and soun.
struct Track {
    uint32_t handler = 0;
    Box entry;  // the only stsd entry
    // Each pair is a file offset and a byte count; ReadSamplePlaces stops after kPacketsStudied of
    // them.
    std::vector<std::pair<int64_t, int64_t>> samples;  // the first ones, where they lie and their sizes
};

// Where the first samples of a track lie, from its size, chunk and offset tables.
bool ReadSamplePlaces(const Box& stbl, Track& track)
{
    const auto stsz = OnlyChild(stbl, FourCc("stsz"));
    const auto stsc = OnlyChild(stbl, FourCc("stsc"));
    auto stco = OnlyChild(stbl, FourCc("stco"));
    const auto co64 = OnlyChild(stbl, FourCc("co64"));
    // Exactly one of stco and co64 must exist. stsz needs version and flags, fixed size and count
    // (12 bytes); stsc needs version and flags and a count (8 bytes).
    if (!stsz || !stsc || stco.has_value() == co64.has_value() || stsz->size < 12 || stsc->size < 8)
        return false;
    const bool wide = co64.has_value();
    const Box& offsets = wide ? *co64 : *stco;
    if (offsets.size < 8)
        return false;
    // A non-zero fixed size in stsz means every sample has that size and no per-sample table
    // follows.
    const uint32_t fixedSize = ReadBe32(stsz->payload + 4);
    const uint64_t sampleCount = ReadBe32(stsz->payload + 8);
    const uint64_t runs = ReadBe32(stsc->payload + 4);
    const uint64_t chunks = ReadBe32(offsets.payload + 4);
    // Each table's count is checked against its box size before any entry is read. The counts are
    // 64-bit, so 12 * runs and similar products cannot overflow.
    if ((fixedSize == 0 && stsz->size < 12 + 4 * sampleCount) || stsc->size < 8 + 12 * runs ||
        offsets.size < 8 + (wide ? 8 : 4) * chunks)
        return false;
    // A track of fixed-size samples (PCM) is read by libavformat in whole chunks.
    const bool wholeChunks = fixedSize != 0;
    uint64_t sample = 0;
    // Each stsc run gives the samples per chunk from firstChunk up to the next run's first chunk;
    // the last run reaches the last chunk. E.g. runs (1, 3) and (3, 2) over 4 chunks put 3 samples
    // in chunks 1 and 2 and 2 in chunks 3 and 4.
    for (uint64_t run = 0; run < runs && sample < sampleCount; ++run) {
        const uint8_t* entry = stsc->payload + 8 + 12 * run;
        const uint64_t firstChunk = ReadBe32(entry);
        const uint64_t perChunk = ReadBe32(entry + 4);
        const uint64_t nextFirst = run + 1 < runs ? ReadBe32(entry + 12) : chunks + 1;
        // Chunk numbers start at 1. A run that starts at 0, goes backwards or passes the last
        // chunk rejects the track.
        if (firstChunk == 0 || nextFirst < firstChunk || nextFirst > chunks + 1)
            return false;
        for (uint64_t chunk = firstChunk; chunk < nextFirst && sample < sampleCount; ++chunk) {
            // Chunk numbers are 1-based, so chunk n's offset is table entry n − 1.
            int64_t at = static_cast<int64_t>(wide ? ReadBe64(offsets.payload + 8 + 8 * (chunk - 1))
                                                   : ReadBe32(offsets.payload + 8 + 4 * (chunk - 1)));
            // The last chunk may hold fewer than perChunk samples once sampleCount runs out.
            const uint64_t inChunk = std::min(perChunk, sampleCount - sample);
            if (wholeChunks) {
                // One entry covers the chunk. E.g. a fixed size of 4 with 1024 samples in the
                // chunk gives one entry of 4096 bytes at the chunk's offset.
                track.samples.emplace_back(at, static_cast<int64_t>(inChunk * fixedSize));
                sample += inChunk;
            } else {
                // Samples of one chunk lie back to back, so each starts where the previous one
                // ended.
                for (uint64_t i = 0; i < inChunk; ++i, ++sample) {
                    const int64_t size = ReadBe32(stsz->payload + 12 + 4 * sample);
                    track.samples.emplace_back(at, size);
                    at += size;
                }
            }
            // Reading stops once kPacketsStudied places are gathered; the rest of the table is not
            // walked.
            if (track.samples.size() >= static_cast<size_t>(kPacketsStudied))
                return true;
        }
    }
    // A track with fewer samples than kPacketsStudied returns all of them.
    return true;
}

std::optional<Track> ReadTrack(const Box& trak)
{
    // mdia holds hdlr and minf; minf holds stbl; stbl holds stsd.
    const auto mdia = OnlyChild(trak, kMdia);
    if (!mdia)
        return std::nullopt;
    const auto hdlr = OnlyChild(*mdia, kHdlr);
    const auto minf = OnlyChild(*mdia, kMinf);
    if (!hdlr || hdlr->size < 12 || !minf)
        return std::nullopt;
    const auto stbl = OnlyChild(*minf, kStbl);
    if (!stbl)
        return std::nullopt;
    const auto stsd = OnlyChild(*stbl, FourCc("stsd"));
    // The stsd payload is version and flags, then an entry count. The count must be 1, so a track
    // has a single coding to read.
    if (!stsd || stsd->size < 8 || ReadBe32(stsd->payload + 4) != 1)
        return std::nullopt;
    const auto entries = Children(stsd->payload + 8, stsd->size - 8);
    if (!entries || entries->size() != 1)
        return std::nullopt;
    Track track;
    // The hdlr payload has 4 bytes of version and flags and 4 more bytes before the handler type
    // at offset 8; hence the size check of 12.
    track.handler = ReadBe32(hdlr->payload + 8);
    track.entry = entries->front();
    if (!ReadSamplePlaces(*stbl, track))
        return std::nullopt;
    return track;
}

// The deleter for NewParameters' unique_ptr. avcodec_parameters_free also frees the extradata
// attached there.
void FreeParameters(AVCodecParameters* parameters)
{
    avcodec_parameters_free(&parameters);
}

std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> NewParameters(AVCodecID codec,
                                                                                const uint8_t* extradata, size_t size)
{
    std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> parameters(avcodec_parameters_alloc(),
                                                                                FreeParameters);
    if (!parameters)
        throw std::bad_alloc();
    parameters->codec_id = codec;
    // Extradata is allocated with AV_INPUT_BUFFER_PADDING_SIZE extra bytes, which av_mallocz
    // zeroes, as libavcodec requires. Once attached it belongs to parameters and is freed with
    // them.
    parameters->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (parameters->extradata == nullptr)
        throw std::bad_alloc();
    std::memcpy(parameters->extradata, extradata, size);
    parameters->extradata_size = static_cast<int>(size);
    return parameters;
}

// A video sample entry: 78 bytes of fields, then its boxes.
bool ReadVideoEntry(const Box& entry, SampleProfile& profile)
{
    // 78 bytes: the 8 bytes that begin every sample entry plus 70 bytes of visual fields. The avcC
    // or hvcC box follows them.
    constexpr size_t kFields = 78;
    const uint32_t type = entry.type;
    const bool h264 = type == FourCc("avc1") || type == FourCc("avc3");
    const bool h265 = type == FourCc("hvc1") || type == FourCc("hev1");
    if (!h264 && !h265)
        return false;
    const auto record = OnlyChild(entry, h264 ? FourCc("avcC") : FourCc("hvcC"), kFields);
    if (!record)
        return false;
    // parameterSets is replaced before the record is checked, so a false return may still leave it
    // set.
    profile.parameterSets = std::make_unique<VideoParameterSets>(h264 ? VideoCodec::H264 : VideoCodec::H265);
    if (!profile.parameterSets->ReadDecoderConfiguration(record->payload, record->size))
        return false;
    // The whole avcC/hvcC payload becomes extradata, the same record VideoParameterSets just read.
    profile.video = NewParameters(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC, record->payload, record->size);
    return true;
}

// The AudioSpecificConfig of plain AAC (no SBR or PS, a channel configuration
// of its own): channels and sample rate, as libavformat takes them from it.
bool ReadAacConfig(const uint8_t* config, size_t size, int& channels, int& sampleRate)
{
    static constexpr std::array<int, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                   22050, 16000, 12000, 11025, 8000,  7350};
    if (size < 2)
        return false;
    // The first 16 bits hold a 5-bit object type, a 4-bit rate index and a 4-bit channel
    // configuration. E.g. 0x1210 gives type 2, index 4 (44100) and 2 channels.
    const uint32_t head = ReadBe16(config);
    const uint32_t objectType = head >> 11;
    const uint32_t rateIndex = (head >> 7) & 0xF;
    const uint32_t channelConfig = (head >> 3) & 0xF;
    // Only object types 1 to 4 are taken. Rate indexes 13 and above and channel configuration 0
    // are refused.
    if (objectType < 1 || objectType > 4 || rateIndex >= kRates.size() || channelConfig < 1 || channelConfig > 7)
        return false;
    // An explicit SBR signal after the 16 bits of the plain config: 0x2B7, object type 5, a present flag.
    if (size >= 5 && (ReadBe16(config + 2) >> 5) == 0x2B7 && ((ReadBe16(config + 2) & 0x1F) != 5 || (config[4] & 0x80)))
        return false;
    // Configuration 7 has eight channels; configurations 1 to 6 have as many channels as their
    // number.
    channels = channelConfig == 7 ? 8 : static_cast<int>(channelConfig);
    sampleRate = kRates[rateIndex];
    return true;
}

// The AAC config in an esds: ES descriptor, decoder config (MPEG-4 or MPEG-2 AAC), decoder specific info.
std::optional<Box> AacConfigIn(const Box& esds)
{
    // The esds payload starts with 4 bytes of version and flags; the ES descriptor follows.
    const uint8_t* at = esds.payload + 4;
    const uint8_t* const end = esds.payload + esds.size;
    if (esds.size < 4)
        return std::nullopt;
    // A descriptor's tag and length; at moves to its body.
    const auto descriptor = [&](uint8_t tag, size_t& length) {
        // A descriptor is a tag byte, then a length of up to four bytes of 7 bits each, where a
        // set high bit means another byte follows. The body must fit before end. E.g. 80 80 80 22
        // gives 0x22.
        if (at >= end || *at++ != tag)
            return false;
        length = 0;
        for (int i = 0; i < 4; ++i) {
            if (at >= end)
                return false;
            const uint8_t byte = *at++;
            length = length << 7 | (byte & 0x7F);
            if (!(byte & 0x80))
                return length <= static_cast<size_t>(end - at);
        }
        return false;
    };
    size_t length = 0;
    // The ES descriptor body starts with a 2-byte ES ID and a flag byte. The top three bits of the
    // flag byte announce a 2-byte depends-on ID, a URL and a 2-byte OCR ID, which are skipped in
    // that order.
    if (!descriptor(0x03, length) || length < 3)
        return std::nullopt;
    const uint8_t flags = at[2];
    at += 3;
    if (flags & 0x80)
        at += 2;
    // A URL is a length byte followed by that many bytes.
    if ((flags & 0x40) && at < end)
        at += 1 + *at;
    if (flags & 0x20)
        at += 2;
    // The decoder config has 13 fixed bytes, starting with the object type, before the decoder
    // specific info descriptor.
    if (at > end || !descriptor(0x04, length) || length < 13)
        return std::nullopt;
    const uint8_t objectType = at[0];
    if (objectType != 0x40 && (objectType < 0x66 || objectType > 0x68))
        return std::nullopt;
    at += 13;
    if (!descriptor(0x05, length))
        return std::nullopt;
    // The type 0 marks this as no real box. The payload is the AudioSpecificConfig, length bytes
    // long.
    return Box{0, at, length};
}

// A sound sample entry: 8 bytes, then a version 0, 1 or 2 QuickTime layout.
bool ReadSoundEntry(const Box& entry, SampleProfile& profile)
{
    if (entry.size < 28)
        return false;
    const uint32_t version = ReadBe16(entry.payload + 8);
    // Version 0 has 28 bytes of fields, version 1 has 44 and version 2 has 64. Any other version
    // is refused.
    const size_t fields = version == 0 ? 28 : version == 1 ? 44 : version == 2 ? 64 : 0;
    if (fields == 0 || entry.size < fields)
        return false;
    // These are the version 0 and 1 places: channels at 16, bits at 18, and a 16.16 fixed-point
    // rate at 24 whose integer part is kept.
    int channels = static_cast<int>(ReadBe16(entry.payload + 16));
    int bits = static_cast<int>(ReadBe16(entry.payload + 18));
    int sampleRate = static_cast<int>(ReadBe32(entry.payload + 24) >> 16);
    const uint32_t type = entry.type;
    if (version == 2) {
        // The version 2 rate is a 64-bit float. A value outside 1 to 1e6 becomes 0, which the PCM
        // check refuses.
        const double rate = std::bit_cast<double>(ReadBe64(entry.payload + 32));
        sampleRate = rate >= 1 && rate <= 1e6 ? static_cast<int>(rate) : 0;
        channels = static_cast<int>(ReadBe32(entry.payload + 40));
        bits = static_cast<int>(ReadBe32(entry.payload + 48));
        // Version 2 is taken only for lpcm, so its fields feed the PCM path.
        if (type != FourCc("lpcm"))
            return false;
    }
    if (type == FourCc("mp4a")) {
        // The esds is looked for directly after the fields, then inside a wave box.
        auto esds = OnlyChild(entry, FourCc("esds"), fields);
        if (!esds) {
            const auto wave = OnlyChild(entry, FourCc("wave"), fields);
            esds = wave ? OnlyChild(*wave, FourCc("esds")) : std::nullopt;
        }
        const auto config = esds ? AacConfigIn(*esds) : std::nullopt;
        if (!config || !ReadAacConfig(config->payload, config->size, channels, sampleRate))
            return false;
        profile.sound = SoundKind::Aac;
        // The AudioSpecificConfig becomes extradata. Channels and rate come from ReadAacConfig,
        // which overrides the entry's own fields.
        profile.audio = NewParameters(AV_CODEC_ID_AAC, config->payload, config->size);
        profile.audio->codec_type = AVMEDIA_TYPE_AUDIO;
        profile.audio->sample_rate = sampleRate;
        av_channel_layout_default(&profile.audio->ch_layout, channels);
        profile.sampleRate = sampleRate;
        return true;
    }
    // Linear PCM of fixed width: the bits per sample come with the entry or its type.
    if (type == FourCc("in24"))
        bits = 24;
    else if (type == FourCc("in32") || type == FourCc("fl32"))
        bits = 32;
    else if (type == FourCc("fl64"))
        bits = 64;
    else if (type != FourCc("twos") && type != FourCc("sowt") && type != FourCc("lpcm"))
        return false;
    // Only whole-byte widths up to 64 bits with a positive channel count and rate are taken.
    if (bits % 8 != 0 || bits <= 0 || bits > 64 || channels <= 0 || sampleRate <= 0)
        return false;
    profile.sound = SoundKind::Pcm;
    profile.sampleRate = sampleRate;
    // Bytes per sample frame across all channels. E.g. 16-bit stereo gives 2 * 2 = 4.
    profile.pcmBlockAlign = bits / 8 * channels;
    return true;
}

bool SameBytes(const AVCodecParameters* a, const AVCodecParameters* b)
{
    // Equal only when both exist with the same codec and byte-identical extradata. A null on
    // either side, or on both, compares unequal.
    return a != nullptr && b != nullptr && a->codec_id == b->codec_id && a->extradata_size == b->extradata_size &&
           (a->extradata_size == 0 || std::memcmp(a->extradata, b->extradata, a->extradata_size) == 0);
}

}  // namespace

// Reads a sample file's moov and checks it from the top down: one video track, at most one sound
// track, codecs it understands. It then fills profile with their parameters and with a study of
// how their first samples interleave. False leaves profile possibly partly filled.
bool ReadSampleIndex(const std::string& samplePath, SampleProfile& profile)
{
    std::error_code error;
    const auto file = platform::ReadOnlyFile::Open(samplePath, error);
    if (!file)
        return false;
    const Mp4Layout layout = ReadMp4Layout(*file);
    // A file with no moov, one whose layout needed patches, or a moov over kMaxIndexBytes is
    // refused.
    if (!layout.moov.Found() || !layout.patches.empty() || layout.moov.size > kMaxIndexBytes)
        return false;
    // Only moov's payload is read; its trak children are taken and its other children ignored.
    std::vector<uint8_t> index(static_cast<size_t>(layout.moov.size - layout.moov.headerSize));
    if (file->ReadAt(layout.moov.PayloadOffset(), index.data(), index.size()) != index.size())
        return false;
    const auto boxes = Children(index.data(), index.size());
    if (!boxes)
        return false;
    std::vector<Track> tracks;
    for (const Box& box : *boxes) {
        if (box.type != kTrak)
            continue;
        // A trak that fails to parse fails the whole read, even one that is neither video nor
        // sound.
        auto track = ReadTrack(box);
        if (!track)
            return false;
        tracks.push_back(std::move(*track));
    }
    const auto count = [&tracks](uint32_t handler) {
        return std::count_if(tracks.begin(), tracks.end(), [handler](const Track& t) { return t.handler == handler; });
    };
    // Exactly one video track and at most one sound track are allowed; tracks with other handlers
    // may be any number.
    if (count(kVide) != 1 || count(kSoun) > 1)
        return false;
    for (const Track& track : tracks) {
        // A video entry of another codec, or a sound entry that is neither AAC nor supported PCM,
        // fails the whole read.
        if (track.handler == kVide && !ReadVideoEntry(track.entry, profile))
            return false;
        if (track.handler == kSoun && !ReadSoundEntry(track.entry, profile))
            return false;
    }
    // The first samples of every track in the order they lie, as libavformat
    // reads an interleaved file.
    struct Placed {
        int64_t pos;
        int64_t size;
        uint32_t handler;
    };
    std::vector<Placed> placed;
    for (const Track& track : tracks)
        for (const auto& [pos, size] : track.samples)
            placed.push_back({pos, size, track.handler});
    // Samples of all tracks are merged by file offset. Only the first kPacketsStudied places are
    // kept, whichever track they belong to.
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.pos < b.pos; });
    placed.resize(std::min(placed.size(), static_cast<size_t>(kPacketsStudied)));
    InterleaveStudy interleave;
    for (const Placed& sample : placed) {
        // Video and sound samples go to Add, flagged by whether they are video. Samples of any
        // other track go to AddOther.
        if (sample.handler == kVide || (sample.handler == kSoun && profile.sound != SoundKind::None))
            interleave.Add(sample.handler == kVide, sample.pos, sample.size);
        else
            interleave.AddOther(sample.pos, sample.size);
    }
    // The study's results are written into profile.
    interleave.Finish(profile);
    return true;
}

// Checks are made in a fixed order and stop at the first difference, whose name goes into
// difference. So a codec mismatch is reported before an interleaving one.
bool ScanFactsAgree(const SampleProfile& early, const SampleProfile& learned, std::string& difference)
{
    const auto differs = [&difference](const char* what) {
        difference = what;
        return false;
    };
    if (!SameBytes(early.video.get(), learned.video.get()))
        return differs("video codec or its avcC/hvcC record");
    if (early.sound != learned.sound)
        return differs("sound kind");
    // SameBytes passing means both audio parameters exist before their channel counts are read.
    if (early.sound == SoundKind::Aac &&
        (!SameBytes(early.audio.get(), learned.audio.get()) ||
         early.audio->ch_layout.nb_channels != learned.audio->ch_layout.nb_channels))
        return differs("AAC configuration or channels");
    // The sample rate is compared only when there is sound; PCM block size and interleaving are
    // compared in every case.
    if (early.sound != SoundKind::None && early.sampleRate != learned.sampleRate)
        return differs("sample rate");
    if (early.pcmBlockAlign != learned.pcmBlockAlign)
        return differs("PCM block size");
    if (early.soundFirst != learned.soundFirst || early.soundChunkBytes != learned.soundChunkBytes ||
        early.largestSoundChunk != learned.largestSoundChunk ||
        early.largestGapBetweenVideo != learned.largestGapBetweenVideo)
        return differs("interleaving of video and sound");
    if (early.largestVideoSample != learned.largestVideoSample)
        return differs("size of the largest picture");
    if (early.otherTracks != learned.otherTracks)
        return differs("tracks besides video and sound");
    return true;
}

}  // namespace mp4engine
