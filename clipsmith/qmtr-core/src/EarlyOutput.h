// A repaired file written while the scan that finds its bytes goes on: the
// scan hands over pieces in output order (bytes it made, or stretches of the
// damaged file, copied inside the kernel), and one thread writes them in that
// order, so reading the damaged file and writing the output overlap. The file
// lies in the work folder's scratch space until the repairer moves it into
// place; until then a failure, a stop or the destructor removes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    void Write(std::vector<uint8_t> bytes);
    void Copy(int64_t start, int64_t end);

    // Waits until every piece handed over is written; false when one failed
    // or a stop came. The file stays open for back-patches (File().WriteAt).
    bool Drain();
    // Drains, then closes the file; false when any of its bytes were lost.
    bool Complete();

    RepairOutputFile& File() { return file_; }

private:
    struct Piece {
        std::vector<uint8_t> bytes;  // written as they are when not empty
        int64_t start = 0;           // else damaged-file bytes [start, end)
        int64_t end = 0;
    };

    void Hand(Piece piece);
    void WriteInOrder();
    void EndThread();

    RandomAccessReader& source_;
    std::function<bool()> stopRequested_;
    RepairOutputFile file_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> pieces_;
    bool busy_ = false;     // the thread holds a piece
    bool failed_ = false;   // a piece failed or a stop came
    bool closing_ = false;  // the thread is to end
    std::atomic<bool> abandoned_{false};  // ends a copy under way
    std::thread thread_;
};
