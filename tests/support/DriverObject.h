#pragma once

#include "asio/AsioDriver.h"

// A driver object as a host gets it from the class factory: its IASIO with one
// reference, or NULL when the instance cannot be created.
inline IASIO* CreateDriverObject(const GUID& clsid) {
    HRESULT result = S_OK;
    CUnknown* object = AsioDriver::CreateInstance(&clsid, NULL, &result);
    if (object == NULL) {
        return NULL;
    }
    object->NonDelegatingAddRef();
    void* asio = NULL;
    object->NonDelegatingQueryInterface(clsid, &asio);
    object->NonDelegatingRelease();
    return static_cast<IASIO*>(asio);
}
