/*
 * Keeps the status codes in one list macro that is expanded once for each use: here into
 * constants, and in the name lookup into the cases of a switch. A new entry in the list therefore
 * gets its constant and its printable name together. The list takes the macro to apply as its
 * parameter X, so a user defines a two-argument macro, expands the list with it and undefines it
 * again. Since ZSTATUS is unsigned, a failure cannot be recognised by a negative sign: code has to
 * compare with 0 or with a named constant.
 */
#pragma once

#include <windows.h>

// Status of every operation below the host interface. 0 is success. The same
// variable also carries Win32 error codes (below 0x10000), which have no name here.
typedef DWORD ZSTATUS;

// Every named status code with its value, shared with the kernel driver. The USB
// request codes are the USBD_STATUS values plus 0x2F000000.
#define WN_STATUS_CODE_LIST(X)                                                                     \
    X(SUCCESS, 0x00000000U)                                                                        \
    X(FAILED, 0xEE000001U)                                                                         \
    X(INTERNAL_ERROR, 0xEE000002U)                                                                 \
    X(TIMEOUT, 0xEE000003U)                                                                        \
    X(REJECTED, 0xEE000004U)                                                                       \
    X(ABORTED, 0xEE000005U)                                                                        \
    X(IN_USE, 0xEE000006U)                                                                         \
    X(BUSY, 0xEE000007U)                                                                           \
    X(ALREADY_DONE, 0xEE000008U)                                                                   \
    X(PENDING, 0xEE000009U)                                                                        \
    X(WOULD_BLOCK, 0xEE00000AU)                                                                    \
    X(NO_MEMORY, 0xEE000020U)                                                                      \
    X(NO_RESOURCES, 0xEE000021U)                                                                   \
    X(NO_MORE_ITEMS, 0xEE000022U)                                                                  \
    X(NO_DEVICES, 0xEE000023U)                                                                     \
    X(NO_DATA, 0xEE000024U)                                                                        \
    X(NO_ADDRESS, 0xEE000025U)                                                                     \
    X(NO_MATCH, 0xEE000026U)                                                                       \
    X(NOT_SUPPORTED, 0xEE000030U)                                                                  \
    X(NOT_POSSIBLE, 0xEE000031U)                                                                   \
    X(NOT_ALLOWED, 0xEE000032U)                                                                    \
    X(NOT_OPENED, 0xEE000033U)                                                                     \
    X(NOT_AVAILABLE, 0xEE000034U)                                                                  \
    X(INSTANCE_NOT_AVAILABLE, 0xEE000035U)                                                         \
    X(NOT_INITIALIZED, 0xEE000036U)                                                                \
    X(FORMAT_NOT_SUPPORTED, 0xEE000037U)                                                           \
    X(NOT_PRESENT, 0xEE000038U)                                                                    \
    X(NOT_ENABLED, 0xEE000039U)                                                                    \
    X(INVALID_IOCTL, 0xEE000040U)                                                                  \
    X(INVALID_PARAMETER, 0xEE000041U)                                                              \
    X(INVALID_LENGTH, 0xEE000042U)                                                                 \
    X(INVALID_BUFFER_SIZE, 0xEE000043U)                                                            \
    X(INVALID_INBUF_SIZE, 0xEE000044U)                                                             \
    X(INVALID_OUTBUF_SIZE, 0xEE000045U)                                                            \
    X(INVALID_TYPE, 0xEE000046U)                                                                   \
    X(INVALID_INDEX, 0xEE000047U)                                                                  \
    X(INVALID_HANDLE, 0xEE000048U)                                                                 \
    X(INVALID_DEVICE_STATE, 0xEE000049U)                                                           \
    X(INVALID_DEVICE_CONFIG, 0xEE00004AU)                                                          \
    X(INVALID_DESCRIPTOR, 0xEE000050U)                                                             \
    X(INVALID_FORMAT, 0xEE000051U)                                                                 \
    X(INVALID_CONFIGURATION, 0xEE000052U)                                                          \
    X(INVALID_MODE, 0xEE000053U)                                                                   \
    X(INVALID_FILE, 0xEE000054U)                                                                   \
    X(INVALID_EP_INTERVAL, 0xEE000055U)                                                            \
    X(VERSION_MISMATCH, 0xEE000060U)                                                               \
    X(LENGTH_MISMATCH, 0xEE000061U)                                                                \
    X(MAGIC_MISMATCH, 0xEE000062U)                                                                 \
    X(VALUE_UNKNOWN, 0xEE000063U)                                                                  \
    X(UNEXPECTED_DEVICE_RESPONSE, 0xEE000064U)                                                     \
    X(ENUM_REQUIRED, 0xEE000070U)                                                                  \
    X(DEVICE_REMOVED, 0xEE000071U)                                                                 \
    X(DEVICES_EXIST, 0xEE000072U)                                                                  \
    X(WRONG_DEVICE_STATE, 0xEE000073U)                                                             \
    X(BUFFER_TOO_SMALL, 0xEE000074U)                                                               \
    X(REGISTRY_ACCESS_FAILED, 0xEE000080U)                                                         \
    X(OBJECT_NOT_FOUND, 0xEE000081U)                                                               \
    X(NOT_IN_HIGH_SPEED_MODE, 0xEE000082U)                                                         \
    X(WRONG_DIRECTION, 0xEE000083U)                                                                \
    X(PARAMETER_REJECTED, 0xEE000084U)                                                             \
    X(ALREADY_OPEN, 0xEE000085U)                                                                   \
    X(OPEN_FILE_FAILED, 0xEE000090U)                                                               \
    X(READ_FILE_FAILED, 0xEE000091U)                                                               \
    X(WRITE_FILE_FAILED, 0xEE000092U)                                                              \
    X(INTERFACE_USED, 0xEE000100U)                                                                 \
    X(SOUND_DEVICE_IN_USE, 0xEE001001U)                                                            \
    X(ASIO_IN_USE, 0xEE001002U)                                                                    \
    X(INVALID_SAMPLE_SIZE, 0xEE001003U)                                                            \
    X(INVALID_SAMPLE_RATE, 0xEE001004U)                                                            \
    X(SAMPLE_RATE_NOT_SUPPORTED, 0xEE001005U)                                                      \
    X(CANNOT_OPEN_INI_FILE, 0xEE001006U)                                                           \
    X(NO_IMAGE_LOADED, 0xEE001007U)                                                                \
    X(INVALID_AUDIO_FUNCTION, 0xEE001008U)                                                         \
    X(SS_EP_COMPANION_DESC_MISSING, 0xEE001009U)                                                   \
    X(SWITCH_STREAM_FORMAT_NOT_ALLOWED, 0xEE00100BU)                                               \
    X(DFU_STATE_ERROR, 0xEE001100U)                                                                \
    X(USBD_STATUS_CRC, 0xEF000001U)                                                                \
    X(USBD_STATUS_BTSTUFF, 0xEF000002U)                                                            \
    X(USBD_STATUS_DATA_TOGGLE_MISMATCH, 0xEF000003U)                                               \
    X(USBD_STATUS_STALL_PID, 0xEF000004U)                                                          \
    X(USBD_STATUS_DEV_NOT_RESPONDING, 0xEF000005U)                                                 \
    X(USBD_STATUS_PID_CHECK_FAILURE, 0xEF000006U)                                                  \
    X(USBD_STATUS_UNEXPECTED_PID, 0xEF000007U)                                                     \
    X(USBD_STATUS_DATA_OVERRUN, 0xEF000008U)                                                       \
    X(USBD_STATUS_DATA_UNDERRUN, 0xEF000009U)                                                      \
    X(USBD_STATUS_RESERVED1, 0xEF00000AU)                                                          \
    X(USBD_STATUS_RESERVED2, 0xEF00000BU)                                                          \
    X(USBD_STATUS_BUFFER_OVERRUN, 0xEF00000CU)                                                     \
    X(USBD_STATUS_BUFFER_UNDERRUN, 0xEF00000DU)                                                    \
    X(USBD_STATUS_NOT_ACCESSED, 0xEF00000FU)                                                       \
    X(USBD_STATUS_FIFO, 0xEF000010U)                                                               \
    X(USBD_STATUS_XACT_ERROR, 0xEF000011U)                                                         \
    X(USBD_STATUS_BABBLE_DETECTED, 0xEF000012U)                                                    \
    X(USBD_STATUS_DATA_BUFFER_ERROR, 0xEF000013U)                                                  \
    X(USBD_STATUS_ENDPOINT_HALTED, 0xEF000030U)                                                    \
    X(USBD_STATUS_BAD_START_FRAME, 0xEF000A00U)                                                    \
    X(USBD_STATUS_ISOCH_REQUEST_FAILED, 0xEF000B00U)                                               \
    X(USBD_STATUS_FRAME_CONTROL_OWNED, 0xEF000C00U)                                                \
    X(USBD_STATUS_FRAME_CONTROL_NOT_OWNED, 0xEF000D00U)                                            \
    X(USBD_STATUS_NOT_SUPPORTED, 0xEF000E00U)                                                      \
    X(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR, 0xEF000F00U)                                   \
    X(USBD_STATUS_INSUFFICIENT_RESOURCES, 0xEF001000U)                                             \
    X(USBD_STATUS_SET_CONFIG_FAILED, 0xEF002000U)                                                  \
    X(USBD_STATUS_BUFFER_TOO_SMALL, 0xEF003000U)                                                   \
    X(USBD_STATUS_INTERFACE_NOT_FOUND, 0xEF004000U)                                                \
    X(USBD_STATUS_INAVLID_PIPE_FLAGS, 0xEF005000U)                                                 \
    X(USBD_STATUS_TIMEOUT, 0xEF006000U)                                                            \
    X(USBD_STATUS_DEVICE_GONE, 0xEF007000U)                                                        \
    X(USBD_STATUS_STATUS_NOT_MAPPED, 0xEF008000U)                                                  \
    X(USBD_STATUS_HUB_INTERNAL_ERROR, 0xEF009000U)                                                 \
    X(USBD_STATUS_CANCELED, 0xEF010000U)                                                           \
    X(USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, 0xEF020000U)                                             \
    X(USBD_STATUS_ISO_TD_ERROR, 0xEF030000U)                                                       \
    X(USBD_STATUS_ISO_NA_LATE_USBPORT, 0xEF040000U)                                                \
    X(USBD_STATUS_ISO_NOT_ACCESSED_LATE, 0xEF050000U)                                              \
    X(USBD_STATUS_BAD_DESCRIPTOR, 0xEF100000U)                                                     \
    X(USBD_STATUS_BAD_DESCRIPTOR_BLEN, 0xEF100001U)                                                \
    X(USBD_STATUS_BAD_DESCRIPTOR_TYPE, 0xEF100002U)                                                \
    X(USBD_STATUS_BAD_INTERFACE_DESCRIPTOR, 0xEF100003U)                                           \
    X(USBD_STATUS_BAD_ENDPOINT_DESCRIPTOR, 0xEF100004U)                                            \
    X(USBD_STATUS_BAD_INTERFACE_ASSOC_DESCRIPTOR, 0xEF100005U)                                     \
    X(USBD_STATUS_BAD_CONFIG_DESC_LENGTH, 0xEF100006U)                                             \
    X(USBD_STATUS_BAD_NUMBER_OF_INTERFACES, 0xEF100007U)                                           \
    X(USBD_STATUS_BAD_NUMBER_OF_ENDPOINTS, 0xEF100008U)                                            \
    X(USBD_STATUS_BAD_ENDPOINT_ADDRESS, 0xEF100009U)                                               \
    X(USBD_STATUS_INVALID_URB_FUNCTION, 0xAF000200U)                                               \
    X(USBD_STATUS_INVALID_PARAMETER, 0xAF000300U)                                                  \
    X(USBD_STATUS_ERROR_BUSY, 0xAF000400U)                                                         \
    X(USBD_STATUS_INVALID_PIPE_HANDLE, 0xAF000600U)                                                \
    X(USBD_STATUS_NO_BANDWIDTH, 0xAF000700U)                                                       \
    X(USBD_STATUS_INTERNAL_HC_ERROR, 0xAF000800U)                                                  \
    X(USBD_STATUS_ERROR_SHORT_TRANSFER, 0xAF000900U)

// Turns X(TIMEOUT, 0xEE000003U) into "constexpr ZSTATUS ZSTATUS_TIMEOUT = 0xEE000003U;". The name
// is an operand of ##, so it is pasted as written even if a Windows header defines a macro of that
// name. constexpr gives each constant internal linkage, so several source files can include the
// header without clashing at link time. It also lets the constants serve as case labels.
#define WN_DECLARE_STATUS_CODE(name, value) constexpr ZSTATUS ZSTATUS_##name = value;
// Some conditions have two codes, one general and one from the USB stack, and a test for one
// misses the other: ZSTATUS_TIMEOUT is 0xEE000003, ZSTATUS_USBD_STATUS_TIMEOUT is 0xEF006000. The
// same goes for NOT_SUPPORTED, BUFFER_TOO_SMALL and INVALID_PARAMETER. The USB offset keeps the
// severity apart: 0xC0000004 (stall) becomes 0xEF000004, while 0x80000200 (invalid URB function)
// becomes 0xAF000200, so not every USB code starts with 0xEF. Subtracting 0x2F000000 gives the
// USBD value back. The values have gaps, so a number between two entries need not have a name.
WN_STATUS_CODE_LIST(WN_DECLARE_STATUS_CODE)
#undef WN_DECLARE_STATUS_CODE

// The constant name of a listed code ("ZSTATUS_..."), or NULL for any other value.
const char* StatusCodeName(ZSTATUS code);

// As StatusCodeName, with "unknown" in place of NULL.
const char* StatusCodeNameOrUnknown(ZSTATUS code);
