#pragma once

#include "libwn/WnCriticalSection.h"

#include <windows.h>

// Appends finished trace lines to a file: LF becomes CR LF, every line goes out
// whole in one write as soon as it ends, and at the size limit the file moves aside
// to its ".bak" name and a new one starts. Failures go to the debugger only, never
// into the trace.
//
// Several writers may share the file: the 32-bit and the 64-bit driver in two
// hosts, or two loads of one. Each appends through its own handle opened for
// appending only, and every write, open and rotation runs under a mutex named after
// the file, so that no writer's line lands on another's, no open truncates or moves
// a file another writer still has, and a writer whose file was rotated away by
// another follows it to the new file before its next line.
class WnTraceLogFile {
public:
    static const DWORD kDefaultSizeLimit = 0xA00000; // 10 MiB
    // Long enough for any line the trace context assembles, with its CRs.
    static const DWORD kPendingBytes = 4096;
    // A writer waits no longer than this for the others; a peer stuck while holding
    // the lock (a host stopped in a debugger) must not stop every other host's trace.
    static const DWORD kLockWaitMs = 1000;

    WnTraceLogFile();
    ~WnTraceLogFile();
    WnTraceLogFile(const WnTraceLogFile&) = delete;
    WnTraceLogFile& operator=(const WnTraceLogFile&) = delete;

    bool OpenFile(const wchar_t* path, bool append);
    void CloseFile();
    // Bytes of an unfinished line wait for its end (or for the close), so that
    // another writer's line cannot land inside it.
    bool WriteToFile(const char* data, DWORD length);

    bool IsOpen() const { return mFile != INVALID_HANDLE_VALUE; }
    const wchar_t* GetFilePath() const { return mFilePathAndName; }
    // The file's size as this writer last saw it, others' lines included.
    DWORD GetCurrentFileSize() const { return mCurrentFileSize; }

    // The name of the mutex the writers of a file share: the same for every
    // spelling of the path that names the same file in the same way (case and
    // relative parts do not matter).
    static void BuildLockName(const wchar_t* path, wchar_t* name, size_t maxChars);

protected:
    virtual bool WriteToFileImpl(const char* data, DWORD length);

private:
    class FileLock;

    bool FlushPending();
    void BackupFile();
    bool OpenLogFile();
    void CloseLogFile();
    void UpdateCurrentFileSize();
    bool IsFileInUseByAnotherWriter() const;
    bool IsFileStillAtItsPath() const;
    void FollowRotation();
    void Rotate();

    HANDLE mFile;
    HANDLE mLock; // the named mutex, NULL when it could not be had
    wchar_t mFilePathAndName[MAX_PATH];
    wchar_t mBackupExtension[5];
    DWORD mCurrentFileSize;
    DWORD mSizeLimit;
    bool mLastCharWasCR;
    bool mAppend;
    char mPending[kPendingBytes];
    DWORD mPendingLength;
};

// The writer the trace context owns: open, close and each write run under one lock.
class WnTraceLogFileBuffered : public WnTraceLogFile {
public:
    bool OpenFile(const wchar_t* path, bool append);
    void CloseFile();
    bool WriteToFile(const char* data, DWORD length);

protected:
    bool WriteToFileImpl(const char* data, DWORD length) override;

private:
    WnCriticalSection mLock;
};
