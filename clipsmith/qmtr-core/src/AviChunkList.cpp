// Chunk list of the AVI repairer, spilled to a temporary file beyond its budget.
#include "AviChunkList.h"

#include <algorithm>
#include <type_traits>

// The records only ever travel between this process and its own temporary file.
static_assert(std::is_trivially_copyable_v<AviChunkList::Chunk>);

namespace {

// Chunks read back from the temporary file at a time.
constexpr uint64_t kReadBlockChunks = uint64_t{1} << 14;

}  // namespace

AviChunkList::AviChunkList(size_t memoryBudget) : memoryBudget_(std::max<size_t>(memoryBudget, 1)) {}

void AviChunkList::Clear()
{
    memory_.clear();
    memory_.shrink_to_fit();
    spill_.reset();
    spilled_ = 0;
}

bool AviChunkList::Append(const Chunk& chunk)
{
    if (memory_.size() >= memoryBudget_ && !Spill())
        return false;
    memory_.push_back(chunk);
    return true;
}

bool AviChunkList::Spill()
{
    if (!spill_)
        spill_.reset(std::tmpfile());
    if (!spill_ || std::fseek(spill_.get(), 0, SEEK_END) != 0)
        return false;
    if (std::fwrite(memory_.data(), sizeof(Chunk), memory_.size(), spill_.get()) != memory_.size())
        return false;
    spilled_ += memory_.size();
    memory_.clear();
    return true;
}

bool AviChunkList::ForEach(const std::function<bool(const Chunk&)>& visit)
{
    if (spilled_ > 0) {
        if (!spill_ || std::fflush(spill_.get()) != 0)
            return false;
        std::vector<Chunk> block(std::min<uint64_t>(kReadBlockChunks, spilled_));
        for (uint64_t done = 0; done < spilled_;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), spilled_ - done));
            // Placed before every block: a visit may walk the list itself.
            if (std::fseek(spill_.get(), static_cast<long>(done * sizeof(Chunk)), SEEK_SET) != 0 ||
                std::fread(block.data(), sizeof(Chunk), want, spill_.get()) != want)
                return false;
            for (size_t i = 0; i < want; ++i)
                if (!visit(block[i]))
                    return false;
            done += want;
        }
    }
    for (const auto& chunk : memory_)
        if (!visit(chunk))
            return false;
    return true;
}
