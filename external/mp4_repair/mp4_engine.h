// The MP4 engine lib_mp4_repair: its plain C exports, the VideoInfo record and
// the result codes that callers (the service, tests) rely on.
//
// Every text argument is a NUL-terminated UTF-8 path, read only during the call.
// No export changes its input files. An output file is written under a temporary
// name beside its target and renamed onto the target only when it is complete,
// so a failed call leaves an earlier file at the target as it was. A target that
// names one of the call's inputs is refused (kMp4InvalidArgument).
// Calls are expected one at a time; FFmpeg's own messages go to standard error,
// the engine's log (when NvxMp4Init named a folder) to "lib_mp4_repair.log".
#pragma once

#include <cstddef>
#include <cstdint>

#define MP4_ENGINE_API __attribute__((visibility("default")))

extern "C" {

// Results. Failures are negative, so that a positive advanced-repair result can
// never be mistaken for one; video_is_good_or_bad alone answers kMp4VideoBad.
enum Mp4EngineResult : int32_t {
    kMp4Ok = 0,
    kMp4VideoBad = 1,             // the file is not a video that reads and decodes to its end
    kMp4InvalidArgument = -1,     // null or empty text, null buffer, frameNum < 1, an output that names an
                                  // input, an output name whose format is unknown
    kMp4InputUnreadable = -2,     // missing, a folder, unreadable, or not a container FFmpeg can parse
    kMp4NoVideoStream = -3,       // the container holds no video stream (or none the output can hold)
    kMp4NothingDecodable = -4,    // not one video frame (picture) decodes
    kMp4OutputFailed = -5,        // the output cannot be encoded, written or moved into place
    kMp4SampleUnusable = -6,      // advanced repair: the sample is not a readable video, or cannot guide
                                  // the rebuild of a lost index (another codec, size or container)
    kMp4InternalError = -7,       // unexpected failure inside the engine (out of memory and the like)
};

// Filled by extract_video_info (48 bytes, no padding).
struct VideoInfo {
    int32_t width;
    int32_t height;
    int64_t duration;       // whole seconds, rounded to the nearest second
    char manufacture[32];   // NUL-terminated within its 32 bytes; empty when the file names none
};
static_assert(sizeof(VideoInfo) == 48, "VideoInfo is a 48-byte record");
static_assert(offsetof(VideoInfo, width) == 0 && offsetof(VideoInfo, height) == 4 &&
                  offsetof(VideoInfo, duration) == 8 && offsetof(VideoInfo, manufacture) == 16,
              "VideoInfo field offsets");

// Size of the caller's buffer for extract_metadata_info; the engine's text stays
// below kMp4MetadataTextLimit bytes with its terminator.
constexpr size_t kMp4MetadataBufferSize = 1048576;
constexpr size_t kMp4MetadataTextLimit = 65536;
// Size of the caller's buffer for NvxMp4GetRepairInfo.
constexpr size_t kMp4RepairInfoBufferSize = 4096;

// Starts a session: logPath (may be null or empty: no log) is the folder of the
// engine's log, created when missing; config and tempPath are not used. Always
// kMp4Ok; calling it again re-points the log. Also the mp4 plug-in's Init.
MP4_ENGINE_API int32_t NvxMp4Init(const char* logPath, const char* config, const char* tempPath);

// Ends the session: closes the log and forgets the last repair. Harmless without
// NvxMp4Init. Also the mp4 plug-in's Destroy.
MP4_ENGINE_API void NvxMp4Destroy(void);

// Writes the first video frame that decodes as a JPEG at photoPath, its width and
// height divided by scale (integer division, at least 1 pixel); scale <= 1 keeps
// the full size.
MP4_ENGINE_API int32_t extract_first_frame_scale(const char* videoPath, const char* photoPath, int32_t scale);

// Fills info from the first video stream and the container: width, height,
// duration and the manufacturer (the "make" or "manufacturer" tag or its Apple
// or Android form), cut to 31 bytes at a character boundary, without control
// characters, double quotes or backslashes. On failure info is zeroed.
MP4_ENGINE_API int32_t extract_video_info(const char* videoPath, VideoInfo* info);

// Video outputs get the container that their name selects among the single-file
// video formats (.mp4 .mov .m4v .3gp .3g2 .avi .mkv .webm .flv .ts .wmv/.asf and
// the other names FFmpeg gives these formats); any other name is refused with
// kMp4InvalidArgument by the encoding functions, and repaired into mp4.

// Writes a new video (no audio) at outFilePath holding the first frameNum frames
// of videoPath in presentation order (fewer when the video has fewer), encoded
// with the default video codec of the output's container (H.264 for mp4/mov),
// at the source's frame rate.
MP4_ENGINE_API int32_t extract_video_frames(const char* videoPath, int32_t frameNum, const char* outFilePath);

// kMp4Ok when the file holds a video stream and every packet of it reads and
// decodes without an error; kMp4VideoBad when it does not (also when the file
// exists but is not a media file); kMp4InvalidArgument / kMp4InputUnreadable
// when there is no file to judge (null, empty, missing, a folder, unreadable).
MP4_ENGINE_API int32_t video_is_good_or_bad(const char* filePath);

// Writes the first frameNum frames of videoPath as full-size JPEGs named
// "frame_000001.jpg", "frame_000002.jpg", ... into outFolder, which is created
// (private to the user) when missing; pictures of the same name are replaced.
// kMp4Ok when every frame asked for (or that decodes) was written; after a
// failure part way, the pictures written before it stay.
MP4_ENGINE_API int32_t video_to_pics(const char* videoPath, int32_t frameNum, const char* outFolder);

// Encodes the pictures of picsFolder (files ending in .jpg, .jpeg, .png or .bmp,
// any case, in byte order of their names; pictures that do not decode are
// skipped) into a video at outFilePath, one picture per frame, at the frame rate
// of videoPath's video stream and the size of the first picture (rounded down to
// what the encoder takes). No picture that decodes: kMp4NothingDecodable.
MP4_ENGINE_API int32_t pics_to_video(const char* picsFolder, const char* videoPath, const char* outFilePath);

// Writes one compact JSON object, NUL-terminated, into buffer (which must hold
// kMp4MetadataBufferSize bytes): "make", "model", "name" (the file name),
// "video_codec", "audio_codec" (FFmpeg codec names such as "h264", "aac"; empty
// when the stream is missing), "video_frame_rate" (frames per second, number),
// "video_avg_bitrate" (bits per second, number), "width", "height" and
// "duration" (whole seconds) as integers. On failure buffer holds "{}".
// logPath, when not empty and no session log is open, receives this call's lines.
MP4_ENGINE_API int32_t extract_metadata_info(const char* logPath, const char* videoPath, char* buffer);

// Quick repair: a stream copy of the damaged file's video and audio (and its
// tags and rotation) into outFilePath that leaves out what cannot play and
// goes on to the end: packets that cannot be read (an index naming samples past
// the end of the file), that were never written (all zeros), or whose NAL unit
// lengths do not add up once the length prefixes that damage zeroed are
// rebuilt are skipped; the pictures start at the first key frame that decodes
// and the sound with the first that survives, in step. The output never holds
// fewer decodable frames than the damaged file plays as it is. An MP4/MOV is read through its own index (moov) wherever that
// lies, also when the start of the file is damaged. kMp4Ok only when a file was
// written whose first video frame decodes; otherwise no file is written. The
// input may be any container FFmpeg reads with certainty; an MP4 whose index is
// lost (a recording cut off) cannot be read without a sample: kMp4InputUnreadable.
MP4_ENGINE_API int32_t NvxMp4GeneralRepair(const char* damagedPath, const char* outFilePath);

// Writes into buffer (kMp4RepairInfoBufferSize bytes) a JSON object describing
// the last repair of damagedPath in this session, for example
// {"audio_packets":86,"complete":true,"packets_skipped":3,"result":0,"stop_reason":"end of file","video_frames":30,"video_packets":30}
// "complete" says the copy (or the scan of a rebuild) reached the end of the
// file, and a rebuild also that it kept more of the media data than it left
// out; "stop_reason" is one of "end of file", "unreadable packet",
// "undecodable packet", "unreadable file", "no video stream", "nothing
// decodable", "output failed", "sample unusable", "invalid argument"; the
// counts are what the output holds, "packets_skipped" what was left out, and a
// rebuilt index adds "bytes_skipped", the media data bytes that were not kept
// (no sample, or pictures that cannot be decoded after a loss), and
// "bytes_kept", those of the samples kept.
// kMp4Ok; with no such repair the text is "{}" and the result kMp4InvalidArgument.
MP4_ENGINE_API int32_t NvxMp4GetRepairInfo(const char* damagedPath, char* buffer);

// Advanced repair: checks that the sample is a readable video
// (kMp4SampleUnusable otherwise); a file whose own index can be read is then
// repaired as by NvxMp4GeneralRepair. A file whose index is lost is rebuilt
// from the sample, a healthy recording made with the same settings: H.264 or
// H.265 video (avcC/hvcC) with AAC, PCM or no sound, in MP4 or MOV. Its media
// data is scanned for the samples the sample's settings describe, stretches
// that are neither are skipped, and libavformat's muxer writes the new file and
// its index. A sample of another codec, size or container gives
// kMp4SampleUnusable and no output. Never returns a positive value.
MP4_ENGINE_API int32_t NvxMp4AdvanceRepair(const char* damagedPath, const char* samplePath, const char* outFilePath);

}  // extern "C"

// Function types, for callers that look the exports up by name.
using NvxMp4InitFunction = int32_t (*)(const char*, const char*, const char*);
using NvxMp4DestroyFunction = void (*)();
using ExtractFirstFrameScaleFunction = int32_t (*)(const char*, const char*, int32_t);
using ExtractVideoInfoFunction = int32_t (*)(const char*, VideoInfo*);
using ExtractVideoFramesFunction = int32_t (*)(const char*, int32_t, const char*);
using VideoIsGoodOrBadFunction = int32_t (*)(const char*);
using VideoToPicsFunction = int32_t (*)(const char*, int32_t, const char*);
using PicsToVideoFunction = int32_t (*)(const char*, const char*, const char*);
using ExtractMetadataInfoFunction = int32_t (*)(const char*, const char*, char*);
using NvxMp4GeneralRepairFunction = int32_t (*)(const char*, const char*);
using NvxMp4GetRepairInfoFunction = int32_t (*)(const char*, char*);
using NvxMp4AdvanceRepairFunction = int32_t (*)(const char*, const char*, const char*);
