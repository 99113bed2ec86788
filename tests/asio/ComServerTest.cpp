#include "asio/AsioServer.h"
#include "tests/support/DriverFixture.h"

#include <functional>
#include <thread>
#include <vector>

namespace {

// An outer object that only counts what the aggregated driver forwards to it.
class CountingOuter : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = NULL;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++mAddRefs; }
    // Returns the number of releases so far, not a remaining count, and deletes nothing: the
    // object lives on the test's stack.
    ULONG STDMETHODCALLTYPE Release() override { return ++mReleases; }
    ULONG mAddRefs = 0;
    ULONG mReleases = 0;
};

class ComServer : public DriverTest {
protected:
    // The caller owns the returned reference. A fatal assertion cannot be used in a function that
    // returns a value, so callers check for null themselves.
    IClassFactory* Factory(const GUID& clsid = kClsid, REFIID iid = IID_IClassFactory) {
        void* factory = NULL;
        EXPECT_EQ(AsioDllGetClassObject(clsid, iid, &factory), S_OK);
        return static_cast<IClassFactory*>(factory);
    }
};

// What the creation function of a factory's template gives back, for the failures
// that the driver's own creation cannot be made to show.
CUnknown* CreateNothing(const CLSID*, IUnknown*, HRESULT*) {
    return NULL;
}

CUnknown* CreateFailing(const CLSID*, IUnknown* outer, HRESULT* result) {
    *result = E_ACCESSDENIED;
    return new CUnknown(L"failing", outer, result);
}

TEST_F(ComServer, ClassObjectsOnlyForConfiguredClsidsAndFactoryIids) {
    // IID_IUnknown gives a factory that works exactly like one asked for as such.
    for (REFIID iid : {IID_IUnknown, IID_IClassFactory}) {
        IClassFactory* factory = Factory(kClsid, iid);
        ASSERT_NE(factory, nullptr);
        void* driver = NULL;
        ASSERT_EQ(factory->CreateInstance(NULL, kClsid, &driver), S_OK);
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(static_cast<IASIO*>(driver)->getDriverVersion(), 1037);
        EXPECT_EQ(static_cast<IASIO*>(driver)->Release(), 0u);
        EXPECT_EQ(factory->Release(), 0u);
    }
    EXPECT_EQ(CBaseObject::ObjectCount(), 0);
}

// COM callers test the pointer as often as the result: every failing call leaves it
// NULL, whatever it held before, and creates nothing that stays.
TEST_F(ComServer, EveryFailureLeavesTheInterfacePointerNull) {
    const GUID unknownClsid = {0x0BADF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    CClassFactory outOfMemory({kClsid, L"ASIODRV", &CreateNothing});
    CClassFactory failing({kClsid, L"ASIODRV", &CreateFailing});
    void* created = NULL;
    ASSERT_EQ(factory->CreateInstance(NULL, IID_IUnknown, &created), S_OK);
    INonDelegatingUnknown* driver = static_cast<INonDelegatingUnknown*>(created);
    CountingOuter outer;

    struct Case {
        const char* what;
        std::function<HRESULT(void**)> call;
        HRESULT expected;
    };
    const Case cases[] = {
        {"DllGetClassObject, a CLSID no instance has",
         [&](void** p) { return AsioDllGetClassObject(unknownClsid, IID_IClassFactory, p); },
         CLASS_E_CLASSNOTAVAILABLE},
        {"DllGetClassObject, an IID other than the factory's",
         [&](void** p) { return AsioDllGetClassObject(kClsid, kClsid, p); }, E_NOINTERFACE},
        {"factory QueryInterface, an IID other than its own",
         [&](void** p) { return factory->QueryInterface(kClsid, p); }, E_NOINTERFACE},
        {"CreateInstance, aggregated for an IID other than IUnknown",
         [&](void** p) { return factory->CreateInstance(&outer, kClsid, p); }, E_NOINTERFACE},
        {"CreateInstance, an IID the driver does not offer",
         [&](void** p) { return factory->CreateInstance(NULL, kOtherClsid, p); }, E_NOINTERFACE},
        {"CreateInstance, out of memory",
         [&](void** p) { return outOfMemory.CreateInstance(NULL, IID_IUnknown, p); },
         E_OUTOFMEMORY},
        {"CreateInstance, the object's construction failed",
         [&](void** p) { return failing.CreateInstance(NULL, IID_IUnknown, p); }, E_ACCESSDENIED},
        {"NonDelegatingQueryInterface, an IID the driver does not offer",
         [&](void** p) { return driver->NonDelegatingQueryInterface(kOtherClsid, p); },
         E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* pointer = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(c.call(&pointer), c.expected);
        EXPECT_EQ(pointer, nullptr);
    }
    // A null destination is refused, not written through.
    EXPECT_EQ(AsioDllGetClassObject(kClsid, IID_IClassFactory, NULL), E_POINTER);
    EXPECT_EQ(factory->CreateInstance(NULL, kClsid, NULL), E_POINTER);

    EXPECT_EQ(outer.mAddRefs, 0u);
    EXPECT_EQ(CBaseObject::ObjectCount(), 1) << "only the driver created first lives";
    EXPECT_EQ(driver->NonDelegatingRelease(), 0u);
    EXPECT_EQ(CBaseObject::ObjectCount(), 0);
    EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(ComServer, AnAggregatedDriverForwardsItsIUnknownToTheOuterObject) {
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    CountingOuter outer;
    void* inner = NULL;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &inner), S_OK);
    factory->Release();
    // This pointer is the driver's own unknown, which counts on the driver itself; the IASIO
    // obtained through it counts on the outer object.
    INonDelegatingUnknown* nonDelegating = static_cast<INonDelegatingUnknown*>(inner);
    void* asio = NULL;
    ASSERT_EQ(nonDelegating->NonDelegatingQueryInterface(kClsid, &asio), S_OK);
    EXPECT_EQ(outer.mAddRefs, 1u) << "the handed-out IASIO counts on the outer object";
    static_cast<IASIO*>(asio)->AddRef();
    static_cast<IASIO*>(asio)->Release();
    // Two AddRefs: one from the query, one from the explicit call.
    EXPECT_EQ(outer.mAddRefs, 2u);
    EXPECT_EQ(outer.mReleases, 1u);
    EXPECT_EQ(CBaseObject::ObjectCount(), 1);
    // The driver's own count was 1, so this destroys it although the outer object has seen one
    // AddRef more than Releases. The asio pointer is dead from here on.
    EXPECT_EQ(nonDelegating->NonDelegatingRelease(), 0u);
    EXPECT_EQ(CBaseObject::ObjectCount(), 0);
}

TEST_F(ComServer, ReferenceCountsAndUnloading) {
    EXPECT_EQ(AsioDllCanUnloadNow(), S_OK);
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    // The host may call it again at any time: the DLL must not go from under it.
    EXPECT_EQ(AsioDllCanUnloadNow(), S_FALSE) << "a class factory the host holds";
    EXPECT_EQ(factory->AddRef(), 2u);
    EXPECT_EQ(factory->Release(), 1u);

    HRESULT result = S_OK;
    CUnknown* object = AsioDriver::CreateInstance(&kClsid, NULL, &result);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->NonDelegatingAddRef(), 1u);
    EXPECT_EQ(object->NonDelegatingAddRef(), 2u);
    EXPECT_EQ(object->NonDelegatingRelease(), 1u);
    EXPECT_EQ(object->NonDelegatingRelease(), 0u);
    EXPECT_EQ(CBaseObject::ObjectCount(), 0);

    void* unknown = NULL;
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(unknown, static_cast<void*>(factory));
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, NULL), E_POINTER);
    EXPECT_EQ(factory->Release(), 1u);

    // A lock outlives the factory it was taken through.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(AsioDllCanUnloadNow(), S_FALSE) << "a server lock";
    factory = Factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(AsioDllCanUnloadNow(), S_OK);

    // A driver object alone keeps it too.
    object = AsioDriver::CreateInstance(&kClsid, NULL, &result);
    ASSERT_NE(object, nullptr);
    object->NonDelegatingAddRef();
    EXPECT_EQ(AsioDllCanUnloadNow(), S_FALSE) << "a live driver object";
    EXPECT_EQ(object->NonDelegatingRelease(), 0u);
    EXPECT_EQ(AsioDllCanUnloadNow(), S_OK);
}

// Hosts lock, create and release from several threads at once: a count that lost
// one change would let the DLL go under a host, or never let it go.
TEST_F(ComServer, CountsStayExactUnderManyHostThreads) {
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    const int kThreads = 4;
    const int kRounds = 100000;
    // More references than lost changes could take away, so that a count that loses
    // some shows as a wrong number rather than as a factory freed under the threads.
    const ULONG kCushion = kThreads * kRounds;
    for (ULONG i = 0; i < kCushion; ++i) {
        factory->AddRef();
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([factory, t] {
            for (int i = 0; i < kRounds; ++i) {
                factory->LockServer(TRUE);
                factory->AddRef();
                factory->Release();
                factory->LockServer(FALSE);
                // The object count, by objects that come and go.
                if (i % 8 == t) {
                    HRESULT result = S_OK;
                    CUnknown* object = new CUnknown(L"counted", NULL, &result);
                    object->NonDelegatingAddRef();
                    object->NonDelegatingRelease();
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(CClassFactory::ServerLockCount(), 0);
    EXPECT_EQ(CBaseObject::ObjectCount(), 0);
    EXPECT_EQ(factory->AddRef(), kCushion + 2);
    // Whatever the counts say, so that the tests after this one start clean.
    while (CClassFactory::ServerLockCount() > 0) {
        factory->LockServer(FALSE);
    }
    while (CClassFactory::ServerLockCount() < 0) {
        factory->LockServer(TRUE);
    }
    while (factory->Release() != 0) {
    }
    EXPECT_EQ(CClassFactory::FactoryCount(), 0);
    EXPECT_EQ(AsioDllCanUnloadNow(), S_OK);
}

TEST_F(ComServer, TheFirstInstanceWithAGuidIsServed) {
    GUID audioClass = vdev::kVirtualInterfaceClass;
    // The configured GUID is one lower in Data1 than the virtual device's class, and init must
    // still succeed with it.
    audioClass.Data1 -= 1;
    // Both sections carry the same driver GUID and instance number, so only the display name tells
    // which one was served.
    ConfigureText(L"[DriverInterface]\r\nInterfaceGUID=" + GuidText(audioClass) +
                  L"\r\n[ASIO]\r\nAsioDriverGUID=" + GuidText(kClsid) +
                  L"\r\nAsioDisplayName=First\r\nAsioInstanceNumber=1\r\n[ASIO1]\r\n"
                  L"AsioDriverGUID=" +
                  GuidText(kClsid) + L"\r\nAsioDisplayName=Second\r\nAsioInstanceNumber=1\r\n");
    AddDevice();
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    void* driver = NULL;
    ASSERT_EQ(factory->CreateInstance(NULL, kClsid, &driver), S_OK);
    factory->Release();
    IASIO* asio = static_cast<IASIO*>(driver);
    ASSERT_EQ(asio->init(NULL), ASIOTrue);
    // getDriverName takes no length; ASIO limits the name to 32 bytes including the terminator.
    char name[32];
    asio->getDriverName(name);
    EXPECT_STREQ(name, "First");
    asio->Release();
}

} // namespace
