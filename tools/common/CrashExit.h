#pragma once

// For the project's programs (never the driver, which lives in its host's process):
// an unhandled exception prints one line to stderr, "PROGRAM: crashed: exception
// 0xCODE at ADDRESS", and ends the process with kCrashExitCode, so that a script
// around the program sees the crash on any Windows, whatever debugger the system
// has set to attach.

enum { kCrashExitCode = 3 };

// program: the name the line starts with; kept, not copied.
void InstallCrashExit(const char* program);
