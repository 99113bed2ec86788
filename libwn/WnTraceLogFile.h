#pragma once

#include "libwn/WnCriticalSection.h"

#include <windows.h>
#include <stdio.h>

// Appends finished trace lines to a file: LF becomes CR LF, every write is
// flushed, and at the size limit the file moves aside to its ".bak" name and a
// new one starts. Failures go to the debugger only, never into the trace.
class WnTraceLogFile {
public:
    static const DWORD kDefaultSizeLimit = 0xA00000; // 10 MiB

    WnTraceLogFile();
    ~WnTraceLogFile();
    WnTraceLogFile(const WnTraceLogFile&) = delete;
    WnTraceLogFile& operator=(const WnTraceLogFile&) = delete;

    bool OpenFile(const wchar_t* path, bool append);
    void CloseFile();
    bool WriteToFile(const char* data, DWORD length);

    bool IsOpen() const { return mStream != NULL; }
    const wchar_t* GetFilePath() const { return mFilePathAndName; }
    DWORD GetCurrentFileSize() const { return mCurrentFileSize; }

protected:
    virtual bool WriteToFileImpl(const char* data, DWORD length);

private:
    void BackupFile();
    bool OpenLogFile();
    void UpdateCurrentFileSize();

    FILE* mStream;
    wchar_t mFilePathAndName[MAX_PATH];
    wchar_t mBackupExtension[5];
    DWORD mCurrentFileSize;
    DWORD mSizeLimit;
    bool mLastCharWasCR;
    bool mAppend;
    bool mFlushAfterEachWrite;
};

// The writer the trace context owns: open, close and each write run under one lock.
class WnTraceLogFileBuffered : public WnTraceLogFile {
public:
    bool OpenFile(const wchar_t* path, bool append);
    void CloseFile();

protected:
    bool WriteToFileImpl(const char* data, DWORD length) override;

private:
    WnCriticalSection mLock;
};
