/*
 * Checks the buffered trace log file writer against real files: line-end conversion, what another
 * reader sees while the file is open, and the move to a .bak backup. The fixture holds the log
 * path, its backup path and one writer, which TearDown closes before it removes the folder. Tests
 * write through Write and read contents back through separate handles, so the writer can keep its
 * own open. Contents are compared byte for byte, while the rotation tests mostly compare sizes
 * because those files are large.
 */
#include "libwn/WnTraceLogFile.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// 10,485,760 bytes, which is 20,480 blocks of 512. The rotation tests expect the writer to move
// its file once the size reaches this value, so it has to match the writer's own limit.
const DWORD kLimit = 0xA00000;

// Every test works in its own new folder under the temporary path.
class TraceLogFileTest : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        // Tests can start within one tick of GetTickCount, so the counter keeps their folder names
        // apart inside one process.
        static int counter = 0;
        mFolder = std::wstring(temp) + L"movra-tracefile-" +
                  std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount()) +
                  L"-" + std::to_wstring(++counter);
        ASSERT_TRUE(CreateDirectoryW(mFolder.c_str(), NULL)) << GetLastError();
        mPath = mFolder + L"\\trace.log";
        mBackup = mPath + L".bak";
    }

    void TearDown() override {
        // While the writer holds the file, the delete could fail or stay pending, and the folder
        // would not be empty.
        mWriter.CloseFile();
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW((mFolder + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                    const std::wstring file = mFolder + L"\\" + found.cFileName;
                    // DeleteFileW refuses a read-only file, so the attributes are reset first.
                    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
                    DeleteFileW(file.c_str());
                }
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        EXPECT_TRUE(RemoveDirectoryW(mFolder.c_str())) << GetLastError();
    }

    // Opened the way another reader would while the writer still has the file.
    static HANDLE OpenForReading(const std::wstring& path) {
        // The share mode has to admit the write access the writer already holds, or the open fails
        // with a sharing violation. FILE_SHARE_DELETE also lets the file be renamed or deleted
        // while this handle is open.
        return CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    }

    static std::string ReadAll(const std::wstring& path) {
        const HANDLE file = OpenForReading(path);
        EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        std::string content;
        char buffer[4096];
        DWORD read = 0;
        // At the end of a file ReadFile succeeds with a count of 0, so both conditions are needed
        // to stop.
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
        return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }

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
        // Moving the pointer past the end changes nothing until SetEndOfFile sets the size there.
        // A test can thus start with a file at the limit without writing its data.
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
    // 511 characters and a CR fill a 512-byte chunk exactly. In the first chunk case the LF then
    // opens the next chunk and must still be seen as part of the CR LF pair. In the second an x
    // opens it, so the LF after the x must get its own CR.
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
        // Opening without append moves the previous case's file to the backup, so ReadAll sees
        // only this case's bytes.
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
    // The size counts stored bytes, not the bytes passed in: each of the 5000 LFs becomes two.
    EXPECT_EQ(mWriter.GetCurrentFileSize(), 10000u);
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        expected += "\r\n";
    }
    EXPECT_EQ(ReadAll(mPath), expected);
}

TEST_F(TraceLogFileTest, EachWriteIsVisibleToAnotherReaderAtOnce) {
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), false));
    // The reader stays open across both writes and its file position moves on, so each read
    // returns just the newest line. The test closes and flushes nothing in between.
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
    WriteRaw(mBackup, "run before that");
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), false));
    EXPECT_EQ(mWriter.GetCurrentFileSize(), 0u);
    // The older backup text is replaced, so just one earlier run is kept.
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
    EXPECT_EQ(mWriter.GetCurrentFileSize(), 4u);
    EXPECT_FALSE(Exists(mBackup));
    EXPECT_TRUE(Write("+\n"));
    // The 4 bytes kept plus "+", CR and LF make 7.
    EXPECT_EQ(mWriter.GetCurrentFileSize(), 7u);
    EXPECT_EQ(ReadAll(mPath), "kept+\r\n");
}

TEST_F(TraceLogFileTest, FileMovesToTheBackupWhenAWriteReachesTheLimit) {
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), false));
    const std::string block(512, 'a');
    const DWORD blocks = kLimit / 512;
    // Stops one block short: 20,479 blocks leave the file 512 bytes under the limit, so the next
    // full block lands on it exactly.
    for (DWORD i = 0; i + 1 < blocks; ++i) {
        ASSERT_TRUE(Write(block)) << i;
    }
    EXPECT_FALSE(Exists(mBackup));
    EXPECT_EQ(mWriter.GetCurrentFileSize(), kLimit - 512);

    EXPECT_TRUE(Write(block)); // exactly at the limit
    EXPECT_EQ(SizeOf(mBackup), kLimit);
    EXPECT_EQ(SizeOf(mPath), 0u);
    EXPECT_EQ(mWriter.GetCurrentFileSize(), 0u);

    EXPECT_TRUE(Write("next line\n"));
    EXPECT_EQ(ReadAll(mPath), "next line\r\n");
    EXPECT_EQ(SizeOf(mBackup), kLimit);
}

TEST_F(TraceLogFileTest, LargeWritesPassingTheLimitRotateAfterTheWrite) {
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), false));
    // Each write is 5,242,780 bytes, so two of them end 200 bytes short of the limit.
    const std::string big(kLimit / 2 - 100, 'b');
    EXPECT_TRUE(Write(big));
    EXPECT_TRUE(Write(big));
    EXPECT_FALSE(Exists(mBackup));
    // The first 512-byte chunk of this write passes the limit; the rest goes to the
    // new file.
    EXPECT_TRUE(Write(std::string(1000, 'c')));
    // 10,485,560 + 512 = 10,486,072 bytes; the other 488 of the 1000 go to the new file.
    EXPECT_EQ(SizeOf(mBackup), 2ull * big.size() + 512);
    EXPECT_GE(SizeOf(mBackup), static_cast<ULONGLONG>(kLimit));
    EXPECT_TRUE(Write("after\n"));
    EXPECT_EQ(ReadAll(mPath), std::string(488, 'c') + "after\r\n");
}

TEST_F(TraceLogFileTest, AppendingToAFileOverTheLimitRotatesAfterTheFirstWrite) {
    MakeFileOfSize(mPath, kLimit);
    ASSERT_TRUE(mWriter.OpenFile(mPath.c_str(), true));
    EXPECT_EQ(mWriter.GetCurrentFileSize(), kLimit);
    EXPECT_TRUE(Write("x\n"));
    // Opening does not rotate even at the limit; the write does, and its three stored bytes still
    // go to the old file.
    EXPECT_EQ(SizeOf(mBackup), kLimit + 3ull);
    EXPECT_EQ(SizeOf(mPath), 0u);
    EXPECT_TRUE(Write("y\n"));
    EXPECT_EQ(ReadAll(mPath), "y\r\n");
}

TEST_F(TraceLogFileTest, FailuresReturnFalseAndStayOutOfTheTrace) {
    TraceCapture cap;
    EXPECT_FALSE(mWriter.IsOpen());
    EXPECT_FALSE(Write("nothing open\n"));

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

} // namespace
