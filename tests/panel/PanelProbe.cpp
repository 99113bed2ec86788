// A user's hands and eyes on the control panel's window, from another process of
// the same Wine prefix and architecture, through the Win32 API only:
//   panel_probe find TITLE MS            wait until a visible window of that title is up
//   panel_probe dump TITLE               every control: id, class, state and text; a list
//                                        view's rows, with their check boxes
//   panel_probe click TITLE ID           press a button (BM_CLICK)
//   panel_probe type TITLE ID TEXT       put text into a control (WM_SETTEXT), as typing would
//   panel_probe check TITLE ID ROW on|off  tick or clear a list view row's check box
//   panel_probe key TITLE VK             a key pressed and released on the focused control
//   panel_probe focus TITLE              the focused control's id
//   panel_probe wait TITLE ID TEXT MS    wait until the control's text (or a row of it)
//                                        holds TEXT
//   panel_probe waitline TITLE ID LINE MS  the same, until a line of its dump is LINE
//                                        exactly (a text that ends where LINE ends)
//   panel_probe gone TITLE MS            wait until no window of that title is left
//   panel_probe layout TITLE             every visible control inside the window, none
//                                        over another, each inside the group box it meets
//   panel_probe start PROGRAM [ARGS...]  start a program as Explorer or a host's button
//                                        does: no standard handles, no console
// Every wait is bounded. Exit 0 on success, its last line "panel_probe: OK"; 1 when
// the window or control is not there or a wait ran out, its last line
// "panel_probe: FAILED: why"; 2 for a bad command line.

#include "tests/support/StartProcess.h"

#include <windows.h>
#include <commctrl.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

const UINT kSendTimeoutMs = 5000;

std::string Utf8(const std::wstring& text) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, NULL, 0, NULL, NULL);
    if (bytes <= 1) {
        return std::string();
    }
    std::string utf8(bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &utf8[0], bytes, NULL, NULL);
    utf8.resize(bytes - 1);
    return utf8;
}

// Line ends shown as \n, so that one control is one line of the dump.
std::string OneLine(const std::wstring& text) {
    std::wstring line;
    for (wchar_t c : text) {
        if (c == L'\r') {
            continue;
        }
        line += c == L'\n' ? std::wstring(L"\\n") : std::wstring(1, c);
    }
    return Utf8(line);
}

// The panel's top-level window, once it is shown.
HWND FindPanel(const wchar_t* title) {
    HWND window = FindWindowW(NULL, title);
    return window != NULL && IsWindowVisible(window) ? window : NULL;
}

std::wstring WindowText(HWND window) {
    wchar_t text[4096] = {0};
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, ARRAYSIZE(text), reinterpret_cast<LPARAM>(text),
                             SMTO_ABORTIFHUNG, kSendTimeoutMs, &copied)) {
        return std::wstring();
    }
    return text;
}

std::wstring ClassName(HWND window) {
    wchar_t name[64] = {0};
    GetClassNameW(window, name, ARRAYSIZE(name));
    return name;
}

// A list view lives in the panel's process: what it reads and writes goes through
// memory taken there.
class RemoteList {
public:
    explicit RemoteList(HWND list) : mList(list), mProcess(NULL), mMemory(NULL) {
        DWORD process = 0;
        GetWindowThreadProcessId(list, &process);
        mProcess = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE,
                               process);
        if (mProcess != NULL) {
            mMemory = static_cast<BYTE*>(VirtualAllocEx(mProcess, NULL, kBytes,
                                                        MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        }
    }
    ~RemoteList() {
        if (mMemory != NULL) {
            VirtualFreeEx(mProcess, mMemory, 0, MEM_RELEASE);
        }
        if (mProcess != NULL) {
            CloseHandle(mProcess);
        }
    }
    bool Usable() const { return mMemory != NULL; }

    int Rows() const { return static_cast<int>(Send(LVM_GETITEMCOUNT, 0, 0)); }
    int Columns() const {
        HWND header = reinterpret_cast<HWND>(Send(LVM_GETHEADER, 0, 0));
        if (header == NULL) {
            return 1;
        }
        DWORD_PTR count = 0;
        SendMessageTimeoutW(header, HDM_GETITEMCOUNT, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &count);
        return static_cast<int>(count) > 0 ? static_cast<int>(count) : 1;
    }
    // 0: no check box, 1: clear, 2: ticked.
    int CheckImage(int row) const {
        return static_cast<int>((Send(LVM_GETITEMSTATE, row, LVIS_STATEIMAGEMASK) & LVIS_STATEIMAGEMASK) >> 12);
    }

    std::wstring Text(int row, int column) const {
        LVITEMW item = {};
        item.iSubItem = column;
        item.pszText = reinterpret_cast<wchar_t*>(mMemory + sizeof(LVITEMW));
        item.cchTextMax = static_cast<int>((kBytes - sizeof(LVITEMW)) / sizeof(wchar_t));
        if (!WriteProcessMemory(mProcess, mMemory, &item, sizeof(item), NULL)) {
            return std::wstring();
        }
        Send(LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(mMemory));
        std::vector<wchar_t> text(item.cchTextMax + 1, 0);
        ReadProcessMemory(mProcess, mMemory + sizeof(LVITEMW), &text[0],
                          item.cchTextMax * sizeof(wchar_t), NULL);
        text[item.cchTextMax] = 0;
        return &text[0];
    }

    bool SetCheck(int row, bool on) const {
        LVITEMW item = {};
        item.stateMask = LVIS_STATEIMAGEMASK;
        item.state = INDEXTOSTATEIMAGEMASK(on ? 2 : 1);
        return WriteProcessMemory(mProcess, mMemory, &item, sizeof(item), NULL) &&
               Send(LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(mMemory)) != 0;
    }

private:
    static const size_t kBytes = 16384;

    LRESULT Send(UINT message, WPARAM wParam, LPARAM lParam) const {
        DWORD_PTR result = 0;
        SendMessageTimeoutW(mList, message, wParam, lParam, SMTO_ABORTIFHUNG, kSendTimeoutMs, &result);
        return static_cast<LRESULT>(result);
    }

    HWND mList;
    HANDLE mProcess;
    BYTE* mMemory;
};

// What the dump shows of one control, a line each; list views a line a row.
std::vector<std::string> Describe(HWND control) {
    std::vector<std::string> lines;
    const int id = GetDlgCtrlID(control);
    const std::wstring className = ClassName(control);
    std::string state;
    state += IsWindowVisible(control) ? "" : " hidden";
    state += IsWindowEnabled(control) ? "" : " disabled";
    if (_wcsicmp(className.c_str(), L"Button") == 0) {
        const LONG style = GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK;
        if (style == BS_AUTOCHECKBOX || style == BS_CHECKBOX) {
            DWORD_PTR checked = 0;
            SendMessageTimeoutW(control, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &checked);
            state += checked == BST_CHECKED ? " checked" : " unchecked";
        }
    }
    char head[96];
    snprintf(head, sizeof(head), "%d %s%s", id, Utf8(className).c_str(), state.c_str());
    lines.push_back(std::string(head) + ": " + OneLine(WindowText(control)));
    if (_wcsicmp(className.c_str(), WC_LISTVIEWW) == 0) {
        RemoteList list(control);
        if (!list.Usable()) {
            lines.push_back(std::string(head) + " (cannot reach the list's process)");
            return lines;
        }
        const int rows = list.Rows();
        const int columns = list.Columns();
        for (int row = 0; row < rows; ++row) {
            char rowHead[128];
            const int image = list.CheckImage(row);
            snprintf(rowHead, sizeof(rowHead), "%d row %d%s: ", id, row,
                     image == 2 ? " [x]" : image == 1 ? " [ ]" : "");
            std::string line = rowHead;
            for (int column = 0; column < columns; ++column) {
                line += (column == 0 ? "" : " | ") + OneLine(list.Text(row, column));
            }
            lines.push_back(line);
        }
    }
    return lines;
}

bool IsGroupBox(HWND control) {
    return _wcsicmp(ClassName(control).c_str(), L"Button") == 0 &&
           (GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK) == BS_GROUPBOX;
}

bool Inside(const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

BOOL CALLBACK CollectChild(HWND child, LPARAM context) {
    reinterpret_cast<std::vector<HWND>*>(context)->push_back(child);
    return TRUE;
}

std::vector<HWND> Children(HWND window) {
    std::vector<HWND> children;
    EnumChildWindows(window, &CollectChild, reinterpret_cast<LPARAM>(&children));
    return children;
}

int Fail(const std::string& text) {
    printf("panel_probe: FAILED: %s\n", text.c_str());
    return 1;
}

int Done() {
    printf("panel_probe: OK\n");
    return 0;
}

int Usage() {
    fputs("usage: panel_probe find|dump|click|type|check|key|focus|wait|waitline|gone|layout TITLE ...\n"
          "       panel_probe start PROGRAM [ARGS...]\n",
          stderr);
    return 2;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        return Usage();
    }
    const std::wstring command = argv[1];
    if (command == L"start") {
        std::wstring line;
        for (int i = 2; i < argc; ++i) {
            line += (i > 2 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
        }
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES; // and every one of them NULL
        PROCESS_INFORMATION process = {};
        if (!StartProcess(argv[2], line, FALSE, DETACHED_PROCESS, &startup, &process)) {
            return Fail("cannot start " + Utf8(argv[2]) + ": error " +
                        std::to_string(GetLastError()));
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        printf("started %s\n", Utf8(argv[2]).c_str());
        return Done();
    }
    const wchar_t* title = argv[2];
    const std::string shownTitle = Utf8(title);

    if (command == L"find" && argc == 4) {
        const DWORD ms = wcstoul(argv[3], NULL, 10);
        const DWORD start = GetTickCount();
        for (;;) {
            HWND panel = FindPanel(title);
            if (panel != NULL) {
                printf("found \"%s\"\n", shownTitle.c_str());
                return Done();
            }
            if (GetTickCount() - start > ms) {
                return Fail("no window \"" + shownTitle + "\" within " + Utf8(argv[3]) + " ms");
            }
            Sleep(100);
        }
    }
    if (command == L"gone" && argc == 4) {
        const DWORD ms = wcstoul(argv[3], NULL, 10);
        const DWORD start = GetTickCount();
        while (FindPanel(title) != NULL) {
            if (GetTickCount() - start > ms) {
                return Fail("window \"" + shownTitle + "\" still there after " + Utf8(argv[3]) + " ms");
            }
            Sleep(100);
        }
        printf("gone \"%s\"\n", shownTitle.c_str());
        return Done();
    }

    HWND panel = FindPanel(title);
    if (panel == NULL) {
        return Fail("no window \"" + shownTitle + "\"");
    }
    if (command == L"dump" && argc == 3) {
        printf("title: %s\n", shownTitle.c_str());
        for (HWND child : Children(panel)) {
            if (GetParent(child) != panel) {
                continue; // parts of a control, such as a list view's header
            }
            for (const std::string& line : Describe(child)) {
                printf("%s\n", line.c_str());
            }
        }
        return Done();
    }
    if (command == L"layout" && argc == 3) {
        struct Placed {
            int id;
            RECT rect;
            bool group;
        };
        std::vector<Placed> placed;
        for (HWND child : Children(panel)) {
            if (GetParent(child) != panel || !IsWindowVisible(child)) {
                continue;
            }
            Placed one = {GetDlgCtrlID(child), {}, IsGroupBox(child)};
            GetWindowRect(child, &one.rect);
            MapWindowPoints(NULL, panel, reinterpret_cast<POINT*>(&one.rect), 2);
            placed.push_back(one);
        }
        RECT client;
        GetClientRect(panel, &client);
        std::vector<std::string> problems;
        for (size_t i = 0; i < placed.size(); ++i) {
            if (!Inside(placed[i].rect, client)) {
                problems.push_back(std::to_string(placed[i].id) + " reaches outside the window");
            }
            for (size_t j = i + 1; j < placed.size(); ++j) {
                RECT common;
                if (!IntersectRect(&common, &placed[i].rect, &placed[j].rect)) {
                    continue;
                }
                const Placed& a = placed[i].group ? placed[j] : placed[i];
                const Placed& b = placed[i].group ? placed[i] : placed[j];
                // A control may only meet a group box by lying inside it.
                if (!b.group || a.group || !Inside(a.rect, b.rect)) {
                    problems.push_back(std::to_string(placed[i].id) + " and " +
                                       std::to_string(placed[j].id) + " overlap");
                }
            }
        }
        for (const std::string& problem : problems) {
            printf("%s\n", problem.c_str());
        }
        if (!problems.empty()) {
            return Fail(std::to_string(problems.size()) + " placement problems in \"" + shownTitle + "\"");
        }
        printf("%u visible controls, none over another\n", static_cast<unsigned>(placed.size()));
        return Done();
    }
    if (command == L"focus" && argc == 3) {
        DWORD process = 0;
        GUITHREADINFO info = {};
        info.cbSize = sizeof(info);
        if (!GetGUIThreadInfo(GetWindowThreadProcessId(panel, &process), &info) ||
            info.hwndFocus == NULL) {
            return Fail("no control of \"" + shownTitle + "\" has the focus");
        }
        printf("focus %d\n", GetDlgCtrlID(info.hwndFocus));
        return Done();
    }
    if (command == L"key" && argc == 4) {
        DWORD process = 0;
        GUITHREADINFO info = {};
        info.cbSize = sizeof(info);
        const UINT key = wcstoul(argv[3], NULL, 0);
        if (!GetGUIThreadInfo(GetWindowThreadProcessId(panel, &process), &info) ||
            info.hwndFocus == NULL) {
            return Fail("no control of \"" + shownTitle + "\" has the focus");
        }
        PostMessageW(info.hwndFocus, WM_KEYDOWN, key, 1);
        PostMessageW(info.hwndFocus, WM_KEYUP, key, 0xC0000001);
        printf("key 0x%X\n", key);
        return Done();
    }
    if (argc < 4) {
        return Usage();
    }
    const int id = _wtoi(argv[3]);
    HWND control = GetDlgItem(panel, id);
    if (control == NULL) {
        return Fail("no control " + Utf8(argv[3]) + " in \"" + shownTitle + "\"");
    }
    if (command == L"click" && argc == 4) {
        if (!IsWindowEnabled(control)) {
            return Fail("control " + Utf8(argv[3]) + " is disabled");
        }
        // Posted: a button whose work opens a window of its own must not hold the probe.
        PostMessageW(control, BM_CLICK, 0, 0);
        printf("clicked %d\n", id);
        return Done();
    }
    if (command == L"type" && argc == 5) {
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[4]),
                                 SMTO_ABORTIFHUNG, kSendTimeoutMs, &result)) {
            return Fail("control " + Utf8(argv[3]) + " took no text");
        }
        printf("typed into %d\n", id);
        return Done();
    }
    if (command == L"check" && argc == 6) {
        RemoteList list(control);
        const int row = _wtoi(argv[4]);
        if (!list.Usable() || row >= list.Rows() || !list.SetCheck(row, wcscmp(argv[5], L"on") == 0)) {
            return Fail("cannot set the check box of row " + Utf8(argv[4]));
        }
        printf("checked %d row %d %s\n", id, row, Utf8(argv[5]).c_str());
        return Done();
    }
    if ((command == L"wait" || command == L"waitline") && argc == 6) {
        const bool whole = command == L"waitline";
        const std::string want = Utf8(argv[4]);
        const DWORD ms = wcstoul(argv[5], NULL, 10);
        const DWORD start = GetTickCount();
        for (;;) {
            for (const std::string& line : Describe(control)) {
                if (whole ? line == want : line.find(want) != std::string::npos) {
                    printf("%s\n", line.c_str());
                    return Done();
                }
            }
            if (GetTickCount() - start > ms) {
                for (const std::string& line : Describe(control)) {
                    printf("  %s\n", line.c_str());
                }
                return Fail("control " + Utf8(argv[3]) + " did not show \"" + want + "\" within " +
                            Utf8(argv[5]) + " ms; it shows the lines above");
            }
            Sleep(100);
        }
    }
    return Usage();
}
