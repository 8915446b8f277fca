// Start codes found in the video stream as it arrives decide where it may be cut.
#include "MpegPictureCutter.h"

#include <algorithm>
#include <cstring>

using program_stream::PesTimes;
using program_stream::UnitSink;

namespace {

using namespace program_stream;

constexpr size_t kStartCodeSize = 4;
// The picture start code and the two bytes that hold picture_coding_type.
constexpr size_t kPictureTypeEnd = 6;

// Offset of the next start code (00 00 01 xx) that begins in bytes[from,
// count - 3), or count when none does. A start code's 01 is found first.
size_t NextStartCode(const uint8_t* bytes, size_t count, size_t from)
{
    for (size_t at = from + 2; at + 1 < count;) {
        const auto* one = static_cast<const uint8_t*>(std::memchr(bytes + at, 0x01, count - 1 - at));
        if (one == nullptr)
            break;
        const auto position = static_cast<size_t>(one - bytes);
        if (one[-1] == 0 && one[-2] == 0)
            return position - 2;
        at = position + 1;
    }
    return count;
}

}  // namespace

MpegPictureCutter::MpegPictureCutter(program_stream::ByteSink sink)
    : MpegPictureCutter(UnitSink([sink = std::move(sink)](const uint8_t* bytes, size_t count, const PesTimes&) {
          return sink(bytes, count);
      }))
{
}

void MpegPictureCutter::Add(const uint8_t* bytes, size_t count, const PesTimes& times)
{
    marks_.Packet(added_, times);
    added_ += static_cast<int64_t>(count);
    pending_.insert(pending_.end(), bytes, bytes + count);
    Scan();
}

void MpegPictureCutter::Scan()
{
    const uint8_t* bytes = pending_.data();
    const size_t size = pending_.size();
    size_t at = NextStartCode(bytes, size, scanned_);
    for (; at + kStartCodeSize <= size; at = NextStartCode(bytes, size, at + 1)) {
        const uint8_t code = bytes[at + 3];
        if (code == kPictureStartCode && at + kPictureTypeEnd > size)
            break;  // its coding type is still to come
        if (damagePending_ && at + kStartCodeSize > damageAt_) {
            if (!GoesOnAfterDamage(code)) {
                TearAtDamage();
                return;
            }
            damagePending_ = false;
        }
        if (code == kSequenceHeaderCode || code == kGroupStartCode) {
            if (headers_ < 0) {
                headers_ = static_cast<int64_t>(at);
                if (entered_) {
                    whole_ = at;  // the picture before the headers has ended
                    inPicture_ = false;
                }
            }
            headersHaveSequence_ |= code == kSequenceHeaderCode;
            headersHaveGroup_ |= code == kGroupStartCode;
        } else if (code == kSequenceEndCode && entered_) {
            whole_ = at + kStartCodeSize;
            inPicture_ = false;
        } else if (code == kPictureStartCode && entered_) {
            // Every picture before this one's entry is whole.
            whole_ = headers_ >= 0 ? static_cast<size_t>(headers_) : at;
            units_.push_back({whole_, entryTimes_ ? *entryTimes_ : marks_.UnitAt(pendingStart_ + static_cast<int64_t>(whole_))});
            entryTimes_.reset();
            ++pictures_;
            inPicture_ = true;
            pictureAt_ = static_cast<int64_t>(at);
            ForgetHeaders();
            slicesBefore_ = slices_;
            slices_ = 0;
            lastRow_ = 0;
        } else if (entered_ && code >= kFirstSliceCode && code <= kLastSliceCode) {
            ++slices_;
            lastRow_ = code;
            ForgetHeaders();
        } else if (code == kPictureStartCode) {
            // ISO/IEC 13818-2 6.2.3: picture_coding_type is bits 5..3 of byte 5.
            const int type = (bytes[at + 5] >> 3) & 7;
            // The first entry needs a sequence header and an I picture;
            // behind damage any picture decodes against the ones before it.
            const size_t entry = headers_ >= 0 ? static_cast<size_t>(headers_) : at;
            const PesTimes times = marks_.UnitAt(pendingStart_ + static_cast<int64_t>(entry));
            if (started_ || (headersHaveSequence_ && type == static_cast<int>(PictureType::I))) {
                // Headers given back lie in front of the entry; the unit's times stay its own.
                const size_t given = GiveBackHeaders(entry);
                entered_ = true;
                started_ = true;
                Drop(entry);
                pendingStart_ -= static_cast<int64_t>(given);
                entryTimes_ = times;
                scanned_ = 0;
                ForgetHeaders();
                Scan();  // once more, now entered, from the entry on
                return;
            }
            ForgetHeaders();
        } else if (code != kExtensionStartCode && code != kUserDataStartCode) {  // they stay with their headers
            ForgetHeaders();
        }
    }
    // A start code may still begin in the last three bytes.
    scanned_ = at < size ? at : (size > 3 ? size - 3 : 0);

    if (!entered_) {
        // Nothing in front of the headers being gathered (or of the last
        // three bytes, which may begin a start code) can become an entry.
        const size_t keep = headers_ >= 0 ? static_cast<size_t>(headers_) : (size > 3 ? size - 3 : 0);
        Drop(std::min(keep, scanned_));
    } else if (whole_ >= kSendSize) {
        Send(whole_);
    }
    if (pending_.size() > kLargestPicture)
        Restart();
}

void MpegPictureCutter::MarkPictureEnd()
{
    if (damagePending_)
        TearAtDamage();  // no start code behind the damage confirmed the picture
    if (!entered_)
        return;
    whole_ = pending_.size();
    inPicture_ = false;
    slicesBefore_ = slices_;
    slices_ = 0;
}

void MpegPictureCutter::MarkDamage()
{
    if (damagePending_)
        TearAtDamage();  // no start code came between the two
    // Whether the damage took bytes of the picture in progress, the start
    // code behind it tells: the bytes wait for it.
    if (entered_ && inPicture_ && slices_ > 0) {
        damagePending_ = true;
        damageAt_ = pending_.size();
        return;
    }
    DropTornPicture();
}

void MpegPictureCutter::DropTornPicture()
{
    // The picture in progress lost its end (or its middle): a decoder shows
    // it only with errors, so it is left out. Its sequence and GOP headers
    // are whole, and the pictures behind the damage need them.
    if (entered_) {
        Send(whole_);
        if (inPicture_) {
            --pictures_;
            KeepHeaders(static_cast<size_t>(std::max<int64_t>(pictureAt_, 0)));
        }
    }
    Restart();
}

bool MpegPictureCutter::GoesOnAfterDamage(uint8_t code) const
{
    // The next slice row of the same picture, or (with as many slices as the
    // picture before, which encoders keep) the start of what follows a picture.
    if (code >= kFirstSliceCode && code <= kLastSliceCode)
        return code == lastRow_ + 1;
    const bool followsAPicture = code == kPictureStartCode || code == kSequenceHeaderCode ||
                                 code == kGroupStartCode || code == kSequenceEndCode;
    return followsAPicture && slicesBefore_ > 0 && slices_ >= slicesBefore_;
}

void MpegPictureCutter::TearAtDamage()
{
    damagePending_ = false;
    const auto behindAt = static_cast<std::ptrdiff_t>(damageAt_);
    std::vector<uint8_t> behind(pending_.begin() + behindAt, pending_.end());
    pending_.resize(damageAt_);
    DropTornPicture();  // pending_ now begins with the bytes behind the damage
    pending_ = std::move(behind);
    Scan();
}

void MpegPictureCutter::KeepHeaders(size_t end)
{
    // pending_[0, end): a sequence header and what belongs to it, then a GOP
    // header and what belongs to that, either of them missing.
    size_t group = end;
    for (size_t at = NextStartCode(pending_.data(), end, 0); at + kStartCodeSize <= end;
         at = NextStartCode(pending_.data(), end, at + 1)) {
        if (pending_[at + 3] == kGroupStartCode) {
            group = at;
            break;
        }
    }
    const auto first = pending_.begin();
    if (group > 0 && end >= kStartCodeSize && pending_[3] == kSequenceHeaderCode)
        keptSequence_.assign(first, first + static_cast<std::ptrdiff_t>(group));
    if (group < end)
        keptGroup_.assign(first + static_cast<std::ptrdiff_t>(group), first + static_cast<std::ptrdiff_t>(end));
}

size_t MpegPictureCutter::GiveBackHeaders(size_t entry)
{
    // In front of the first picture behind damage: the headers that its
    // entry lacks, as the torn picture had them.
    std::vector<uint8_t> missing;
    if (!headersHaveSequence_) {
        missing = keptSequence_;
        if (!headersHaveGroup_)
            missing.insert(missing.end(), keptGroup_.begin(), keptGroup_.end());
    }
    keptSequence_.clear();
    keptGroup_.clear();
    pending_.insert(pending_.begin() + static_cast<std::ptrdiff_t>(entry), missing.begin(), missing.end());
    return missing.size();
}

void MpegPictureCutter::ForgetHeaders()
{
    headers_ = -1;
    headersHaveSequence_ = false;
    headersHaveGroup_ = false;
}

void MpegPictureCutter::Finish()
{
    if (damagePending_)
        TearAtDamage();  // nothing behind the damage confirmed the picture
    // A file cut at a packet's end looks like one that ends there: the last
    // picture counts as whole when it has as many slices as the one before
    // (encoders keep their slice layout), or a sequence end code closed it.
    if (entered_ && slices_ > 0 && slices_ >= slicesBefore_) {
        whole_ = pending_.size();
        inPicture_ = false;
    }
    DropTornPicture();
}

void MpegPictureCutter::Restart()
{
    pendingStart_ += static_cast<int64_t>(pending_.size());
    marks_.Forget(pendingStart_);
    pending_.clear();
    units_.clear();
    entryTimes_.reset();
    scanned_ = 0;
    whole_ = 0;
    entered_ = false;
    ForgetHeaders();
    pictureAt_ = -1;
    slices_ = 0;
    slicesBefore_ = 0;
    lastRow_ = 0;
    damagePending_ = false;
    inPicture_ = false;
}

void MpegPictureCutter::Send(size_t end)
{
    // Picture by picture, each with its times.
    for (size_t from = 0; from < end;) {
        PesTimes times;
        while (!units_.empty() && units_.front().at <= from) {
            if (units_.front().at == from)
                times = units_.front().times;
            units_.pop_front();
        }
        const size_t to = !units_.empty() && units_.front().at < end ? units_.front().at : end;
        Emit(pending_.data() + from, to - from, times);
        from = to;
    }
    Drop(end);
}

void MpegPictureCutter::Emit(const uint8_t* bytes, size_t count, const PesTimes& times)
{
    if (count == 0 || failed_)
        return;
    if (sink_(bytes, count, times))
        written_ += static_cast<int64_t>(count);
    else
        failed_ = true;
}

void MpegPictureCutter::Drop(size_t end)
{
    if (end == 0)
        return;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(end));
    pendingStart_ += static_cast<int64_t>(end);
    marks_.Forget(pendingStart_);
    while (!units_.empty() && units_.front().at < end)
        units_.pop_front();
    for (auto& unit : units_)
        unit.at -= end;
    scanned_ = scanned_ > end ? scanned_ - end : 0;
    whole_ = whole_ > end ? whole_ - end : 0;
    damageAt_ = damageAt_ > end ? damageAt_ - end : 0;
    if (headers_ >= 0)
        headers_ = headers_ >= static_cast<int64_t>(end) ? headers_ - static_cast<int64_t>(end) : -1;
    if (pictureAt_ >= 0)
        pictureAt_ = pictureAt_ >= static_cast<int64_t>(end) ? pictureAt_ - static_cast<int64_t>(end) : -1;
}
