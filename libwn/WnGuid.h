#pragma once

#include <windows.h>

class WnGuid {
public:
    WnGuid() : mGuid() {}

    // Registry form with braces. On failure the GUID is not to be relied on.
    HRESULT GuidFromString(LPCWSTR text);

    const GUID& Get() const { return mGuid; }

private:
    GUID mGuid;
};
