// Walking, writing and setting right the head of a repaired Matroska file.
#include "MatroskaHead.h"

#include <algorithm>

#include "OrderedOutput.h"
#include "MatroskaRewriter.h"
#include "RandomAccessReader.h"

using matroska::EbmlElementHeader;

namespace {

// A head holds a few dozen elements; attachments may make it long, not numerous.
constexpr size_t kMostHeadElements = 4096;
// Info and SeekHead hold a few short values; anything longer is left alone.
constexpr int64_t kLongestReadElement = 65536;
// Tracks carry codec set-up data as well; longer ones are not checked.
constexpr int64_t kLongestCheckedTracks = int64_t{1} << 20;

}  // namespace

// Walking in the constructor means every later query reflects the pieces as they were given.
MatroskaHead::MatroskaHead(std::vector<HeadPiece> pieces) : pieces_(std::move(pieces))
{
    Walk();
}

// The pieces form one logical byte stream in order; the head's offsets count from the first
// piece's start.
int64_t MatroskaHead::Length() const
{
    int64_t length = 0;
    for (const auto& piece : pieces_)
        length += piece.end - piece.start;
    return length;
}

// A request may span pieces. Example: with pieces of 10 and 20 bytes, Peek(8, out, 5) takes 2
// bytes from the first piece at start+8, then 3 from the second at its start. A short read from a
// source stops the copy there.
size_t MatroskaHead::Peek(int64_t offset, uint8_t* out, size_t count) const
{
    size_t copied = 0;
    int64_t pieceStart = 0;
    for (const auto& piece : pieces_) {
        const int64_t pieceEnd = pieceStart + (piece.end - piece.start);
        const int64_t at = offset + static_cast<int64_t>(copied);
        if (copied < count && at >= pieceStart && at < pieceEnd) {
            const auto wanted = static_cast<size_t>(std::min<int64_t>(pieceEnd - at, static_cast<int64_t>(count - copied)));
            const size_t got = piece.source->Peek(piece.start + (at - pieceStart), out + copied, wanted);
            copied += got;
            if (got != wanted)
                break;
        }
        pieceStart = pieceEnd;
    }
    return copied;
}

// Finds the piece containing offset by running sums of piece lengths; an offset past the end gives
// false.
bool MatroskaHead::FromSample(int64_t offset) const
{
    int64_t pieceStart = 0;
    for (const auto& piece : pieces_) {
        pieceStart += piece.end - piece.start;
        if (offset < pieceStart)
            return piece.fromSample;
    }
    return false;
}

void MatroskaHead::Walk()
{
    const int64_t length = Length();
    auto headerAt = [&](int64_t at, EbmlElementHeader* header) {
        // Sixteen bytes are enough for the longest ID plus the longest size field.
        uint8_t bytes[2 * matroska::kLongestVint];
        const auto got = static_cast<int64_t>(Peek(at, bytes, sizeof bytes));
        // range + 1: an empty element may end exactly where the head ends.
        return matroska::ParseElementHeader(bytes, got, length - at + 1, header);
    };
    EbmlElementHeader header;
    // The EBML header must leave something after it, or there is no Segment to find.
    if (!headerAt(0, &header) || !header.IdIs(matroska::kEbmlId) || header.TotalLength() >= length)
        return;
    ebml_ = true;
    sound_ = IsSound(0, header);
    int64_t at = header.TotalLength();
    // The Segment's own total length is not checked against the head, since its data continues
    // into the Clusters.
    if (!headerAt(at, &header) || !header.IdIs(matroska::kSegmentId))
        return;
    segment_ = at;
    segmentHeader_ = header;
    at += header.HeaderLength();
    while (at < length && elements_.size() < kMostHeadElements) {
        if (!headerAt(at, &header))
            return;
        // The first Cluster ends the head; its position marks where cluster data begins.
        if (header.IdIs(matroska::kClusterId)) {
            clusterAt_ = at;
            return;
        }
        // An element running past the head stops the walk without setting reachedEnd_, so IsWhole
        // then depends on a Cluster having been found.
        if (header.TotalLength() > length - at)
            return;
        // Info and Tracks elements are checked until both an Info and a Tracks have been recorded.
        // Once both exist, later copies of either are taken unchecked.
        const bool first = PositionOf(matroska::kInfoId) < 0 || PositionOf(matroska::kTracksId) < 0;
        if (first && (header.IdIs(matroska::kInfoId) || header.IdIs(matroska::kTracksId)))
            sound_ = sound_ && IsSound(at, header);
        elements_.push_back({at, header, FromSample(at)});
        at += header.TotalLength();
    }
    // This is true only when the elements end exactly at the head's end. Leaving through the
    // element limit or an unreadable header leaves it false.
    reachedEnd_ = at == length;
}

bool MatroskaHead::HasInfo() const
{
    return PositionOf(matroska::kInfoId) >= 0;
}

bool MatroskaHead::IsWhole() const
{
    return ebml_ && sound_ && segment_ >= 0 && (reachedEnd_ || clusterAt_ >= 0) && HasInfo() &&
           PositionOf(matroska::kTracksId) >= 0;
}

// What a player reads of the head first must be well formed: a damaged byte
// in a size field there loses the whole file.
bool MatroskaHead::IsSound(int64_t position, const EbmlElementHeader& header) const
{
    // A Tracks element over 1 MiB is taken as sound unchecked, while any other over 64 KiB,
    // including the EBML header, counts as not sound.
    const bool tracks = header.IdIs(matroska::kTracksId);
    if (header.TotalLength() > (tracks ? kLongestCheckedTracks : kLongestReadElement))
        return tracks;
    std::vector<uint8_t> bytes(static_cast<size_t>(header.TotalLength()));
    if (Peek(position, bytes.data(), bytes.size()) != bytes.size())
        return false;
    const auto length = static_cast<int64_t>(bytes.size());
    matroska::InfoValues info;
    if (header.IdIs(matroska::kInfoId))
        return matroska::ReadInfo(bytes.data(), length, &info);
    if (tracks)
        return matroska::IsSoundTracks(bytes.data(), length);
    // Any element other than Info or Tracks, here the EBML header, needs only its children to fill
    // it.
    return matroska::ForEachChild(bytes.data(), length, [](int64_t, const EbmlElementHeader&) { return true; });
}

int64_t MatroskaHead::PositionOf(const std::array<uint8_t, 4>& id) const
{
    // The Segment is not in elements_, so it is answered from segment_. For other IDs the first
    // matching element wins, and -1 means absent.
    if (id == matroska::kSegmentId)
        return segment_;
    for (const auto& element : elements_)
        if (element.header.IdIs(id))
            return element.position;
    return -1;
}

int64_t MatroskaHead::SegmentDataStart() const
{
    return segment_ < 0 ? -1 : segment_ + segmentHeader_.HeaderLength();
}

bool MatroskaHead::Write(OrderedOutput& output) const
{
    // Pieces are copied in order, and the first failed copy stops the write.
    for (const auto& piece : pieces_)
        if (!output.Copy(*piece.source, piece.start, piece.end))
            return false;
    return true;
}

bool MatroskaHead::ReadElement(const Element& element, std::vector<uint8_t>& bytes) const
{
    // Elements over 64 KiB are refused, so PatchDuration leaves a long Info alone and
    // PatchSeekHead voids a long SeekHead.
    if (element.header.TotalLength() > kLongestReadElement)
        return false;
    bytes.resize(static_cast<size_t>(element.header.TotalLength()));
    return Peek(element.position, bytes.data(), bytes.size()) == bytes.size();
}

bool MatroskaHead::Finish(OrderedOutput& output, const WrittenClusters& clusters, bool cuesStay) const
{
    const int32_t length = segmentHeader_.sizeLength;
    // A Segment already of unknown size keeps it. The size is measured from output.Position(), so
    // Finish must come after the last Cluster is written.
    if (segment_ >= 0 && segmentHeader_.dataSize != matroska::UnknownSizeValue(length)) {
        // The Segment holds what was written behind its header; a size that
        // its size field cannot hold is written as unknown (as it may be
        // already: a recording written live).
        uint64_t size = static_cast<uint64_t>(output.Position() - SegmentDataStart());
        // A result longer than the old field means the size does not fit. Example: a 4-byte field
        // holds at most 268435454, so a Segment of 300 MB of data is written as unknown,
        // 0x1FFFFFFF.
        if (matroska::SizeFieldLength(size, length) != length)
            size = matroska::UnknownSizeValue(length);
        uint8_t field[matroska::kLongestVint];
        matroska::WriteSizeField(size, length, field);
        // Only the size field is rewritten, in its old length, so no byte behind it moves.
        if (!output.Patch(segment_ + segmentHeader_.idLength, field, static_cast<size_t>(length)))
            return false;
    }

    // Records which head elements became Voids, so that PatchSeekHead does not count them as
    // targets a Seek may still point at.
    std::vector<bool> voided(elements_.size(), false);
    for (size_t i = 0; i < elements_.size(); ++i) {
        const auto& element = elements_[i];
        const auto& header = element.header;
        const bool cues = header.IdIs(matroska::kCuesId);
        // The sample's Cues, Tags and Chapters describe the sample, not this file.
        const bool sampleOwn = element.fromSample && (cues || header.IdIs(matroska::kTagsId) ||
                                                      header.IdIs(matroska::kChaptersId));
        // Voids the sample's own Cues, Tags and Chapters, and any Cues at all when cuesStay is
        // false.
        if (!sampleOwn && !(cues && !cuesStay))
            continue;
        uint8_t voidHeader[2 * matroska::kLongestVint];
        const int32_t length = matroska::WriteVoidHeader(header, voidHeader);
        if (!output.Patch(element.position, voidHeader, static_cast<size_t>(length)))
            return false;
        voided[i] = true;
    }
    // This runs after the voiding loop, because PatchSeekHead needs the final voided list.
    for (const auto& element : elements_) {
        if (element.header.IdIs(matroska::kInfoId) && (clusters.changed || element.fromSample) &&
            !PatchDuration(output, element, clusters))
            return false;
        if (element.header.IdIs(matroska::kSeekHeadId) && !PatchSeekHead(output, element, voided, clusters))
            return false;
    }
    return true;
}

bool MatroskaHead::PatchDuration(OrderedOutput& output, const Element& info, const WrittenClusters& clusters) const
{
    std::vector<uint8_t> bytes;
    matroska::InfoValues values;
    // Spans of zero or less, unreadable or oversized Info elements, and an Info with no Duration
    // all return true with nothing changed.
    const int64_t span = clusters.endTimestamp - clusters.firstTimestamp;
    if (span <= 0 || !ReadElement(info, bytes) ||
        !matroska::ReadInfo(bytes.data(), static_cast<int64_t>(bytes.size()), &values) || values.durationValue < 0)
        return true;  // nothing there to set right
    uint8_t duration[8];
    // The new duration is written in the width the file already has, so nothing shifts.
    matroska::WriteFloat(static_cast<double>(span), values.durationLength, duration);
    if (!output.Patch(info.position + values.durationValue, duration, static_cast<size_t>(values.durationLength)))
        return false;
    // Turning the CRC-32's ID byte into the Void ID keeps its size and data as Void filler. The
    // checksum, now stale, is no longer checked.
    return values.checksum < 0 || output.Patch(info.position + values.checksum, &matroska::kVoidId, 1);
}

bool MatroskaHead::PatchSeekHead(OrderedOutput& output, const Element& seekHead, const std::vector<bool>& voided,
                                 const WrittenClusters& clusters) const
{
    std::vector<uint8_t> bytes;
    matroska::SeekHeadValues values;
    if (!ReadElement(seekHead, bytes) ||
        !matroska::ReadSeekHead(bytes.data(), static_cast<int64_t>(bytes.size()), &values)) {
        // Entries that cannot be read cannot be checked: the whole SeekHead goes.
        uint8_t voidHeader[2 * matroska::kLongestVint];
        const int32_t length = matroska::WriteVoidHeader(seekHead.header, voidHeader);
        return output.Patch(seekHead.position, voidHeader, static_cast<size_t>(length));
    }
    // Whether an element with this ID begins at this output offset.
    auto standsAt = [&](const matroska::SeekEntry& entry, int64_t position) {
        for (size_t i = 0; i < elements_.size(); ++i)
            if (!voided[i] && elements_[i].position == position && elements_[i].header.idLength == entry.idLength &&
                std::equal(entry.id.begin(), entry.id.begin() + entry.idLength, elements_[i].header.id.begin()))
                return true;
        for (const auto& element : clusters.elements)
            if (element.position == position && element.idLength == entry.idLength &&
                std::equal(entry.id.begin(), entry.id.begin() + entry.idLength, element.id.begin()))
                return true;
        return false;
    };
    bool changed = false;
    for (const auto& entry : values.entries) {
        // The position is capped at 2^62 so adding it to the Segment's data start cannot overflow.
        const int64_t target = SegmentDataStart() + static_cast<int64_t>(std::min<uint64_t>(entry.position, uint64_t{1} << 62));
        if (standsAt(entry, target))
            continue;
        uint8_t voidHeader[2 * matroska::kLongestVint];
        // Only this Seek entry is voided, in place inside the SeekHead; its sibling entries keep
        // their offsets.
        const int32_t length = matroska::WriteVoidHeader(entry.header, voidHeader);
        if (!output.Patch(seekHead.position + entry.offset, voidHeader, static_cast<size_t>(length)))
            return false;
        changed = true;
    }
    // The CRC-32 is voided only if some entry changed, since an untouched SeekHead keeps a valid
    // checksum.
    return !changed || values.checksum < 0 || output.Patch(seekHead.position + values.checksum, &matroska::kVoidId, 1);
}
