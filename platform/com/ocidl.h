/*
 * Declares the connection-point interfaces through which an object delivers events to sinks that
 * its clients advise. A client asks an IConnectionPointContainer for the point of one outgoing
 * interface. It calls Advise on that point with its sink and gets a cookie, and later passes that
 * cookie to Unadvise. The two enumerator interfaces walk the points of a container and the
 * connections of a point. The InterfaceTraits specializations tie each interface to its IID for
 * the platform::com helpers. The protected destructors mean that no caller can delete an object
 * through these interfaces, so lifetime goes only through Release.
 */
#pragma once
// Connection points: how an object hands events to the sinks its clients
// advise.

#include "platform/com/objbase.h"

// Declared ahead of the others because IEnumConnectionPoints hands out IConnectionPoint pointers
// before that interface is defined.
struct IConnectionPoint;

// One advised connection, which pairs the sink with the cookie Advise returned for it.
struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};

// {B196B287-BAB4-101A-B69C-00AA00341D07}
inline constexpr IID IID_IEnumConnections{0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// {B196B285-BAB4-101A-B69C-00AA00341D07}
inline constexpr IID IID_IEnumConnectionPoints{0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// {B196B286-BAB4-101A-B69C-00AA00341D07}
inline constexpr IID IID_IConnectionPoint{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// {B196B284-BAB4-101A-B69C-00AA00341D07}
inline constexpr IID IID_IConnectionPointContainer{0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// Next fills up to cConnections entries of rgcd and reports how many it filled through pcFetched.
struct IEnumConnections : IUnknown {
    virtual HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;

protected:
    ~IEnumConnections() = default;
};

struct IEnumConnectionPoints : IUnknown {
    virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;

protected:
    ~IEnumConnectionPoints() = default;
};

struct IConnectionPointContainer : IUnknown {
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

struct IConnectionPoint : IUnknown {
    virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;

protected:
    ~IConnectionPoint() = default;
};

// Each specialization lets the platform::com helpers find the IID of an interface from its type
// alone.
template <>
struct platform::com::InterfaceTraits<IEnumConnections> {
    static const IID& Iid() { return IID_IEnumConnections; }
};
template <>
struct platform::com::InterfaceTraits<IEnumConnectionPoints> {
    static const IID& Iid() { return IID_IEnumConnectionPoints; }
};
template <>
struct platform::com::InterfaceTraits<IConnectionPointContainer> {
    static const IID& Iid() { return IID_IConnectionPointContainer; }
};
template <>
struct platform::com::InterfaceTraits<IConnectionPoint> {
    static const IID& Iid() { return IID_IConnectionPoint; }
};
