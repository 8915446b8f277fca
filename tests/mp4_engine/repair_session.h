// One NvxMp4Init .. NvxMp4Destroy session around each test, as the service runs
// it around a repair, with the repair information and the engine's log at hand.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <json/json.h>

#include "media_fixtures.h"
#include "mp4_engine_session.h"
#include "temp_folder.h"

namespace testsupport {

// Records a non-fatal failure carrying the parser's messages when the text is not JSON, and still
// returns the value, so the test carries on and its later field checks fail as well.
inline Json::Value ParseJson(const std::string& text)
{
    Json::Value value;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
    return value;
}

class RepairSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each session's logs, config and temp paths lie inside this test's own temporary folder,
        // so reading the log or listing the folder sees only this test's files; a failing init
        // stops the test before its body runs.
        ASSERT_EQ(engine.init(Str(folder / "logs").c_str(), Str(folder / "config").c_str(), Str(folder / "temp").c_str()),
                  kMp4Ok);
    }
    // Runs before the members are destroyed, so the session ends while its folders still exist.
    void TearDown() override { engine.destroy(); }

    std::string RepairInfo(const std::filesystem::path& damaged)
    {
        // make_unique value-initialises the array, so an engine that writes nothing leaves an
        // empty string rather than stale bytes.
        auto buffer = std::make_unique<char[]>(kMp4RepairInfoBufferSize);
        engine.getRepairInfo(Str(damaged).c_str(), buffer.get());
        // A length below the buffer size shows the engine put its terminating zero inside the
        // buffer.
        EXPECT_LT(std::strlen(buffer.get()), kMp4RepairInfoBufferSize);
        return buffer.get();
    }

    std::string Log() const
    {
        const auto bytes = ReadAll(folder / "logs" / "lib_mp4_repair.log");
        return {bytes.begin(), bytes.end()};
    }

    // Declared before folder, so it is set up first; TearDown runs before either member is
    // destroyed.
    const Mp4Engine& engine = StagedMp4Engine();
    TempFolder folder;
};

}  // namespace testsupport
