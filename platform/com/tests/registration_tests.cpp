// What RegServer writes and UnregServer removes.

#include "platform/base/text.h"
#include "platform/com/registration.h"
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

namespace {

// kOtherClass differs from kClass only in the first field, so the two classes are easy to tell
// apart when the ProgID changes owner.
const CLSID kClass = {0x0679FFC0, 0x0BA8, 0x46EF, {0xA4, 0x86, 0x2B, 0xA1, 0xB1, 0xBA, 0xE6, 0xE0}};
const CLSID kOtherClass = {0x0679FFC1, 0x0BA8, 0x46EF, {0xA4, 0x86, 0x2B, 0xA1, 0xB1, 0xBA, 0xE6, 0xE0}};
const GUID kAppId = {0x7C6F1D28, 0xD2C0, 0x4A7F, {0xA3, 0x0B, 0x7C, 0x21, 0x9C, 0x2A, 0xE9, 0xC9}};
const GUID kLibrary = {0x3EB03152, 0x65F2, 0x4628, {0xB5, 0x87, 0x0F, 0x34, 0x60, 0x68, 0xDD, 0xF1}};

// The value (default when name is null) of an HKCR key, or "<none>".
std::u16string Value(const std::u16string& key, const char16_t* name = nullptr)
{
    // Keys are opened read-only under HKEY_CLASSES_ROOT, so every path below is relative to it.
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return u"<none>";
    char16_t text[512] = {};
    // The buffer holds 1024 bytes and is zeroed, so asking for at most 1022 keeps the last
    // char16_t zero and the string terminated even when the stored data has no terminator.
    DWORD size = sizeof text - 2;
    LONG result = RegQueryValueExW(handle, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(handle);
    return result == ERROR_SUCCESS ? std::u16string(text) : u"<no value>";
}

TEST(Registration, ClassesAppIdsAndTypeLibrariesComeAndGo)
{
    platform::com::ClassRegistrationInfo info;
    info.clsid = kClass;
    info.description = u"Corvanta PellcoveRec Class";
    info.progId = u"Varnick.PellcoveRec.1";
    info.versionIndependentProgId = u"Varnick.PellcoveRec";
    info.serverPath = "/opt/varnick/bin/QVDEC";
    info.appId = kAppId;
    info.typeLibrary = kLibrary;
    info.programmable = true;
    ASSERT_EQ(platform::com::RegisterClassServer(info), S_OK);
    // The AppID entry is keyed both by its GUID and by the executable name.
    ASSERT_EQ(platform::com::RegisterAppId({kAppId, u"Corvanta Varnick Decorder", u"QVDEC.EXE"}), S_OK);
    ASSERT_EQ(platform::com::RegisterTypeLibrary({kLibrary, 1, 0, u"Pellcove 1.0 Type Library", "/opt/varnick/bin/QVDEC"}),
              S_OK);

    // Registry paths use the braced, upper-case text form of kClass and kAppId.
    const std::u16string clsid = u"{0679FFC0-0BA8-46EF-A486-2BA1B1BAE6E0}";
    const std::u16string appId = u"{7C6F1D28-D2C0-4A7F-A30B-7C219C2AE9C9}";
    struct Expected {
        std::u16string key;
        const char16_t* name;
        std::u16string value;
    };
    // Each row names a key, a value name (null means the default value) and the data expected
    // there; the Programmable row expects the key to exist with no data.
    const Expected expected[] = {
        {u"CLSID\\" + clsid, nullptr, u"Corvanta PellcoveRec Class"},
        {u"CLSID\\" + clsid, u"AppID", appId},
        {u"CLSID\\" + clsid + u"\\LocalServer32", nullptr, u"/opt/varnick/bin/QVDEC"},
        {u"CLSID\\" + clsid + u"\\ProgID", nullptr, u"Varnick.PellcoveRec.1"},
        {u"CLSID\\" + clsid + u"\\VersionIndependentProgID", nullptr, u"Varnick.PellcoveRec"},
        {u"CLSID\\" + clsid + u"\\TypeLib", nullptr, u"{3EB03152-65F2-4628-B587-0F346068DDF1}"},
        {u"CLSID\\" + clsid + u"\\Programmable", nullptr, u"<no value>"},
        {u"Varnick.PellcoveRec.1\\CLSID", nullptr, clsid},
        {u"Varnick.PellcoveRec\\CurVer", nullptr, u"Varnick.PellcoveRec.1"},
        {u"AppID\\" + appId, nullptr, u"Corvanta Varnick Decorder"},
        {u"AppID\\QVDEC.EXE", u"AppID", appId},
        {u"TypeLib\\{3EB03152-65F2-4628-B587-0F346068DDF1}\\1.0", nullptr, u"Pellcove 1.0 Type Library"},
    };
    // The key is streamed into each failure message so that a failing row can be identified.
    for (const Expected& entry : expected)
        EXPECT_EQ(Value(entry.key, entry.name), entry.value) << platform::base::Utf16ToUtf8(entry.key);

    // A ProgID that another class has taken since is left alone.
    platform::com::ClassRegistrationInfo other = info;
    other.clsid = kOtherClass;
    // With no version-independent ProgID, registering the second class rewrites only the shared
    // ProgID, which now points at kOtherClass.
    other.versionIndependentProgId.clear();
    ASSERT_EQ(platform::com::RegisterClassServer(other), S_OK);
    // Unregistering the first class removes its CLSID key and its own version-independent ProgID,
    // but not a ProgID whose CLSID no longer matches it.
    EXPECT_EQ(platform::com::UnregisterClassServer(info), S_OK);
    EXPECT_EQ(Value(u"Varnick.PellcoveRec.1\\CLSID"), u"{0679FFC1-0BA8-46EF-A486-2BA1B1BAE6E0}");
    EXPECT_EQ(Value(u"Varnick.PellcoveRec"), u"<none>");
    EXPECT_EQ(Value(u"CLSID\\" + clsid), u"<none>");

    // Only the GUID and the executable name matter for removal, so the description is left empty.
    EXPECT_EQ(platform::com::UnregisterAppId({kAppId, u"", u"QVDEC.EXE"}), S_OK);
    EXPECT_EQ(Value(u"AppID\\" + appId), u"<none>");
    EXPECT_EQ(Value(u"AppID\\QVDEC.EXE"), u"<none>");
    EXPECT_EQ(platform::com::UnregisterTypeLibrary({kLibrary, 1, 0, u"", ""}), S_OK);
    EXPECT_EQ(Value(u"TypeLib\\{3EB03152-65F2-4628-B587-0F346068DDF1}"), u"<none>");
    // Removing what is not there is no failure.
    EXPECT_EQ(platform::com::UnregisterClassServer(info), S_OK);

    // An in-process server records its library and threading model.
    platform::com::ClassRegistrationInfo inproc;
    // kClass is free again after the earlier removal, so it can be registered once more as a
    // different kind.
    inproc.clsid = kClass;
    inproc.description = u"TvCtrl";
    inproc.kind = platform::com::ServerKind::InProcess;
    inproc.serverPath = "/opt/varnick/lib/libtv.so";
    ASSERT_EQ(platform::com::RegisterClassServer(inproc), S_OK);
    EXPECT_EQ(Value(u"CLSID\\" + clsid + u"\\InprocServer32"), u"/opt/varnick/lib/libtv.so");
    // Nothing here sets a threading model, so Apartment is expected from registration itself.
    EXPECT_EQ(Value(u"CLSID\\" + clsid + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
}

} // namespace
