/*
 * Opens a device by its ASIO instance number, asks it for its state and hands the answers back as
 * plain values, statuses and text. ReadDeviceSnapshot goes through OpenInstance, then sends the
 * settings, buffer, latency and channel requests in turn and keeps a status for each; the buffer
 * requests are sent only once the settings are known. When the open fails, OpenInstance looks at
 * the class again, with ListDevices and plain interface counts, to put the reason in a sentence.
 * The text helpers build those sentences and hold no state between calls.
 */
#include "movra_check/DeviceCheck.h"
#include "movra_check/DeviceOpen.h"

#include "movra_api_lib/MovraEnumerator.h"

#include <stdio.h>
#include <string.h>

#include <memory>

std::wstring WindowsErrorText(unsigned long error) {
    std::wstring text = L"Windows error " + NumberText(error);
    wchar_t* message = NULL;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // message, hence the cast of a pointer to a pointer. FORMAT_MESSAGE_IGNORE_INSERTS is needed
    // because no arguments are passed for placeholders such as %1.
    const DWORD chars = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        NULL, error, 0, reinterpret_cast<wchar_t*>(&message), 0, NULL);
    if (chars != 0 && message != NULL) {
        std::wstring said(message, chars);
        // System messages usually end in a full stop and a line break, which would break the
        // sentence this text is put into: "Sharing violation.\r\n" becomes "Sharing violation". If
        // nothing is left, the number stands alone without brackets.
        while (!said.empty() && (said.back() == L'\n' || said.back() == L'\r' ||
                                 said.back() == L' ' || said.back() == L'.')) {
            said.pop_back();
        }
        if (!said.empty()) {
            text += L" (" + said + L")";
        }
    }
    // The buffer belongs to the caller and has to go back through LocalFree. It is still NULL when
    // the system had no text for the number.
    if (message != NULL) {
        LocalFree(message);
    }
    return text;
}

std::wstring StatusText(ZSTATUS status) {
    // Splits the two kinds of code by size: 32 is below 0x10000 and becomes a Windows error text,
    // while 0xEE000071 is above it and gets its hexadecimal value and name.
    if (status < 0x10000) {
        // A Windows error code, as the system's calls on the device give them.
        return WindowsErrorText(status);
    }
    wchar_t text[40];
    swprintf(text, 40, L"0x%08lX", static_cast<unsigned long>(status));
    std::wstring result = text;
    result += L" (";
    // The names are ASCII.
    for (const char* c = StatusCodeNameOrUnknown(status); *c != 0; ++c) {
        result.push_back(static_cast<wchar_t>(*c));
    }
    return result + L")";
}

std::wstring GuidText(const GUID& g) {
    wchar_t text[40];
    // The text takes 38 characters with braces and hyphens, 39 with the ending zero, so it fits
    // the 40. The first two bytes of Data4 form the fourth group and the other six the last.
    swprintf(text, 40, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
             g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::wstring NumberText(uint64_t value) {
    wchar_t text[24];
    // The largest 64-bit value has 20 digits, so 24 characters hold any value and the ending zero.
    swprintf(text, 24, L"%llu", static_cast<unsigned long long>(value));
    return text;
}

namespace {

// A failed enumeration counts as 0, so OpenInstance words it as no interface being present.
unsigned CountInterfaces(const GUID& interfaceClass) {
    MovraEnumerator enumerator;
    return enumerator.EnumerateMovraDevices(interfaceClass) == ZSTATUS_SUCCESS
               ? enumerator.GetDeviceCount()
               : 0;
}

} // namespace

ZSTATUS OpenInstance(MovraAsioInterface& device, const GUID& asioInterfaceClass,
                     uint32_t asioInstanceNumber, std::wstring* absentReason) {
    // The last argument waives the interface version, so a device with another version still opens
    // and its version can be reported.
    const ZSTATUS status = device.OpenDriver(asioInterfaceClass, asioInstanceNumber, false);
    if (status == ZSTATUS_SUCCESS) {
        absentReason->clear();
        return status;
    }
    // From here on the work only explains the failure. The class is enumerated afresh, as the
    // open's status alone does not tell an empty class from an interface that refused.
    const unsigned count = CountInterfaces(asioInterfaceClass);
    if (count == 0) {
        *absentReason = L"No interface of the ASIO interface class " +
                        GuidText(asioInterfaceClass) + L" is present.";
        // The commonest mistake of a kernel driver's setup: its interfaces listed
        // under the configured class itself rather than the ASIO class after it.
        GUID audioClass = asioInterfaceClass;
        // Works on a copy and undoes the "plus 1" of the ASIO class: a class whose first field is
        // 0x12345679 is looked up again as 0x12345678.
        audioClass.Data1 -= 1;
        const unsigned audio = CountInterfaces(audioClass);
        if (audio != 0) {
            *absentReason += L" " + NumberText(audio) + L" interface(s) are listed under " +
                             GuidText(audioClass) +
                             L" (InterfaceGUID itself); the ASIO class is InterfaceGUID with its "
                             L"first field plus 1.";
        }
    } else if (status == ZSTATUS_OBJECT_NOT_FOUND) {
        // Opens each interface once more to learn which numbers are answered. The status is not
        // needed: if the listing fails the list is empty, and the sentence goes without these
        // details.
        std::vector<DeviceListEntry> devices;
        ListDevices(asioInterfaceClass, &devices);
        // Points into devices, so that vector must not change until the sentence is finished.
        const DeviceListEntry* refused = NULL;
        std::vector<uint32_t> numbers;
        for (const DeviceListEntry& entry : devices) {
            // Only the first refused interface is kept for the message; later refused ones match
            // neither branch and are passed over.
            if (!entry.opened && refused == NULL) {
                refused = &entry;
            } else if (entry.opened) {
                numbers.push_back(entry.instanceNumber);
            }
        }
        *absentReason = L"None of the " + NumberText(count) +
                        L" interface(s) present answers ASIO instance number " +
                        NumberText(asioInstanceNumber);
        if (refused != NULL) {
            // A program holding the device is the usual reason (sharing violation).
            *absentReason += L"; interface " + NumberText(refused->index) +
                             L" could not be opened: " + StatusText(refused->openStatus);
        }
        // Builds, for example, "; instance numbers answered: 1, 2". With no opened interface the
        // loop adds nothing.
        for (size_t i = 0; i < numbers.size(); ++i) {
            *absentReason += (i == 0 ? L"; instance numbers answered: " : L", ") +
                             NumberText(numbers[i]);
        }
        *absentReason += L".";
    } else {
        *absentReason = L"The device could not be opened: " + StatusText(status) + L".";
    }
    // The status is that of the first open; nothing the search for a reason met replaces it.
    return status;
}

ZSTATUS ListDevices(const GUID& asioInterfaceClass, std::vector<DeviceListEntry>* devices) {
    devices->clear();
    MovraEnumerator enumerator;
    const ZSTATUS status = enumerator.EnumerateMovraDevices(asioInterfaceClass);
    if (status != ZSTATUS_SUCCESS) {
        return status;
    }
    // An interface that cannot be opened still gets an entry with its status, so positions in the
    // list match the system's indexes and one busy device does not end the listing.
    for (unsigned index = 0; index < enumerator.GetDeviceCount(); ++index) {
        DeviceListEntry entry;
        entry.index = index;
        // Set beforehand because the status of the number request below is not looked at; 0 stands
        // for no answer.
        entry.instanceNumber = 0;
        MovraAsioInterface device;
        entry.openStatus = device.Open(enumerator, index, false);
        entry.opened = entry.openStatus == ZSTATUS_SUCCESS;
        if (entry.opened) {
            entry.instanceId = device.GetDeviceInstanceId();
            device.IoctlAsioGetInstanceNum(&entry.instanceNumber);
        }
        devices->push_back(entry);
    }
    return ZSTATUS_SUCCESS;
}

std::wstring SampleTypeName(uint32_t sampleFormat) {
    switch (sampleFormat) {
    case MOVRA_FORMAT_INT32:
    case MOVRA_FORMAT_INT32_ALT:
        return L"Int32LSB";
    case MOVRA_FORMAT_FLOAT32:
        return L"Float32LSB";
    case MOVRA_FORMAT_DSD_MSB:
        return L"DSDInt8MSB1";
    default:
        return L"unknown (code " + NumberText(sampleFormat) + L")";
    }
}

namespace {

// Reads the channel list, then asks for each channel's properties and ID string. A failed list
// request leaves the channels empty and its status in channelStatus; failures of single channels
// do not change that status.
void ReadChannels(MovraAsioInterface& device, DeviceSnapshot* snapshot) {
    std::unique_ptr<AsioChannelList> list(new AsioChannelList());
    snapshot->channelStatus = device.IoctlAsioQueryChannels(list.get());
    if (snapshot->channelStatus != ZSTATUS_SUCCESS) {
        return;
    }
    // Filed by the direction each channel reports, numbered in that order, as the
    // driver hands them to a host.
    uint32_t counts[2] = {0, 0};
    for (int pass = 0; pass < 2; ++pass) {
        const bool inputList = pass == 0;
        const uint32_t count = inputList ? list->InputCount : list->OutputCount;
        const AsioChannelDescriptor* descriptors = inputList ? list->Inputs : list->Outputs;
        for (uint32_t i = 0; i < count; ++i) {
            AsioChannelProps props;
            memset(&props, 0, sizeof(props));
            // A channel whose properties cannot be read is left out and takes no number: if the
            // second of three inputs fails, the third gets index 1.
            if (device.IoctlAsioGetChannelInfo(descriptors[i], &props) != ZSTATUS_SUCCESS) {
                continue;
            }
            ChannelSnapshot channel;
            channel.isInput = props.Direction == kMovraDirectionInput;
            // The direction in the properties decides, not the list the descriptor came from. Each
            // direction has its own counter, so two inputs and two outputs are numbered 0, 1 and
            // 0, 1.
            channel.index = counts[channel.isInput ? 0 : 1]++;
            channel.sampleFormat = props.SampleFormat;
            // A name may fill the whole array with no ending zero, so the length limit is tested
            // before the character is read.
            for (uint32_t c = 0; c < kMovraChannelNameChars && props.Name[c] != 0; ++c) {
                channel.name.push_back(static_cast<wchar_t>(props.Name[c]));
            }
            char id[kMovraChannelIdStringBytes + 512];
            // Asks by direction and the index just assigned, so the numbering above has to be done
            // first. A refusal is kept per channel and the channel stays in the list.
            channel.idStatus = device.IoctlGetChannelIdString(channel.isInput ? 1 : 0, channel.index,
                                                              id, sizeof(id));
            if (channel.idStatus == ZSTATUS_SUCCESS) {
                channel.idString = id;
            }
            snapshot->channels.push_back(channel);
        }
    }
    // Inputs first, each direction in the driver's order.
    std::vector<ChannelSnapshot> ordered;
    // Two passes keep the order within each direction. They matter when a descriptor in the input
    // list reports itself as an output: in, out, in becomes in, in, out.
    for (int pass = 0; pass < 2; ++pass) {
        for (const ChannelSnapshot& channel : snapshot->channels) {
            if (channel.isInput == (pass == 0)) {
                ordered.push_back(channel);
            }
        }
    }
    snapshot->channels.swap(ordered);
}

} // namespace

DeviceSnapshot ReadDeviceSnapshot(const GUID& asioInterfaceClass, uint32_t asioInstanceNumber) {
    DeviceSnapshot snapshot;
    snapshot.present = false;
    snapshot.instanceNumber = 0;
    snapshot.interfaceMajorVersion = 0;
    snapshot.interfaceMinorVersion = 0;
    // ZSTATUS_NOT_OPENED marks each request as not made. A caller that gets the snapshot from the
    // early return below therefore finds no status that reads as success.
    snapshot.settingsStatus = ZSTATUS_NOT_OPENED;
    snapshot.dsd = false;
    snapshot.currentRate = 0;
    snapshot.supportedFormats = 0;
    snapshot.bufferSize = 0;
    snapshot.minBufferStatus = ZSTATUS_NOT_OPENED;
    snapshot.minBufferSize = 0;
    snapshot.asioBufferStatus = ZSTATUS_NOT_OPENED;
    snapshot.asioBufferSize = 0;
    snapshot.latencyStatus = ZSTATUS_NOT_OPENED;
    snapshot.inputLatency = 0;
    snapshot.outputLatency = 0;
    snapshot.channelStatus = ZSTATUS_NOT_OPENED;

    MovraAsioInterface device;
    if (OpenInstance(device, asioInterfaceClass, asioInstanceNumber, &snapshot.absentReason) !=
        ZSTATUS_SUCCESS) {
        return snapshot;
    }
    snapshot.present = true;
    snapshot.instanceId = device.GetDeviceInstanceId();
    snapshot.interfaceMajorVersion = device.GetDriverInfo().InterfaceMajorVersion;
    snapshot.interfaceMinorVersion = device.GetDriverInfo().InterfaceMinorVersion;
    // The number the device itself answers, which matters when the caller asked for 0, the first
    // one. The status is not looked at, and the field was set to 0 above.
    device.IoctlAsioGetInstanceNum(&snapshot.instanceNumber);

    AsioSettings settings;
    memset(&settings, 0, sizeof(settings));
    snapshot.settingsStatus = device.IoctlAsioQuerySettings(&settings);
    if (snapshot.settingsStatus == ZSTATUS_SUCCESS) {
        snapshot.dsd = (settings.StateFlags & kMovraStateDsdActive) != 0;
        snapshot.currentRate = settings.CurrentSampleRate;
        snapshot.pcmRates.assign(settings.PcmRates, settings.PcmRates + settings.PcmRateCount);
        snapshot.dsdRates.assign(settings.DsdRates, settings.DsdRates + settings.DsdRateCount);
        snapshot.supportedFormats = settings.SupportedFormats;
        snapshot.bufferSize = settings.CurrentBufferSize;
        // The minimum depends on the rate, so it can be asked only with the settings in hand. If
        // those failed, both buffer statuses keep ZSTATUS_NOT_OPENED although the device is open.
        snapshot.minBufferStatus =
            device.IoctlGetMinAsioBufferSize(settings.CurrentSampleRate, &snapshot.minBufferSize);
        snapshot.asioBufferStatus = device.IoctlGetAsioBufferSize(&snapshot.asioBufferSize);
    }
    // Latencies and channels do not need the settings and are asked for even when that request
    // failed.
    AsioLatencies latencies = {0, 0};
    snapshot.latencyStatus = device.IoctlAsioQueryLatencies(&latencies);
    if (snapshot.latencyStatus == ZSTATUS_SUCCESS) {
        snapshot.inputLatency = latencies.InputLatency;
        snapshot.outputLatency = latencies.OutputLatency;
    }
    ReadChannels(device, &snapshot);
    return snapshot;
}
