// Read-only access to a repair input at arbitrary offsets, the one reader of
// every repairer: every read of an input goes through it, so the input guard,
// the window and the counts of what was read hold for all of them. Two cached
// blocks serve a scan that hops between a header and a point further on: a
// scan fills a large block (the window), a hop reads a small one, so a walk
// over big chunks reads little more than their headers and never throws the
// scan's window away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_io.h"

class RandomAccessReader {
public:
    static constexpr size_t kDefaultWindowSize = size_t{1} << 20;
    // What a hop (Bytes, Peek) loads at least when nothing cached holds it:
    // enough that a small chunk between two large ones (a sound chunk between
    // pictures) shares one read with the header behind it.
    static constexpr size_t kHopBlockSize = size_t{16} << 10;

    // windowSize: the most that one Window call shows (at least kHopBlockSize).
    explicit RandomAccessReader(size_t windowSize = kDefaultWindowSize);
    RandomAccessReader(const RandomAccessReader&) = delete;
    RandomAccessReader& operator=(const RandomAccessReader&) = delete;

    // Opens a regular file (not a pipe, device or folder, which could block or
    // never end) and takes its size. False, with the reason, when that fails.
    bool Open(const std::string& utf8Path, std::error_code& error);
    bool Open(const std::string& utf8Path);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }
    int64_t Size() const { return file_ ? file_->Size() : 0; }
    size_t WindowSize() const { return windowSize_; }
    // The opened file's identity (device and inode); zeros when closed.
    platform::FileIdentity Identity() const { return file_ ? file_->Identity() : platform::FileIdentity{}; }
    // Another reader of the same opened file, with caches of its own (its
    // window windowSize), for a scan of part of the file on another thread;
    // the file stays open until both are closed.
    std::unique_ptr<RandomAccessReader> Twin(size_t windowSize) const;

    // Cached bytes from offset on: a pointer and how many follow it (at most
    // WindowSize(); at least minimum unless the file ends first). Null when
    // offset is outside the file or the read fails. The window stays valid
    // across Bytes and Peek calls, so a scan can look ahead while it walks
    // its window; the next Window, Ahead or Close call ends it.
    const uint8_t* Window(int64_t offset, size_t& available, size_t minimum = 1);

    // count (at most WindowSize()) contiguous bytes at offset, fewer only at
    // the end of the file or on a read failure; available says how many.
    // Served by the window when it holds them, else by a small hop block
    // (one that ends where they end when a walk steps back through the file).
    // Valid until the next Bytes, Peek, Window, Ahead or Close call.
    const uint8_t* Bytes(int64_t offset, size_t count, size_t& available);

    // Bytes for a walk that moves forward through the file, such as from one
    // chunk header to the next: served by the window when it holds them; when
    // offset lies just beyond it (within a sixteenth of its size), the window
    // moves there, so that a walk over small chunks reads the file once in
    // large reads; further on, a hop block, so that a walk over large chunks
    // reads little more than their headers. Ends the window as Window does.
    const uint8_t* Ahead(int64_t offset, size_t count, size_t& available);

    // Copies up to count bytes at offset: from the cache when it holds them,
    // small reads through a hop block, large ones straight from the file.
    // The number copied, short at the end of the file or on a failure.
    size_t Peek(int64_t offset, uint8_t* out, size_t count);

    // The same as Peek, but what no cached block holds is read straight from
    // the file, however few bytes: for a walk whose steps lie far apart, where
    // a hop block would read mostly bytes it never looks at.
    size_t PeekApart(int64_t offset, uint8_t* out, size_t count);

    // Appends count bytes from offset to output, copied inside the system
    // where it can. The number appended (short when the file ends first), or
    // -1 when writing failed. It uses the file alone, none of the cached
    // blocks: another thread may append while this one reads on.
    int64_t AppendTo(platform::WriteOnlyFile& output, int64_t offset, int64_t count);

private:
    struct Block {
        std::vector<uint8_t> bytes;
        int64_t offset = -1;
        size_t length = 0;
    };

    bool Holds(const Block& block, int64_t offset, size_t count) const;
    // Loads up to loadSize bytes from offset into block; false when nothing could be read.
    bool Load(Block& block, int64_t offset, size_t loadSize);
    const uint8_t* From(const Block& block, int64_t offset, size_t count, size_t& available) const;
    // Bytes and Ahead: windowMayMove lets a read just beyond the window move it.
    const uint8_t* Cached(int64_t offset, size_t count, size_t& available, bool windowMayMove);

    size_t windowSize_;
    std::shared_ptr<platform::ReadOnlyFile> file_;  // shared with twins; its reads are thread-safe
    Block window_;  // filled by Window and Ahead only
    Block hop_;     // filled by Bytes, Ahead and Peek only
};
