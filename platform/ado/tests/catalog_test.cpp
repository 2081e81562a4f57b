// The catalog: indexes, unique or not, made with their table or later, and
// the table definitions it refuses.

#include "platform/ado/adox.h"
#include "platform/ado/tests/cache_fixture.h"
#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <functional>

namespace platform::ado::testing {
namespace {

// Returns the HRESULT of a _com_error thrown by the action, or S_OK if nothing is thrown. Any
// caught error must carry a description, so one without a description fails even when its code
// matches.
HRESULT ErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const _com_error& error) {
        EXPECT_FALSE(error.Description().empty());
        return error.Error();
    }
    return S_OK;
}

// Each test gets its own catalog, created on "catalog.mdb" under the test root in SetUp.
class Catalog : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_file = platform::testing::TestRoot() / "catalog.mdb";
        ASSERT_EQ(m_catalog.CreateInstance(), S_OK);
        m_catalog->Create((u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + U16(m_file)).c_str());
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT works only in functions returning
    // void.
    static ADOX::_TablePtr NewTable(const char16_t* name)
    {
        ADOX::_TablePtr table;
        EXPECT_EQ(table.CreateInstance(), S_OK);
        table->PutName(name);
        return table;
    }

    static ADOX::_IndexPtr NewIndex(const char16_t* name, std::initializer_list<const char16_t*> columns,
                                    bool unique)
    {
        ADOX::_IndexPtr index;
        EXPECT_EQ(index.CreateInstance(), S_OK);
        index->PutName(name);
        index->PutUnique(unique ? VARIANT_TRUE : VARIANT_FALSE);
        for (const char16_t* column : columns)
            index->GetColumns()->Append(column);
        return index;
    }

    std::filesystem::path m_file;
    ADOX::_CatalogPtr m_catalog;
};

TEST_F(Catalog, MakesIndexesWithTheTableOrLaterAndKeepsUniqueOnesUnique)
{
    // AIndex is added before the table goes into the catalog, and ABIndex and BIndex after; all
    // three are counted.
    ADOX::_TablePtr table = NewTable(u"Pair");
    table->GetColumns()->Append(u"A", adInteger);
    table->GetColumns()->Append(u"B", adVarWChar, 10);
    table->GetIndexes()->Append(NewIndex(u"AIndex", {u"A"}, true));
    m_catalog->GetTables()->Append(table);
    table->GetIndexes()->Append(NewIndex(u"ABIndex", {u"B", u"A"}, false));
    // Created as non-unique but marked as the primary key. The 'ONE' insert below is refused
    // although its A is new, so B is kept unique, and without regard to case.
    ADOX::_IndexPtr unique = NewIndex(u"BIndex", {u"B"}, false);
    unique->PutPrimaryKey(VARIANT_TRUE);
    table->GetIndexes()->Append(unique);
    EXPECT_EQ(table->GetIndexes()->GetCount(), 3);
    // An index already made in the database can no longer be renamed.
    EXPECT_EQ(ErrorOf([&] { unique->PutName(u"Renamed"); }), AdoErrorResult(adErrObjectOpen));

    _ConnectionPtr connection = OpenConnection(m_file);
    connection->Execute(u"insert into [Pair] (A, B) values (1, 'one')");
    // A second A of 1 breaks the unique AIndex.
    EXPECT_EQ(ErrorOf([&] { connection->Execute(u"insert into [Pair] (A, B) values (1, 'two')"); }),
              DB_E_INTEGRITYVIOLATION);
    // Text compares without regard to case, in unique indexes too.
    EXPECT_EQ(ErrorOf([&] { connection->Execute(u"insert into [Pair] (A, B) values (2, 'ONE')"); }),
              DB_E_INTEGRITYVIOLATION);
    connection->Execute(u"insert into [Pair] (A, B) values (2, 'two')");
    EXPECT_EQ(RowsText(connection->Execute(u"select A, B from [Pair] order by A")), "1,'one' | 2,'two'");
}

TEST_F(Catalog, RefusesDefinitionsItCannotMake)
{
    using Definition = std::function<void(ADOX::_Table*)>;
    // Each definition must fail either while it is being defined or when the table is appended. In
    // order: no columns, an empty name, names differing only in case, text of size 256 where the
    // cache uses up to 255, a type given as a bare number, a counting text column, an index on an
    // absent column, an index with no columns, and looking up an absent column.
    const Definition refused[] = {
        [](ADOX::_Table*) {},
        [](ADOX::_Table* table) { table->GetColumns()->Append(u"", adInteger); },
        [](ADOX::_Table* table) {
            table->GetColumns()->Append(u"A", adInteger);
            table->GetColumns()->Append(u"a", adDouble);
        },
        [](ADOX::_Table* table) { table->GetColumns()->Append(u"A", adVarWChar, 256); },
        [](ADOX::_Table* table) { table->GetColumns()->Append(u"A", static_cast<DataTypeEnum>(6)); },
        [](ADOX::_Table* table) {
            table->GetColumns()->Append(u"A", adVarWChar, 10);
            table->GetColumns()->GetItem(u"A")->PutAutoIncrement(VARIANT_TRUE);
        },
        [](ADOX::_Table* table) {
            table->GetColumns()->Append(u"A", adInteger);
            table->GetIndexes()->Append(NewIndex(u"Missing", {u"B"}, false));
        },
        [](ADOX::_Table* table) {
            table->GetColumns()->Append(u"A", adInteger);
            table->GetIndexes()->Append(NewIndex(u"Empty", {}, false));
        },
        [](ADOX::_Table* table) {
            table->GetColumns()->Append(u"A", adInteger);
            table->GetColumns()->GetItem(u"Missing");
        },
    };
    int number = 0;
    for (const Definition& define : refused) {
        SCOPED_TRACE(number);
        // Names the tables Ta, Tb and so on, so each attempt has its own name and the
        // sqlite_master check below can find any leftover by its T.
        ADOX::_TablePtr table = NewTable((u"T" + std::u16string(1, static_cast<char16_t>(u'a' + number++))).c_str());
        EXPECT_NE(ErrorOf([&] {
                      define(table);
                      m_catalog->GetTables()->Append(table);
                  }),
                  S_OK);
    }

    // A made table keeps its columns, and is made once.
    ADOX::_TablePtr table = NewTable(u"Made");
    // After the table is made, its columns can no longer change. GetItem(u"a") still finds column
    // A because names are looked up without regard to case, and the refusal comes from
    // PutAttributes.
    table->GetColumns()->Append(u"A", adInteger);
    m_catalog->GetTables()->Append(table);
    EXPECT_EQ(ErrorOf([&] { table->GetColumns()->Append(u"B", adInteger); }), AdoErrorResult(adErrObjectOpen));
    EXPECT_EQ(ErrorOf([&] { table->GetColumns()->GetItem(u"a")->PutAttributes(ADOX::adColNullable); }),
              AdoErrorResult(adErrObjectOpen));
    EXPECT_EQ(ErrorOf([&] { m_catalog->GetTables()->Append(table); }), AdoErrorResult(adErrObjectOpen));
    // A name differing only in case counts as the same table, so it is refused and the catalog
    // still holds one table.
    ADOX::_TablePtr again = NewTable(u"MADE");
    again->GetColumns()->Append(u"A", adInteger);
    EXPECT_EQ(ErrorOf([&] { m_catalog->GetTables()->Append(again); }), DB_E_ERRORSINCOMMAND);
    EXPECT_EQ(m_catalog->GetTables()->GetCount(), 1);

    // Nothing half made stays behind: the failed tables are not there.
    EXPECT_EQ(RowsText(OpenConnection(m_file)->Execute(u"select Count(*) from sqlite_master where name like 'T%'")),
              "0");

    // A catalog that was never created refuses an append, and Create on a file in a folder the
    // test never makes fails with E_FAIL.
    ADOX::_CatalogPtr nowhere;
    ASSERT_EQ(nowhere.CreateInstance(), S_OK);
    EXPECT_EQ(ErrorOf([&] { nowhere->GetTables()->Append(NewTable(u"X")); }), AdoErrorResult(adErrObjectClosed));
    EXPECT_EQ(ErrorOf([&] { nowhere->Create(U16(platform::testing::TestRoot() / "no" / "such.mdb").c_str()); }),
              E_FAIL);
}

} // namespace
} // namespace platform::ado::testing
