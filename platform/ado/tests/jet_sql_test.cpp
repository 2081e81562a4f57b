// The Jet-to-SQLite rewriting, and the date forms it and the store read.

#include "platform/ado/ado.h"
#include "platform/ado/jet_date.h"
#include "platform/ado/jet_sql.h"
#include "platform/base/text.h"

#include <gtest/gtest.h>

namespace platform::ado {
namespace {

// A Jet statement paired with the exact text RewriteJetSql must produce from it.
struct RewriteCase {
    const char16_t* jet;
    const char16_t* sqlite;
};

class JetSqlRewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(JetSqlRewrite, GivesTheSqliteStatement)
{
    // Both sides are compared as UTF-8 so that a mismatch prints readably.
    EXPECT_EQ(base::Utf16ToUtf8(RewriteJetSql(GetParam().jet)), base::Utf16ToUtf8(GetParam().sqlite));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, JetSqlRewrite,
    ::testing::Values(
        RewriteCase{u"select Max(GroupID) as MaxID from [Group];", u"select Max(GroupID) as MaxID from \"Group\""},
        RewriteCase{u"select GroupID from [Group] order by GroupID; ", u"select GroupID from \"Group\" order by GroupID"},
        RewriteCase{u"select * from [CacheSize] ;\n", u"select * from \"CacheSize\""},
        RewriteCase{u"delete from [Main] where Serial = 5;;", u"delete from \"Main\" where Serial = 5"},
        RewriteCase{u" select * from [MAIN] where Expired < #04/05/2003 06:07:08# and  Expired > #12/30/1899 00:00:00#;",
                    u" select * from \"MAIN\" where Expired < '2003/04/05 06:07:08' and  Expired > "
                    u"'1899/12/30 00:00:00'"},
        RewriteCase{u"select * from [GROUP] where Lock = false order by Received;",
                    u"select * from \"GROUP\" where Lock = 0 order by Received"},
        RewriteCase{u"select * from Main where Live = TRUE", u"select * from Main where Live = -1"},
        RewriteCase{u"select * from Main where Live = -1 order by Cue desc;",
                    u"select * from Main where Live = -1 order by Cue desc"},
        // Literals are never touched: keywords, brackets, dates and ";" inside them stay.
        RewriteCase{u"insert into [Keyword] (Serial, Keyword) values  (3, 'true [x] #1/2/2003# ; it''s' )",
                    u"insert into \"Keyword\" (Serial, Keyword) values  (3, 'true [x] #1/2/2003# ; it''s' )"},
        RewriteCase{u"select Anchor from [Main] where GroupID = 4 and Mime = \"application/snapshot\";",
                    u"select Anchor from \"Main\" where GroupID = 4 and Mime = 'application/snapshot'"},
        RewriteCase{u"select 1 from t where a = \"it's \"\"quoted\"\"\"", u"select 1 from t where a = 'it''s \"quoted\"'"},
        RewriteCase{u"select [a\"b] from t", u"select \"a\"\"b\" from t"},
        RewriteCase{u"select truename, falsehood from t", u"select truename, falsehood from t"},
        RewriteCase{u"select 5--3, 6/*2 from t", u"select 5- -3, 6/ *2 from t"},
        RewriteCase{u"select 1e5, 0x1F from t where a in (select b from c)",
                    u"select 1e5, 0x1F from t where a in (select b from c)"},
        RewriteCase{u"(select a from t)", u"(select a from t)"},
        RewriteCase{u"select * from t where d = #2003-4-5#", u"select * from t where d = '2003/04/05 00:00:00'"},
        RewriteCase{u"select * from t where d = #2003/04/05 6:07#", u"select * from t where d = '2003/04/05 06:07:00'"},
        RewriteCase{u"select * from t where d = #10:30:00#", u"select * from t where d = '1899/12/30 10:30:00'"},
        RewriteCase{u"select '日本語' from [番組]", u"select '日本語' from \"番組\""}));

class JetSqlRefusal : public ::testing::TestWithParam<const char16_t*> {};

TEST_P(JetSqlRefusal, IsASyntaxError)
{
    // The refusal comes from RewriteJetSql itself, before any database is involved. It must carry
    // DB_E_ERRORSINCOMMAND and a description.
    try {
        RewriteJetSql(GetParam());
        FAIL() << "accepted " << base::Utf16ToUtf8(GetParam());
    } catch (const _com_error& error) {
        EXPECT_EQ(error.Error(), DB_E_ERRORSINCOMMAND);
        EXPECT_FALSE(error.Description().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Malformed, JetSqlRefusal,
                         ::testing::Values(u"", u"   ", u"select 'open", u"select \"open", u"select [open from t",
                                           u"select [] from t", u"select * from t where d = #13/45/2003#",
                                           u"select * from t where d = #02/30/2003#",
                                           u"select * from t where d = #2003/01/01", u"select * from t where d = #x#",
                                           u"select 1; drop table t", u"select 1; select 2;",
                                           u"pragma journal_mode=delete", u"attach database 'x' as y",
                                           u"vacuum", u"begin", u"with a as (select 1) select * from a"));

TEST(JetDate, ReadsTheFormsJetTakesAndStoresOneForm)
{
    struct Case {
        std::string_view text;
        std::optional<std::string> stored;
    };
    // Accepted forms: year first, month first, dashes, single-digit fields and surrounding spaces.
    // Refused forms: 1900/02/29 (1900 is not a leap year), hour 24, minute 60, a two-digit year,
    // mixed separators, trailing text, empty text and a five-digit year.
    const Case cases[] = {
        {"2003/04/05 06:07:08", "2003/04/05 06:07:08"},
        {"  2003/4/5 6:7:8 ", "2003/04/05 06:07:08"},
        {"04/05/2003 06:07:08", "2003/04/05 06:07:08"},
        {"2003-04-05", "2003/04/05 00:00:00"},
        {"1899/12/30 00:00:00", "1899/12/30 00:00:00"},
        {"2000/02/29 23:59:59", "2000/02/29 23:59:59"},
        {"1900/02/29", std::nullopt},
        {"2003/04/05 24:00:00", std::nullopt},
        {"2003/04/05 06:60", std::nullopt},
        {"03/04/05", std::nullopt},
        {"2003/04-05", std::nullopt},
        {"2003/04/05x", std::nullopt},
        {"", std::nullopt},
        {"99999/01/01", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<DATE> date = ParseDateText(c.text);
        // A failed parse gives nullopt, which must equal the case's expected nullopt.
        EXPECT_EQ(date ? FormatStoredDate(*date) : std::nullopt, c.stored) << c.text;
    }
}

TEST(JetDate, RoundTripsWholeSecondsIncludingZeroAndDatesBeforeIt)
{
    // Each date must survive formatting and parsing to within half a second. -657434.0 is the
    // earliest date an OLE DATE holds, 100/01/01.
    for (DATE date : {0.0, 1.0, 37716.25463, 2958465.99998, -1.5, -657434.0}) {
        const std::optional<std::string> text = FormatStoredDate(date);
        ASSERT_TRUE(text) << date;
        const std::optional<DATE> back = ParseDateText(*text);
        ASSERT_TRUE(back) << *text;
        EXPECT_NEAR(*back, date, 0.5 / 86400) << *text;
    }
    EXPECT_EQ(FormatStoredDate(0.0), "1899/12/30 00:00:00");
    // For -1.25, the day part -1 gives 1899/12/29, and the fraction .25 counts forward as 6 hours,
    // not back.
    EXPECT_EQ(FormatStoredDate(-1.25), "1899/12/29 06:00:00");
    // 1e12 days lies past 9999, so it has no stored form.
    EXPECT_FALSE(FormatStoredDate(1e12));
}

} // namespace
} // namespace platform::ado
