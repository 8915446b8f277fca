// The metadata parser and remote-repair exports answer their fixed results.
#include <gtest/gtest.h>

#include "clipsmith_session.h"

namespace {

using testsupport::StagedClipsmith;

TEST(Stubs, MetaDataParserParsesNothingAndReportsEmptyValues)
{
    // The ASSERT stops the test when the export cannot be found, so a null function pointer is
    // never called.
    auto create = StagedClipsmith().FindFunction<CreateMetaDataParserFunction>(kCreateMetaDataParserName);
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create(nullptr), -1);
    IVideoMetaDataParser* parser = nullptr;
    ASSERT_EQ(create(&parser), 0);
    ASSERT_NE(parser, nullptr);
    // Round 0 passes a real-looking path and round 1 an empty one. Both Parse calls fail with -1,
    // and round 1 rechecks every getter after the first failed Parse.
    for (int round = 0; round < 2; ++round) {  // the same before and after Parse
        EXPECT_STREQ(parser->GetMake(), "");
        EXPECT_STREQ(parser->GetModel(), "");
        EXPECT_STREQ(parser->GetName(), "");
        EXPECT_STREQ(parser->GetVideoCodec(), "");
        EXPECT_STREQ(parser->GetAudioCodec(), "");
        EXPECT_STREQ(parser->GetAudioRawBlocks(), "");
        EXPECT_STREQ(parser->GetVideoRawBlocks(), "{}");
        EXPECT_EQ(parser->GetVideoFrameRate(), 0.0);
        EXPECT_EQ(parser->GetVideoAvgBitrate(), 0.0);
        EXPECT_EQ(parser->GetWidth(), 0);
        EXPECT_EQ(parser->GetHeight(), 0);
        EXPECT_EQ(parser->GetDuration(), 0);
        EXPECT_EQ(parser->Parse(round == 0 ? "/some/video.mkv" : ""), -1);
    }
    bool called = false;
    // The callback only records a call, so the test requires Reserved3 never to invoke what it is
    // given.
    parser->Reserved3([&called] { called = true; });
    EXPECT_FALSE(called);
    // The test owns the parser and frees it itself.
    delete parser;
}

TEST(Stubs, RemoteRepairEntryPointsReportFailure)
{
    using Create = int32_t (*)(IRemoteRepairManager**);
    using Delete = void (*)(IRemoteRepairManager*);
    using Check = int32_t (*)(RemoteRepairItem*, uint32_t);
    using SetLogPath = int32_t (*)(const char16_t*);
    const auto& library = StagedClipsmith();
    auto create = library.FindFunction<Create>("CreateRemoteRepairManager");
    auto destroy = library.FindFunction<Delete>("DeleteRemoteRepairManager");
    auto check = library.FindFunction<Check>("CheckRemoteRepairable");
    auto setLogPath = library.FindFunction<SetLogPath>("SetRemoteRepairLogPath");
    // All four exports must resolve before any of them is called.
    ASSERT_TRUE(create && destroy && check && setLogPath);

    EXPECT_EQ(create(nullptr), -1);
    IRemoteRepairManager* manager = nullptr;
    ASSERT_EQ(create(&manager), 0);
    EXPECT_FALSE(manager->Reserved4());
    EXPECT_EQ(manager->Reserved6(), -1);
    EXPECT_STREQ(manager->Reserved9(), "");
    destroy(manager);
    // Deleting a null manager must return without crashing.
    destroy(nullptr);

    EXPECT_EQ(check(nullptr, 5), -1);
    // The items are primed with 0xAB in reserved and 7 in repairable, so every byte that check
    // writes shows. With a count of 2, only the first two items' repairable fields become 0, and
    // reserved stays untouched, although check still returns -1.
    RemoteRepairItem items[3] = {};
    for (auto& item : items) {
        std::fill(std::begin(item.reserved), std::end(item.reserved), 0xAB);
        item.repairable = 7;
    }
    EXPECT_EQ(check(items, 2), -1);
    EXPECT_EQ(items[0].repairable, 0);
    EXPECT_EQ(items[1].repairable, 0);
    EXPECT_EQ(items[2].repairable, 7);  // outside the count
    EXPECT_EQ(items[0].reserved[191], 0xAB);
    EXPECT_EQ(setLogPath(u"/tmp"), -1);
}

}  // namespace
