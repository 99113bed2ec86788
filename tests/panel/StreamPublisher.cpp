// A host's stream as the driver publishes it, written on command, for the tests of
// the programs that read it (the control panel's Stream group and its report). It
// publishes through the driver's own publisher, so the records are the driver's
// layout and claim; what it takes from standard input, a command a line:
//   prepared HOST RATE BUFFER INPUTS OUTPUTS   buffers made (claims the slot first)
//   start                                      a run begins now
//   dropout overrun|missed|late FIGURE_US PERIODS_LOST
//                                              a drop-out now, counted as the driver counts it
//   stop                                       the run ends now
//   dispose                                    the buffers go, and the slot with them
//   quit
// Each command is answered by one line, "ok COMMAND" or "error: why", so that a
// script knows the record is in place before it looks for it.
//   panel_stream_publisher INSTANCE

#include "movra_api_lib/MovraStreamStatus.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

uint64_t Now() {
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

void Answer(const char* text) {
    printf("%s\n", text);
    fflush(stdout);
}

uint32_t KindOf(const char* name) {
    if (strcmp(name, "overrun") == 0) {
        return kMovraDropOutHostOverrun;
    }
    if (strcmp(name, "missed") == 0) {
        return kMovraDropOutMissedSwitch;
    }
    return strcmp(name, "late") == 0 ? static_cast<uint32_t>(kMovraDropOutLateWake) : 0u;
}

void Count(MovraDropOutCounts* counts, uint32_t kind, uint32_t periodsLost) {
    ++counts->dropOuts;
    counts->missedSwitches += kind == kMovraDropOutMissedSwitch ? 1 : 0;
    counts->hostOverruns += kind == kMovraDropOutHostOverrun ? 1 : 0;
    counts->lateWakes += kind == kMovraDropOutLateWake ? 1 : 0;
    counts->periodsLost += periodsLost;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("usage: panel_stream_publisher INSTANCE (commands on standard input)\n", stderr);
        return 2;
    }
    const uint32_t instance = static_cast<uint32_t>(strtoul(argv[1], NULL, 10));
    MovraStreamPublisher publisher;
    MovraStreamStatus status;
    memset(&status, 0, sizeof(status));
    char line[512];
    while (fgets(line, sizeof(line), stdin) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        char command[32] = {0}, word[128] = {0};
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (sscanf(line, "%31s", command) != 1) {
            continue;
        }
        const std::string what = command;
        if (what == "quit") {
            Answer("ok quit");
            break;
        }
        if (what == "prepared" &&
            sscanf(line, "%*s %127s %u %u %u %u", word, &a, &b, &c, &d) == 5 && a != 0) {
            if (!publisher.IsOpen() && !publisher.Open(instance)) {
                Answer("error: no slot of the instance's section could be claimed");
                continue;
            }
            memset(&status, 0, sizeof(status));
            status.state = kMovraStreamPrepared;
            status.processId = GetCurrentProcessId();
            status.sampleRate = a;
            status.bufferSize = b;
            status.inputs = c;
            status.outputs = d;
            MultiByteToWideChar(CP_UTF8, 0, word, -1, status.hostName, MovraStreamStatus::kHostNameChars);
            status.hostName[MovraStreamStatus::kHostNameChars - 1] = L'\0';
        } else if (what == "start" && publisher.IsOpen()) {
            status.state = kMovraStreamRunning;
            ++status.runs;
            status.runStarted = Now();
            status.runStopped = 0;
            memset(&status.run, 0, sizeof(status.run));
        } else if (what == "dropout" && status.state == kMovraStreamRunning &&
                   sscanf(line, "%*s %127s %u %u", word, &a, &b) == 3 && KindOf(word) != 0) {
            MovraDropOut& dropOut = status.recent[status.recentNext];
            dropOut.atUs = (Now() - status.runStarted) / 10;
            dropOut.kind = KindOf(word);
            dropOut.figureUs = a;
            dropOut.periodsLost = b;
            dropOut.periodUs =
                static_cast<uint32_t>(static_cast<uint64_t>(status.bufferSize) * 1000000u / status.sampleRate);
            status.recentNext = (status.recentNext + 1) % MovraStreamStatus::kRecentDropOuts;
            if (status.recentCount < MovraStreamStatus::kRecentDropOuts) {
                ++status.recentCount;
            }
            Count(&status.run, dropOut.kind, b);
            Count(&status.total, dropOut.kind, b);
        } else if (what == "stop" && status.state == kMovraStreamRunning) {
            status.state = kMovraStreamPrepared;
            status.runStopped = Now();
        } else if (what == "dispose" && publisher.IsOpen()) {
            publisher.Close();
            Answer("ok dispose");
            continue;
        } else {
            Answer(("error: cannot " + what + " now, or not so: " + line).c_str());
            continue;
        }
        // The driver's writer never waits; a test has no other writer, so one retry is plenty.
        if (!publisher.Publish(status) && !publisher.Publish(status)) {
            Answer("error: the record could not be written");
            continue;
        }
        Answer(("ok " + what).c_str());
    }
    return 0;
}
