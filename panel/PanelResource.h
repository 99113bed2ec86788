#pragma once

// Identifiers of the panel's dialog and controls, shared by the resource script and
// the code. A control that shows a label takes its text from the panel's string
// table under its own identifier (PanelText), so every text a user reads stays in
// that one table.

#define IDD_PANEL 100

// The device.
#define IDC_DEVICE_GROUP 1000
#define IDC_INSTANCE_LABEL 1001
#define IDC_INSTANCE 1002
#define IDC_INSTANCE_ID_LABEL 1003
#define IDC_INSTANCE_ID 1004
#define IDC_VERSION_LABEL 1005
#define IDC_VERSION 1006
#define IDC_DEVICES_LABEL 1007
#define IDC_DEVICES 1008

// Its settings, or the message that stands in for settings and channels when the
// device is away.
#define IDC_SETTINGS_GROUP 1010
#define IDC_FORMAT_LABEL 1011
#define IDC_FORMAT 1012
#define IDC_RATE_LABEL 1013
#define IDC_RATE 1014
#define IDC_BUFFER_LABEL 1015
#define IDC_BUFFER 1016
#define IDC_PCM_RATES_LABEL 1017
#define IDC_PCM_RATES 1018
#define IDC_DSD_RATES_LABEL 1019
#define IDC_DSD_RATES 1020
#define IDC_INPUT_LATENCY_LABEL 1021
#define IDC_INPUT_LATENCY 1022
#define IDC_OUTPUT_LATENCY_LABEL 1023
#define IDC_OUTPUT_LATENCY 1024
// Where the buffer size is set; its text is the model's, not a label.
#define IDC_BUFFER_NOTE 1025
#define IDC_MESSAGE_TITLE 1029
#define IDC_MESSAGE 1030

#define IDC_CHANNELS_GROUP 1040
#define IDC_CHANNELS 1041

#define IDC_TRACE_GROUP 1050
#define IDC_TRACE_ENABLE 1051
#define IDC_TRACE_LEVELS_LABEL 1052
#define IDC_TRACE_LEVELS 1053
#define IDC_TRACE_FILE_LABEL 1054
#define IDC_TRACE_FILE 1055
#define IDC_TRACE_OPEN_FOLDER 1056

#define IDC_CHECK_GROUP 1060
#define IDC_CHECK_STATUS 1061
#define IDC_CHECK_RESULTS 1062

#define IDC_HOSTS_GROUP 1070
#define IDC_HOSTS 1071
#define IDC_HOSTS_BUFFER 1072

// The streams a host runs through the instance's driver, read on a timer.
#define IDC_STREAM_GROUP 1090
#define IDC_STREAM 1091

#define IDC_CHECK_DEVICE 1080
#define IDC_SAVE_REPORT 1081
#define IDC_REFRESH 1082
// The driver's version, as its files and the installed-programs list give it.
#define IDC_ABOUT 1083
// Close is IDCANCEL, so that Esc closes.
