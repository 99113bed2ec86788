#pragma once

// Runs routine(context) and reports whether it completed. An access violation
// raised by the routine on this thread is swallowed and gives false; the routine
// is then abandoned where it faulted, so it must own no resources and hold no
// lock. Meant for formatting caller-supplied arguments, nothing larger.
bool WnCallCatchingAccessViolation(void (*routine)(void*), void* context);
