/*
 * Checks the trace file writer on real files: line end conversion, the backup on open and at the
 * size limit, and several writers sharing one file. The base fixture gives each test a new folder,
 * a writer and helpers that read or build files without going through the writer. The shared
 * fixture adds writers on threads of their own and a checker that accounts for every line they
 * wrote. The limit tests start from a file made just short of the limit or write up to it, then
 * compare the backup with the new file byte by byte.
 */
#include "libwn/WnTraceLogFile.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <process.h>
#include <stdio.h>
#include <string>
#include <vector>

namespace {

// 10485760 bytes, or 20480 * 512. It has to equal the writer's own limit, as the rotation tests
// count up to it exactly.
const DWORD kLimit = 0xA00000;

// Every test works in its own new folder under the temporary path.
class TraceLogFileTest : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        // Two tests can begin within the same tick, so the counter is what keeps their folder
        // names apart.
        static int counter = 0;
        mFolder = std::wstring(temp) + L"movra-tracefile-" +
                  std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount()) +
                  L"-" + std::to_wstring(++counter);
        // CreateDirectoryW fails on an existing folder, so passing here means that no older trace
        // file or backup is in the way.
        ASSERT_TRUE(CreateDirectoryW(mFolder.c_str(), NULL)) << GetLastError();
        mPath = mFolder + L"\\trace.log";
        mBackup = mPath + L".bak";
    }

    void TearDown() override {
        // Closed first, as the file could otherwise not be removed and the folder would not become
        // empty.
        mWriter.CloseFile();
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW((mFolder + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                // Skips the "." and ".." entries, which the search also returns.
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                    const std::wstring file = mFolder + L"\\" + found.cFileName;
                    // DeleteFileW refuses a read-only file, so the attributes are reset first.
                    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
                    DeleteFileW(file.c_str());
                }
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        // This also catches a handle left open by the test, which keeps its file and so the folder
        // in place.
        EXPECT_TRUE(RemoveDirectoryW(mFolder.c_str())) << GetLastError();
    }

    // Opened the way another reader would while the writer still has the file.
    static HANDLE OpenForReading(const std::wstring& path) {
        // Sharing write access is needed because the writer has the file open for writing, and
        // sharing delete access lets the writer rename the file to the backup while this handle is
        // open.
        return CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    }

    // Returns the bytes as stored, so CR LF can be compared. A failed open is reported with
    // EXPECT, since ASSERT cannot be used in a function that returns a value, and gives an empty
    // string.
    static std::string ReadAll(const std::wstring& path) {
        const HANDLE file = OpenForReading(path);
        EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        std::string content;
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(file, buffer, sizeof(buffer), &read, NULL) && read > 0) {
            content.append(buffer, read);
        }
        CloseHandle(file);
        return content;
    }

    static bool Exists(const std::wstring& path) {
        return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    static ULONGLONG SizeOf(const std::wstring& path) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
            << GetLastError();
        // The size comes in two 32-bit halves; the cast comes before the shift, which would
        // otherwise exceed the width of the high half.
        return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }

    // Stores the bytes as they are, without the writer's line end conversion, and replaces an
    // existing file. It shares nothing, so the file must not be open elsewhere.
    static void WriteRaw(const std::wstring& path, const std::string& content) {
        const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD written = 0;
        EXPECT_TRUE(
            WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, NULL));
        CloseHandle(file);
    }

    // A file of the given size, cheaply (its content is zeros).
    static void MakeFileOfSize(const std::wstring& path, DWORD size) {
        const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        // Moves the position without writing; SetEndOfFile then makes that position the end. With
        // no high part given the size is a signed 32-bit value, so it must stay below 2 GiB.
        EXPECT_EQ(SetFilePointer(file, static_cast<LONG>(size), NULL, FILE_BEGIN), size);
        EXPECT_TRUE(SetEndOfFile(file));
        CloseHandle(file);
    }

    bool Write(const std::string& text) {
        return mWriter.WriteToFile(text.data(), static_cast<DWORD>(text.size()));
    }

    std::wstring mFolder;
    std::wstring mPath;
    std::wstring mBackup;
    WnTraceLogFileBuffered mWriter;
};

TEST_F(TraceLogFileTest, LineEndsAreStoredAsCrLf) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::string expected;
    };
    // With 511 characters in front, a following CR is byte 512, the last of its chunk, and the LF
    // starts the next one. The writer must remember that CR, or it would add a second; when an 'x'
    // comes between, it must forget it again.
    const std::string longRun(511, 'x');
    const Case cases[] = {
        {"lf", {"a\nb\n"}, "a\r\nb\r\n"},
        {"crlf unchanged", {"a\r\nb\r\n"}, "a\r\nb\r\n"},
        {"cr then lf in the next write", {"a\r", "\nb\n"}, "a\r\nb\r\n"},
        {"lone cr", {"a\rb"}, "a\rb"},
        {"lone cr at the end of a write", {"a\r", "b\n"}, "a\rb\r\n"},
        {"cr cr lf", {"\r\r\n"}, "\r\r\n"},
        {"empty lines", {"\n", "\n\n"}, "\r\n\r\n\r\n"},
        {"cr lf across the 512-byte chunks", {longRun + "\r\n"}, longRun + "\r\n"},
        {"lf after a cr in an earlier chunk", {longRun + "\r" + "x\n"}, longRun + "\rx\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening without append moves the previous case's file to the backup, so each case starts
        // with an empty file.
        ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), false));
        for (const std::string& w : c.writes) {
            EXPECT_TRUE(Write(w));
        }
        mWriter.CloseFile();
        EXPECT_EQ(ReadAll(mPath), c.expected);
    }
}

TEST_F(TraceLogFileTest, LargeWriteIsConvertedInChunksWithoutLoss) {
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), false));
    EXPECT_TRUE(Write(std::string(5000, '\n')));
    // The size counts the bytes stored, not those passed in: 5000 line feeds become 10000 bytes.
    EXPECT_EQ(mWriter.GetCurrentFileSize(), 10000u);
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        expected += "\r\n";
    }
    EXPECT_EQ(ReadAll(mPath), expected);
}

TEST_F(TraceLogFileTest, EachWriteIsVisibleToAnotherReaderAtOnce) {
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), false));
    // Opened before anything is written; the handle keeps its own position, so each read below
    // returns just the line written since the last one.
    const HANDLE reader = OpenForReading(mPath);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
    const char* const lines[] = {"first\n", "second\n"};
    const std::string expected[] = {"first\r\n", "second\r\n"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(Write(lines[i]));
        char buffer[64] = {};
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(reader, buffer, sizeof(buffer), &read, NULL));
        EXPECT_EQ(std::string(buffer, read), expected[i]);
    }
    CloseHandle(reader);
}

TEST_F(TraceLogFileTest, OpeningWithoutAppendMovesTheOldFileToTheBackup) {
    WriteRaw(mPath, "previous run");
    // Only one backup is kept, so this older one must be replaced by "previous run".
    WriteRaw(mBackup, "run before that");
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), false));
    EXPECT_EQ(mWriter.GetCurrentFileSize(), 0u);
    EXPECT_EQ(ReadAll(mBackup), "previous run");
    EXPECT_EQ(ReadAll(mPath), "");
    EXPECT_TRUE(Write("new\n"));
    EXPECT_EQ(ReadAll(mPath), "new\r\n");
}

// Reopening a writer that still has its file must close it before the backup.
TEST_F(TraceLogFileTest, ReopeningAnOpenWriterBacksUpTheClosedFile) {
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), false));
    EXPECT_TRUE(Write("first\n"));
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), false));
    EXPECT_EQ(ReadAll(mBackup), "first\r\n");
    EXPECT_TRUE(Write("second\n"));
    EXPECT_EQ(ReadAll(mPath), "second\r\n");
}

TEST_F(TraceLogFileTest, OpeningWithAppendKeepsTheContentAndCountsIt) {
    WriteRaw(mPath, "kept");
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), true));
    // The count starts from the 4 bytes already there. "+\n" then adds 3 with its CR, which makes
    // 7.
    EXPECT_EQ(mWriter.GetCurrentFileSize(), 4u);
    EXPECT_FALSE(Exists(mBackup));
    EXPECT_TRUE(Write("+\n"));
    EXPECT_EQ(mWriter.GetCurrentFileSize(), 7u);
    EXPECT_EQ(ReadAll(mPath), "kept+\r\n");
}

TEST_F(TraceLogFileTest, FileMovesToTheBackupWhenAWriteReachesTheLimit) {
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), false));
    const std::string line = std::string(510, 'a') + "\n"; // 512 bytes with its CR
    // 10485760 / 512 = 20480 lines fill the file exactly; the loop stops one short, at 20479.
    const DWORD lines = kLimit / 512;
    for (DWORD i = 0; i + 1 < lines; ++i) {
        ASSERT_TRUE(Write(line)) << i;
    }
    EXPECT_FALSE(Exists(mBackup));
    EXPECT_EQ(mWriter.GetCurrentFileSize(), kLimit - 512);

    // Reaching the limit is enough, it need not be passed. The move happens inside this write, so
    // the new file already exists and is empty when it returns.
    EXPECT_TRUE(Write(line)); // exactly at the limit
    EXPECT_EQ(SizeOf(mBackup), kLimit);
    EXPECT_EQ(SizeOf(mPath), 0u);
    EXPECT_EQ(mWriter.GetCurrentFileSize(), 0u);

    EXPECT_TRUE(Write("next line\n"));
    EXPECT_EQ(ReadAll(mPath), "next line\r\n");
    EXPECT_EQ(SizeOf(mBackup), kLimit);
}

// The file is cut between lines only: a long line that passes the limit stays
// whole in the backup.
TEST_F(TraceLogFileTest, ALinePassingTheLimitStaysWholeInTheBackup) {
    // Ten bytes below the limit, so that the next line is bound to cross it.
    MakeFileOfSize(mPath, kLimit - 10);
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), true));
    const std::string longLine(1000, 'c');
    EXPECT_TRUE(Write(longLine + "\n"));
    // 1000 characters with CR LF are 1002 bytes, so the backup ends 992 bytes over the limit
    // rather than cutting the line.
    EXPECT_EQ(SizeOf(mBackup), kLimit - 10 + 1002ull);
    EXPECT_EQ(ReadAll(mBackup).substr(kLimit - 10), longLine + "\r\n");
    EXPECT_EQ(SizeOf(mPath), 0u);
    EXPECT_TRUE(Write("after\n"));
    EXPECT_EQ(ReadAll(mPath), "after\r\n");
}

TEST_F(TraceLogFileTest, AppendingToAFileOverTheLimitRotatesAfterTheFirstWrite) {
    MakeFileOfSize(mPath, kLimit);
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), true));
    // Opening alone does not rotate, even at the limit; the write of "x\r\n" does, and its 3 bytes
    // still go into the old file.
    EXPECT_EQ(mWriter.GetCurrentFileSize(), kLimit);
    EXPECT_TRUE(Write("x\n"));
    EXPECT_EQ(SizeOf(mBackup), kLimit + 3ull);
    EXPECT_EQ(SizeOf(mPath), 0u);
    EXPECT_TRUE(Write("y\n"));
    EXPECT_EQ(ReadAll(mPath), "y\r\n");
}

TEST_F(TraceLogFileTest, FailuresReturnFalseAndStayOutOfTheTrace) {
    // Captures whatever is traced from here on, to show that the writer's failures produce no
    // trace lines of their own.
    TraceCapture cap;
    EXPECT_FALSE(mWriter.IsOpen());
    EXPECT_FALSE(Write("nothing open\n"));

    // The writer does not create missing folders, so this open fails and leaves the writer closed.
    const std::wstring missing = mFolder + L"\\no such folder\\trace.log";
    EXPECT_FALSE(mWriter.OpenFile(missing.c_str(), false));
    EXPECT_FALSE(mWriter.IsOpen());
    EXPECT_FALSE(Write("still nothing\n"));

    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), false));
    mWriter.CloseFile();
    EXPECT_FALSE(Write("after close\n"));
    EXPECT_EQ(ReadAll(mPath), "");
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

// Several writers of one file, as the 32-bit and the 64-bit driver in two hosts
// are: each its own writer object, each on its own thread.
class SharedTraceFileTest : public TraceLogFileTest {
protected:
    // What one thread writes and how it went. The main thread fills it in before the start and
    // reads ok only after the thread has ended, so it needs no lock.
    struct Writer {
        WnTraceLogFileBuffered file;
        char name = '?';
        int lines = 0;
        size_t padding = 0;
        HANDLE start = NULL;
        bool ok = true;
    };

    // Every writer writes its lines at once with the others, each line in two
    // pieces, so that a line another writer's can land inside is seen.
    static void WriteAtOnce(Writer* writers, int count) {
        // A manual-reset event, not yet set: one SetEvent lets all the waiting threads go, where
        // an auto-reset event would release just one.
        const HANDLE start = CreateEventW(NULL, TRUE, FALSE, NULL);
        std::vector<HANDLE> threads;
        for (int i = 0; i < count; ++i) {
            writers[i].start = start;
            threads.push_back(
                reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &Run, &writers[i], 0, NULL)));
            ASSERT_NE(threads.back(), nullptr);
        }
        SetEvent(start);
        EXPECT_EQ(WaitForMultipleObjects(count, threads.data(), TRUE, 120000), WAIT_OBJECT_0);
        for (HANDLE thread : threads) {
            CloseHandle(thread);
        }
        CloseHandle(start);
        for (int i = 0; i < count; ++i) {
            // Closed only after the wait, when no thread uses the file any more.
            writers[i].file.CloseFile();
            EXPECT_TRUE(writers[i].ok) << writers[i].name;
        }
    }

    static unsigned __stdcall Run(void* context) {
        Writer& w = *static_cast<Writer*>(context);
        WaitForSingleObject(w.start, INFINITE);
        const std::string rest = std::string(w.padding, w.name) + "\n";
        for (int i = 0; i < w.lines; ++i) {
            char head[32];
            const int n = snprintf(head, sizeof(head), "%c %d ", w.name, i);
            // The write stands before && w.ok, so it is carried out even after an earlier failure,
            // and a failure once noted stays noted.
            w.ok = w.file.WriteToFile(head, static_cast<DWORD>(n)) && w.ok;
            w.ok = w.file.WriteToFile(rest.data(), static_cast<DWORD>(rest.size())) && w.ok;
        }
        return 0;
    }

    // The lines of the text, each checked whole (its writer's name, its number,
    // its padding, CR LF) and in its writer's order; next[] is each writer's next
    // number, carried from one file to the next.
    static void CheckLines(const std::string& text, const Writer* writers, int count,
                           std::vector<int>* next) {
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find("\r\n", at);
            ASSERT_NE(end, std::string::npos) << "unterminated: " << text.substr(at, 80);
            const std::string line = text.substr(at, end - at);
            at = end + 2;
            int w = 0;
            // The test for an empty line guards line[0]. When no writer's name fits, w ends at
            // count and the assertion below reports the line.
            while (w < count && (line.empty() || line[0] != writers[w].name)) {
                ++w;
            }
            ASSERT_LT(w, count) << "no writer's line: " << line.substr(0, 80);
            // The line is rebuilt from the number that is due, so a lost, repeated or reordered
            // line fails just as a mixed one does.
            const std::string expected = std::string(1, writers[w].name) + " " +
                                         std::to_string((*next)[w]) + " " +
                                         std::string(writers[w].padding, writers[w].name);
            ASSERT_EQ(line, expected) << "writer " << writers[w].name;
            ++(*next)[w];
        }
    }
};

TEST_F(SharedTraceFileTest, WritersAtOnceKeepEveryLineWholeAndNoneIsLost) {
    Writer writers[2];
    const char names[] = {'A', 'B'};
    for (int i = 0; i < 2; ++i) {
        writers[i].name = names[i];
        writers[i].lines = 3000;
        // Paddings of 40 and 60 give the two writers lines of different length, so the ends of
        // their writes do not fall into step.
        writers[i].padding = 40 + 20 * i;
        ASSERT_TRUE(writers[i].file.OpenFile(mPath.c_str(), true));
    }
    WriteAtOnce(writers, 2);
    std::vector<int> next(2, 0);
    CheckLines(ReadAll(mPath), writers, 2, &next);
    EXPECT_EQ(next, (std::vector<int>{3000, 3000}));
}

// A host that loads the driver while another host's driver writes the file must not
// move that file aside, nor start it anew: the lines of both stay in the one file.
TEST_F(SharedTraceFileTest, AnOpenWithoutAppendLeavesAWriterAtWorkInItsFile) {
    WriteRaw(mPath, "previous run\r\n");
    // No writer has the file yet, so this open does move the earlier run to the backup.
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), false));
    EXPECT_EQ(ReadAll(mBackup), "previous run\r\n");
    EXPECT_TRUE(Write("a1\n"));
    {
        WnTraceLogFileBuffered other;
        ASSERT_TRUE(other.OpenFile(mPath.c_str(), false));
        // The 4 bytes are "a1\r\n": the second writer joined the existing file, even though it did
        // not ask to append.
        EXPECT_EQ(other.GetCurrentFileSize(), 4u);
        EXPECT_TRUE(other.WriteToFile("b1\n", 3));
        EXPECT_TRUE(Write("a2\n"));
    }
    EXPECT_EQ(ReadAll(mPath), "a1\r\nb1\r\na2\r\n");
    // Had the second open made a backup as well, "a1" would have replaced the earlier run here.
    EXPECT_EQ(ReadAll(mBackup), "previous run\r\n");

    // With no writer left (a reader does not count), an open without append starts
    // a new file again.
    mWriter.CloseFile();
    const HANDLE reader = OpenForReading(mPath);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // The reader stays open during this call, so the move to the backup has to succeed with a
    // foreign handle on the file.
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), false));
    CloseHandle(reader);
    EXPECT_EQ(ReadAll(mBackup), "a1\r\nb1\r\na2\r\n");
    EXPECT_EQ(ReadAll(mPath), "");
}

// One writer's line fills the file; the other writer's next line must follow the
// file's name to the new file, not go on into the backup.
TEST_F(SharedTraceFileTest, AfterAnotherWriterRotatedTheNextLineGoesToTheNewFile) {
    MakeFileOfSize(mPath, kLimit - 5);
    WnTraceLogFileBuffered other;
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), true));
    ASSERT_TRUE(other.OpenFile(mPath.c_str(), true));
    EXPECT_TRUE(other.WriteToFile("b1\n", 3)); // one byte short of the limit
    EXPECT_FALSE(Exists(mBackup));
    EXPECT_TRUE(Write("a1\n")); // at the limit, counted with the other's line
    // The file stood at limit - 5; "b1\r\n" brought it to limit - 1 and "a1\r\n" to limit + 3. A
    // writer that counted only its own bytes would have missed the limit.
    EXPECT_EQ(SizeOf(mBackup), kLimit + 3ull);
    // This writer's handle was opened before the rename, and a handle stays with its file under
    // the new name. It has to notice the change and open the path again.
    EXPECT_TRUE(other.WriteToFile("b2\n", 3));
    EXPECT_TRUE(Write("a2\n"));
    other.CloseFile();
    EXPECT_EQ(ReadAll(mBackup).substr(kLimit - 5), "b1\r\na1\r\n");
    EXPECT_EQ(ReadAll(mPath), "b2\r\na2\r\n");
}

TEST_F(SharedTraceFileTest, WritersAtOnceAcrossARotationLoseNoLine) {
    Writer writers[2];
    const char names[] = {'A', 'B'};
    for (int i = 0; i < 2; ++i) {
        writers[i].name = names[i];
        // About one and a half limits together: exactly one rotation.
        writers[i].lines = 15000;
        // Lines are 506 to 510 bytes long, so 30000 of them come to about 15.3 million bytes
        // against a limit of 10.5 million. Above twice the limit a second rotation would replace
        // the first backup, and its lines would be missing from the count.
        writers[i].padding = 500;
        ASSERT_TRUE(writers[i].file.OpenFile(mPath.c_str(), true));
    }
    WriteAtOnce(writers, 2);
    EXPECT_GE(SizeOf(mBackup), static_cast<ULONGLONG>(kLimit));
    // No line is longer than 510 bytes, so the margin has room for two lines past the limit.
    EXPECT_LT(SizeOf(mBackup), kLimit + 1024ull);
    std::vector<int> next(2, 0);
    CheckLines(ReadAll(mBackup), writers, 2, &next);
    // Copied, because checking the second file goes on counting in next.
    const std::vector<int> inBackup = next;
    CheckLines(ReadAll(mPath), writers, 2, &next);
    EXPECT_EQ(next, (std::vector<int>{15000, 15000}));
    // Both went on in the new file.
    for (int i = 0; i < 2; ++i) {
        EXPECT_LT(inBackup[i], 15000) << writers[i].name;
    }
}

// A peer that holds the writers' lock and does not let go (a host stopped in a
// debugger) holds this writer up for a while, not for good.
TEST_F(SharedTraceFileTest, AWriterWaitsForAStuckPeerOnlySoLong) {
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), true));
    wchar_t lockName[64];
    // Gives the name of the lock the writer uses for this path, so CreateMutexW gets that same
    // mutex and not a separate one.
    WnTraceLogFile::BuildLockName(mPath.c_str(), lockName, ARRAYSIZE(lockName));
    const HANDLE peer = CreateMutexW(NULL, FALSE, lockName);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(WaitForSingleObject(peer, 0), WAIT_OBJECT_0); // held by this thread
    // The write needs another thread: a mutex lets the thread that owns it take it again at once,
    // so a write from here would not have to wait.
    struct Line {
        WnTraceLogFileBuffered* writer;
        bool ok;
        static unsigned __stdcall Run(void* context) {
            Line& line = *static_cast<Line*>(context);
            line.ok = line.writer->WriteToFile("while held\n", 11);
            return 0;
        }
    } line = {&mWriter, false};
    const HANDLE thread =
        reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &Line::Run, &line, 0, NULL));
    ASSERT_NE(thread, nullptr);
    // Far longer than the writer waits, far shorter than for good.
    EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    // Released before the second wait, so that a writer that waits without limit still finishes.
    // The thread uses line on this stack and must have ended before the test returns.
    ReleaseMutex(peer);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(peer);
    // When the wait runs out, the writer writes without the lock and reports success, so the line
    // is not lost.
    EXPECT_TRUE(line.ok);
    EXPECT_TRUE(Write("after\n"));
    EXPECT_EQ(ReadAll(mPath), "while held\r\nafter\r\n");
}

TEST(TraceFileLockName, EverySpellingOfOneFileNamesOneLock) {
    const auto name = [](const wchar_t* path) {
        wchar_t buffer[64];
        WnTraceLogFile::BuildLockName(path, buffer, ARRAYSIZE(buffer));
        return std::wstring(buffer);
    };
    const std::wstring lock = name(L"C:\\Temp\\movra_asio.log");
    // A search limited to position 0 tests for the start of the name. "Local\" keeps the mutex
    // within the Windows session.
    EXPECT_EQ(lock.rfind(L"Local\\", 0), 0u) << lock;
    // Position 6 is just behind "Local\". Windows does not allow a further backslash in a mutex
    // name, so the path cannot be used as it stands.
    EXPECT_EQ(lock.find(L'\\', 6), std::wstring::npos) << lock;
    // Other letter case and a "sub\.." detour lead to the same file, so both writers must come to
    // the same lock.
    EXPECT_EQ(name(L"c:\\TEMP\\sub\\..\\Movra_Asio.LOG"), lock);
    EXPECT_NE(name(L"C:\\Temp\\movra_asio_virtual.log"), lock);
    // The backup is a file of its own, so its name must not give the log's lock.
    EXPECT_NE(name(L"C:\\Temp\\movra_asio.log.bak"), lock);
}

} // namespace
