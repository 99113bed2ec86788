/*
 * Writes trace text to a log file, turning lone line feeds into CR LF pairs and starting a new
 * file when the size limit is reached. Text enters through WriteToFile, which converts it in
 * chunks and hands each to the virtual WriteToFileImpl, where the buffered subclass puts its lock
 * around the output step. Opening, rotation and size counting share one stream, which is NULL
 * while no file is open. Writes need a successful OpenFile first.
 */
#include "libwn/WnTraceLogFile.h"

#include "libwn/WnString.h"
#include "libwn/WnTrace.h"

#include <share.h>

WnTraceLogFile::WnTraceLogFile()
    : mStream(NULL), mCurrentFileSize(0), mSizeLimit(kDefaultSizeLimit), mLastCharWasCR(false),
      mAppend(true), mFlushAfterEachWrite(true) {
    mFilePathAndName[0] = 0;
    WnStringCopy(mBackupExtension, L".bak", ARRAYSIZE(mBackupExtension));
}

WnTraceLogFile::~WnTraceLogFile() {
    CloseFile();
}

bool WnTraceLogFile::OpenFile(const wchar_t* path, bool append) {
    // A stream still open would leak, and the backup below would move an open file.
    CloseFile();
    WnStringCopy(mFilePathAndName, path, ARRAYSIZE(mFilePathAndName));
    mAppend = append;
    mLastCharWasCR = false;
    if (!append) {
        BackupFile();
    }
    return OpenLogFile();
}

void WnTraceLogFile::CloseFile() {
    if (mStream != NULL) {
        fclose(mStream);
        mStream = NULL;
    }
}

void WnTraceLogFile::BackupFile() {
    wchar_t backup[MAX_PATH];
    WnStringPrintfQuiet(backup, ARRAYSIZE(backup), L"%s%s", mFilePathAndName, mBackupExtension);
    // A read-only backup would make DeleteFileW fail, and MoveFileW does not replace an existing
    // target, so the attributes are cleared and the old backup is removed first.
    SetFileAttributesW(backup, FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(backup);
    MoveFileW(mFilePathAndName, backup);
}

bool WnTraceLogFile::OpenLogFile() {
    // Binary mode: the CR LF conversion is ours. Others may read and write the file.
    mStream = _wfsopen(mFilePathAndName, mAppend ? L"ab" : L"wb", _SH_DENYNO);
    if (mStream == NULL) {
        DebugPrintf("WnTraceLogFile::OpenLogFile: ERROR: open file '%S' failed, err=0x%08X\n",
                    mFilePathAndName, GetLastError());
        return false;
    }
    UpdateCurrentFileSize();
    return true;
}

void WnTraceLogFile::UpdateCurrentFileSize() {
    mCurrentFileSize = 0;
    // An append stream need not be positioned at its end right after opening, so it is moved there
    // before ftell gives the size. On failure counting starts from 0.
    if (fseek(mStream, 0, SEEK_END) != 0) {
        DebugPrintf("WnTraceLogFile::UpdateCurrentFileSize: ERROR: fseek failed, err=0x%08X\n",
                    GetLastError());
        return;
    }
    const long position = ftell(mStream);
    if (position < 0) {
        DebugPrintf("WnTraceLogFile::UpdateCurrentFileSize: ERROR: ftell failed, err=0x%08X\n",
                    GetLastError());
        return;
    }
    mCurrentFileSize = static_cast<DWORD>(position);
}

bool WnTraceLogFile::WriteToFile(const char* data, DWORD length) {
    const DWORD kChunk = 512;
    bool ok = true;
    for (DWORD offset = 0; offset < length; offset += kChunk) {
        const DWORD chunk = (length - offset < kChunk) ? length - offset : kChunk;
        // The worst case is a chunk of 512 lone line feeds, each growing to two bytes, which fills
        // exactly 1024.
        char converted[2 * kChunk];
        DWORD n = 0;
        for (DWORD i = 0; i < chunk; ++i) {
            const char c = data[offset + i];
            if (c == '\r') {
                mLastCharWasCR = true;
            } else {
                // The flag outlives the chunk and the call, so a CR ending one write and an LF
                // starting the next stay one pair. The text a, LF, b becomes a, CR, LF, b.
                if (c == '\n' && !mLastCharWasCR) {
                    converted[n++] = '\r';
                }
                mLastCharWasCR = false;
            }
            converted[n++] = c;
        }
        if (n > 0 && !WriteToFileImpl(converted, n)) {
            ok = false;
        }
    }
    return ok;
}

bool WnTraceLogFile::WriteToFileImpl(const char* data, DWORD length) {
    if (mStream == NULL) {
        DebugPrintf("WnTraceLogFile::WriteToFileImpl: ERROR: file not open\n");
        return false;
    }
    if (fwrite(data, 1, length, mStream) < length) {
        DebugPrintf("WnTraceLogFile::WriteToFileImpl: ERROR: fwrite failed, err=0x%08X\n",
                    GetLastError());
        return false;
    }
    if (mFlushAfterEachWrite) {
        fflush(mStream);
    }
    mCurrentFileSize += length;
    // The check follows the write, so the chunk that crosses the limit still lands in the old
    // file. A limit of 0 turns rotation off.
    if (mSizeLimit != 0 && mCurrentFileSize >= mSizeLimit) {
        CloseFile();
        BackupFile();
        OpenLogFile();
    }
    return true;
}

bool WnTraceLogFileBuffered::OpenFile(const wchar_t* path, bool append) {
    WnCriticalSectionLock lock(mLock);
    return WnTraceLogFile::OpenFile(path, append);
}

void WnTraceLogFileBuffered::CloseFile() {
    WnCriticalSectionLock lock(mLock);
    WnTraceLogFile::CloseFile();
}

// The base class calls its own non-virtual CloseFile when it rotates, so the whole rotation runs
// under this one lock.
bool WnTraceLogFileBuffered::WriteToFileImpl(const char* data, DWORD length) {
    WnCriticalSectionLock lock(mLock);
    return WnTraceLogFile::WriteToFileImpl(data, length);
}
