// Which unit of an elementary stream a packet's time stamps belong to: the
// first unit (a picture with its headers, a sound frame) that begins in the
// packet's payload (ISO/IEC 13818-1 2.4.3.7). The units behind it in the same
// packet get none; a decoder counts their times on from it.
#pragma once

#include <cstdint>
#include <deque>

#include "ProgramStreamPackets.h"

class PesTimeMarks {
public:
    // The next packet's payload begins at stream offset start (the bytes of
    // all payloads before it, counted together).
    void Packet(int64_t start, const program_stream::PesTimes& times);
    // The times of the unit that begins at stream offset offset: its
    // packet's, when it is the first unit to begin there (asked again for the
    // same unit, the same); else none.
    program_stream::PesTimes UnitAt(int64_t offset);
    // No unit that begins before offset will be asked about.
    void Forget(int64_t offset);

private:
    struct Mark {
        int64_t start = 0;
        program_stream::PesTimes times;
        int64_t unit = -1;  // where the unit that took the times begins
    };
    std::deque<Mark> marks_;
};
