// Writing the output on its own thread while the scan goes on.
#include "EarlyOutput.h"

#include <system_error>

#include "RandomAccessReader.h"
#include "ScratchFile.h"

EarlyOutput::EarlyOutput(RandomAccessReader& source, std::function<bool()> stopRequested)
    : source_(source), stopRequested_(std::move(stopRequested))
{
}

EarlyOutput::~EarlyOutput()
{
    writer_.reset();  // drops what is still queued
    file_.Discard();
}

bool EarlyOutput::Start(const std::vector<platform::FileIdentity>& inputs, OutputAccess access)
{
    const std::string path = NewScratchPath("_output");
    std::string refusal;
    if (path.empty() || !file_.Create(path, inputs, access, refusal))
        return false;
    try {
        // The scans hand stretches on while they hold their reader's blocks.
        writer_ = std::make_unique<OrderedOutput>(file_, stopRequested_, false);
    } catch (const std::system_error&) {
        file_.Discard();
        return false;
    }
    return true;
}

void EarlyOutput::Write(const std::vector<uint8_t>& bytes)
{
    if (writer_)
        writer_->Write(bytes.data(), bytes.size());
}

void EarlyOutput::Copy(int64_t start, int64_t end)
{
    if (writer_)
        writer_->Copy(source_, start, end);
}

bool EarlyOutput::Drain()
{
    return writer_ && writer_->Flush();
}

bool EarlyOutput::Complete()
{
    const bool drained = Drain();
    writer_.reset();
    return drained && file_.Complete();
}
