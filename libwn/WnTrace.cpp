/*
 * Turns the printf-like entry points into calls of VPrintfEx on the active context, each with its
 * fixed trace bit, and supplies the table that gives the driver's bits their tags and names.
 * Assertions take the same path, while DebugPrintf goes around the context.
 */
#include "libwn/WnTrace.h"

#include "libwn/WnString.h"

// Rows with an empty tag are full entries, whose lines carry no word for the level; the last row
// ends the table.
const TraceBitInfo gDriverTraceBits[] = {
    {WN_TRACE_BIT_ERROR, "ERROR", "Error"},
    {WN_TRACE_BIT_WARNING, "WARNING", "Warning"},
    {WN_TRACE_BIT_INFO, "INFO", "Info"},
    {WN_TRACE_BIT_EXTINFO, "INFO", "Extended Info"},
    {WN_TRACE_BIT_ASIO_STATE, "", "ASIO calls: state changes"},
    {WN_TRACE_BIT_ASIO_QUERY, "", "ASIO calls: queries"},
    {WN_TRACE_BIT_DATAFLOW, "", "Data flow, buffer switch, etc."},
    {-1, NULL, NULL},
};

#define WN_DEFINE_TRACE_ENTRY(function, CharType, bit)                                             \
    void function(const CharType* format, ...) {                                                   \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        gTraceContext->VPrintfEx(bit, format, args);                                               \
        va_end(args);                                                                              \
    }

WN_DEFINE_TRACE_ENTRY(TraceError, char, WN_TRACE_BIT_ERROR)
WN_DEFINE_TRACE_ENTRY(TraceErrorW, wchar_t, WN_TRACE_BIT_ERROR)
WN_DEFINE_TRACE_ENTRY(TraceWarning, char, WN_TRACE_BIT_WARNING)
WN_DEFINE_TRACE_ENTRY(TraceWarningW, wchar_t, WN_TRACE_BIT_WARNING)
WN_DEFINE_TRACE_ENTRY(TraceInfo, char, WN_TRACE_BIT_INFO)
WN_DEFINE_TRACE_ENTRY(TraceInfoW, wchar_t, WN_TRACE_BIT_INFO)
WN_DEFINE_TRACE_ENTRY(TraceExtInfo, char, WN_TRACE_BIT_EXTINFO)
WN_DEFINE_TRACE_ENTRY(TraceBit8, char, WN_TRACE_BIT_8)
WN_DEFINE_TRACE_ENTRY(TraceAsioState, char, WN_TRACE_BIT_ASIO_STATE)
WN_DEFINE_TRACE_ENTRY(TraceAsioStateW, wchar_t, WN_TRACE_BIT_ASIO_STATE)
WN_DEFINE_TRACE_ENTRY(TraceAsioQuery, char, WN_TRACE_BIT_ASIO_QUERY)
WN_DEFINE_TRACE_ENTRY(TraceDataFlow, char, WN_TRACE_BIT_DATAFLOW)
WN_DEFINE_TRACE_ENTRY(TraceAlways, char, WN_TRACE_BIT_NONE)

void WnAssert(bool condition, const char* expression, const char* file, unsigned line) {
    if (!condition) {
        // TraceAlways tests no mask, so the failure is traced whatever the mask holds. The leading
        // newline ends a line that an earlier message left open.
        TraceAlways("\nFATAL: ASSERTION FAILED: (%s)\n  %s(%u)\n", expression, file, line);
    }
}

void WnErrorAssert(bool condition, const char* expression, const char* file, unsigned line) {
    // TraceError does not look at the mask, so the bit has to be tested here.
    if (!condition && (GetTraceMask() & WN_TRACE_MASK_ERROR) != 0) {
        TraceError("\nASSERTION FAILED: (%s)\n  %s(%u)\n", expression, file, line);
    }
}

void DebugPrintf(const char* format, ...) {
    // Read first and restored last, because the calls in between may change the thread's last
    // error, which a caller on a failure path may still need.
    const DWORD lastError = GetLastError();
    char buffer[512];
    va_list args;
    va_start(args, format);
    WnStringVPrintf_impl(buffer, sizeof(buffer), format, args);
    va_end(args);
    OutputDebugStringA(buffer);
    SetLastError(lastError);
}
