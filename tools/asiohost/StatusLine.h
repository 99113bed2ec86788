#pragma once

// The live status of a streaming command on standard error. On a console it is one
// line, rewritten in place; into a pipe or a file (a log, CI, a support ticket) each
// update is a line of its own, with the same figures.

#include <stddef.h>
#include <string>

class StatusLine {
public:
    // The width of the terminal the status is laid out for.
    static const size_t kColumns = 80;

    // Decides by what standard error is now.
    StatusLine();

    // The status is now text (one line, without its end).
    void Show(const std::string& text);
    // What is written after this starts on a line of its own.
    void End();

private:
    bool mConsole;
    bool mOpen = false;     // a rewritten line is on the console, not ended
    size_t mShownChars = 0; // of that line, to blank out what a shorter one leaves
};
