// Conversions between CP932, UTF-8 and UTF-16 through iconv. Each thread
// keeps its own descriptors (an iconv descriptor carries shift state and may
// not be shared), opened on first use and closed when the thread ends.

#include "platform/base/text.h"

#include <iconv.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace platform::base {
namespace {

// UTF-16 text is moved as raw bytes, two per char16_t, so every UTF-16 byte count below depends on
// this size.
static_assert(sizeof(char16_t) == 2);

// The enumerator values double as indexes into the per-thread descriptor table, so kEncodingCount
// must match the number of enumerators.
enum class Encoding { Cp932, Utf8, Utf16 };
constexpr std::size_t kEncodingCount = 3;

const char* IconvName(Encoding encoding)
{
    switch (encoding) {
    case Encoding::Cp932:
        return "CP932";
    case Encoding::Utf8:
        return "UTF-8";
    case Encoding::Utf16:
        // The explicit byte order matches char16_t in memory, so BytesToU16 can copy the bytes
        // straight in; these names also produce no byte-order mark.
        return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
    }
    return "";
}

// Input lengths are trimmed to a multiple of this before conversion.
std::size_t UnitSize(Encoding encoding) { return encoding == Encoding::Utf16 ? 2 : 1; }

// Owns one iconv descriptor, opened on first request and closed on destruction. Copying is deleted
// so that a descriptor is never closed twice.
class IconvDescriptor {
public:
    IconvDescriptor() = default;
    IconvDescriptor(const IconvDescriptor&) = delete;
    IconvDescriptor& operator=(const IconvDescriptor&) = delete;
    ~IconvDescriptor()
    {
        if (m_cd != kInvalid)
            iconv_close(m_cd);
    }

    // from and to matter only on the first successful open. A failed open leaves kInvalid, so the
    // next call tries again. iconv_open takes the target name first.
    iconv_t Get(Encoding from, Encoding to)
    {
        if (m_cd == kInvalid)
            m_cd = iconv_open(IconvName(to), IconvName(from));
        return m_cd;
    }

    // iconv_open returns (iconv_t)-1 on failure, so the same value also marks an unopened slot.
    static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

private:
    iconv_t m_cd = kInvalid;
};

// There is one slot per ordered pair, indexed as from * 3 + to; for example, Utf16 to Cp932 uses
// slot 2 * 3 + 0 = 6.
iconv_t DescriptorFor(Encoding from, Encoding to)
{
    thread_local std::array<IconvDescriptor, kEncodingCount * kEncodingCount> descriptors;
    return descriptors[static_cast<std::size_t>(from) * kEncodingCount + static_cast<std::size_t>(to)]
        .Get(from, to);
}

bool IsCp932LeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
bool IsCp932TrailByte(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }
bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// How many input bytes one undecodable character spans, so that a bad or
// unmapped character becomes one replacement, not one per byte.
std::size_t BadCharacterSpan(Encoding from, const char* in, std::size_t left)
{
    switch (from) {
    // With fewer than two bytes left, or an invalid trail, only the lead byte is skipped, so the
    // next byte is decoded on its own: 0x81 0x20 keeps the space.
    case Encoding::Cp932: {
        const auto lead = static_cast<unsigned char>(in[0]);
        if (left >= 2 && IsCp932LeadByte(lead) && IsCp932TrailByte(static_cast<unsigned char>(in[1])))
            return 2;
        return 1;
    }
    case Encoding::Utf16: {
        // Under 4 bytes there can be no pair. A high surrogate followed by a low one spans 4
        // bytes; anything else spans 2. For D800 D800 DC00, the first D800 spans 2.
        if (left < 4)
            return std::min<std::size_t>(left, 2);
        char16_t first;
        char16_t second;
        std::memcpy(&first, in, 2);
        std::memcpy(&second, in + 2, 2);
        return IsHighSurrogate(first) && IsLowSurrogate(second) ? 4 : 2;
    }
    // UTF-8 skips one byte at a time, so an overlong C0 AF gives two replacements.
    case Encoding::Utf8:
        return 1;
    }
    return 1;
}

// Default replacement per target: '?' for CP932, U+FFFD as EF BF BD for UTF-8, and U+FFFD in
// native byte order for UTF-16, matching IconvName's choice.
std::string ReplacementFor(Encoding to)
{
    switch (to) {
    case Encoding::Cp932:
        return "?";
    case Encoding::Utf8:
        return "\xEF\xBF\xBD";
    case Encoding::Utf16: {
        const char16_t replacement = 0xFFFD;
        return std::string(reinterpret_cast<const char*>(&replacement), 2);
    }
    }
    return "?";
}

struct Converted {
    std::string bytes;
    bool replaced = false;  // some input could not be converted
};

// Converts the whole input. An invalid or unmappable character becomes
// `replacement` (the target's replacement character when empty); an
// incomplete character at the end of the input is replaced the same way.
std::optional<Converted> Convert(Encoding from, Encoding to, const char* input, std::size_t length,
                                 const std::string& replacement = {})
{
    Converted result;
    // An empty replacement selects the target's default, so WideCharToMultiByte's default
    // character takes effect only when it is non-empty.
    const std::string substitute = replacement.empty() ? ReplacementFor(to) : replacement;
    // For example, 5 bytes of UTF-16 convert as 4. An input that is empty after trimming returns
    // before any descriptor is opened, so it never fails.
    length -= length % UnitSize(from);  // a trailing half unit of UTF-16 input is ignored
    if (length == 0)
        return result;

    iconv_t cd = DescriptorFor(from, to);
    if (cd == IconvDescriptor::kInvalid)
        return std::nullopt;
    // The descriptor is reused by later calls on this thread, so its shift state is reset before
    // each conversion.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);

    std::string& out = result.bytes;
    // The starting size is twice the input plus some slack; E2BIG below doubles the buffer as
    // often as needed.
    out.resize(length * 2 + 16);
    std::size_t used = 0;
    char* in = const_cast<char*>(input);  // iconv's signature lacks const
    std::size_t inLeft = length;

    while (inLeft > 0) {
        char* outPtr = out.data() + used;
        std::size_t outLeft = out.size() - used;
        const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        // used is recomputed from outLeft before any resize, so bytes already written survive the
        // growth. out.data() may move, which is why outPtr is rebuilt on each pass.
        used = out.size() - outLeft;
        // A non-error return means that iconv consumed all of the remaining input.
        if (rc != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        if (errno != EILSEQ && errno != EINVAL)
            return std::nullopt;
        // EILSEQ: a bad or unmappable character; EINVAL: the input ends in
        // the middle of a character. Either way: replace it and go on.
        result.replaced = true;
        // EINVAL drops everything left, since only an unfinished character remains: UTF-8
        // "\xE3\x81" becomes a single '?' in CP932.
        const std::size_t skip = errno == EINVAL ? inLeft : BadCharacterSpan(from, in, inLeft);
        // The buffer grows so that the replacement fits even when iconv stopped with the buffer
        // full.
        if (out.size() - used < substitute.size())
            out.resize(out.size() * 2 + substitute.size());
        std::memcpy(out.data() + used, substitute.data(), substitute.size());
        used += substitute.size();
        in += skip;
        inLeft -= skip;
        // Resets the shift state after the skip, so the next iconv call starts cleanly at the new
        // position.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(used);
    return result;
}

// Yields size / 2 units copied in native byte order.
std::u16string BytesToU16(const std::string& bytes)
{
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
}

// A failed conversion and empty input both give an empty string, so the public conversion
// functions below report no errors.
std::string ConvertOrEmpty(Encoding from, Encoding to, const char* input, std::size_t length)
{
    auto converted = Convert(from, to, input, length);
    return converted ? std::move(converted->bytes) : std::string();
}

// CP_ACP, CP_OEMCP and CP_932 all mean CP932 here; any other code page, such as 1252, is
// unsupported.
std::optional<Encoding> EncodingOfCodePage(UINT codePage)
{
    switch (codePage) {
    case CP_ACP:
    case CP_OEMCP:
    case CP_932:
        return Encoding::Cp932;
    case CP_UTF8:
        return Encoding::Utf8;
    default:
        return std::nullopt;
    }
}

// Returns 0 so that callers can write return Fail(...) in one step, matching the Win32 convention
// of 0 for failure.
int Fail(LONG error)
{
    SetLastError(static_cast<DWORD>(error));
    return 0;
}

// Hands the converted text to a Win32-style output buffer: a zero size asks
// for the count, a buffer too small fails.
template <typename Unit>
int DeliverUnits(const Unit* units, std::size_t count, Unit* buffer, int capacity)
{
    // A count that cannot be returned as an int fails, even when only the size was asked for.
    if (count > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    // A capacity of 0 is a size query: the count is returned and buffer is not touched, so it may
    // be null.
    if (capacity == 0)
        return static_cast<int>(count);
    if (count > static_cast<std::size_t>(capacity))
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, units, count * sizeof(Unit));
    return static_cast<int>(count);
}

} // namespace

std::u16string Cp932ToUtf16(std::string_view cp932)
{
    return BytesToU16(ConvertOrEmpty(Encoding::Cp932, Encoding::Utf16, cp932.data(), cp932.size()));
}

std::string Utf16ToCp932(std::u16string_view utf16)
{
    return ConvertOrEmpty(Encoding::Utf16, Encoding::Cp932, reinterpret_cast<const char*>(utf16.data()),
                          utf16.size() * 2);
}

std::string Cp932ToUtf8(std::string_view cp932)
{
    return ConvertOrEmpty(Encoding::Cp932, Encoding::Utf8, cp932.data(), cp932.size());
}

std::string Utf8ToCp932(std::string_view utf8)
{
    return ConvertOrEmpty(Encoding::Utf8, Encoding::Cp932, utf8.data(), utf8.size());
}

std::u16string Utf8ToUtf16(std::string_view utf8)
{
    return BytesToU16(ConvertOrEmpty(Encoding::Utf8, Encoding::Utf16, utf8.data(), utf8.size()));
}

std::string Utf16ToUtf8(std::u16string_view utf16)
{
    return ConvertOrEmpty(Encoding::Utf16, Encoding::Utf8, reinterpret_cast<const char*>(utf16.data()),
                          utf16.size() * 2);
}

std::size_t WideLength(const char16_t* text)
{
    if (!text)
        return 0;
    return std::char_traits<char16_t>::length(text);
}

} // namespace platform::base

using platform::base::Encoding;

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar)
{
    const auto encoding = platform::base::EncodingOfCodePage(CodePage);
    // All argument faults are reported as ERROR_INVALID_PARAMETER before any conversion; a null
    // target is allowed only with capacity 0.
    if (!encoding || !lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr))
        return platform::base::Fail(ERROR_INVALID_PARAMETER);

    // With -1 the terminator is included in the count: "日本" in CP932 yields 3 units.
    const std::size_t length =
        cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
    const auto converted = platform::base::Convert(*encoding, Encoding::Utf16, lpMultiByteStr, length);
    if (!converted)
        return platform::base::Fail(ERROR_INVALID_PARAMETER);
    // Invalid input has already been replaced by U+FFFD. The flag turns any replacement into a
    // failure, checked before the size query, so it fails even when cchWideChar is 0.
    if (converted->replaced && (dwFlags & MB_ERR_INVALID_CHARS))
        return platform::base::Fail(ERROR_NO_UNICODE_TRANSLATION);
    const std::u16string wide = platform::base::BytesToU16(converted->bytes);
    return platform::base::DeliverUnits(wide.data(), wide.size(), lpWideCharStr, cchWideChar);
}

int WideCharToMultiByte(UINT CodePage, DWORD /*dwFlags*/, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar)
{
    const auto encoding = platform::base::EncodingOfCodePage(CodePage);
    if (!encoding || !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr))
        return platform::base::Fail(ERROR_INVALID_PARAMETER);
    // UTF-8 can encode every character: a default character makes no sense.
    if (*encoding == Encoding::Utf8 && (lpDefaultChar || lpUsedDefaultChar))
        return platform::base::Fail(ERROR_INVALID_PARAMETER);

    // The length is in UTF-16 units and is doubled to bytes for Convert. With -1 the terminator
    // counts: u"日本" gives 3 units, 6 bytes, and 5 CP932 bytes.
    const std::size_t length = cchWideChar == -1 ? platform::base::WideLength(lpWideCharStr) + 1
                                                 : static_cast<std::size_t>(cchWideChar);
    std::string defaultChar;
    // At most two bytes of the default string are used, enough for one double-byte CP932
    // character.
    if (lpDefaultChar)
        defaultChar.assign(lpDefaultChar, ::strnlen(lpDefaultChar, 2));
    const auto converted = platform::base::Convert(Encoding::Utf16, *encoding,
                                                   reinterpret_cast<const char*>(lpWideCharStr),
                                                   length * 2, defaultChar);
    if (!converted)
        return platform::base::Fail(ERROR_INVALID_PARAMETER);
    // Reports whether any character was replaced, by the default character or by '?'.
    if (lpUsedDefaultChar)
        *lpUsedDefaultChar = converted->replaced ? TRUE : FALSE;
    return platform::base::DeliverUnits(converted->bytes.data(), converted->bytes.size(), lpMultiByteStr,
                                        cbMultiByte);
}
