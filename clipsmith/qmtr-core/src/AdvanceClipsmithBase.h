// The skeleton that every repairer stands on: the state that all of them keep
// in the same way (pause and stop flags, paths, logger, progress callback) and
// the steps of a run, in the order in which they come.
//
// Repair (final here):
//   check paths -> reset the run (stop cleared, progress reset, inputs closed,
//   ForgetRun) -> open the sample and the damaged file as regular files only
//   (Sample(), Damaged()); a repairer that needs no sample goes on without
//   one that cannot be opened -> FFmpeg's libraries start loading on another
//   thread for the output check -> RunRepair: learn from the sample, scan the
//   damaged file -> 0 only when RunRepair gave 0 and no stop came.
// GetRepairedVideo (final here):
//   a run that gave 0 -> resolve the output path (MakeRepairedFilePath of
//   OutputNameFor(input)) -> the output written during the run (see
//   StartEarlyOutput) takes that name when it is new, else
//   RepairOutputFile::Create, the one output guard (never an input, never an
//   existing read-only file) -> WriteRepairedVideo -> complete -> the output
//   must play: libavformat opens it and its first
//   video frame decodes (or its first sound frame, where SoundAloneIsARepair)
//   -> read-only (SaveAs may link it) -> keep. A failure, an exception, a
//   stop while writing or an output that does not play removes the output
//   and answers an empty text, so no repairer can pass off a file that plays
//   nothing.
// No exception leaves a slot of the interface: each slot that can throw
// catches, logs and answers failure.
//
// A repairer writes only what its format needs:
//
//   class FooAdvanceRepair : public AdvanceClipsmithBase {
//   public:
//       FooAdvanceRepair() : AdvanceClipsmithBase(u"foo", "FooAdvanceRepair") {}
//   private:
//       int32_t RunRepair() override
//       {
//           if (!FfmpegOpensSample())            // only when the format asks for it
//               return -2;
//           if (!LearnFromSample(Sample()))      // reads through the shared reader
//               return -2;
//           ReportProgress(20);
//           for (int64_t at = 0; at < Damaged().Size(); at += step) {
//               if (HoldWhilePaused())           // sleeps while paused; true on stop
//                   return -1;
//               ... Damaged().Window(at, available) ...
//               ReportProgressOf(at, Damaged().Size(), 20, 100);
//           }
//           return runs_.empty() ? -1 : 0;
//       }
//       bool WriteRepairedVideo(RepairOutputFile& output) override
//       {
//           if (!output.Write(header.data(), header.size()))
//               return false;
//           for (const auto& run : runs_)
//               if (!CopyDamaged(output, run.start, run.end))  // polls pause and stop
//                   return false;
//           return true;
//       }
//       void ForgetRun() override { runs_.clear(); }
//   };
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "EarlyOutput.h"
#include "IAdvanceClipsmith.h"
#include "Logger.h"
#include "ProcessRunner.h"
#include "RandomAccessReader.h"
#include "RepairOutputFile.h"

class AdvanceClipsmithBase : public IAdvanceClipsmith {
public:
    AdvanceClipsmithBase(std::u16string formatName, const char* className);

    void SetDelegate(ClipsmithDelegate* delegate) override;
    void Pause(int32_t value) override;
    void Resume(int32_t value) override;
    void Stop(int32_t value) override;
    std::u16string GetFormatName() override;
    void SetLogger(Logger* logger) override;
    void SetVideoPath(std::u16string damagedPath, std::u16string samplePath) override;
    void SetMode(int32_t mode) override;
    void SetParams(const RepairerParams* params) override;
    int32_t Repair() final;
    std::u16string GetRepairedVideo(std::u16string input, std::u16string outputPlace, int32_t keepName) final;
    int32_t ExtraCommand(std::u16string video, std::u16string command, void* data, int32_t value) override;
    void Close() final;
    void SetProgressCallback(RepairProgressCallback callback) override;
    std::u16string GetRepairedVideoWithProgress(std::u16string input, std::u16string outputPlace, int32_t keepName,
                                                ClipsmithSaveProgress progress) override;
    int32_t ReservedCall() override;

protected:
    // ---- What a repairer provides.

    // Learns from the sample and scans the damaged file; both are open when
    // it is called (the sample only when it was given and could be opened;
    // SamplePathUtf8() is empty otherwise). 0 when there is a repair to
    // write, -1 failure, -2 unusable sample, 1 no metadata parser.
    virtual int32_t RunRepair() = 0;
    // Writes the repaired file into output, which is open and empty. False on
    // any failure; a stop is noticed by the skeleton.
    virtual bool WriteRepairedVideo(RepairOutputFile& output) = 0;
    // Drops what a run keeps besides the inputs (lists, buffers, helpers);
    // called before every run and by Close.
    virtual void ForgetRun() {}
    // Whether the finished output at path plays: libavformat opens it and the
    // first frame of its video decodes; logs why not. Only tests that check a
    // writer's byte layout on synthetic frames put another judge in its place.
    virtual bool OutputPlays(const std::string& path);
    // Whether an output whose video does not decode passes when its sound
    // does: for a format whose repair keeps the damaged file's packets as they
    // are, so that its sound plays as it did in the damaged file.
    virtual bool SoundAloneIsARepair() const { return false; }
    // What Repair answers when the sample cannot be opened: -2 where the
    // format says "unusable sample", else -1.
    virtual int32_t UnusableSampleResult() const { return -1; }
    // Whether a run needs a sample at all (an empty or unusable sample fails it).
    virtual bool NeedsSample() const { return true; }
    // The path that the output's name is made from (a repairer that writes
    // another container gives the input its own extension here).
    virtual std::u16string OutputNameFor(const std::u16string& input) const { return input; }
    // Permissions of a newly created output.
    virtual OutputAccess NewOutputAccess() const { return OutputAccess::ReadOnly; }
    // Window size of the two input readers.
    virtual size_t InputWindowSize() const { return RandomAccessReader::kDefaultWindowSize; }
    // Whether the run starts FFmpeg's load itself (StartFfmpegLoad), once its
    // early output's thread runs: a thread started while the libraries load
    // waits for the loader's hold on the dynamic linker.
    virtual bool LoadsFfmpegItself() const { return false; }

    // ---- Steps and policies that every repairer shares.

    // The inputs of the current run, open from the start of RunRepair until
    // the next run or Close.
    RandomAccessReader& Damaged() { return *damaged_; }
    RandomAccessReader& Sample() { return *sample_; }
    const std::string& DamagedPathUtf8() const { return damagedUtf8_; }
    const std::string& SamplePathUtf8() const { return sampleUtf8_; }
    // Identities of every input of the run, for guards that protect them.
    std::vector<platform::FileIdentity> InputIdentities() const;

    // Whether libavformat opens the sample (absolute path, file protocol
    // only, a regular file); logs why not.
    bool FfmpegOpensSample();
    // Starts loading FFmpeg's libraries for the output check on a thread of
    // their own, once per repairer.
    void StartFfmpegLoad();

    // Copies damaged-file bytes [start, end) into output inside the kernel,
    // looking at pause and stop after every step; false when the copy did
    // not complete (a write failed, the file fell short, a stop).
    bool CopyDamaged(RepairOutputFile& output, int64_t start, int64_t end);

    // For a repairer that writes its output while it scans: starts this run's
    // output in the work folder's scratch space, written on its own thread in
    // the order the scan hands pieces over (pause and stop apply to every
    // copy). Null when it cannot be had: the output is then written by
    // WriteRepairedVideo as usual. A run that gives 0 has it completed after
    // RunRepair (back-patches go through EarlyOutput::Drain and File()
    // first); GetRepairedVideo moves it into place, or writes as usual where
    // it cannot. A failed or stopped run removes it.
    EarlyOutput* StartEarlyOutput();
    // The output started in this run, or null.
    EarlyOutput* Early() { return early_.get(); }
    // Gives the early output up; WriteRepairedVideo writes the output later.
    void DropEarlyOutput() { early_.reset(); }

    // Logs "Start <Class>::<step>" at debug level.
    void LogStart(const char* step);
    // Reports percent (clamped to 0-100) when it is above the last value
    // reported in this run; repeated or falling values are dropped.
    void ReportProgress(int32_t percent);
    // Reports from + (to - from) * done / total.
    void ReportProgressOf(int64_t done, int64_t total, int32_t from, int32_t to);
    // Sleeps in 500 ms steps while paused; true when the run has been stopped.
    // Every long loop calls it after each step of work.
    bool HoldWhilePaused();
    bool IsStopped() const { return stopped_.load(std::memory_order_relaxed); }
    // Stop and pause as a child program that the run waits for sees them: a
    // stop ends its process group, a pause holds it.
    CommandControl ChildControl();
    void ClearStopped() { stopped_.store(false, std::memory_order_relaxed); }
    const char* ClassName() const { return className_; }

    Logger* logger_ = nullptr;
    ClipsmithDelegate* delegate_ = nullptr;
    std::u16string damagedPath_;
    std::u16string samplePath_;
    std::u16string formatName_;

private:
    int32_t RunGuarded();
    std::u16string WriteGuarded(const std::u16string& input, const std::u16string& outputPlace, int32_t keepName);
    bool OpenInput(RandomAccessReader& reader, const std::string& path, const char* role);
    // Opens the sample of the run; a repairer that needs none goes on without
    // one that cannot be opened. False when the run cannot go on.
    bool OpenSample();
    void CloseInputs();

    const char* className_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> stopped_{true};  // cleared when a run begins
    RepairProgressCallback progress_;
    int32_t lastProgress_ = -1;
    bool repaired_ = false;  // the last run gave 0
    std::string damagedUtf8_;
    std::string sampleUtf8_;
    std::unique_ptr<RandomAccessReader> damaged_;
    std::unique_ptr<RandomAccessReader> sample_;
    std::unique_ptr<EarlyOutput> early_;  // written during the run (see StartEarlyOutput)
    std::future<void> ffmpegLoad_;  // FFmpeg's libraries loading ahead of the output check
};
