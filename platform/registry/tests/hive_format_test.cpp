/*
 * Tests ParseHive and SerializeHive against Key trees built in memory. The tests cover the exact
 * text written for a sample tree, round trips of awkward names and data, tolerance of hand-edited
 * input, the line reported for damaged input, and random mutation of a written hive. Units gives a
 * string's UTF-16 bytes with no terminator and Sz adds one. Parse expects success and prints the
 * error's line and message when parsing fails. SameTree compares a parsed tree with the tree it
 * came from.
 */
#include "platform/registry/hive_format.h"
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace platform::registry {
namespace {

using namespace std::string_view_literals;

std::vector<BYTE> Units(std::u16string_view text) { return DataOf(text); }

std::vector<BYTE> Sz(std::u16string_view text) { return DataOf(std::u16string(text) + u'\0'); }

std::unique_ptr<Key> Parse(std::string_view text)
{
    HiveParseError error;
    std::unique_ptr<Key> root = ParseHive(text, error);
    EXPECT_TRUE(root) << "line " << error.line << ": " << error.message;
    return root;
}

TEST(HiveFormat, WritesTheDocumentedReadableForm)
{
    // Only subkeys appear as sections; the root itself has no header. Subkeys come out sorted by
    // name and separated by a blank line.
    Key root(u"");
    root.AddSubkey(u"Empty");
    Key& key = root.AddSubkey(u"Software").AddSubkey(u"CORVANTA");
    key.SetValue(u"", REG_SZ, Sz(u"default"));
    key.SetValue(u"Pref", REG_SZ, Sz(u"東京"));
    key.SetValue(u"Path", REG_EXPAND_SZ, Sz(u"%HOME%\\x"));
    // A REG_MULTI_SZ list is written as comma-separated strings without its final extra NUL.
    key.SetValue(u"Sources", REG_MULTI_SZ, Units(u"a\0b\0\0"sv));
    // Little-endian bytes are written as one big-endian hex number: {0x2a,0,0,0} gives
    // dword:0000002a.
    key.SetValue(u"size", REG_DWORD, {0x2a, 0, 0, 0});
    key.SetValue(u"Big", REG_QWORD, {0x2a, 0, 0, 0, 0, 0, 0, 0x80});
    key.SetValue(u"0000", REG_BINARY, {0x01, 0x02, 0xff});
    // Three bytes cannot be read as UTF-16 text, so this REG_SZ is written as raw hex with its
    // type number, hex(1).
    key.SetValue(u"Odd", REG_SZ, {0x41, 0x00, 0x42});

    const std::string expected =
        "[Empty]\n"
        "\n[Software]\n"
        "\n[Software\\CORVANTA]\n"
        "@=sz:\"default\"\n"
        "\"Pref\"=sz:\"東京\"\n"
        "\"Path\"=expand_sz:\"%HOME%\\\\x\"\n"
        "\"Sources\"=multi_sz:\"a\",\"b\"\n"
        "\"size\"=dword:0000002a\n"
        "\"Big\"=qword:800000000000002a\n"
        "\"0000\"=hex:01,02,ff\n"
        "\"Odd\"=hex(1):41,00,42\n";
    EXPECT_EQ(SerializeHive(root), expected);
    std::unique_ptr<Key> parsed = Parse(expected);
    ASSERT_TRUE(parsed);
    // Parsing the expected text must rebuild the same tree, so writer and reader agree on every
    // form above.
    EXPECT_TRUE(SameTree(*parsed, root));
}

TEST(HiveFormat, EveryNameAndValueRoundTripsExactly)
{
    const std::u16string loneHigh{u'a', char16_t(0xD800), u'b'};
    const std::u16string loneLow{char16_t(0xDC00)};
    const std::u16string controls{u'x', char16_t(0x01), char16_t(0x7F), char16_t(0x85), u'y'};
    // These names hold characters the text form must escape or could misread: quotes, backslashes,
    // line breaks, lone surrogates, control characters, and leading '@', '=', ';', '#', '[' or
    // '%'.
    const std::u16string names[] = {
        u"with \"quotes\"", u"back\\slash", u"new\nline\r\ttab", u"日本語の名前", u"emoji \U0001F600",
        loneHigh,           loneLow,        controls,            u"@",            u"=", u"%41", u"; not a comment",
        u" spaced ",        u"a]b",         u"[x]",              u"100%",         u"#"};
    // The list includes odd sizes, missing terminators, short DWORD and QWORD data, and unknown
    // type numbers. These values must survive a round trip even though the string or number forms
    // cannot show them.
    const std::pair<DWORD, std::vector<BYTE>> values[] = {
        {REG_SZ, Units(u"a\0b\0"sv)},           // embedded NUL
        {REG_SZ, {0x41, 0x00, 0x42}},           // odd size
        {REG_SZ, Units(u"no terminator")},      //
        {REG_SZ, {}},                           //
        {REG_EXPAND_SZ, Sz(u"%TEMP%\\日本")},   //
        {REG_MULTI_SZ, Units(u"\0"sv)},         // empty list
        {REG_MULTI_SZ, Units(u"\0\0"sv)},       // one empty string: not canonical
        {REG_MULTI_SZ, Units(u"a\0\0b\0\0"sv)}, //
        {REG_MULTI_SZ, Units(u"a\0b"sv)},       //
        {REG_DWORD, {1, 2, 3}},                 // short
        {REG_QWORD, {1, 2, 3, 4}},              //
        {REG_BINARY, {}},                       //
        {REG_NONE, {0, 1}},                     //
        {0x1234, {9}},                          //
        {0xFFFFFFFF, {}},                       //
        {REG_SZ, Sz(loneHigh + controls)},      //
    };

    Key root(u"");
    root.SetValue(u"", REG_SZ, Sz(u"root default"));
    Key* parent = &root;
    // Each name becomes a key nested under the previous one, so the tree is 17 levels deep.
    for (const std::u16string& name : names) {
        // Key names never hold the path separator.
        std::u16string keyName = name;
        std::replace(keyName.begin(), keyName.end(), u'\\', u'/');
        Key& key = parent->AddSubkey(keyName);
        for (std::size_t i = 0; i < std::size(values); ++i)
            key.SetValue(name + static_cast<char16_t>(u'A' + i), values[i].first, values[i].second);
        parent = &key;
    }

    std::string text = SerializeHive(root);
    std::unique_ptr<Key> parsed = Parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(SameTree(*parsed, root)) << text;
    // Writing the parsed tree again must give identical text, so the written form is canonical for
    // this input.
    EXPECT_EQ(SerializeHive(*parsed), text);
}

TEST(HiveFormat, ReadsWhatAPersonMightWrite)
{
    // The input uses both comment styles, a CRLF line, spaces around the section, '=', the type
    // and list items, and uppercase and lowercase hex. Its section names a path whose parent keys
    // never got their own section.
    std::unique_ptr<Key> root = Parse("; edited by hand\r\n"
                                      "# also a comment\n"
                                      "  [Software\\A\\B]  \n"
                                      "\n"
                                      "\"x\" = dword:2A\n"
                                      "\"\"=multi_sz: \"a\" , \"b\"\n"
                                      "\"h\"=hex: 0A, 0b\n"
                                      "[Software]\n");
    ASSERT_TRUE(root);
    // The lookups use a different case than the file to show that matching ignores case.
    Key* software = root->FindSubkey(u"software");
    ASSERT_TRUE(software);
    Key* b = software->FindSubkey(u"a")->FindSubkey(u"B");
    ASSERT_TRUE(b);
    ASSERT_EQ(b->values().size(), 3u);
    EXPECT_EQ(b->FindValue(u"x")->data, (std::vector<BYTE>{0x2a, 0, 0, 0}));
    // The parser appends the terminators the multi_sz text omits, giving "a\0b\0\0".
    EXPECT_EQ(b->FindValue(u"")->data, Units(u"a\0b\0\0"sv));
    EXPECT_EQ(b->FindValue(u"h")->data, (std::vector<BYTE>{0x0a, 0x0b}));
}

TEST(HiveFormat, DamageIsReportedWithItsLine)
{
    const struct {
        std::string_view text;
        std::size_t line;
    } cases[] = {
        {"[A]\n\"x\"=foo:1\n", 2},
        {"[A]\n\"x\"=sz:\"open\n", 2},
        {"[A]\n\"x\"=sz:\"a\" b\n", 2},
        {"[A]\n\"x\"=hex:1,02\n", 2},
        {"[A]\n\"x\"=hex(zz):01\n", 2},
        {"[A]\n[a]\n", 2},
        {"[A]\n\"x\"=dword:1\n\"X\"=dword:2\n", 3},
        {"\"x\"=dword:1\n", 1},
        {"[A]\n\"\xff\"=dword:1\n", 2},
        {"[A]\n\"\xc0\x80\"=dword:1\n", 2},
        {"[A]\n\"\\q\"=dword:1\n", 2},
        {"[A]\n\"\\x4\"=dword:1\n", 2},
        {"[A\\\\B]\n", 1},
        {"[\\A]\n", 1},
        {"[A\\]\n", 1},
        {"; c\n\n[A]\n\"x\"=dword:123456789\n", 4},
        {"[A\n", 1},
        {"[A]\nx=dword:1\n", 2},
        {"[A]\n\"x\"\n", 2},
        {"[%zz]\n", 1},
    };
    for (const auto& test : cases) {
        HiveParseError error;
        EXPECT_FALSE(ParseHive(test.text, error)) << test.text;
        EXPECT_EQ(error.line, test.line) << test.text;
        // Every rejection must carry a message, not only a line.
        EXPECT_FALSE(error.message.empty());
    }
}

// Damaged files come from outside: whatever the bytes, parsing ends with a
// tree or an error, and a tree it accepts writes back to the same tree.
TEST(HiveFormat, SurvivesMangledFiles)
{
    Key root(u"");
    Key& key = root.AddSubkey(u"Software").AddSubkey(u"日本");
    key.SetValue(u"a\"b", REG_SZ, Sz(u"x\ny"));
    key.SetValue(u"m", REG_MULTI_SZ, Units(u"p\0q\0\0"sv));
    key.SetValue(u"d", REG_DWORD, {1, 2, 3, 4});
    key.SetValue(u"h", 0x42, {1, 2});
    const std::string original = SerializeHive(root);

    // A fixed seed makes every round's mutations the same on each run.
    std::mt19937 random(20240611);
    // The alphabet holds the format's punctuation and digits plus three high bytes. sizeof
    // alphabet - 1 below leaves out the terminating NUL.
    const char alphabet[] = "[]\\\"@=:,;%ux0fF \n\t\xe6\x97\xa5";
    for (int round = 0; round < 3000; ++round) {
        std::string text = original;
        int edits = 1 + static_cast<int>(random() % 4);
        // Edits stop if erasing emptied the text, which also keeps random() % text.size() from
        // dividing by zero.
        for (int i = 0; i < edits && !text.empty(); ++i) {
            std::size_t at = random() % text.size();
            switch (random() % 3) {
            // Each edit replaces one byte from the alphabet, erases 1 to 3 bytes, or inserts any
            // byte value.
            case 0: text[at] = alphabet[random() % (sizeof alphabet - 1)]; break;
            case 1: text.erase(at, 1 + random() % 3); break;
            default: text.insert(at, 1, static_cast<char>(random() % 256)); break;
            }
        }
        HiveParseError error;
        std::unique_ptr<Key> parsed = ParseHive(text, error);
        if (!parsed) {
            EXPECT_GE(error.line, 1u);
            continue;
        }
        // An accepted tree need not match the original; it only has to write and read back to
        // itself.
        std::unique_ptr<Key> again = ParseHive(SerializeHive(*parsed), error);
        ASSERT_TRUE(again) << text;
        EXPECT_TRUE(SameTree(*again, *parsed)) << text;
    }
}

} // namespace
} // namespace platform::registry
