#pragma once

// Every text the panel shows or writes, in one table: the labels of the dialog's
// controls under the controls' own identifiers (PanelResource.h), the rest under
// the identifiers below. Texts with parts to fill take them as %1, %2, ...

#include "movra_api_lib/MovraStreamStatus.h"
#include "panel/PanelResource.h"

#include <windows.h>

#include <stdint.h>
#include <initializer_list>
#include <string>
#include <vector>

enum PanelTextId : UINT {
    TXT_PROGRAM_NAME = 2000,
    TXT_NO_DEVICE,
    TXT_NO_DEVICE_HINT,
    TXT_NO_INSTANCE_TITLE,

    TXT_VERSION,
    TXT_NOT_READ,
    TXT_PCM,
    TXT_DSD,
    TXT_FORMAT,
    TXT_HZ,
    TXT_BUFFER,
    TXT_BUFFER_COMPATIBLE,
    TXT_BUFFER_NO_MINIMUM,
    TXT_BUFFER_NO_SIZE,
    TXT_BUFFER_SET_BY_DEVICE,
    TXT_BUFFER_SET_BY_PROFILE,
    TXT_NONE,
    TXT_LATENCY,
    TXT_NOT_PRESENT_VALUE,

    TXT_COL_INTERFACE,
    TXT_COL_ASIO_INSTANCE,
    TXT_COL_INSTANCE_ID,
    TXT_COL_STATE,
    TXT_DEVICE_THIS,
    TXT_DEVICE_OTHER,
    TXT_DEVICE_REFUSED,
    TXT_DEVICES_NONE,

    TXT_COL_CHANNEL,
    TXT_COL_NAME,
    TXT_COL_SAMPLE_TYPE,
    TXT_COL_CHANNEL_ID,
    TXT_INPUT,
    TXT_OUTPUT,
    TXT_CHANNELS_NOT_READ,

    TXT_COL_CHECK,
    TXT_COL_RESULT,
    TXT_COL_DETAILS,
    TXT_PASSED,
    TXT_FAILED,
    TXT_SKIPPED,
    TXT_CHECK_NOT_RUN,
    TXT_CHECK_RUNNING,
    TXT_CHECK_ALL_PASSED,
    TXT_CHECK_SOME_FAILED,
    TXT_CHECK_SKIPPED,
    TXT_CHECK_NO_DEVICE,
    TXT_CLOSING,
    TXT_ABOUT,
    TXT_ARCH_X64,
    TXT_ARCH_X86,

    TXT_TRACE_CHANGE_FAILED,
    TXT_TRACE_NO_SETTINGS,
    TXT_FOLDER_FAILED,
    TXT_HOSTS,
    TXT_HOSTS_NONE,
    TXT_HOSTS_OFFERED,
    TXT_HOSTS_OFFERED_MINIMUM,
    TXT_HOSTS_OFFERED_DSD,

    TXT_SAVE_TITLE,
    TXT_SAVE_FILTER_TEXT,
    TXT_SAVE_FILTER_ALL,
    TXT_SAVE_DEFAULT_NAME,
    TXT_SAVE_FAILED,
    TXT_SAVED,

    TXT_REPORT_HEADING,
    TXT_REPORT_WRITTEN,
    TXT_REPORT_PROGRAM,
    TXT_REPORT_CONFIGURATION,
    TXT_REPORT_DRIVER,
    TXT_REPORT_VERSION,
    TXT_REPORT_DEVICES,
    TXT_REPORT_TRACE_FILE,
    TXT_REPORT_LEVELS_ON,
    TXT_REPORT_SETTINGS_KEY,
    TXT_ON,
    TXT_OFF,
    TXT_REPORT_RESULT,
    TXT_RESULT_PASSED,
    TXT_RESULT_FAILED,
    TXT_RESULT_NO_DEVICE,
    TXT_RESULT_NO_INSTANCE,
    TXT_RESULT_NOT_RUN,

    TXT_USAGE,
    TXT_HELP,
    TXT_HELP_ALONE,
    TXT_BAD_ARGUMENT,
    TXT_BAD_INSTANCE,
    TXT_REPORT_NEEDS_FILE,
    TXT_VALUE_REFUSED,
    TXT_VALUE_MISSING,
    TXT_REPORT_DONE,
    TXT_ERROR_PREFIX,
    TXT_NO_WINDOW,

    TXT_STREAM_NONE,
    TXT_STREAM_UNNAMED_HOST,
    TXT_STREAM_RUNNING,
    TXT_STREAM_RUNNING_FOR,
    TXT_STREAM_PREPARED,
    TXT_STREAM_LAST_RUN,
    TXT_STREAM_SETTINGS,
    TXT_STREAM_THIS_RUN,
    TXT_STREAM_THAT_RUN,
    TXT_STREAM_TOTAL,
    TXT_STREAM_RECENT,
    TXT_STREAM_NO_DROPOUTS,
    TXT_DROPOUTS_ONE,
    TXT_DROPOUTS_MANY,
    TXT_MISSED_SWITCHES_ONE,
    TXT_MISSED_SWITCHES_MANY,
    TXT_HOST_OVERRUNS_ONE,
    TXT_HOST_OVERRUNS_MANY,
    TXT_LATE_WAKES_ONE,
    TXT_LATE_WAKES_MANY,
    TXT_PERIODS_LOST_ONE,
    TXT_PERIODS_LOST_MANY,
    TXT_INPUTS_ONE,
    TXT_INPUTS_MANY,
    TXT_OUTPUTS_ONE,
    TXT_OUTPUTS_MANY,
    TXT_PERIODS_ONE,
    TXT_PERIODS_MANY,
    TXT_DROPOUT_AT,
    TXT_DROPOUT_HOST_OVERRUN,
    TXT_DROPOUT_MISSED_SWITCH,
    TXT_DROPOUT_LATE_WAKE,
    TXT_DROPOUT_UNKNOWN,
    TXT_DROPOUT_LOST,
    TXT_SECONDS,
    TXT_MINUTES,
    TXT_HOURS,
    TXT_MS,
};

// The text, or an empty one for an identifier without text.
const wchar_t* PanelText(UINT id);

// The text with %1, %2, ... replaced by the arguments in order.
std::wstring PanelFormat(UINT id, std::initializer_list<std::wstring> arguments);

// A label as plain text: without its mnemonic's ampersand and its closing colon.
std::wstring PlainLabel(UINT id);

// The published stream of an instance in words, a line each, for the window and the
// report. Every field is another process's: a name without its end, counts that
// do not add up or times out of order come out as text that still holds together.

// A span of time: "12.3 s", "2 min 05 s", "1 h 02 min".
std::wstring DurationText(uint64_t microseconds);
// The counts of drop-outs, by cause: "no drop-outs", "3 drop-outs (1 missed switch,
// 2 host overruns), 4 periods lost".
std::wstring DropOutCountsText(const MovraDropOutCounts& counts);
// One drop-out, its time from the run's first switch first: "12.3 s: the host's
// callback took 9.1 ms of a 5.3 ms period".
std::wstring DropOutText(const MovraDropOut& dropOut);
// The lines of the streams published for an instance; now is the FILETIME (UTC) the
// running times are measured to. "no host is streaming" unless one runs.
std::vector<std::wstring> StreamLines(const std::vector<MovraStreamStatus>& streams, uint64_t now);
