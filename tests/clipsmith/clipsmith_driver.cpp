// Drives the container repair library from the command line:
//   clipsmith_driver LIBRARY quick DAMAGED SAVE_TO WORK_FOLDER [LOG_FOLDER]
//   clipsmith_driver LIBRARY advance DAMAGED SAMPLE SAVE_TO WORK_FOLDER [LOG_FOLDER]
// WORK_FOLDER "-" leaves the choice to the library.
// Prints each callback, the results, the time of each step and its peak memory; exits 0 when repair and save succeeded.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "IClipsmithManager.h"
#include "platform/dynamic_library.h"
#include "platform/text_encoding.h"

namespace {

class PrintingDelegate : public ClipsmithDelegate {
public:
    int32_t OnNotify(int32_t type, uint32_t progress, int32_t, void*) override
    {
        std::printf("notify %d %u\n", type, progress);
        return 0;
    }
    void OnStart() override { std::puts("start"); }
    void OnStop() override { std::puts("stop"); }
    void OnPause() override { std::puts("pause"); }
    void OnResume() override { std::puts("resume"); }
    void OnFinish() override { std::puts("finish"); }
};

// Lines "NAME: VALUE kB" of /proc/self/status, in KiB, in the order asked; -1 where missing.
template <size_t N>
std::array<long, N> StatusKiB(const std::array<const char*, N>& names)
{
    std::array<long, N> values;
    values.fill(-1);
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        for (size_t i = 0; i < N; ++i)
            if (line.rfind(std::string(names[i]) + ":", 0) == 0)
                values[i] = std::stol(line.substr(std::string(names[i]).size() + 1));
    return values;
}

// The kernel keeps only the peak of the whole resident set, which counts the
// shared libraries' mapped pages with the memory the process allocated; the
// two are sampled apart while the library works: every 10 ms, often enough
// for what makes a peak (windows, indexes and decoders live through a whole
// step), seldom enough not to slow the run being timed.
class ResidentSampler {
public:
    ResidentSampler()
        : thread_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              do
                  Sample();
              while (!wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return done_; }));
          })
    {
    }
    ~ResidentSampler() { Stop(); }
    // Ends the sampling at once (the process's end is timed too) with a last sample.
    void Stop()
    {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
        Sample();
    }
    long PeakAnonymousKiB() const { return anonymous_; }
    long PeakFileKiB() const { return file_; }

private:
    void Sample()
    {
        const auto [anonymous, file] = StatusKiB<2>({"RssAnon", "RssFile"});
        anonymous_ = std::max(anonymous_, anonymous);
        file_ = std::max(file_, file);
    }

    long anonymous_ = 0;
    long file_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 2 ? argv[2] : "";
    const int needed = mode == "advance" ? 7 : 6;
    if ((mode != "quick" && mode != "advance") || argc < needed) {
        std::fprintf(stderr, "usage: %s LIBRARY quick|advance DAMAGED [SAMPLE] SAVE_TO WORK_FOLDER [LOG_FOLDER]\n",
                     argv[0]);
        return 2;
    }
    ResidentSampler resident;
    std::string error;
    auto library = platform::DynamicLibrary::Load(argv[1], error);
    auto init = library ? library->FindFunction<InitZkClipsmithLibFunction>(kInitZkClipsmithLibName) : nullptr;
    IClipsmithManager* manager = nullptr;
    if (init == nullptr || init(&manager) != 0) {
        std::fprintf(stderr, "cannot load the library: %s\n", error.c_str());
        return 2;
    }
    const bool advance = mode == "advance";
    const auto damaged = platform::Utf8ToUtf16(argv[3]);
    const auto sample = advance ? platform::Utf8ToUtf16(argv[4]) : std::u16string();
    const auto saveTo = platform::Utf8ToUtf16(argv[advance ? 5 : 4]);
    const auto work = platform::Utf8ToUtf16(argv[advance ? 6 : 5]);
    const auto log = argc > needed ? platform::Utf8ToUtf16(argv[needed]) : std::u16string();

    PrintingDelegate delegate;
    // "-" as work folder lets the library choose its own.
    const bool defaultWork = work == u"-";
    int result = manager->Init(&delegate, log.empty() ? nullptr : log.c_str(), defaultWork ? nullptr : work.c_str());
    std::printf("init %d\n", result);
    using Clock = std::chrono::steady_clock;
    auto elapsedMs = [](Clock::time_point since) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
    };
    if (result == 0) {
        const auto started = Clock::now();
        result = advance ? manager->AdvanceRepair(damaged.c_str(), sample.c_str()) : manager->Repair(damaged.c_str());
        std::printf("repair %d\nrepair_ms %ld\n", result, elapsedMs(started));
    }
    if (result == 0) {
        const auto started = Clock::now();
        result = manager->SaveAs(saveTo.c_str(), damaged.c_str());
        std::printf("save %d\nsave_ms %ld\n", result, elapsedMs(started));
    }
    manager->Uninit();
    resident.Stop();
    // The library's own footprint; ffmpeg runs as a separate process.
    std::printf("peak_rss_kib %ld\n", StatusKiB<1>({"VmHWM"})[0]);
    std::printf("peak_anon_kib %ld\npeak_file_kib %ld\n", resident.PeakAnonymousKiB(), resident.PeakFileKiB());
    return result == 0 ? 0 : 1;
}
