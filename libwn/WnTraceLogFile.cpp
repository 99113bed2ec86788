#include "libwn/WnTraceLogFile.h"

#include "libwn/WnString.h"
#include "libwn/WnTrace.h"

namespace {

// Appending only: each write lands at the end of the file as it is then, whoever
// else appends. Others may read, append and rename or delete the file (a rotation
// by another writer renames it under this handle).
const DWORD kWriterAccess = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

ULONGLONG FileSizeOf(HANDLE file, bool* ok) {
    LARGE_INTEGER size = {};
    *ok = GetFileSizeEx(file, &size) != FALSE;
    return *ok ? static_cast<ULONGLONG>(size.QuadPart) : 0;
}

bool SameFile(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION infoA;
    BY_HANDLE_FILE_INFORMATION infoB;
    return GetFileInformationByHandle(a, &infoA) && GetFileInformationByHandle(b, &infoB) &&
           infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber &&
           infoA.nFileIndexHigh == infoB.nFileIndexHigh &&
           infoA.nFileIndexLow == infoB.nFileIndexLow;
}

} // namespace

// Holds the writers' mutex for a scope. Held() is false only when the wait timed
// out; without a mutex (it could not be created) the writer is on its own, as a
// single writer always was.
class WnTraceLogFile::FileLock {
public:
    explicit FileLock(HANDLE mutex) : mMutex(mutex), mHeld(true), mOwned(false) {
        if (mMutex == NULL) {
            return;
        }
        // An abandoned mutex is ours all the same: its owner died, perhaps mid-line.
        const DWORD result = WaitForSingleObject(mMutex, kLockWaitMs);
        mOwned = (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED);
        mHeld = mOwned;
        if (!mOwned) {
            DebugPrintf("WnTraceLogFile::FileLock: WARNING: other writers held the file for %u ms "
                        "(wait result 0x%08X), writing without them\n",
                        kLockWaitMs, result);
        }
    }
    ~FileLock() {
        if (mOwned) {
            ReleaseMutex(mMutex);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool Held() const { return mHeld; }

private:
    HANDLE mMutex;
    bool mHeld;
    bool mOwned;
};

WnTraceLogFile::WnTraceLogFile()
    : mFile(INVALID_HANDLE_VALUE), mLock(NULL), mCurrentFileSize(0), mSizeLimit(kDefaultSizeLimit),
      mLastCharWasCR(false), mAppend(true), mPendingLength(0) {
    mFilePathAndName[0] = 0;
    WnStringCopy(mBackupExtension, L".bak", ARRAYSIZE(mBackupExtension));
}

WnTraceLogFile::~WnTraceLogFile() {
    CloseFile();
}

void WnTraceLogFile::BuildLockName(const wchar_t* path, wchar_t* name, size_t maxChars) {
    wchar_t full[MAX_PATH];
    const DWORD chars = GetFullPathNameW(path, ARRAYSIZE(full), full, NULL);
    if (chars == 0 || chars >= ARRAYSIZE(full)) {
        WnStringCopy(full, path, ARRAYSIZE(full));
    }
    // The file system ignores case, so the lock must too.
    wchar_t folded[MAX_PATH];
    const int length = static_cast<int>(WnStringLength(full));
    if (LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, full, length, folded, ARRAYSIZE(folded)) !=
        length) {
        WnStringCopy(folded, full, ARRAYSIZE(folded));
    }
    // A mutex name holds no backslash and is shorter than a path may be: a hash of
    // the path names it. Two paths of one hash would only share a lock.
    ULONGLONG hash = 14695981039346656037ULL; // 64-bit FNV-1a
    for (int i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<unsigned short>(folded[i])) * 1099511628211ULL;
    }
    WnStringPrintfQuiet(name, maxChars, L"Local\\MovraTraceFile-%08X%08X",
                        static_cast<unsigned>(hash >> 32), static_cast<unsigned>(hash));
}

bool WnTraceLogFile::OpenFile(const wchar_t* path, bool append) {
    // A handle still open would leak, and the backup below would move an open file.
    CloseFile();
    WnStringCopy(mFilePathAndName, path, ARRAYSIZE(mFilePathAndName));
    mAppend = append;
    mLastCharWasCR = false;

    wchar_t lockName[64];
    BuildLockName(mFilePathAndName, lockName, ARRAYSIZE(lockName));
    mLock = CreateMutexW(NULL, FALSE, lockName);
    if (mLock == NULL) {
        DebugPrintf("WnTraceLogFile::OpenFile: ERROR: CreateMutex '%S' failed, err=0x%08X\n",
                    lockName, GetLastError());
    }
    FileLock lock(mLock);
    // A new file must not take the lines of a writer still at work: its lines stay
    // where they are and this writer appends beside it.
    if (!append && lock.Held() && !IsFileInUseByAnotherWriter()) {
        BackupFile();
    }
    return OpenLogFile();
}

void WnTraceLogFile::CloseFile() {
    if (IsOpen()) {
        FlushPending();
    }
    mPendingLength = 0;
    CloseLogFile();
    if (mLock != NULL) {
        CloseHandle(mLock);
        mLock = NULL;
    }
}

void WnTraceLogFile::CloseLogFile() {
    if (mFile != INVALID_HANDLE_VALUE) {
        CloseHandle(mFile);
        mFile = INVALID_HANDLE_VALUE;
    }
}

bool WnTraceLogFile::IsFileInUseByAnotherWriter() const {
    // Denying others the right to write fails while any handle may write: a reader
    // does not count.
    const HANDLE probe =
        CreateFileW(mFilePathAndName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (probe == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION;
    }
    CloseHandle(probe);
    return false;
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
    // Never truncating: when the backup could not move the old file, its lines stay.
    mFile = CreateFileW(mFilePathAndName, kWriterAccess, kShareAll, NULL, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, NULL);
    if (mFile == INVALID_HANDLE_VALUE) {
        DebugPrintf("WnTraceLogFile::OpenLogFile: ERROR: open file '%S' failed, err=0x%08X\n",
                    mFilePathAndName, GetLastError());
        return false;
    }
    UpdateCurrentFileSize();
    return true;
}

void WnTraceLogFile::UpdateCurrentFileSize() {
    bool ok = false;
    const ULONGLONG size = FileSizeOf(mFile, &ok);
    if (!ok) {
        DebugPrintf("WnTraceLogFile::UpdateCurrentFileSize: ERROR: ftell failed, err=0x%08X\n",
                    GetLastError());
        mCurrentFileSize = 0;
        return;
    }
    mCurrentFileSize = size > 0xFFFFFFFFULL ? 0xFFFFFFFF : static_cast<DWORD>(size);
}

bool WnTraceLogFile::IsFileStillAtItsPath() const {
    const HANDLE atPath = CreateFileW(mFilePathAndName, FILE_READ_ATTRIBUTES, kShareAll, NULL,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (atPath == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool same = SameFile(mFile, atPath);
    CloseHandle(atPath);
    return same;
}

void WnTraceLogFile::FollowRotation() {
    // While a writer has the file, it leaves its path only by a rotation, once it
    // is full: a file under the limit is still the one to write to.
    bool ok = false;
    const ULONGLONG size = FileSizeOf(mFile, &ok);
    if (!ok || mSizeLimit == 0 || size < mSizeLimit || IsFileStillAtItsPath()) {
        return;
    }
    CloseLogFile();
    OpenLogFile();
}

void WnTraceLogFile::Rotate() {
    // Only the file this writer has is moved; a file another writer has started at
    // the path since is joined instead.
    const bool ours = IsFileStillAtItsPath();
    CloseLogFile();
    if (ours) {
        BackupFile();
    }
    OpenLogFile(); // a failure leaves the writer closed: "file not open" from then on
}

bool WnTraceLogFile::WriteToFile(const char* data, DWORD length) {
    if (!IsOpen()) {
        DebugPrintf("WnTraceLogFile::WriteToFileImpl: ERROR: file not open\n");
        return false;
    }
    bool ok = true;
    for (DWORD i = 0; i < length; ++i) {
        const char c = data[i];
        // Room for an inserted CR and the byte: a line longer than the buffer goes
        // out in parts.
        if (mPendingLength + 2 > kPendingBytes && !FlushPending()) {
            ok = false;
        }
        if (c == '\r') {
            mLastCharWasCR = true;
        } else {
            if (c == '\n' && !mLastCharWasCR) {
                mPending[mPendingLength++] = '\r';
            }
            mLastCharWasCR = false;
        }
        mPending[mPendingLength++] = c;
        if (c == '\n' && !FlushPending()) {
            ok = false;
        }
    }
    return ok;
}

bool WnTraceLogFile::FlushPending() {
    if (mPendingLength == 0) {
        return true;
    }
    const DWORD length = mPendingLength;
    mPendingLength = 0;
    return WriteToFileImpl(mPending, length);
}

bool WnTraceLogFile::WriteToFileImpl(const char* data, DWORD length) {
    if (!IsOpen()) {
        DebugPrintf("WnTraceLogFile::WriteToFileImpl: ERROR: file not open\n");
        return false;
    }
    FileLock lock(mLock);
    if (lock.Held()) {
        FollowRotation();
        if (!IsOpen()) {
            DebugPrintf("WnTraceLogFile::WriteToFileImpl: ERROR: file not open\n");
            return false;
        }
    }
    DWORD written = 0;
    if (!WriteFile(mFile, data, length, &written, NULL) || written < length) {
        DebugPrintf("WnTraceLogFile::WriteToFileImpl: ERROR: fwrite failed, err=0x%08X\n",
                    GetLastError());
        return false;
    }
    UpdateCurrentFileSize();
    if (lock.Held() && mSizeLimit != 0 && mCurrentFileSize >= mSizeLimit) {
        Rotate();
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

bool WnTraceLogFileBuffered::WriteToFile(const char* data, DWORD length) {
    WnCriticalSectionLock lock(mLock);
    return WnTraceLogFile::WriteToFile(data, length);
}

// The base class calls its own non-virtual CloseFile when it rotates, so the whole rotation runs
// under this one lock.
bool WnTraceLogFileBuffered::WriteToFileImpl(const char* data, DWORD length) {
    WnCriticalSectionLock lock(mLock);
    return WnTraceLogFile::WriteToFileImpl(data, length);
}
