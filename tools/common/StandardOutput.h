#pragma once

// For the project's console programs: standard output and error carry UTF-8 text with
// LF line ends, to a console as to a pipe or a file.
//
// The C run-time's text mode would turn every "\n" into CR LF (so that a script's
// `grep -x 'result: OK'` never matches), and on a console it passes the UTF-8 bytes
// through the ANSI code page a byte at a time ("µs" becomes "Âµs"). So both streams are
// switched to binary, the console to UTF-8, and a console's streams are buffered so
// that a multi-byte character reaches it in one write: a program flushes stdout
// before it writes to stderr, and both where a user waits for a line (fflush).
void UseUtf8StandardOutput();
