// A repaired file written while the scan that finds its bytes goes on: the
// scan hands over pieces in output order (bytes it made, or stretches of the
// damaged file, copied inside the kernel), and one thread writes them in that
// order, so reading the damaged file and writing the output overlap. The file
// lies in the work folder's scratch space until the repairer moves it into
// place; until then a failure, a stop or the destructor removes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "OrderedOutput.h"
#include "RepairOutputFile.h"

class RandomAccessReader;

class EarlyOutput {
public:
    // source: the damaged file the stretches come from; it must stay open
    // while this object lives. stopRequested is asked after every step of a
    // copy (it may sleep while a repair is paused).
    EarlyOutput(RandomAccessReader& source, std::function<bool()> stopRequested);
    ~EarlyOutput();
    EarlyOutput(const EarlyOutput&) = delete;
    EarlyOutput& operator=(const EarlyOutput&) = delete;

    // Creates the scratch file and starts the writing thread; false when
    // either cannot be had (the repairer then writes its output later, as
    // without this object).
    bool Start(const std::vector<platform::FileIdentity>& inputs, OutputAccess access);

    // Pieces of the output, in order. Ignored once a piece has failed.
    void Write(const std::vector<uint8_t>& bytes);
    void Copy(int64_t start, int64_t end);

    // Waits until every piece handed over is written; false when one failed
    // or a stop came. The file stays open for back-patches (File().WriteAt).
    bool Drain();
    // Drains, then closes the file; false when any of its bytes were lost.
    bool Complete();

    RepairOutputFile& File() { return file_; }
    // The writer itself, for a repairer whose writing code takes one; valid
    // from a successful Start until Complete.
    OrderedOutput& Writer() { return *writer_; }

private:
    RandomAccessReader& source_;
    std::function<bool()> stopRequested_;
    RepairOutputFile file_;
    std::unique_ptr<OrderedOutput> writer_;  // ends before the file is closed or removed
};
