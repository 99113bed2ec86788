/*
 * Turns trace messages into lines with a header and sends them to the debugger and, once enabled,
 * to a trace file. VPrintfEx hands a message to FormatAndOutput, which formats it on the stack;
 * OutputMessage then splits it into lines under the lock and WriteLine sends them out. mColumn
 * survives between messages, so several calls can build one line. The trace mask is not tested on
 * this path; callers do that. SetTraceFile only stores a path, so it must come before
 * SetTraceFileEnable(true), which opens the file.
 */
#include "libwn/WnTraceLogContext.h"

#include "libwn/WnFaultCatch.h"
#include "libwn/WnString.h"
#include "libwn/WnTrace.h"

namespace {

const char kEmpty[] = "";

// Packs the formatting arguments and the result behind the one pointer that the fault-catching
// call passes to RunFormat.
template <class C> struct FormatJob {
    C* buffer;
    size_t size;
    const C* format;
    va_list args;
    DWORD result;
};

template <class C> void RunFormat(void* context) {
    FormatJob<C>* job = static_cast<FormatJob<C>*>(context);
    job->result = WnStringVPrintf_impl(job->buffer, job->size, job->format, job->args);
}

const char* FaultyMessageFormat(const char*) {
    return "\n*** FAULTY TRACE MESSAGE CAUGHT! TraceBitNb=%d. Format string is given in the "
           "next line.\n%s\n***\n";
}
const wchar_t* FaultyMessageFormat(const wchar_t*) {
    return L"\n*** FAULTY TRACE MESSAGE CAUGHT! TraceBitNb=%d. Format string is given in the "
           L"next line.\n%s\n***\n";
}

// The debugger line is 8-bit, so a UTF-16 format is named with %S.
const char* FormatFailedText(const char*) {
    return "WnTraceLogContext::VPrintfEx: ERROR: WnStringVPrintf_impl(%s) failed, err=%u\n";
}
const char* FormatFailedText(const wchar_t*) {
    return "WnTraceLogContext::VPrintfEx: ERROR: WnStringVPrintf_impl(%S) failed, err=%u\n";
}

inline char LowByte(char c) {
    return c;
}
inline char LowByte(wchar_t c) {
    // For example 0x0141 becomes 0x41, the letter A.
    return static_cast<char>(c & 0xFF);
}

} // namespace

const char* WnTraceArchitecture() {
    return sizeof(void*) == 8 ? "x64" : "x86";
}

WnTraceLogContext gDefaultTraceContext(L"default");
// The address is a constant, so the pointer is set before any constructor runs. A static
// constructor elsewhere that traces too early reaches zero-filled storage, and IsConstructed turns
// the call away.
WnTraceLogContext* gTraceContext = &gDefaultTraceContext;

WnTraceLogContext::WnTraceLogContext(const wchar_t* name)
    : mConstructed(0), mTraceMask(kInitialTraceMask), mFileOutputEnabled(false), mAppend(false),
      mColumn(0), mModuleVersion(0) {
    mTraceFilePathAndName[0] = 0;
    mPrefix[0] = 0;
    mName[0] = 0;
    WnStringCopy(mName, name, kNameChars);
    for (BitEntry& bit : mBits) {
        bit.tag = kEmpty;
        bit.name = kEmpty;
    }
    // Set last, so that the marker vouches for fully initialised members.
    mConstructed = kConstructedMarker;
}

WnTraceLogContext::~WnTraceLogContext() {
    mConstructed = 0;
}

bool WnTraceLogContext::IsConstructed(const char* operation) const {
    if (mConstructed == kConstructedMarker) {
        return true;
    }
    DebugPrintf("WnTraceLogContext::%s: INFO: Instance 0x%p not yet constructed or already "
                "destructed, ignoring call.\n",
                operation, this);
    return false;
}

// OutputMessage calls this with mLock held, which keeps the file from being closed between the
// test of the flag and the write. line must be terminated, as its length is counted here.
void WnTraceLogContext::WriteLine(const char* line) {
    OutputDebugStringA(line);
    if (mFileOutputEnabled) {
        mFile.WriteToFile(line, static_cast<DWORD>(WnStringLength(line)));
    }
}

DWORD WnTraceLogContext::FormatLineHeader(int traceBitNb, char* buffer, DWORD space) {
    if (space == 0) {
        return 0;
    }
    buffer[0] = 0;
    size_t length = WnStringCopy(buffer, mPrefix, space);
    // The 32-bit and the 64-bit driver, and two hosts, may share one file: every
    // line says whose it is.
    WnStringPrintfQuiet(buffer + length, space - length, "[%s %u] ", WnTraceArchitecture(),
                        GetCurrentProcessId());
    // The length is measured because the formatter returns an error code, not a count, and may
    // have cut the text. Every piece ends inside the buffer, so space - length stays at least 1. A
    // 64-bit process 1234 adds "[x64 1234] ", 11 characters.
    length += WnStringLength(buffer + length);
    WnStringPrintfQuiet(buffer + length, space - length, "(%u) ", GetCurrentThreadId());
    length += WnStringLength(buffer + length);
    if (traceBitNb >= 0) {
        WnStringPrintfQuiet(buffer + length, space - length, "%s ", GetTraceBitTag(traceBitNb));
        length += WnStringLength(buffer + length);
    }
    return static_cast<DWORD>(length);
}

void WnTraceLogContext::VPrintfEx(int traceBitNb, const char* format, va_list args) {
    if (IsConstructed("VPrintfEx")) {
        FormatAndOutput(traceBitNb, format, args);
    }
}

void WnTraceLogContext::VPrintfEx(int traceBitNb, const wchar_t* format, va_list args) {
    if (IsConstructed("VPrintfEx")) {
        FormatAndOutput(traceBitNb, format, args);
    }
}

template <class C>
void WnTraceLogContext::FormatAndOutput(int traceBitNb, const C* format, va_list args) {
    // Tracing between a failed call and its GetLastError must not change the answer.
    const DWORD lastError = GetLastError();
    C buffer[kMessageChars];
    buffer[0] = 0;
    FormatJob<C> job;
    job.buffer = buffer;
    job.size = kMessageChars;
    job.format = format;
    job.result = ERROR_SUCCESS;
    // RunFormat uses up this copy, so the caller's args stay usable and remain the caller's to
    // end.
    va_copy(job.args, args);
    // A bad pointer among the arguments must not take the host down with it.
    if (!WnCallCatchingAccessViolation(&RunFormat<C>, &job)) {
        // Prints the format string as plain data, without its arguments, so the conversion that
        // faulted is not run again. The original bit number goes into the text before the message
        // is retagged as an error.
        WnStringPrintfQuiet(buffer, kMessageChars, FaultyMessageFormat(format), traceBitNb, format);
        traceBitNb = WN_TRACE_BIT_ERROR;
    } else if (job.result != ERROR_SUCCESS) {
        // Only the debugger hears of the failure; a cut message is still traced below with the
        // part that fitted.
        DebugPrintf(FormatFailedText(format), format, job.result);
    }
    va_end(job.args);
    OutputMessage(buffer, traceBitNb);
    SetLastError(lastError);
}

template <class C> void WnTraceLogContext::OutputMessage(const C* text, int traceBitNb) {
    // Held for the whole message, so lines of two threads do not mix and mColumn stays consistent.
    // From column 0, "ab\ncd" gives a header with ab, then a header with cd; the next message
    // continues after cd without a header.
    WnCriticalSectionLock lock(mLock);
    char line[kLineBytes];
    const DWORD limit = kLineBytes - 1;
    DWORD position = 0;
    for (const C* p = text; *p != 0; ++p) {
        // A full buffer goes out without a line end. mColumn is not reset, so the rest of the line
        // gets no second header.
        if (position >= limit) {
            line[position] = 0;
            WriteLine(line);
            position = 0;
        }
        if (mColumn == 0) {
            mColumn = FormatLineHeader(traceBitNb, line + position, limit - position);
            position += mColumn;
            if (position >= limit) {
                line[position] = 0;
                WriteLine(line);
                position = 0;
            }
        }
        const char c = LowByte(*p);
        line[position++] = c;
        if (c == '\n') {
            line[position] = 0;
            mColumn = 0;
            WriteLine(line);
            position = 0;
        } else {
            ++mColumn;
        }
    }
    if (position > 0) {
        line[position] = 0;
        WriteLine(line);
    }
}

void WnTraceLogContext::PrintfEx(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrintfEx(WN_TRACE_BIT_NONE, format, args);
    va_end(args);
}

void WnTraceLogContext::SetTraceBitInfo(const TraceBitInfo* table) {
    if (!IsConstructed("SetTraceBitInfo")) {
        return;
    }
    for (BitEntry& bit : mBits) {
        bit.tag = kEmpty;
        bit.name = kEmpty;
    }
    if (table == NULL) {
        return;
    }
    // The table ends at a negative number or a null tag or name; numbers from 32 up are skipped,
    // and a repeated number takes the later entry. Only the pointers are kept, so the strings must
    // outlive their use here.
    for (const TraceBitInfo* entry = table;
         entry->traceBitNb >= 0 && entry->tag != NULL && entry->name != NULL; ++entry) {
        if (entry->traceBitNb < 32) {
            mBits[entry->traceBitNb].tag = entry->tag;
            mBits[entry->traceBitNb].name = entry->name;
        }
    }
}

void WnTraceLogContext::SetPrefix(const wchar_t* name) {
    if (!IsConstructed("SetPrefix")) {
        return;
    }
    mPrefix[0] = 0;
    if (name != NULL && name[0] != 0) {
        // The size is 2 less to leave room for the separator: if kPrefixBytes were 32, at most 29
        // characters, the 2 of ": " and the terminator would fill it exactly.
        WnStringCopy(mPrefix, name, kPrefixBytes - 2);
        WnStringAppend(mPrefix, ": ", kPrefixBytes);
    }
}

void WnTraceLogContext::SetTraceFile(const wchar_t* path) {
    if (!IsConstructed("SetTraceFile")) {
        return;
    }
    WnCriticalSectionLock lock(mLock);
    mTraceFilePathAndName[0] = 0;
    if (path != NULL) {
        WnStringCopy(mTraceFilePathAndName, path, ARRAYSIZE(mTraceFilePathAndName));
    }
}

void WnTraceLogContext::BuildOpenedLine(char* line, size_t maxChars) {
    wchar_t program[MAX_PATH];
    const DWORD chars = GetModuleFileNameW(NULL, program, ARRAYSIZE(program));
    // A result equal to the array size means the path was cut; the name is then left empty and the
    // line shows "?".
    if (chars == 0 || chars >= ARRAYSIZE(program)) {
        program[0] = 0;
    }
    const wchar_t* name = program;
    for (const wchar_t* p = program; *p != 0; ++p) {
        if (*p == L'\\' || *p == L'/') {
            name = p + 1;
        }
    }
    // Cut so that the line keeps its end within the line buffer.
    char host[200];
    WnStringCopy(host, name, ARRAYSIZE(host));
    const DWORD header = FormatLineHeader(WN_TRACE_BIT_NONE, line, static_cast<DWORD>(maxChars));
    WnStringPrintfQuiet(line + header, maxChars - header,
                        "*** trace file opened: %s driver, version %ld, process %lu, host %s ***\n",
                        WnTraceArchitecture(), mModuleVersion, GetCurrentProcessId(),
                        host[0] != 0 ? host : "?");
}

DWORD WnTraceLogContext::SetTraceFileEnable(bool enable) {
    if (!IsConstructed("SetTraceFileEnable")) {
        return ERROR_FUNCTION_FAILED;
    }
    // Asked before the lock: the module file name takes the loader's lock, and a
    // thread tracing from DllMain holds that one while it waits for ours.
    char opened[kLineBytes];
    opened[0] = 0;
    if (enable) {
        BuildOpenedLine(opened, ARRAYSIZE(opened));
    }
    WnCriticalSectionLock lock(mLock);
    // Closing comes first even when enabling, so a second enable switches to a newly set path.
    mFile.CloseFile();
    // The flag means "the file is open": it must not outlive the close.
    mFileOutputEnabled = false;
    if (!enable) {
        return ERROR_SUCCESS;
    }
    if (mTraceFilePathAndName[0] == 0) {
        DebugPrintf("WnTraceLogContext::SetTraceFileEnable: ERROR: no mTraceFilePathAndName set\n");
        return ERROR_INVALID_PARAMETER;
    }
    wchar_t path[MAX_PATH];
    const DWORD expanded = ExpandEnvironmentStringsW(mTraceFilePathAndName, path, ARRAYSIZE(path));
    // This count includes the terminator, so a result equal to the array size still fits. A failed
    // or too long expansion becomes an empty path, refused below.
    if (expanded == 0 || expanded > ARRAYSIZE(path)) {
        path[0] = 0;
    }
    // Trimmed after the expansion, so white space that came from a variable goes too.
    WnStringTrimLeft(path);
    WnStringTrimRight(path);
    if (path[0] == 0) {
        DebugPrintf("WnTraceLogContext::SetTraceFileEnable: ERROR: empty file path\n");
        return ERROR_INVALID_PARAMETER;
    }
    if (!mFile.OpenFile(path, mAppend)) {
        DebugPrintf("WnTraceLogContext::SetTraceFileEnable: ERROR: failed to open log file\n");
        return ERROR_OPEN_FAILED;
    }
    // The file only, whatever the mask: it says who wrote the lines that follow
    // with this writer's tag, which another writer's lines may come between.
    mFile.WriteToFile(opened, static_cast<DWORD>(WnStringLength(opened)));
    // Set only once the file is open, so each failure return above leaves file output off.
    mFileOutputEnabled = true;
    return ERROR_SUCCESS;
}

void WnTraceLogContext::PrintGuid(const GUID& guid) {
    if (!IsConstructed("PrintGuid")) {
        return;
    }
    // Writes no line end, so the caller's next message continues the same line.
    PrintfEx("{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
             guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
             guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

const char* WnTraceLogContext::GetTraceBitTag(int traceBitNb) const {
    // The range test matters because WN_TRACE_BIT_NONE is -1 and would index before the array.
    return (traceBitNb >= 0 && traceBitNb < 32) ? mBits[traceBitNb].tag : kEmpty;
}

const char* WnTraceLogContext::GetTraceBitName(int traceBitNb) const {
    return (traceBitNb >= 0 && traceBitNb < 32) ? mBits[traceBitNb].name : kEmpty;
}
