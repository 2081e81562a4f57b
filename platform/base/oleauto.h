#pragma once
// OLE Automation values: BSTR, VARIANT, SAFEARRAY and DATE, with the
// functions that create, copy, convert and free them. Semantics follow what
// the system's code relies on; see the tests for the cases pinned.

#include "platform/base/unknown.h"
#include "platform/base/wintypes.h"

#include <ctime>
#include <string>
#include <string_view>

// ---- BSTR -------------------------------------------------------------------
// A BSTR points at UTF-16 text preceded by its byte length (a 32-bit value)
// and followed by a terminating zero. A null BSTR is the empty string.
using BSTR = OLECHAR*;

BSTR SysAllocString(const OLECHAR* psz);
BSTR SysAllocStringLen(const OLECHAR* pch, UINT cch);       // pch may be null: zero-filled
BSTR SysAllocStringByteLen(const char* psz, UINT len);      // raw bytes, not converted
int SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
int SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT cch);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

constexpr DWORD NORM_IGNORECASE = 0x00000001;
constexpr HRESULT VARCMP_LT = 0;
constexpr HRESULT VARCMP_EQ = 1;
constexpr HRESULT VARCMP_GT = 2;
constexpr HRESULT VARCMP_NULL = 3;
// Compares two BSTRs by UTF-16 code unit over their whole counted length
// (null equals empty). NORM_IGNORECASE folds ASCII letters only: full-width
// letters and kana keep their identity. The locale is not consulted.
HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID lcid, DWORD dwFlags);

// ---- DATE -------------------------------------------------------------------
// Days since 1899-12-30 00:00:00 in local time; the fraction is the time of day.
using DATE = double;

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

void GetLocalTime(SYSTEMTIME* lpSystemTime);
void GetSystemTime(SYSTEMTIME* lpSystemTime);  // UTC
// Both round to the nearest whole second. Return FALSE for dates out of range.
// Dates before 1899-12-30 are negative, and their fraction still counts
// forward from the start of the day: -1.25 is 1899-12-29 06:00. The range is
// 0100-01-01 to 9999-12-31.
INT SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DATE* pvtime);
INT VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* lpSystemTime);

namespace platform::base {
// Local time (TZ is honoured on every call), whole seconds. A time that
// cannot be represented gives 0 (no date) and (time_t)-1 respectively.
DATE OleDateFromUnixTime(std::time_t time);
std::time_t UnixTimeFromOleDate(DATE date);
// The local time now, milliseconds dropped.
DATE NowAsOleDate();
} // namespace platform::base

// ---- SAFEARRAY --------------------------------------------------------------
struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[2];  // the system uses one or two dimensions
};

constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_DISPATCH = 0x0400;
constexpr USHORT FADF_VARIANT = 0x0800;
constexpr USHORT FADF_HAVEVARTYPE = 0x0080;

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);  // nDim counts from 1
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
// Arrays come from SafeArrayCreate only. rgsabound keeps the bounds in the
// order given at creation; rgIndices[0] indexes the first dimension, which
// varies fastest in memory. Elements are copied in and out (BSTRs and
// VARIANTs deep-copied, interfaces AddRef'd). GetElement treats pv as
// uninitialised storage. PutElement takes the value itself for BSTR,
// IUnknown and IDispatch arrays and a pointer to it for every other type.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew);  // last dimension

// ---- VARIANT ----------------------------------------------------------------
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

using VARIANT_BOOL = SHORT;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct tagVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        ULONGLONG ullVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        float* pfltVal;
        double* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        PVOID byref;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
    };
};

constexpr USHORT VARIANT_NOVALUEPROP = 0x1;
constexpr USHORT VARIANT_ALPHABOOL = 0x2;

void VariantInit(VARIANTARG* pvarg);
HRESULT VariantClear(VARIANTARG* pvarg);
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
// Conversions between the numeric types, BOOL (-1/0), DATE and BSTR as OLE
// Automation defines them: overflow gives DISP_E_OVERFLOW, an unsupported pair
// DISP_E_TYPEMISMATCH, text that is not a number DISP_E_TYPEMISMATCH.
// References are followed; the destination may be the source and is left
// untouched when the conversion fails. Reals narrowed to integers round half
// to even. VT_NULL converts only to VT_NULL and VT_EMPTY; anything converts
// to VT_EMPTY; arrays only to their own type; VT_UNKNOWN and VT_DISPATCH
// only into each other (by QueryInterface).
// Numbers format and parse in the invariant "C" form (15 significant digits
// for R8, 7 for R4, "1E+20" style exponents); text must be ASCII. BOOL
// becomes "-1"/"0", or "True"/"False" with VARIANT_ALPHABOOL, and parses
// from "True"/"False" (any case) or a number. Dates format as
// "YYYY/MM/DD hh:mm:ss" (the time part left out at midnight) and parse from
// that form, with '-' as date separator, single digits and optional seconds,
// or a time alone (on 1899/12/30).
HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                          VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid,
                            USHORT wFlags, VARTYPE vt);

// Two-way helpers for the system's own code.
namespace platform::base {
// Bytes one value of a base type takes in a VARIANT or SAFEARRAY element
// (VT_VARIANT: a whole VARIANT); 0 for types that carry no value.
ULONG VartypeSize(VARTYPE vt);
std::u16string BstrToU16(BSTR bstr);
BSTR BstrFromU16(std::u16string_view text);
BSTR BstrFromUtf8(std::string_view utf8);
std::string BstrToUtf8(BSTR bstr);
} // namespace platform::base
