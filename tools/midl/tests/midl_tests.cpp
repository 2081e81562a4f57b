// The interface compiler: what it reads from the MIDL subset, and the
// errors it gives for what it cannot translate. (The code it generates is
// exercised by the tests of platform/com, which are built from its output.)

#include "tools/midl/generator.h"
#include "tools/midl/parser.h"

#include <gtest/gtest.h>

namespace {

// Routes every fragment through ParseText under the name "test.idl", so error messages begin with
// "test.idl:line:column:", which the first error case matches in full.
midl::File Parse(const std::string& text) { return midl::Parser().ParseText("test.idl", text); }

// Both parsing and generation run inside the try, so an error from either stage is returned as its
// message. When nothing throws, the result "no error" contains none of the expected messages, so a
// case that should fail but does not still fails its check.
std::string ErrorOf(const std::string& text)
{
    try {
        midl::Generate(Parse(text), "test");
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// The enum exercises constant expressions: kTwo follows kOne as 2, kFour is kTwo << 1 = 4, and
// kBoth is kOne | kFour = 5. The property pair shares id(1) and is told apart by propget and
// propput, and Unnumbered has no id at all.
const char* const kLibrary = R"(
    import "oaidl.idl";
    typedef enum EKind { kOne = 1, kTwo, kFour = kTwo << 1, kBoth = kOne | kFour } EKind;
    typedef struct tagPACKET {
        ULONGLONG ullIdentifier;
        DWORD nSizeOfData;
        [size_is(nSizeOfData)] BYTE* pData;
    } PACKET, *PPACKET;
    [object, uuid(0A1B2C3D-0000-1111-2222-333344445555), dual]
    interface IThing : IDispatch {
        [id(1), propget] HRESULT Name([out, retval] BSTR* pName);
        [id(1), propput] HRESULT Name([in] BSTR name);
        [id(2)] HRESULT Send([in] PPACKET pPacket, [in, defaultvalue(kTwo)] EKind eKind);
        HRESULT Unnumbered();
    };
    [uuid("0A1B2C3D-0000-1111-2222-333344445556"), version(2.3)]
    library THINGLib {
        importlib("stdole2.tlb");
        [uuid(0A1B2C3D-0000-1111-2222-333344445557)]
        dispinterface DThingEvents { properties: methods: [id(5)] void Changed([in] long lHow); };
        [uuid(0A1B2C3D-0000-1111-2222-333344445558)]
        coclass Thing { [default] interface IThing; [default, source] dispinterface DThingEvents; };
    };
)";

TEST(Midl, ReadsTheSubsetTheTypeLibrariesUse)
{
    midl::File file = Parse(kLibrary);
    ASSERT_EQ(file.enums.size(), 1u);
    const auto& values = file.enums[0].values;
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[1].value, 2);
    EXPECT_EQ(values[2].value, 4);
    EXPECT_EQ(values[3].value, 5);
    ASSERT_EQ(file.structs.size(), 1u);
    EXPECT_EQ(file.structs[0].name, "tagPACKET");
    // Only the plain alias PACKET is recorded on the struct; the pointer alias PPACKET becomes a
    // separate typedef whose type carries one pointer level.
    EXPECT_EQ(file.structs[0].typedefNames, std::vector<std::string>{"PACKET"});
    ASSERT_NE(file.FindTypedef("PPACKET"), nullptr);
    EXPECT_EQ(file.FindTypedef("PPACKET")->type.pointers, 1);
    const midl::Interface* thing = file.FindInterface("IThing");
    ASSERT_NE(thing, nullptr);
    EXPECT_TRUE(thing->IsDual());
    EXPECT_EQ(midl::FormatUuid(*thing->uuid), "0A1B2C3D-0000-1111-2222-333344445555");
    ASSERT_EQ(thing->methods.size(), 4u);
    // Both accessors are declared with the name Name, and the propget and propput attributes give
    // them the get_ and put_ prefixes.
    EXPECT_EQ(thing->methods[0].CppName(), "get_Name");
    EXPECT_EQ(thing->methods[1].CppName(), "put_Name");
    EXPECT_EQ(*thing->methods[2].dispid, 2);
    EXPECT_TRUE(thing->methods[0].parameters[0].IsRetval());
    ASSERT_TRUE(file.library);
    // version(2.3) is split at the dot into major 2 and minor 3.
    EXPECT_EQ(file.library->versionMajor, 2);
    EXPECT_EQ(file.library->versionMinor, 3);
    ASSERT_EQ(file.coclasses.size(), 1u);
    // members[1] is the second coclass entry, the [default, source] dispinterface, so the source
    // flag is read from that entry's attributes.
    EXPECT_TRUE(file.coclasses[0].members[1].isSource);
    const midl::Interface* events = file.FindInterface("DThingEvents");
    ASSERT_NE(events, nullptr);
    EXPECT_TRUE(events->isDispinterface);

    // The generator is run on the parsed model with the base name "thing"; the checks below look
    // for fixed substrings in the header and source text it returns.
    midl::GeneratedFiles generated = midl::Generate(file, "thing");
    // The unnumbered member of a dual interface gets a DISPID as a type library would give it.
    EXPECT_NE(generated.header.find("DISPID_IThing_Unnumbered = 1610743808;"), std::string::npos);
    EXPECT_NE(generated.header.find("struct DThingEventsMethods {"), std::string::npos);
    EXPECT_NE(generated.source.find("DIID_DThingEvents"), std::string::npos);
}

// Each case pairs a fragment with a substring of the expected message. Only the first case checks
// the position prefix: column 10 is where "uuid" starts after "[object, " in that line.
TEST(Midl, ReportsWhatItCannotTranslateWithItsPlace)
{
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"[object, uuid(12-34)] interface I : IUnknown {};", "test.idl:1:10: error: bad uuid"},
        {"[objekt] interface I : IUnknown {};", "unknown attribute 'objekt'"},
        {"[object] interface I : IUnknown {};", "interface I has no uuid"},
        {"[object, uuid(0A1B2C3D-0000-1111-2222-333344445555)] interface I : IUnknown { HRESULT F() }",
         "expected ';'"},
        {"[object, uuid(0A1B2C3D-0000-1111-2222-333344445555)] interface I : IUnknown { HRESULT F([in] Widget w); };",
         "unknown type 'Widget'"},
        {"[object, uuid(0A1B2C3D-0000-1111-2222-333344445555)] interface I : IUnknown { long F(); };",
         "method F must return HRESULT"},
        {"[object, uuid(0A1B2C3D-0000-1111-2222-333344445555)] interface I : IUnknown { HRESULT F([out, retval] long* a, [in] long b); };",
         "[retval] must be the last parameter"},
        {"[object, uuid(0A1B2C3D-0000-1111-2222-333344445555)] interface I : IUnknown { HRESULT F([out] long a); };",
         "[out] parameter a must be a pointer"},
        {"[object, uuid(0A1B2C3D-0000-1111-2222-333344445555)] interface I : IUnknown { HRESULT F([in, size_is(n)] BYTE* p); };",
         "names no parameter 'n'"},
        {"[object, uuid(0A1B2C3D-0000-1111-2222-333344445555)] interface I : IUnknown { HRESULT F([in] void* p); };",
         "void pointers cannot cross"},
        {"struct S { BSTR text; }; [object, uuid(0A1B2C3D-0000-1111-2222-333344445555)] interface I : IUnknown { HRESULT F([in] struct S* p); };",
         "type not supported in structs"},
        {"[uuid(0A1B2C3D-0000-1111-2222-333344445555)] library L { importlib(\"other.tlb\"); };",
         "only the standard library"},
        {"[uuid(0A1B2C3D-0000-1111-2222-333344445555)] dispinterface D { methods: HRESULT F(); };",
         "dispinterface member F has no id"},
        {"enum E { a = 1, a = 2 };", "constant a defined twice"},
        {"/* never closed", "unterminated comment"},
        {"cpp_quote(\"line)", "unterminated string"},
        {"[object, uuid(0A1B2C3D-0000-1111-2222-333344445555)] interface I : IMissing { };",
         "base interface IMissing is not defined"},
    };
    // A failure prints the fragment and the message actually produced, so a changed wording shows
    // up directly in the test output.
    for (const Case& test : cases)
        EXPECT_NE(ErrorOf(test.text).find(test.message), std::string::npos)
            << test.text << "\n  gave: " << ErrorOf(test.text);
}

} // namespace
