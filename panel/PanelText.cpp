/*
 * Turns identifiers and stream records into the texts a user reads. One constant table holds the
 * wording; a lookup finds an entry and a formatter puts arguments in its numbered places. On top
 * of these, StreamLines walks the published streams and has AddStream word each one, which in turn
 * draws on the helpers for host name, run length, drop-out counts and single drop-outs. Nothing
 * here keeps state between calls, and the current time comes in as a parameter.
 */
#include "panel/PanelText.h"

#include "movra_check/DeviceOpen.h"

#include <stdio.h>

namespace {

// The text points at a string literal, so a pointer handed out by PanelText stays valid for the
// whole run of the program and nobody frees it.
struct TextEntry {
    UINT id;
    const wchar_t* text;
};

// The order of entries carries no meaning except that the first match wins, so a second entry with
// the same identifier would never be found. The numbers after % are positions in the argument list
// of the PanelFormat call that uses the entry: changing them here means changing that call too.
// They may appear in any order within a text.
const TextEntry kTexts[] = {
    // The dialog's labels, mnemonics included.
    {IDC_DEVICE_GROUP, L"&Device"},
    {IDC_INSTANCE_LABEL, L"ASIO instance:"},
    {IDC_INSTANCE_ID_LABEL, L"Device instance ID:"},
    {IDC_VERSION_LABEL, L"Interface version:"},
    {IDC_DEVICES_LABEL, L"Interfaces present:"},
    {IDC_SETTINGS_GROUP, L"Settings"},
    {IDC_FORMAT_LABEL, L"Stream format:"},
    {IDC_RATE_LABEL, L"Sample rate:"},
    {IDC_BUFFER_LABEL, L"Buffer size:"},
    {IDC_PCM_RATES_LABEL, L"PCM rates:"},
    {IDC_DSD_RATES_LABEL, L"DSD rates:"},
    {IDC_INPUT_LATENCY_LABEL, L"Input latency:"},
    {IDC_OUTPUT_LATENCY_LABEL, L"Output latency:"},
    {IDC_CHANNELS_GROUP, L"C&hannels"},
    {IDC_TRACE_GROUP, L"Trace"},
    {IDC_TRACE_ENABLE, L"&Write the trace file (from the driver's next load)"},
    {IDC_TRACE_LEVELS_LABEL, L"&Levels:"},
    {IDC_TRACE_FILE_LABEL, L"File:"},
    {IDC_TRACE_OPEN_FOLDER, L"&Open folder"},
    {IDC_CHECK_GROUP, L"Device chec&k"},
    {IDC_HOSTS_GROUP, L"Hosts given compatible buffer sizes"},
    {IDC_STREAM_GROUP, L"Strea&m"},
    {IDC_CHECK_DEVICE, L"&Check device"},
    {IDC_SAVE_REPORT, L"&Save report\x2026"},
    {IDC_REFRESH, L"&Refresh"},
    {IDCANCEL, L"Close"},

    {TXT_PROGRAM_NAME, L"Movra Control Panel"},
    {TXT_NO_DEVICE, L"No device is connected to the PC."},
    {TXT_NO_DEVICE_HINT, L"Connect the device, then press Refresh."},
    {TXT_NO_INSTANCE_TITLE, L"The panel cannot show a device."},

    {TXT_VERSION, L"%1.%2"},
    {TXT_NOT_READ, L"cannot be read: %1"},
    {TXT_PCM, L"PCM"},
    {TXT_DSD, L"DSD"},
    {TXT_FORMAT, L"%1 (the device offers %2)"},
    {TXT_HZ, L"%1 Hz"},
    {TXT_BUFFER, L"%1 samples, the one size every host is offered"},
    {TXT_BUFFER_COMPATIBLE, L"%1 samples, the one size a host is offered (the hosts below: %2)"},
    {TXT_BUFFER_NO_MINIMUM,
     L"%1 samples, yet no host can open the device: its minimum buffer size cannot be read (%2)"},
    {TXT_BUFFER_NO_SIZE,
     L"%1 samples, yet no host can open the device: its buffer size request fails (%2)"},
    {TXT_BUFFER_SET_BY_DEVICE,
     L"Set by the device's kernel driver (the device's own settings); a host cannot change it "
     L"through this driver."},
    {TXT_BUFFER_SET_BY_PROFILE,
     L"Set by BufferSize= (DsdBufferSize= in DSD) of virtual_device.ini beside this program."},
    {TXT_NONE, L"none"},
    {TXT_LATENCY, L"%1 samples, %2 ms (device %3 + buffer %4)"},
    {TXT_NOT_PRESENT_VALUE, L"\x2014"},

    {TXT_COL_INTERFACE, L"No."},
    {TXT_COL_ASIO_INSTANCE, L"Instance"},
    {TXT_COL_INSTANCE_ID, L"Device instance ID"},
    {TXT_COL_STATE, L"State"},
    {TXT_DEVICE_THIS, L"this instance"},
    {TXT_DEVICE_OTHER, L"another instance"},
    {TXT_DEVICE_REFUSED, L"cannot be opened: %1"},
    {TXT_DEVICES_NONE, L"none"},

    {TXT_COL_CHANNEL, L"Channel"},
    {TXT_COL_NAME, L"Name"},
    {TXT_COL_SAMPLE_TYPE, L"Sample type"},
    {TXT_COL_CHANNEL_ID, L"Channel ID string"},
    {TXT_INPUT, L"Input %1"},
    {TXT_OUTPUT, L"Output %1"},
    {TXT_CHANNELS_NOT_READ, L"The channel list cannot be read: %1"},

    {TXT_COL_CHECK, L"Check"},
    {TXT_COL_RESULT, L"Result"},
    {TXT_COL_DETAILS, L"Details"},
    {TXT_PASSED, L"passed"},
    {TXT_FAILED, L"FAILED"},
    {TXT_SKIPPED, L"skipped"},
    {TXT_CHECK_NOT_RUN, L"Not run yet. Check device runs it, with a short stream."},
    {TXT_CHECK_RUNNING, L"Checking the device\x2026"},
    {TXT_CHECK_ALL_PASSED, L"Every check passed."},
    {TXT_CHECK_SOME_FAILED, L"%1 of %2 checks failed: %3."},
    {TXT_CHECK_SKIPPED, L"Skipped: %1."},
    {TXT_CHECK_NO_DEVICE, L"Not run: no device is connected."},
    {TXT_CLOSING, L"Closing when the check has finished\x2026"},
    {TXT_ABOUT, L"Movra ASIO driver version %1, %2"},
    {TXT_ARCH_X64, L"64-bit"},
    {TXT_ARCH_X86, L"32-bit"},

    {TXT_TRACE_CHANGE_FAILED, L"The trace settings at %1 cannot be changed: %2."},
    {TXT_TRACE_NO_SETTINGS,
     L"none yet (the driver writes them when a host first loads it); these are its defaults"},
    {TXT_FOLDER_FAILED, L"The folder %1 cannot be opened: %2."},
    {TXT_HOSTS, L"%1 (custom.ini's ReportCompatibleBufferSizesFor), and always %2"},
    {TXT_HOSTS_NONE, L"%1 (always; custom.ini's ReportCompatibleBufferSizesFor names none)"},
    {TXT_HOSTS_OFFERED,
     L"They are offered %1 samples: the device's buffer size, %2, rounded up to a power of two."},
    {TXT_HOSTS_OFFERED_MINIMUM,
     L"They are offered %1 samples: the device asks for its minimum (%2 at this rate), rounded up "
     L"to a power of two."},
    {TXT_HOSTS_OFFERED_DSD, L"In DSD they are offered the device's %1 samples, as every host is."},

    {TXT_SAVE_TITLE, L"Save report"},
    {TXT_SAVE_FILTER_TEXT, L"Text files (*.txt)"},
    {TXT_SAVE_FILTER_ALL, L"All files"},
    {TXT_SAVE_DEFAULT_NAME, L"Movra report.txt"},
    {TXT_SAVE_FAILED, L"The report cannot be written to %1: %2."},
    {TXT_SAVED, L"Report saved to %1."},

    {TXT_REPORT_HEADING, L"Movra Control Panel report"},
    {TXT_REPORT_WRITTEN, L"Written:"},
    {TXT_REPORT_PROGRAM, L"Program:"},
    {TXT_REPORT_CONFIGURATION, L"Configuration:"},
    {TXT_REPORT_DRIVER, L"Driver:"},
    {TXT_REPORT_VERSION, L"Version:"},
    {TXT_REPORT_DEVICES, L"Interfaces present:"},
    {TXT_REPORT_TRACE_FILE, L"Trace file:"},
    {TXT_REPORT_LEVELS_ON, L"Levels on:"},
    {TXT_REPORT_SETTINGS_KEY, L"Settings:"},
    {TXT_ON, L"on"},
    {TXT_OFF, L"off"},
    {TXT_REPORT_RESULT, L"Result:"},
    {TXT_RESULT_PASSED, L"every check passed"},
    {TXT_RESULT_FAILED, L"%1 failed"},
    {TXT_RESULT_NO_DEVICE, L"no device is connected"},
    {TXT_RESULT_NO_INSTANCE, L"no ASIO instance to show"},
    {TXT_RESULT_NOT_RUN, L"the device check has not run"},

    {TXT_USAGE, L"usage: MovraControlPanel.exe [/instance N] [/report FILE] | /help"},
    {TXT_HELP, L"Shows the device of an ASIO instance of custom.ini beside this program, the\n"
               L"driver's trace settings and the device check, in a window.\n"
               L"  /instance N    the instance whose AsioInstanceNumber is N (default: the first)\n"
               L"  /report FILE   no window: the report goes to FILE; exit 0 every check passed,\n"
               L"                 1 one failed, 2 no device, 3 nothing written"},
    {TXT_HELP_ALONE, L"%1 takes no other argument"},
    {TXT_BAD_ARGUMENT, L"unknown argument \"%1\""},
    {TXT_BAD_INSTANCE,
     L"/instance takes an ASIO instance number from 1 to 4294967295 (an AsioInstanceNumber of "
     L"custom.ini)"},
    {TXT_REPORT_NEEDS_FILE, L"/report takes the path of the report file"},
    {TXT_VALUE_REFUSED, L"%1, not \"%2\""},
    {TXT_VALUE_MISSING, L"%1; none was given"},
    {TXT_REPORT_DONE, L"report written to %1: %2"},
    {TXT_ERROR_PREFIX, L"MovraControlPanel: "},
    {TXT_NO_WINDOW, L"the window cannot be opened: %1"},

    {TXT_STREAM_NONE, L"no host is streaming"},
    {TXT_STREAM_UNNAMED_HOST, L"a host without a program name"},
    {TXT_STREAM_RUNNING, L"%1 is streaming"},
    {TXT_STREAM_RUNNING_FOR, L"%1 has been streaming for %2"},
    {TXT_STREAM_PREPARED, L"%1 has buffers, not running"},
    {TXT_STREAM_LAST_RUN, L"%1 has buffers, not running; its last run lasted %2"},
    {TXT_STREAM_SETTINGS, L"%1 Hz, %2 samples%3, %4, %5, %6, process %7"},
    {TXT_STREAM_THIS_RUN, L"This run: %1"},
    {TXT_STREAM_THAT_RUN, L"Its last run: %1"},
    {TXT_STREAM_TOTAL, L"Since the host opened the driver: %1"},
    {TXT_STREAM_RECENT, L"Last drop-outs, newest first:"},
    {TXT_STREAM_NO_DROPOUTS, L"no drop-outs"},
    {TXT_DROPOUTS_ONE, L"%1 drop-out"},
    {TXT_DROPOUTS_MANY, L"%1 drop-outs"},
    {TXT_MISSED_SWITCHES_ONE, L"%1 missed switch"},
    {TXT_MISSED_SWITCHES_MANY, L"%1 missed switches"},
    {TXT_HOST_OVERRUNS_ONE, L"%1 host overrun"},
    {TXT_HOST_OVERRUNS_MANY, L"%1 host overruns"},
    {TXT_LATE_WAKES_ONE, L"%1 late wake"},
    {TXT_LATE_WAKES_MANY, L"%1 late wakes"},
    {TXT_PERIODS_LOST_ONE, L"%1 period lost"},
    {TXT_PERIODS_LOST_MANY, L"%1 periods lost"},
    {TXT_INPUTS_ONE, L"%1 input"},
    {TXT_INPUTS_MANY, L"%1 inputs"},
    {TXT_OUTPUTS_ONE, L"%1 output"},
    {TXT_OUTPUTS_MANY, L"%1 outputs"},
    {TXT_PERIODS_ONE, L"%1 period"},
    {TXT_PERIODS_MANY, L"%1 periods"},
    {TXT_DROPOUT_AT, L"%1: %2"},
    {TXT_DROPOUT_HOST_OVERRUN, L"the host's callback took %1 ms of a %2 ms period"},
    {TXT_DROPOUT_MISSED_SWITCH,
     L"the device did not signal %1 (the switches came %2 ms apart, period %3 ms)"},
    {TXT_DROPOUT_LATE_WAKE, L"the streaming thread woke %1 ms after the switch was due (period %2 ms)"},
    {TXT_DROPOUT_UNKNOWN, L"a drop-out of a kind this panel does not know (%1): %2 ms, period %3 ms"},
    {TXT_DROPOUT_LOST, L"%1, %2"},
    {TXT_SECONDS, L"%1 s"},
    {TXT_MINUTES, L"%1 min %2 s"},
    {TXT_HOURS, L"%1 h %2 min"},
    {TXT_MS, L"%1 ms"},
};

} // namespace

// A linear search from the top. An identifier without an entry gives an empty string, not NULL, so
// callers can build a string from the result or walk it without a test.
const wchar_t* PanelText(UINT id) {
    for (const TextEntry& entry : kTexts) {
        if (entry.id == id) {
            return entry.text;
        }
    }
    return L"";
}

// Works in one pass over the format and appends to a separate string, so an argument is copied as
// it is and never searched for places of its own: a host named "a%2" keeps its "%2". With
// TXT_VERSION, "%1.%2", the arguments "3" and "7" give "3.7".
std::wstring PanelFormat(UINT id, std::initializer_list<std::wstring> arguments) {
    const std::wstring format = PanelText(id);
    std::wstring text;
    for (size_t i = 0; i < format.size(); ++i) {
        // At the last character there is no next one; the 0 fails the digit test below, so a %
        // that ends the format stays as text.
        const wchar_t next = i + 1 < format.size() ? format[i + 1] : 0;
        // A place is one digit from 1 to 9, so "%10" reads as the first argument followed by a 0.
        // A number beyond the arguments given is no place: with two arguments, "%3" appears
        // unchanged. The range tests come first, so the subtraction cannot go below zero.
        if (format[i] == L'%' && next >= L'1' && next <= L'9' &&
            static_cast<size_t>(next - L'1') < arguments.size()) {
            text += *(arguments.begin() + (next - L'1'));
            // Steps over the digit; the loop's own step passes the %.
            ++i;
        } else {
            text += format[i];
        }
    }
    return text;
}

// Makes a dialog label fit for plain text by dropping each mnemonic mark and the closing
// punctuation: "&Levels:" becomes "Levels", and "&Save report" with its ellipsis becomes "Save
// report".
std::wstring PlainLabel(UINT id) {
    std::wstring text;
    for (const wchar_t* c = PanelText(id); *c != 0; ++c) {
        if (*c != L'&') {
            text += *c;
        }
    }
    // Only the end is trimmed, so a colon inside a label stays. The empty test comes first because
    // back() needs at least one character.
    while (!text.empty() && (text.back() == L':' || text.back() == L'\x2026')) {
        text.pop_back();
    }
    return text;
}

namespace {

// Microseconds as milliseconds with one decimal: "9.1".
std::wstring Milliseconds(uint64_t microseconds) {
    // Large enough for any input: the highest 64-bit count gives 19 characters. The format rounds
    // to the nearest tenth, unlike DurationText, so 10666 reads "10.7".
    wchar_t text[32];
    swprintf(text, 32, L"%.1f", static_cast<double>(microseconds) / 1000.0);
    return text;
}

// Just the count 1 takes the singular text; 0 takes the plural, as in "0 drop-outs".
std::wstring Count(uint64_t count, UINT one, UINT many) {
    return PanelFormat(count == 1 ? one : many, {NumberText(count)});
}

// Pads the smaller unit of a duration, so 5 gives "05". The remainder keeps the output to two
// digits, which the small buffer relies on.
std::wstring TwoDigits(uint64_t value) {
    wchar_t text[8];
    swprintf(text, 8, L"%02u", static_cast<unsigned>(value % 100));
    return text;
}

// The program name another process wrote: no further than its field, whether or
// not it ends there, and nothing in it that would break the line.
std::wstring HostName(const MovraStreamStatus& status) {
    std::wstring name;
    // The index is tested before the character is read, so a field filled to its last character is
    // not read past its end.
    for (uint32_t i = 0; i < MovraStreamStatus::kHostNameChars && status.hostName[i] != 0; ++i) {
        const wchar_t c = status.hostName[i];
        // Control characters, line breaks and tabs among them, become question marks, one for one.
        name += c < 0x20 || c == 0x7F ? L'?' : c;
    }
    return name.empty() ? std::wstring(PanelText(TXT_STREAM_UNNAMED_HOST)) : name;
}

// A run's length in microseconds, to its end or to now while it runs; false when
// the run's start is not known. A clock put back (or a record written wrongly) gives
// 0, never a length that wraps.
bool RunLength(const MovraStreamStatus& status, uint64_t now, uint64_t* microseconds) {
    // *microseconds is left untouched here, so a caller may use it only when the result is true.
    if (status.runStarted == 0) {
        return false;
    }
    // A recorded stop takes precedence over now, which keeps the length of a finished run from
    // growing with each reading. Both times count in units of 100 ns, hence the division by 10
    // below: a difference of 25,000,000 gives 2,500,000 microseconds, or 2.5 s.
    const uint64_t end = status.runStopped != 0 ? status.runStopped : now;
    *microseconds = end > status.runStarted ? (end - status.runStarted) / 10 : 0;
    return true;
}

// Appends the lines of one stream in a fixed order: who and for how long, the settings, the counts
// of the current or last run, the totals, then the recent drop-outs. Any state other than running
// is worded as having buffers, so the caller must leave out records without a stream.
void AddStream(const MovraStreamStatus& status, uint64_t now, std::vector<std::wstring>* lines) {
    const std::wstring host = HostName(status);
    const bool running = status.state == kMovraStreamRunning;
    uint64_t length = 0;
    const bool known = RunLength(status, now, &length);
    if (running) {
        lines->push_back(known ? PanelFormat(TXT_STREAM_RUNNING_FOR, {host, DurationText(length)})
                               : PanelFormat(TXT_STREAM_RUNNING, {host}));
    } else {
        // A last run is told only when its start is known and at least one run was counted;
        // otherwise the line says just that the host has buffers.
        lines->push_back(known && status.runs != 0
                             ? PanelFormat(TXT_STREAM_LAST_RUN, {host, DurationText(length)})
                             : PanelFormat(TXT_STREAM_PREPARED, {host}));
    }
    // The buffer's length in time, with its own leading space because the settings text has none
    // before %3. 512 samples at 48000 Hz give 10666 microseconds, shown as " (10.7 ms)". A rate of
    // 0 leaves the part out, which also avoids dividing by zero. The cast must come before the
    // multiplication: in 32 bits the product would overflow from 4295 samples on.
    const std::wstring period =
        status.sampleRate == 0
            ? std::wstring()
            : L" (" + PanelFormat(TXT_MS, {Milliseconds(static_cast<uint64_t>(status.bufferSize) *
                                                        1000000u / status.sampleRate)}) +
                  L")";
    // The seven arguments stand in the order of %1 to %7 in TXT_STREAM_SETTINGS.
    lines->push_back(PanelFormat(
        TXT_STREAM_SETTINGS,
        {NumberText(status.sampleRate), NumberText(status.bufferSize), period,
         PanelText(status.dsd != 0 ? TXT_DSD : TXT_PCM), Count(status.inputs, TXT_INPUTS_ONE, TXT_INPUTS_MANY),
         Count(status.outputs, TXT_OUTPUTS_ONE, TXT_OUTPUTS_MANY), NumberText(status.processId)}));
    // The same counters serve both wordings; the state decides whether they are called this run's
    // or the last run's. A stream that has never run gets neither line, but still gets its total.
    if (running) {
        lines->push_back(PanelFormat(TXT_STREAM_THIS_RUN, {DropOutCountsText(status.run)}));
    } else if (status.runs != 0) {
        lines->push_back(PanelFormat(TXT_STREAM_THAT_RUN, {DropOutCountsText(status.run)}));
    }
    lines->push_back(PanelFormat(TXT_STREAM_TOTAL, {DropOutCountsText(status.total)}));
    // The lines keep the order MovraRecentDropOuts returns, and the heading promises newest first,
    // so the two must agree. Without entries the heading is left out as well.
    const std::vector<MovraDropOut> recent = MovraRecentDropOuts(status);
    if (!recent.empty()) {
        lines->push_back(PanelText(TXT_STREAM_RECENT));
        for (const MovraDropOut& dropOut : recent) {
            lines->push_back(L"    " + DropOutText(dropOut));
        }
    }
}

} // namespace

// Picks the unit by size and cuts what is smaller than the last figure shown. 125 seconds give "2
// min 05 s"; 3725 seconds give "1 h 02 min", with the 5 seconds dropped. Hours are the largest
// unit, so a run of two days reads "48 h 00 min".
std::wstring DurationText(uint64_t microseconds) {
    const uint64_t seconds = microseconds / 1000000u;
    if (seconds < 60) {
        wchar_t text[32];
        // Tenths cut, not rounded, so that 59.96 s does not read 60.0 s.
        swprintf(text, 32, L"%u.%u", static_cast<unsigned>(seconds),
                 static_cast<unsigned>(microseconds / 100000u % 10));
        return PanelFormat(TXT_SECONDS, {text});
    }
    if (seconds < 3600) {
        return PanelFormat(TXT_MINUTES, {NumberText(seconds / 60), TwoDigits(seconds % 60)});
    }
    // The minutes left within the hour: 3725 / 60 is 62, and the remainder by 60 is 2.
    return PanelFormat(TXT_HOURS, {NumberText(seconds / 3600), TwoDigits(seconds / 60 % 60)});
}

// Gives the number of drop-outs, their causes in brackets and the periods lost. 3 drop-outs from 2
// missed switches and 1 late wake, with 4 periods lost, read "3 drop-outs (2 missed switches, 1
// late wake), 4 periods lost".
std::wstring DropOutCountsText(const MovraDropOutCounts& counts) {
    // Both must be 0 for the short text, so lost periods are still reported when no drop-out was
    // counted.
    if (counts.dropOuts == 0 && counts.periodsLost == 0) {
        return PanelText(TXT_STREAM_NO_DROPOUTS);
    }
    std::wstring causes;
    // The order of this table is the order in the brackets. A new cause needs a row here with both
    // its singular and plural text.
    const struct {
        uint32_t count;
        UINT one, many;
    } kCauses[] = {{counts.missedSwitches, TXT_MISSED_SWITCHES_ONE, TXT_MISSED_SWITCHES_MANY},
                   {counts.hostOverruns, TXT_HOST_OVERRUNS_ONE, TXT_HOST_OVERRUNS_MANY},
                   {counts.lateWakes, TXT_LATE_WAKES_ONE, TXT_LATE_WAKES_MANY}};
    for (const auto& cause : kCauses) {
        if (cause.count != 0) {
            // The comma goes in front of a cause only when one is already there, so skipped causes
            // leave no stray separators.
            causes += (causes.empty() ? L"" : L", ") + Count(cause.count, cause.one, cause.many);
        }
    }
    // The brackets disappear when no cause has a count, but the lost periods are always told here,
    // even as "0 periods lost".
    return Count(counts.dropOuts, TXT_DROPOUTS_ONE, TXT_DROPOUTS_MANY) +
           (causes.empty() ? L"" : L" (" + causes + L")") + L", " +
           Count(counts.periodsLost, TXT_PERIODS_LOST_ONE, TXT_PERIODS_LOST_MANY);
}

// Words one drop-out as its time, what happened and, where it applies, what was lost. A host
// overrun at 65,000,000 microseconds with a figure of 12300, a period of 10700 and one lost period
// reads "1 min 05 s: the host's callback took 12.3 ms of a 10.7 ms period, 1 period lost".
std::wstring DropOutText(const MovraDropOut& dropOut) {
    const std::wstring figure = Milliseconds(dropOut.figureUs);
    const std::wstring period = Milliseconds(dropOut.periodUs);
    std::wstring what;
    // The meaning of the figure depends on the kind: the callback's duration, the time between
    // switches or the delay of the wake. Each text names it accordingly.
    switch (dropOut.kind) {
    case kMovraDropOutHostOverrun:
        what = PanelFormat(TXT_DROPOUT_HOST_OVERRUN, {figure, period});
        break;
    case kMovraDropOutMissedSwitch:
        what = PanelFormat(TXT_DROPOUT_MISSED_SWITCH,
                           {Count(dropOut.periodsLost, TXT_PERIODS_ONE, TXT_PERIODS_MANY), figure, period});
        break;
    case kMovraDropOutLateWake:
        what = PanelFormat(TXT_DROPOUT_LATE_WAKE, {figure, period});
        break;
    // The kind comes from a record another process publishes, so it may be a value without a case
    // here. Its number and both times are still shown.
    default:
        what = PanelFormat(TXT_DROPOUT_UNKNOWN, {NumberText(dropOut.kind), figure, period});
        break;
    }
    // A missed switch says its lost periods in its own words.
    if (dropOut.kind != kMovraDropOutMissedSwitch && dropOut.periodsLost != 0) {
        // The finished sentence becomes the first argument of the new one; PanelFormat does not
        // search it again, so wrapping it is harmless to its content.
        what = PanelFormat(TXT_DROPOUT_LOST,
                           {what, Count(dropOut.periodsLost, TXT_PERIODS_LOST_ONE, TXT_PERIODS_LOST_MANY)});
    }
    // The time is worded as a duration, not as a time of day.
    return PanelFormat(TXT_DROPOUT_AT, {DurationText(dropOut.atUs), what});
}

// Gives at least one line, even for an empty list. The time is used as given: with now at 0, a
// running stream whose start is known reads 0.0 s.
std::vector<std::wstring> StreamLines(const std::vector<MovraStreamStatus>& streams, uint64_t now) {
    std::vector<std::wstring> lines;
    bool anyRunning = false;
    // A pass of its own, because the line saying that no host is streaming must come before the
    // lines of any stream. It can be followed by streams that have buffers but are not running.
    for (const MovraStreamStatus& status : streams) {
        anyRunning = anyRunning || status.state == kMovraStreamRunning;
    }
    if (!anyRunning) {
        lines.push_back(PanelText(TXT_STREAM_NONE));
    }
    for (const MovraStreamStatus& status : streams) {
        // Records without a stream are passed over here, since AddStream would word them as having
        // buffers.
        if (status.state != kMovraStreamNone) {
            AddStream(status, now, &lines);
        }
    }
    return lines;
}
