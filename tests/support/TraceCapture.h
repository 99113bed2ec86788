#pragma once

#include "libwn/WnTrace.h"

#include <string>
#include <vector>

// A trace context that records every finished line instead of (as well as) sending
// it to the debugger, and that is the active context for its lifetime. Lines may be
// written and counted from any thread.
class TraceCapture : public WnTraceLogContext {
public:
    explicit TraceCapture(const wchar_t* name = L"capture", DWORD mask = 0xFFFFFFFF);
    ~TraceCapture() override;

    void WriteLine(const char* line) override;

    // A copy: other threads may be writing.
    std::vector<std::string> Lines() const;
    // Every line joined, in order.
    std::string Text() const;
    // Number of written lines that contain the text.
    size_t Count(const std::string& text) const;
    void Clear();

private:
    WnTraceLogContext* mPrevious;
    mutable WnCriticalSection mLinesLock;
    std::vector<std::string> mLines;
};

// What every line's header names after the prefix: the architecture and the process.
std::string WriterTag();

// The header the capture context writes for a bit on this thread (no prefix).
std::string HeaderFor(int traceBitNb, const char* tag);
