#pragma once
// The COM library as the system's programs call it: apartments, class
// objects, activation (in-process and local servers), the active-object
// table and task memory.
//
// Every thread that calls CoInitialize(Ex) is a single-threaded apartment:
// calls from other processes into its objects are served on it, through its
// message queue, in order with the messages posted to it.

#include "platform/base/guid.h"
#include "platform/base/oleauto.h"
#include "platform/base/unknown.h"
#include "platform/com/interface.h"

// ---- codes the COM library adds -------------------------------------------------
constexpr HRESULT CO_E_DLLNOTFOUND = MAKE_HRESULT_FROM_BITS(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = MAKE_HRESULT_FROM_BITS(0x800401F9);
constexpr HRESULT CO_E_SERVER_STOPPING = MAKE_HRESULT_FROM_BITS(0x80080008);
constexpr HRESULT CO_E_WRONG_SERVER_IDENTITY = MAKE_HRESULT_FROM_BITS(0x80004015);
constexpr HRESULT CO_S_NOTALLINTERFACES = MAKE_HRESULT_FROM_BITS(0x00080012);
constexpr HRESULT RPC_E_SERVER_DIED_DNE = MAKE_HRESULT_FROM_BITS(0x80010012);
constexpr HRESULT RPC_E_SERVERCALL_RETRYLATER = MAKE_HRESULT_FROM_BITS(0x8001010A);
constexpr HRESULT OLE_E_NOCONNECTION = MAKE_HRESULT_FROM_BITS(0x80040004);

// ---- apartments --------------------------------------------------------------------
enum COINIT : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

// The first call on a thread returns S_OK, later ones S_FALSE; each needs a
// CoUninitialize. The thread becomes a single-threaded apartment whatever
// the flags say (the system uses no other kind).
HRESULT CoInitialize(LPVOID pvReserved);
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void CoUninitialize();

// Accepted and recorded; who may call in is decided by the transport:
// only processes of the same user can connect.
struct SOLE_AUTHENTICATION_SERVICE;
constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD EOAC_NONE = 0;
HRESULT CoInitializeSecurity(void* pSecDesc, LONG cAuthSvc, SOLE_AUTHENTICATION_SERVICE* asAuthSvc,
                             void* pReserved1, DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList,
                             DWORD dwCapabilities, void* pReserved3);

// ---- class objects -------------------------------------------------------------------
enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
    CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
    CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
};

enum REGCLS : DWORD {
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
    REGCLS_MULTI_SEPARATE = 2,
    REGCLS_SUSPENDED = 4,
    REGCLS_SURROGATE = 8,
};

// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;

protected:
    ~IClassFactory() = default;
};

template <>
struct platform::com::InterfaceTraits<IClassFactory> {
    static const IID& Iid() { return IID_IClassFactory; }
};

// Registers a class object for other processes (CLSCTX_LOCAL_SERVER) and for
// this one (CLSCTX_INPROC_SERVER). Calls from other processes reach it on the
// registering thread. REGCLS_SINGLEUSE serves one activation, after which the
// class is hidden from others; REGCLS_SUSPENDED hides it until
// CoResumeClassObjects.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);
HRESULT CoSuspendClassObjects();
HRESULT CoResumeClassObjects();

// CLSCTX_INPROC_SERVER: a class registered in this process, else HKCR
// CLSID\{...}\InprocServer32 (the library is loaded and asked through
// DllGetClassObject). CLSCTX_LOCAL_SERVER: a running server's class object,
// else the server is started ("LocalServer32" with "-Embedding", or the
// service named by the AppID's "LocalService") and waited for, bounded.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved, REFIID riid, LPVOID* ppv);
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

// The entry points an in-process server exports.
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
using PFN_DllCanUnloadNow = HRESULT (*)();

// ProgID to CLSID through HKCR\<ProgID>\CLSID (following CurVer).
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid);

// ---- the active-object table ----------------------------------------------------------
// An object registered here is found by GetActiveObject from any process of
// the same user. ACTIVEOBJECT_WEAK is treated as strong: the table keeps its
// reference until RevokeActiveObject.
constexpr DWORD ACTIVEOBJECT_STRONG = 0x0;
constexpr DWORD ACTIVEOBJECT_WEAK = 0x1;
HRESULT RegisterActiveObject(IUnknown* punk, REFCLSID rclsid, DWORD dwFlags, DWORD* pdwRegister);
HRESULT RevokeActiveObject(DWORD dwRegister, void* pvReserved);
HRESULT GetActiveObject(REFCLSID rclsid, void* pvReserved, IUnknown** ppunk);

// ---- task memory -------------------------------------------------------------------------
LPVOID CoTaskMemAlloc(SIZE_T cb);
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void CoTaskMemFree(LPVOID pv);

// ---- settings of the calls between processes ------------------------------------------------
namespace platform::com {

struct CallSettings {
    // A call whose peer neither answers nor closes the connection within this
    // time fails with RPC_S_SERVER_UNAVAILABLE.
    DWORD callTimeoutMs = 60000;
    // How long activation waits for a started server to register its class.
    DWORD activationTimeoutMs = 30000;
};

// Process-wide; tests and tools shorten the waits. Also read once from the
// environment (VARNICK_COM_CALL_TIMEOUT_MS, VARNICK_COM_ACTIVATION_TIMEOUT_MS)
// so that servers started for a test inherit them.
CallSettings GetCallSettings();
void SetCallSettings(const CallSettings& settings);

} // namespace platform::com
