// An MPEG video elementary stream (ISO/IEC 13818-2, 11172-2) rebuilt from
// the pieces that survive in a damaged file, cut where a decoder can take
// it: it is entered at an I picture that a sequence header leads; a picture
// that damage tore (its end or its middle lost) is left out, since a decoder
// shows it only with errors, but not the sequence and GOP headers in front of
// it; behind damage it goes on at the next picture, which decodes against the
// whole ones before it and gets the headers that the torn one had. Damage
// that took no bytes of this stream (another stream's packet) tears nothing:
// a picture whose slices go on row by row behind it, or that ends there with
// as many slices as the one before, stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "PesTimeMarks.h"
#include "ProgramStreamPackets.h"

class MpegPictureCutter {
public:
    // A picture larger than this is no picture: it is dropped like a torn one.
    static constexpr size_t kLargestPicture = size_t{16} << 20;
    // Whole pictures are sent on in pieces of at least this size.
    static constexpr size_t kSendSize = size_t{1} << 20;

    // Whole pictures go to sink one by one, each with the times of the
    // packet in which it began when they are its own.
    explicit MpegPictureCutter(program_stream::UnitSink sink) : sink_(std::move(sink)) {}
    // For a stream without times: the pictures' bytes alone.
    explicit MpegPictureCutter(program_stream::ByteSink sink);

    // The payload of the next packet, with the packet's times.
    void Add(const uint8_t* bytes, size_t count, const program_stream::PesTimes& times = {});
    // The bytes given so far end a picture (a container that wraps each
    // frame on its own says so): nothing before here is torn by later damage.
    void MarkPictureEnd();
    // Bytes may have been lost between the last bytes given and the next; the
    // next start code tells whether the picture in progress lost any.
    void MarkDamage();
    // The stream ends here, at the end of a packet; the picture in progress
    // goes out when it looks whole.
    void Finish();

    // Whether the stream has been entered (bytes given now go out unless damage tears them).
    bool Entered() const { return entered_; }
    int64_t BytesWritten() const { return written_; }
    // Pictures whose headers went out (a picture cut by damage counts too).
    int64_t Pictures() const { return pictures_; }
    bool Failed() const { return failed_; }

private:
    void Scan();
    // Sends pending_[0, end) and drops it from pending_.
    void Send(size_t end);
    void Emit(const uint8_t* bytes, size_t count, const program_stream::PesTimes& times);
    void Drop(size_t end);
    // Leaves out the picture in progress, torn by damage at the end of pending_.
    void DropTornPicture();
    // Whether a start code of this code, the first behind damage, goes on
    // with the picture in progress.
    bool GoesOnAfterDamage(uint8_t code) const;
    // The picture in progress lost bytes at the damage: it goes, and the
    // bytes behind the damage are scanned as a new start.
    void TearAtDamage();
    void Restart();
    void ForgetHeaders();
    // Keeps the headers in pending_[0, end), which lead a torn picture.
    void KeepHeaders(size_t end);
    // Puts the kept headers that the entry at pending_[entry] lacks in front
    // of it; how many bytes they take.
    size_t GiveBackHeaders(size_t entry);

    // A picture (with its headers) that begins in pending_.
    struct Unit {
        size_t at = 0;
        program_stream::PesTimes times;
    };

    program_stream::UnitSink sink_;
    std::vector<uint8_t> pending_;
    int64_t added_ = 0;         // stream bytes given so far
    int64_t pendingStart_ = 0;  // stream offset of pending_[0] (kept headers given back come before it)
    PesTimeMarks marks_;
    std::deque<Unit> units_;    // of the entered stream, in order
    std::optional<program_stream::PesTimes> entryTimes_;  // of the entry being scanned again
    size_t scanned_ = 0;          // start codes that begin before this were looked at
    size_t whole_ = 0;            // pending_[0, whole_) holds whole pictures
    bool entered_ = false;
    bool started_ = false;        // a sequence header and an I picture have gone out
    int64_t headers_ = -1;        // where the headers in front of the next picture begin
    bool headersHaveSequence_ = false;
    bool headersHaveGroup_ = false;
    bool inPicture_ = false;      // a picture has begun since the last headers
    int64_t pictureAt_ = -1;      // where the picture in progress begins
    // The headers of the last torn picture, until a picture behind the damage takes them.
    std::vector<uint8_t> keptSequence_;
    std::vector<uint8_t> keptGroup_;
    int64_t slices_ = 0;          // of the picture in progress
    int64_t slicesBefore_ = 0;    // of the picture before it
    int lastRow_ = 0;             // slice_vertical_position of the last slice of the picture in progress
    // Damage came at pending_[damageAt_] inside a picture; the next start code judges it.
    bool damagePending_ = false;
    size_t damageAt_ = 0;
    bool failed_ = false;
    int64_t written_ = 0;
    int64_t pictures_ = 0;
};
