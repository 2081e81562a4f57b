// PELLCOVELib as the decoder and its clients see it: the identifiers and
// DISPIDs of the type library, and recordsets that cross by value.

#include "pellcove.h"

#include "platform/ado/adox.h"
#include "platform/base/text.h"
#include "platform/com/marshal.h"
#include "platform/com/objbase.h"
#include "platform/testing/testing.h"

#include <gtest/gtest.h>

namespace {

// Linear search by exact name; an absent member gives DISPID_UNKNOWN, so the comparison fails
// instead of the test crashing.
DISPID Find(const platform::com::DispatchTable& table, const char16_t* name)
{
    for (std::size_t i = 0; i < table.count; ++i)
        if (std::u16string_view(table.members[i].name) == name)
            return table.members[i].dispid;
    return DISPID_UNKNOWN;
}

TEST(Pellcove, DispatchIdsAreThoseOfTheTypeLibrary)
{
    struct Case {
        const platform::com::DispatchTable& table;
        const char16_t* name;
        DISPID dispid;
    };
    const auto& manager = platform::com::InterfaceTraits<IPellcoveAccessMng>::Dispatch();
    const auto& events = platform::com::InterfaceTraits<IPellcoveAccessMngEvents>::Dispatch();
    const Case cases[] = {
        {manager, u"OpenDatabase", 1}, {manager, u"CloseDatabase", 2}, {manager, u"Notice", 3},
        {manager, u"Select", 4},       {manager, u"Execute", 5},       {events, u"OnReceiveEvent", 1},
        {events, u"OnReceiveGlimmet", 2}, {events, u"OnDeleteEvent", 3}, {events, u"OnDeleteGlimmet", 4},
        {events, u"OnLive", 5},        {events, u"OnNotice", 6},
    };
    // The streamed name tells which case failed.
    for (const Case& test : cases)
        EXPECT_EQ(Find(test.table, test.name), test.dispid) << platform::base::Utf16ToUtf8(test.name);
    EXPECT_EQ(platform::base::FormatGuid(LIBID_PELLCOVELib), "{3EB03152-65F2-4628-B587-0F346068DDF1}");
    EXPECT_EQ(platform::base::FormatGuid(CLSID_PellcoveRec), "{0679FFC0-0BA8-46EF-A486-2BA1B1BAE6E0}");
    EXPECT_EQ(platform::base::FormatGuid(IID_IQVMediaData), "{B64037CA-5066-4BD9-B171-A5EC8176148A}");
}

TEST(Pellcove, RecordsetsCrossByValueAlsoInsideVariants)
{
    // S_OK, not S_FALSE, requires this thread to start COM here.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    {
        std::filesystem::path file = platform::testing::TestRoot() / "varnick3.mdb";
        ADOX::_CatalogPtr catalog;
        ASSERT_EQ(catalog.CreateInstance(), S_OK);
        catalog->Create((u"Data Source=" + platform::base::Utf8ToUtf16(file.string())).c_str());
        _ConnectionPtr connection;
        ASSERT_EQ(connection.CreateInstance(), S_OK);
        connection->Open(platform::base::Utf8ToUtf16(file.string()).c_str());
        connection->Execute(u"CREATE TABLE [Main] (Serial INTEGER, Name TEXT(50))");
        connection->Execute(u"INSERT INTO [Main] VALUES (7, '番組')");
        _RecordsetPtr recordset = connection->Execute(u"SELECT * FROM [Main]");
        ASSERT_TRUE(recordset);

        // No connection: only what crosses by value can be written.
        platform::com::MarshalContext context(nullptr);
        platform::com::WireWriter writer;
        // The same recordset is written twice, directly and then inside a VARIANT, and is read
        // back in that order.
        ASSERT_EQ(platform::com::wire::WriteInterface(context, writer, recordset, IID__Recordset), S_OK);
        VARIANT inVariant;
        VariantInit(&inVariant);
        inVariant.vt = VT_DISPATCH;
        // Borrowed without AddRef, so inVariant is never cleared; the reference stays with
        // recordset.
        inVariant.pdispVal = recordset;
        ASSERT_EQ(platform::com::wire::WriteVariant(context, writer, inVariant), S_OK);
        // Closing the connection before reading shows that the copy carries its rows itself.
        connection->Close();

        platform::com::WireReader reader(writer.Buffer().data(), writer.Buffer().size());
        _Recordset* copy = nullptr;
        ASSERT_TRUE(platform::com::wire::ReadInterface(context, reader, IID__Recordset, copy));
        // ReadInterface hands over a reference the caller owns, so it is adopted without AddRef.
        _RecordsetPtr copyHolder = _RecordsetPtr::Adopt(copy);
        // A different pointer shows a copy rather than the original object.
        EXPECT_NE(copy, recordset.GetInterfacePtr());
        EXPECT_EQ(copy->GetCollect(u"Serial").lVal, 7);
        EXPECT_EQ(platform::base::BstrToU16(copy->GetCollect(u"Name").bstrVal), u"番組");
        VARIANT outVariant;
        ASSERT_TRUE(platform::com::wire::ReadVariant(context, reader, &outVariant));
        ASSERT_EQ(outVariant.vt, VT_DISPATCH);
        void* inner = nullptr;
        // The variant's dispatch pointer must also be a recordset; one record is the single
        // inserted row.
        ASSERT_EQ(outVariant.pdispVal->QueryInterface(IID__Recordset, &inner), S_OK);
        EXPECT_EQ(static_cast<_Recordset*>(inner)->GetRecordCount(), 1);
        static_cast<_Recordset*>(inner)->Release();
        VariantClear(&outVariant);
        // Both items were consumed and nothing extra was written.
        EXPECT_TRUE(reader.AtEnd());
    }
    // Runs after the inner block so every smart pointer has released its object before COM is
    // uninitialised.
    CoUninitialize();
}

} // namespace
