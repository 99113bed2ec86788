#pragma once

#include "libwn/WnTrace.h"

#include <stdint.h>
#include <string>
#include <vector>

// What one case found wrong; empty when it passed.
struct FuzzFindings {
    std::vector<std::string> problems;
    std::vector<std::string> notes; // how the case was built, printed with a failure

    void Fail(const char* format, ...);
    bool Passed() const { return problems.empty(); }
};

// The active trace context while it lives: every line is formatted as in the
// product, the Error lines are kept, the others only counted.
class FuzzTrace : public WnTraceLogContext {
public:
    FuzzTrace();
    ~FuzzTrace() override;
    void WriteLine(const char* line) override;

    const std::vector<std::string>& ErrorLines() const { return mErrors; }
    size_t LineCount() const { return mLines; }

private:
    WnTraceLogContext* mPrevious;
    std::vector<std::string> mErrors;
    size_t mLines;
};

// The seed of case number index of a run.
uint64_t CaseSeed(uint64_t runSeed, uint64_t index);

// One case of the host driving the driver against a device whose answers are changed.
// Needs the bus installed and the driver's configuration loaded (ConfigureDriverFuzz).
void ConfigureDriverFuzz(const std::wstring& folder);
FuzzFindings RunDriverCase(uint64_t caseSeed);
// Per request code over every case run so far: answers changed.
const std::vector<unsigned>& ChangedAnswersByCode();

// One mutated custom.ini, loaded as the DLL loads it, in the case's folder; one
// mutated virtual_device.ini, read as the virtual DLL reads it: from beside the
// program, whose folder this must be, then opened by the driver as configured by
// ConfigureDriverFuzz.
FuzzFindings RunCustomIniCase(uint64_t caseSeed, const std::wstring& folder);
FuzzFindings RunDeviceIniCase(uint64_t caseSeed, const std::wstring& folder);

// The valid files the settings cases mutate.
void SetSettingsSamples(const std::string& customIni, const std::string& deviceIni);
