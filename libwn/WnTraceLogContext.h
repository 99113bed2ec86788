#pragma once

#include "libwn/WnCriticalSection.h"
#include "libwn/WnTraceLogFile.h"

#include <windows.h>
#include <stdarg.h>

// One entry of a trace bit table; the table ends at the first entry with a negative
// bit number or a null tag or name. The context keeps the pointers, so the table and
// its strings must outlive it.
struct TraceBitInfo {
    int traceBitNb;
    const char* tag;
    const char* name;
};

// Formats trace messages, cuts them into lines with a header in front of each and
// sends every finished line to the debugger and, when enabled, to the trace file.
class WnTraceLogContext {
public:
    static const DWORD kConstructedMarker = 0x46454542; // "BEEF"
    static const DWORD kInitialTraceMask = 0x7;         // Error, Warning, Info
    static const size_t kMessageChars = 1024;
    static const size_t kLineBytes = 512;
    static const size_t kPrefixBytes = 44;
    static const size_t kNameChars = 40;

    explicit WnTraceLogContext(const wchar_t* name);
    virtual ~WnTraceLogContext();
    WnTraceLogContext(const WnTraceLogContext&) = delete;
    WnTraceLogContext& operator=(const WnTraceLogContext&) = delete;

    // Sends one finished, terminated line to the debugger and the open trace file.
    virtual void WriteLine(const char* line);
    // Writes the line header (prefix, "[architecture process] ", "(thread) ", tag)
    // and returns its length.
    virtual DWORD FormatLineHeader(int traceBitNb, char* buffer, DWORD space);

    void VPrintfEx(int traceBitNb, const char* format, va_list args);
    void VPrintfEx(int traceBitNb, const wchar_t* format, va_list args);
    void PrintfEx(const char* format, ...);

    void SetTraceBitInfo(const TraceBitInfo* table);
    void SetPrefix(const wchar_t* name);
    void SetTraceFile(const wchar_t* path);
    void SetTraceFileAppend(bool append) { mAppend = append; }
    void SetTraceMask(DWORD mask) { mTraceMask = mask; }
    // The version the line that starts each opened trace file names (0 until set).
    void SetModuleVersion(long version) { mModuleVersion = version; }
    // Opens the file and writes its first line for this writer, which names the
    // architecture, the process, the host program and the module version.
    DWORD SetTraceFileEnable(bool enable);
    void PrintGuid(const GUID& guid);

    DWORD GetTraceMask() const { return mTraceMask; }
    const char* GetTraceBitTag(int traceBitNb) const;
    const char* GetTraceBitName(int traceBitNb) const;
    const wchar_t* GetTraceFile() const { return mTraceFilePathAndName; }
    bool GetTraceFileEnable() const { return mFileOutputEnabled; }
    bool GetTraceFileAppend() const { return mAppend; }
    const char* GetPrefix() const { return mPrefix; }
    long GetModuleVersion() const { return mModuleVersion; }
    const wchar_t* GetName() const { return mName; }

private:
    struct BitEntry {
        const char* tag;
        const char* name;
    };

    bool IsConstructed(const char* operation) const;
    template <class C> void FormatAndOutput(int traceBitNb, const C* format, va_list args);
    template <class C> void OutputMessage(const C* text, int traceBitNb);
    void BuildOpenedLine(char* line, size_t maxChars);

    DWORD mConstructed;
    DWORD mTraceMask;
    WnTraceLogFileBuffered mFile;
    wchar_t mTraceFilePathAndName[MAX_PATH];
    bool mFileOutputEnabled;
    bool mAppend;
    char mPrefix[kPrefixBytes];
    wchar_t mName[kNameChars];
    WnCriticalSection mLock;
    DWORD mColumn;
    BitEntry mBits[32];
    long mModuleVersion;
};

// "x64" or "x86": the architecture the code was built for, as trace lines name it.
const char* WnTraceArchitecture();

// The context that exists from static construction to static destruction of the
// module, and the active one, through which every trace call goes.
extern WnTraceLogContext gDefaultTraceContext;
extern WnTraceLogContext* gTraceContext;
