/*
 * Drives the driver's COM side as a host would: get a class factory, create a driver through it,
 * and release both. The tests compare reference counts, the process-wide object count and the
 * unload answer, so each object a test creates has to be gone before the count is expected to be
 * 0. Refused requests are checked for what they leave in the output pointer, and an aggregated
 * driver for where its references are counted. The last test also feeds in a configuration to see
 * which instance is served.
 */
#include "asio/AsioServer.h"
#include "tests/support/DriverFixture.h"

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

TEST_F(ComServer, ClassObjectsOnlyForConfiguredClsidsAndFactoryIids) {
    // A non-null start value makes it visible if a refused request writes to the pointer, even if
    // it only writes null.
    void* sentinel = reinterpret_cast<void*>(0x1234);
    const GUID unknown = {0x0BADF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(AsioDllGetClassObject(unknown, IID_IClassFactory, &sentinel),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(sentinel, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(AsioDllGetClassObject(kClsid, kClsid, &sentinel), E_NOINTERFACE);
    EXPECT_EQ(sentinel, reinterpret_cast<void*>(0x1234));

    // IID_IUnknown gives a factory that works exactly like one asked for as such.
    for (REFIID iid : {IID_IUnknown, IID_IClassFactory}) {
        IClassFactory* factory = Factory(kClsid, iid);
        ASSERT_NE(factory, nullptr);
        void* driver = NULL;
        // ASIO defines no interface ID of its own; the class ID doubles as the one for IASIO.
        ASSERT_EQ(factory->CreateInstance(NULL, kClsid, &driver), S_OK);
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(static_cast<IASIO*>(driver)->getDriverVersion(), 1037);
        // A result of 0 proves the driver was handed out with exactly one reference.
        EXPECT_EQ(static_cast<IASIO*>(driver)->Release(), 0u);
        EXPECT_EQ(factory->Release(), 0u);
    }
    EXPECT_EQ(CBaseObject::ObjectCount(), 0);
}

TEST_F(ComServer, FailedCreationsLeaveNoObject) {
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    CountingOuter outer;
    void* object = reinterpret_cast<void*>(0x1234);
    // Under aggregation only IID_IUnknown may be requested. This is refused with the pointer
    // untouched and the outer object never counted.
    EXPECT_EQ(factory->CreateInstance(&outer, kClsid, &object), E_NOINTERFACE);
    EXPECT_EQ(object, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(factory->CreateInstance(NULL, kClsid, NULL), E_POINTER);
    // An interface the driver does not offer: created, queried, destroyed again.
    EXPECT_EQ(factory->CreateInstance(NULL, kOtherClsid, &object), E_NOINTERFACE);
    // Unlike the refusal above, this failure overwrites the pointer with null.
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CBaseObject::ObjectCount(), 0);
    EXPECT_EQ(outer.mAddRefs, 0u);
    factory->Release();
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
    EXPECT_EQ(AsioDllCanUnloadNow(), S_OK) << "a class factory alone keeps nothing loaded";
    EXPECT_EQ(factory->AddRef(), 2u);
    EXPECT_EQ(factory->Release(), 1u);

    HRESULT result = S_OK;
    // Created directly, the object starts at count 0, so the first NonDelegatingAddRef gives 1.
    // The release that returns to 0 destroys it.
    CUnknown* object = AsioDriver::CreateInstance(&kClsid, NULL, &result);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(AsioDllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(object->NonDelegatingAddRef(), 1u);
    EXPECT_EQ(object->NonDelegatingAddRef(), 2u);
    EXPECT_EQ(object->NonDelegatingRelease(), 1u);
    EXPECT_EQ(object->NonDelegatingRelease(), 0u);
    EXPECT_EQ(CBaseObject::ObjectCount(), 0);
    EXPECT_EQ(AsioDllCanUnloadNow(), S_OK);

    // A lock keeps the DLL loaded without any driver object, until the matching FALSE.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(AsioDllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(AsioDllCanUnloadNow(), S_OK);

    void* unknown = NULL;
    // The successful query raises the factory's count from 1 to 2 and the failed ones add nothing,
    // hence the two releases at the end giving 1 and 0.
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(unknown, static_cast<void*>(factory));
    EXPECT_EQ(factory->QueryInterface(kClsid, &unknown), E_NOINTERFACE);
    EXPECT_EQ(unknown, nullptr);
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, NULL), E_POINTER);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(factory->Release(), 0u);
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
