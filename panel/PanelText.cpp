#include "panel/PanelText.h"

namespace {

struct TextEntry {
    UINT id;
    const wchar_t* text;
};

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
};

} // namespace

const wchar_t* PanelText(UINT id) {
    for (const TextEntry& entry : kTexts) {
        if (entry.id == id) {
            return entry.text;
        }
    }
    return L"";
}

std::wstring PanelFormat(UINT id, std::initializer_list<std::wstring> arguments) {
    const std::wstring format = PanelText(id);
    std::wstring text;
    for (size_t i = 0; i < format.size(); ++i) {
        const wchar_t next = i + 1 < format.size() ? format[i + 1] : 0;
        if (format[i] == L'%' && next >= L'1' && next <= L'9' &&
            static_cast<size_t>(next - L'1') < arguments.size()) {
            text += *(arguments.begin() + (next - L'1'));
            ++i;
        } else {
            text += format[i];
        }
    }
    return text;
}

std::wstring PlainLabel(UINT id) {
    std::wstring text;
    for (const wchar_t* c = PanelText(id); *c != 0; ++c) {
        if (*c != L'&') {
            text += *c;
        }
    }
    while (!text.empty() && (text.back() == L':' || text.back() == L'\x2026')) {
        text.pop_back();
    }
    return text;
}
