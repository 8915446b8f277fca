// Packet time stamps handed to the units they belong to.
#include "PesTimeMarks.h"

#include <algorithm>

using program_stream::PesTimes;

void PesTimeMarks::Packet(int64_t start, const PesTimes& times)
{
    // A packet without payload begins where the next one does; the later one counts.
    if (!marks_.empty() && marks_.back().start >= start)
        marks_.pop_back();
    marks_.push_back({start, times, -1});
}

PesTimes PesTimeMarks::UnitAt(int64_t offset)
{
    auto after = std::upper_bound(marks_.begin(), marks_.end(), offset,
                                  [](int64_t at, const Mark& mark) { return at < mark.start; });
    if (after == marks_.begin())
        return {};
    Mark& mark = *std::prev(after);
    if (mark.unit < 0)
        mark.unit = offset;
    return mark.unit == offset ? mark.times : PesTimes{};
}

void PesTimeMarks::Forget(int64_t offset)
{
    while (marks_.size() > 1 && marks_[1].start <= offset)
        marks_.pop_front();
}
