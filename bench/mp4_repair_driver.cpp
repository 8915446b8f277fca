// Drives the MP4 engine from the command line for the benchmark and by hand:
//   mp4_repair_driver ENGINE quick DAMAGED OUT [LOG_FOLDER]
//   mp4_repair_driver ENGINE advance DAMAGED SAMPLE OUT [LOG_FOLDER]
// Prints the result, the repair information, the time of the repair and this
// process's peak memory; exits 0 when the repair succeeded.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "mp4_engine.h"
#include "platform/dynamic_library.h"

namespace {

long PeakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 2 ? argv[2] : "";
    const int needed = mode == "advance" ? 6 : 5;
    if ((mode != "quick" && mode != "advance") || argc < needed) {
        std::fprintf(stderr, "usage: %s ENGINE quick|advance DAMAGED [SAMPLE] OUT [LOG_FOLDER]\n", argv[0]);
        return 2;
    }
    std::string error;
    auto engine = platform::DynamicLibrary::Load(argv[1], error);
    auto init = engine ? engine->FindFunction<NvxMp4InitFunction>("NvxMp4Init") : nullptr;
    auto destroy = engine ? engine->FindFunction<NvxMp4DestroyFunction>("NvxMp4Destroy") : nullptr;
    auto quick = engine ? engine->FindFunction<NvxMp4GeneralRepairFunction>("NvxMp4GeneralRepair") : nullptr;
    auto advance = engine ? engine->FindFunction<NvxMp4AdvanceRepairFunction>("NvxMp4AdvanceRepair") : nullptr;
    auto info = engine ? engine->FindFunction<NvxMp4GetRepairInfoFunction>("NvxMp4GetRepairInfo") : nullptr;
    if (init == nullptr || destroy == nullptr || quick == nullptr || advance == nullptr || info == nullptr) {
        std::fprintf(stderr, "cannot load the engine: %s\n", error.c_str());
        return 2;
    }
    const bool advanced = mode == "advance";
    const char* damaged = argv[3];
    const char* out = argv[advanced ? 5 : 4];
    const char* log = argc > needed ? argv[needed] : "";
    init(log, "", "");
    const auto started = std::chrono::steady_clock::now();
    const int32_t result = advanced ? advance(damaged, argv[4], out) : quick(damaged, out);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    auto text = std::make_unique<char[]>(kMp4RepairInfoBufferSize);
    info(damaged, text.get());
    destroy();
    std::printf("repair %d\ninfo %s\nrepair_ms %ld\npeak_rss_kib %ld\n", result, text.get(),
                static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                PeakResidentKiB());
    return result == 0 ? 0 : 1;
}
