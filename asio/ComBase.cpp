#include "asio/ComBase.h"

#include <new>

namespace {

std::atomic<LONG> gObjectCount(0);
std::atomic<LONG> gFactoryCount(0);
std::atomic<LONG> gServerLockCount(0);

} // namespace

CBaseObject::CBaseObject(const wchar_t*) {
    ++gObjectCount;
}

CBaseObject::~CBaseObject() {
    --gObjectCount;
}

LONG CBaseObject::ObjectCount() {
    return gObjectCount;
}

// Without an outer object the owner is this object's own non-delegating unknown, seen as an
// IUnknown. The count starts at 0, so whoever creates the object must add the first reference.
CUnknown::CUnknown(const wchar_t* name, IUnknown* outer, HRESULT*)
    : CBaseObject(name),
      mOwner(outer != NULL
                 ? outer
                 : reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this))),
      mRefCount(0) {}

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (object == NULL) {
        return E_POINTER;
    }
    if (IsEqualIID(iid, IID_IUnknown)) {
        // Hands out the non-delegating unknown, not the owner: an outer object needs a pointer
        // that controls this object itself, and the owner would lead back to the outer one.
        return GetInterface(reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this)),
                            object);
    }
    *object = NULL;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() {
    const LONG count = ++mRefCount;
    return static_cast<ULONG>(count > 1 ? count : 1);
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease() {
    const LONG count = --mRefCount;
    if (count == 0) {
        // Anything the destructor does with the object's own references must not
        // start a second destruction.
        mRefCount = 1;
        OnLastRelease();
        return 0;
    }
    return static_cast<ULONG>(count > 1 ? count : 1);
}

HRESULT GetInterface(IUnknown* unknown, void** object) {
    if (object == NULL) {
        return E_POINTER;
    }
    *object = unknown;
    unknown->AddRef();
    return S_OK;
}

CClassFactory::CClassFactory(const ClassFactoryTemplate& classTemplate)
    : mTemplate(classTemplate), mRefCount(0) {
    ++gFactoryCount;
}

CClassFactory::~CClassFactory() {
    --gFactoryCount;
}

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID iid, void** object) {
    if (object == NULL) {
        return E_POINTER;
    }
    *object = NULL;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef() {
    return ++mRefCount;
}

ULONG STDMETHODCALLTYPE CClassFactory::Release() {
    const ULONG count = --mRefCount;
    if (count == 0) {
        delete this;
    }
    return count;
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* outer, REFIID iid,
                                                        void** object) {
    if (object == NULL) {
        return E_POINTER;
    }
    // COM callers test the pointer as often as the result: every failure leaves it NULL.
    *object = NULL;
    // An aggregated object can only be created for its non-delegating unknown.
    if (outer != NULL && !IsEqualIID(iid, IID_IUnknown)) {
        return E_NOINTERFACE;
    }
    HRESULT result = S_OK;
    CUnknown* created = mTemplate.create(&mTemplate.clsid, outer, &result);
    if (created == NULL) {
        return E_OUTOFMEMORY;
    }
    if (FAILED(result)) {
        delete created;
        return result;
    }
    // A failed query releases the object to 0 and so destroys it.
    created->NonDelegatingAddRef();
    result = created->NonDelegatingQueryInterface(iid, object);
    created->NonDelegatingRelease();
    return result;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock) {
    if (lock) {
        ++gServerLockCount;
    } else {
        --gServerLockCount;
    }
    return S_OK;
}

LONG CClassFactory::ServerLockCount() {
    return gServerLockCount;
}

LONG CClassFactory::FactoryCount() {
    return gFactoryCount;
}
