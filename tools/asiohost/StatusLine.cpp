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
    // A line as wide as the terminal would wrap, and each rewrite leave a trail: the
    // figures are laid out to fit 80 columns, and what would not fit is cut.
    const std::string shown = text.substr(0, kColumns - 1);
    std::string line = "\r" + shown;
    if (shown.size() < mShownChars) {
        line.append(mShownChars - shown.size(), ' ');
    }
    mShownChars = shown.size();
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
