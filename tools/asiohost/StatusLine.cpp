#include "tools/asiohost/StatusLine.h"

#include <windows.h>
#include <stdio.h>

StatusLine::StatusLine() {
    DWORD mode = 0;
    mConsole = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void StatusLine::Show(const std::string& text) {
    if (!mConsole) {
        fprintf(stderr, "%s\n", text.c_str());
        fflush(stderr);
        return;
    }
    std::string line = "\r" + text;
    if (text.size() < mShownChars) {
        line.append(mShownChars - text.size(), ' ');
    }
    mShownChars = text.size();
    mOpen = true;
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

void StatusLine::End() {
    if (mOpen) {
        fputs("\n", stderr);
        fflush(stderr);
        mOpen = false;
        mShownChars = 0;
    }
}
