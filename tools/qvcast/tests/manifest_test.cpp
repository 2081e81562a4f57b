/*
 * Tests ParseManifest and EncodeManifest: a full manifest read back field by field, command-line
 * overrides set against the manifest's own settings, and the line-numbered messages for mistakes.
 * The first test writes a content file under the test root for the "file" key.
 */
#include "tools/qvcast/manifest.h"

#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qvcast {
namespace {

namespace fs = std::filesystem;

TEST(Manifest, SettingsUnitsAndTheirValues)
{
    fs::path folder = platform::testing::TestRoot();
    // The temporary stream closes at the end of the statement, so the file is complete before
    // ParseManifest reads it.
    std::ofstream(folder / "page.html", std::ios::binary) << "<html></html>";
    const char* text = R"(# sample
ip 0x40
device 2
channel 0x1000C
segment-size 100
continuity yes

unit
  file page.html
  name /news/page.html
  mime text/html
  title ニュース
  subtitle 夕方
  keyword 天気
  keyword スポーツ
  expires 7 D
  touched 12 H
  delay 1500
  live
unit
  text 2,news,sports
  name /news/event
  folder-part 4
  mime application/x-varnick
  scramble yes
  repeats 2
)";
    Manifest manifest = ParseManifest(text, folder);
    EXPECT_EQ(manifest.ip, 0x40u);
    EXPECT_EQ(manifest.device, 2);
    EXPECT_EQ(manifest.channel, 0x1000Cu);
    ASSERT_EQ(manifest.units.size(), 2u);

    const ManifestUnit& page = manifest.units[0];
    EXPECT_EQ(std::string(page.content.bytes.begin(), page.content.bytes.end()), "<html></html>");
    EXPECT_EQ(page.content.name, "/news/page.html");
    EXPECT_EQ(page.content.title, "ニュース");
    EXPECT_EQ(page.content.subtitle, "夕方");
    EXPECT_EQ(page.content.keywords, (std::vector<std::string>{"天気", "スポーツ"}));
    ASSERT_TRUE(page.content.expiry);
    EXPECT_EQ(page.content.expiry->unit, 'D');
    EXPECT_EQ(page.content.expiry->count, 7);
    EXPECT_EQ(page.content.touched->unit, 'H');
    EXPECT_EQ(page.content.delayMs, 1500u);
    EXPECT_TRUE(page.content.live);
    // The pre-unit segment-size and continuity lines reach the unit as its defaults.
    EXPECT_EQ(page.segments.segmentSize, 100u);
    EXPECT_TRUE(page.segments.continuity);
    EXPECT_FALSE(page.segments.scramble);

    const ManifestUnit& event = manifest.units[1];
    EXPECT_EQ(std::string(event.content.bytes.begin(), event.content.bytes.end()), "2,news,sports");
    EXPECT_EQ(event.content.folderPartLength, 4);
    EXPECT_TRUE(event.segments.scramble);
    EXPECT_EQ(event.segments.repeats, 2);
    // live stays false when a unit has no "live" line.
    EXPECT_FALSE(event.content.live);

    std::vector<decoder::CPacketBlock> packets = EncodeManifest(manifest);
    ASSERT_FALSE(packets.empty());
    // ip 0x40 lands in the high 32 bits, device 2 in bits 24 to 31 and channel 0x1000C below them,
    // giving 0x00000040'0201000C.
    EXPECT_EQ(packets[0].packet().ullIdentifier, 0x0000004002'01000Cull);
}

TEST(Manifest, CommandLineSettingsComeBeforeTheUnitsOwn)
{
    ManifestOverrides overrides;
    overrides.channel = 5;
    overrides.scramble = true;
    overrides.segmentSize = 40;
    // channel 9 and scramble no give way to the overrides 5 and true; the first unit keeps the
    // override's segment size 40, while the second unit's own segment-size 80 replaces it.
    Manifest manifest = ParseManifest("channel 9\nscramble no\nunit\ntext a\nunit\ntext b\nsegment-size 80\n",
                                      ".", overrides);
    EXPECT_EQ(manifest.channel, 5u);
    ASSERT_EQ(manifest.units.size(), 2u);
    EXPECT_TRUE(manifest.units[0].segments.scramble);
    EXPECT_EQ(manifest.units[0].segments.segmentSize, 40u);
    EXPECT_EQ(manifest.units[1].segments.segmentSize, 80u);
}

TEST(Manifest, MistakesNameTheirLine)
{
    const std::pair<const char*, const char*> cases[] = {
        {"colour blue\n", "line 1: unknown setting \"colour\""},
        {"channel 0x1000000\n", "line 1: \"0x1000000\" is not a number"},
        {"unit\nname /a\nunit\ntext x\n", "line 3: the unit before this line has no"},
        {"unit\ntext x\nexpires 7\n", "line 3: a time is a count"},
        {"unit\ntext x\nexpires 7 DD\n", "line 3: the time unit is one letter"},
        {"\n\nunit\nfile missing.bin\n", "line 4: cannot read"},
        {"unit\ntext x\nlive maybe\n", "line 3: \"maybe\" is not yes or no"},
        {"unit\nname /a\n", "the last unit has no"},
    };
    for (auto [text, message] : cases) {
        try {
            ParseManifest(text, platform::testing::TestRoot());
            ADD_FAILURE() << "no error for: " << text;
        } catch (const EncodeError& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace qvcast
