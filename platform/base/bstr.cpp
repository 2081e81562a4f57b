// BSTR: a 32-bit byte count, the UTF-16 text, then a terminating zero
// character. The pointer handed out points at the text, so a BSTR can be
// read as a zero-terminated wide string; its real length comes from the
// prefix and may include embedded zeros.

#include "platform/base/oleauto.h"
#include "platform/base/text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

using ByteCount = std::uint32_t;

// The prefix is 32-bit; keep the whole block well inside it.
constexpr std::size_t kMaxBstrBytes = std::numeric_limits<ByteCount>::max() - 64;

ByteCount* PrefixOf(BSTR bstr)
{
    return reinterpret_cast<ByteCount*>(reinterpret_cast<char*>(bstr) - sizeof(ByteCount));
}

// Allocates room for byteLength bytes of text plus a wide terminator and
// fills the text from bytes (or with zeros when bytes is null).
BSTR AllocateBstrBytes(const void* bytes, std::size_t byteLength)
{
    if (byteLength > kMaxBstrBytes)
        return nullptr;
    void* block = std::malloc(sizeof(ByteCount) + byteLength + sizeof(OLECHAR));
    if (!block)
        return nullptr;
    auto* prefix = static_cast<ByteCount*>(block);
    *prefix = static_cast<ByteCount>(byteLength);
    char* text = static_cast<char*>(block) + sizeof(ByteCount);
    if (bytes)
        std::memcpy(text, bytes, byteLength);
    else
        std::memset(text, 0, byteLength);
    std::memset(text + byteLength, 0, sizeof(OLECHAR));
    return reinterpret_cast<BSTR>(text);
}

OLECHAR FoldAsciiCase(OLECHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<OLECHAR>(c - 32) : c; }

} // namespace

BSTR SysAllocString(const OLECHAR* psz)
{
    if (!psz)
        return nullptr;
    return AllocateBstrBytes(psz, platform::base::WideLength(psz) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* pch, UINT cch)
{
    return AllocateBstrBytes(pch, static_cast<std::size_t>(cch) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* psz, UINT len) { return AllocateBstrBytes(psz, len); }

int SysReAllocString(BSTR* pbstr, const OLECHAR* psz)
{
    if (!pbstr)
        return FALSE;
    // The new text may point into the old string: copy before freeing.
    BSTR fresh = SysAllocString(psz);
    if (psz && !fresh)
        return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

int SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT cch)
{
    if (!pbstr)
        return FALSE;
    BSTR fresh = SysAllocStringLen(psz, cch);
    if (!fresh)
        return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstr)
{
    if (bstr)
        std::free(PrefixOf(bstr));
}

UINT SysStringLen(BSTR bstr) { return bstr ? *PrefixOf(bstr) / sizeof(OLECHAR) : 0; }

UINT SysStringByteLen(BSTR bstr) { return bstr ? *PrefixOf(bstr) : 0; }

// Ordinal comparison of UTF-16 code units. NORM_IGNORECASE folds ASCII
// letters only: the system compares paths, names and commands, where
// full-width letters and kana must keep their identity.
HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID /*lcid*/, DWORD dwFlags)
{
    const std::u16string_view left(bstrLeft ? bstrLeft : u"", SysStringLen(bstrLeft));
    const std::u16string_view right(bstrRight ? bstrRight : u"", SysStringLen(bstrRight));
    const bool ignoreCase = (dwFlags & NORM_IGNORECASE) != 0;
    const std::size_t common = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < common; ++i) {
        OLECHAR a = left[i];
        OLECHAR b = right[i];
        if (ignoreCase) {
            a = FoldAsciiCase(a);
            b = FoldAsciiCase(b);
        }
        if (a != b)
            return a < b ? VARCMP_LT : VARCMP_GT;
    }
    if (left.size() == right.size())
        return VARCMP_EQ;
    return left.size() < right.size() ? VARCMP_LT : VARCMP_GT;
}

namespace platform::base {

std::u16string BstrToU16(BSTR bstr)
{
    if (!bstr)
        return {};
    return std::u16string(bstr, SysStringLen(bstr));
}

BSTR BstrFromU16(std::u16string_view text)
{
    if (text.size() > std::numeric_limits<UINT>::max())
        return nullptr;
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

BSTR BstrFromUtf8(std::string_view utf8) { return BstrFromU16(Utf8ToUtf16(utf8)); }

std::string BstrToUtf8(BSTR bstr) { return Utf16ToUtf8(BstrToU16(bstr)); }

} // namespace platform::base
