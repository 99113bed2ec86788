#pragma once

#include "libwn/WnTraceLogContext.h"

#include <windows.h>

// Trace bits (levels) and their mask bits.
enum WnTraceBit {
    WN_TRACE_BIT_ERROR = 0,
    WN_TRACE_BIT_WARNING = 1,
    WN_TRACE_BIT_INFO = 2,
    WN_TRACE_BIT_EXTINFO = 3,
    WN_TRACE_BIT_8 = 8,
    WN_TRACE_BIT_ASIO_STATE = 16,
    WN_TRACE_BIT_ASIO_QUERY = 17,
    WN_TRACE_BIT_DATAFLOW = 18,
    WN_TRACE_BIT_NONE = -1,
};

#define WN_TRACE_MASK(bit) (1UL << (bit))
#define WN_TRACE_MASK_ERROR WN_TRACE_MASK(WN_TRACE_BIT_ERROR)
#define WN_TRACE_MASK_WARNING WN_TRACE_MASK(WN_TRACE_BIT_WARNING)
#define WN_TRACE_MASK_INFO WN_TRACE_MASK(WN_TRACE_BIT_INFO)
#define WN_TRACE_MASK_EXTINFO WN_TRACE_MASK(WN_TRACE_BIT_EXTINFO)
#define WN_TRACE_MASK_BIT8 WN_TRACE_MASK(WN_TRACE_BIT_8)
#define WN_TRACE_MASK_ASIO_STATE WN_TRACE_MASK(WN_TRACE_BIT_ASIO_STATE)
#define WN_TRACE_MASK_ASIO_QUERY WN_TRACE_MASK(WN_TRACE_BIT_ASIO_QUERY)
#define WN_TRACE_MASK_DATAFLOW WN_TRACE_MASK(WN_TRACE_BIT_DATAFLOW)

// The driver's seven trace bits, installed when the DLL loads.
extern const TraceBitInfo gDriverTraceBits[];

inline DWORD GetTraceMask() {
    return gTraceContext->GetTraceMask();
}

// Entry points: they format unconditionally. Call them through the WN_TRACE_*
// macros, which test the mask first, so that a message whose bit is off costs one
// load of the mask and no formatting. Only TraceAlways is called without a test.
void TraceError(const char* format, ...);
void TraceErrorW(const wchar_t* format, ...);
void TraceWarning(const char* format, ...);
void TraceWarningW(const wchar_t* format, ...);
void TraceInfo(const char* format, ...);
void TraceInfoW(const wchar_t* format, ...);
void TraceExtInfo(const char* format, ...);
void TraceBit8(const char* format, ...);
void TraceAsioState(const char* format, ...);
void TraceAsioStateW(const wchar_t* format, ...);
void TraceAsioQuery(const char* format, ...);
void TraceDataFlow(const char* format, ...);
void TraceAlways(const char* format, ...);

#define WN_TRACE_IF(mask, call)                                                                    \
    do {                                                                                           \
        if ((GetTraceMask() & (mask)) != 0) {                                                      \
            call;                                                                                  \
        }                                                                                          \
    } while (0)

#define WN_TRACE_ERROR(...) WN_TRACE_IF(WN_TRACE_MASK_ERROR, TraceError(__VA_ARGS__))
#define WN_TRACE_ERROR_W(...) WN_TRACE_IF(WN_TRACE_MASK_ERROR, TraceErrorW(__VA_ARGS__))
#define WN_TRACE_WARNING(...) WN_TRACE_IF(WN_TRACE_MASK_WARNING, TraceWarning(__VA_ARGS__))
#define WN_TRACE_WARNING_W(...) WN_TRACE_IF(WN_TRACE_MASK_WARNING, TraceWarningW(__VA_ARGS__))
#define WN_TRACE_INFO(...) WN_TRACE_IF(WN_TRACE_MASK_INFO, TraceInfo(__VA_ARGS__))
#define WN_TRACE_INFO_W(...) WN_TRACE_IF(WN_TRACE_MASK_INFO, TraceInfoW(__VA_ARGS__))
#define WN_TRACE_EXTINFO(...) WN_TRACE_IF(WN_TRACE_MASK_EXTINFO, TraceExtInfo(__VA_ARGS__))
#define WN_TRACE_BIT8(...) WN_TRACE_IF(WN_TRACE_MASK_BIT8, TraceBit8(__VA_ARGS__))
#define WN_TRACE_ASIO_STATE(...) WN_TRACE_IF(WN_TRACE_MASK_ASIO_STATE, TraceAsioState(__VA_ARGS__))
#define WN_TRACE_ASIO_STATE_W(...)                                                                 \
    WN_TRACE_IF(WN_TRACE_MASK_ASIO_STATE, TraceAsioStateW(__VA_ARGS__))
#define WN_TRACE_ASIO_QUERY(...) WN_TRACE_IF(WN_TRACE_MASK_ASIO_QUERY, TraceAsioQuery(__VA_ARGS__))
#define WN_TRACE_DATAFLOW(...) WN_TRACE_IF(WN_TRACE_MASK_DATAFLOW, TraceDataFlow(__VA_ARGS__))

// A failed assertion traces the expression, the file and the line; execution goes on.
void WnAssert(bool condition, const char* expression, const char* file, unsigned line);
// As WnAssert, but at Error level and only when the Error bit is on.
void WnErrorAssert(bool condition, const char* expression, const char* file, unsigned line);

#define WN_ASSERT_TEXT(cond, text)                                                                 \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            WnAssert(false, text, __FILE__, __LINE__);                                             \
        }                                                                                          \
    } while (0)
#define WN_ASSERT(cond) WN_ASSERT_TEXT(cond, #cond)
#define WN_ERROR_ASSERT_TEXT(cond, text)                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            WnErrorAssert(false, text, __FILE__, __LINE__);                                        \
        }                                                                                          \
    } while (0)

// Straight to the debugger (512 bytes, cut to fit), past the mask and the trace
// file: for the trace module's own problems, which must never recurse into it.
void DebugPrintf(const char* format, ...);

// Installs the bit table on the active context (after making context active when
// given) and reads the trace settings of the module from the registry, or writes
// them there with the current values when none can be read.
DWORD WnTraceLogInit(const TraceBitInfo* bitTable, HMODULE module, WnTraceLogContext* context);
