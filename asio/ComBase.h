#pragma once

#include <windows.h>
#include <unknwn.h>

#include <atomic>

// The COM object base of the driver: every object has a non-delegating unknown,
// and its public IUnknown forwards to an owner, the object itself or the outer
// object that aggregates it.

// The slots are __stdcall so that an INonDelegatingUnknown handed out as an
// IUnknown answers AddRef and Release through the same vtable positions.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Counts every live object, so that the DLL knows when it may be unloaded. Every
// count of this file is changed from any host thread, so each is atomic.
class CBaseObject {
public:
    explicit CBaseObject(const wchar_t* name);
    ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    static LONG ObjectCount();
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    CUnknown(const wchar_t* name, IUnknown* outer, HRESULT* result);
    virtual ~CUnknown() {}

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

protected:
    IUnknown* GetOwner() const { return mOwner; }
    // Runs when the last reference goes: deletes the object, unless it has to finish
    // somewhere else (the object then deletes itself once it has).
    virtual void OnLastRelease() { delete this; }

private:
    IUnknown* mOwner;
    std::atomic<LONG> mRefCount;
};

// Stores the pointer and adds a reference through its AddRef slot.
HRESULT GetInterface(IUnknown* unknown, void** object);

typedef CUnknown* (*CreateInstanceFunction)(const CLSID* clsid, IUnknown* outer, HRESULT* result);

struct ClassFactoryTemplate {
    CLSID clsid;
    const wchar_t* name;
    CreateInstanceFunction create;
};

// final: Release deletes it as exactly this type.
class CClassFactory final : public IClassFactory {
public:
    explicit CClassFactory(const ClassFactoryTemplate& classTemplate);
    ~CClassFactory();
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

    static LONG ServerLockCount();
    // Factories that exist. A host may keep one and call it long after it got it, so
    // each keeps the DLL loaded as a live object does.
    static LONG FactoryCount();

private:
    ClassFactoryTemplate mTemplate;
    std::atomic<ULONG> mRefCount;
};
