/*
 * Keeps finished trace lines in memory while the object serves as the global trace context, so
 * that tests can search them. Construction remembers the context it replaces and destruction puts
 * that one back, so nested captures must end in reverse order.
 */
#include "tests/support/TraceCapture.h"

TraceCapture::TraceCapture(const wchar_t* name, DWORD mask)
    : WnTraceLogContext(name), mPrevious(gTraceContext) {
    SetTraceBitInfo(gDriverTraceBits);
    SetTraceMask(mask);
    // Done last: a line traced through the global pointer then finds the bits and the mask already
    // set.
    gTraceContext = this;
}

TraceCapture::~TraceCapture() {
    gTraceContext = mPrevious;
}

void TraceCapture::WriteLine(const char* line) {
    WnTraceLogContext::WriteLine(line);
    WnCriticalSectionLock lock(mLinesLock);
    mLines.push_back(line);
}

std::vector<std::string> TraceCapture::Lines() const {
    WnCriticalSectionLock lock(mLinesLock);
    return mLines;
}

void TraceCapture::Clear() {
    WnCriticalSectionLock lock(mLinesLock);
    mLines.clear();
}

std::string TraceCapture::Text() const {
    WnCriticalSectionLock lock(mLinesLock);
    std::string text;
    for (const std::string& line : mLines) {
        text += line;
    }
    return text;
}

size_t TraceCapture::Count(const std::string& text) const {
    WnCriticalSectionLock lock(mLinesLock);
    size_t n = 0;
    for (const std::string& line : mLines) {
        if (line.find(text) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

std::string WriterTag() {
    return std::string("[") + (sizeof(void*) == 8 ? "x64 " : "x86 ") +
           std::to_string(GetCurrentProcessId()) + "] ";
}

std::string HeaderFor(int traceBitNb, const char* tag) {
    std::string header = WriterTag() + "(" + std::to_string(GetCurrentThreadId()) + ") ";
    // A negative bit number leaves out the tag, which is then not read and may be null.
    if (traceBitNb >= 0) {
        header += std::string(tag) + " ";
    }
    return header;
}
