// The injected faults and the completion rules: which request or SetupDi call fails
// next, and how a request completes.

#include "vdev/BusCore.h"

#include <string.h>

namespace vdev {
namespace internal {

// Counts down the faults set for this call and reports whether one fires now; *error is written
// only then. With two faults for one call at 1 and 2, the first call fires the first and lowers
// the second to 1, and the next call fires that one.
bool BusCore::TakeSetupDiFault(SetupDiCall call, DWORD* error) {
    bool fired = false;
    for (std::vector<SetupDiFault>::iterator it = setupDiFaults.begin();
         it != setupDiFaults.end();) {
        // The && keeps the countdown to matching calls: other calls leave remaining as it is.
        if (it->call == call && --it->remaining == 0) {
            if (!fired) {
                *error = it->error;
                fired = true;
            }
            // A fault is used up when it reaches zero, even if an earlier one in the list already
            // supplied this call's error.
            it = setupDiFaults.erase(it);
            continue;
        }
        ++it;
    }
    return fired;
}

bool BusCore::TakeRequestFault(int device, DWORD code, DWORD* status) {
    bool fired = false;
    for (std::vector<RequestFault>::iterator it = requestFaults.begin();
         it != requestFaults.end();) {
        // Device -1 and code 0 are wildcards, so one request can count down several faults at
        // once. If two of them reach zero together, the first in the list gives the status and
        // both are erased.
        const bool matches =
            (it->device == -1 || it->device == device) && (it->code == 0 || it->code == code);
        if (matches && --it->remaining == 0) {
            if (!fired) {
                *status = it->status;
                fired = true;
            }
            it = requestFaults.erase(it);
            continue;
        }
        ++it;
    }
    return fired;
}

CompletionRule BusCore::FindRule(int device, DWORD code) const {
    // From most to least specific, with the code weighing more than the device: a rule for (-1,
    // code) wins over one for (device, 0). Without a rule the request completes immediately.
    const std::pair<int, DWORD> keys[] = {std::make_pair(device, code), std::make_pair(-1, code),
                                          std::make_pair(device, DWORD(0)),
                                          std::make_pair(-1, DWORD(0))};
    for (const std::pair<int, DWORD>& key : keys) {
        std::map<std::pair<int, DWORD>, CompletionRule>::const_iterator it = rules.find(key);
        if (it != rules.end()) {
            return it->second;
        }
    }
    CompletionRule immediate = {Completion::Immediate, 0};
    return immediate;
}

void BusCore::ApplyAnswerFaults(int device, DWORD code, std::vector<uint8_t>* answer) const {
    for (const AnswerFault& fault : answerFaults) {
        // A word is written only if it fits whole: in a 16-byte answer offset 12 is accepted (12 +
        // 4 = 16) and 13 is skipped. The code must match exactly here; 0 is no wildcard.
        if ((fault.device == -1 || fault.device == device) && fault.code == code && !fault.shorten &&
            fault.bytesOrOffset + sizeof(uint32_t) <= answer->size()) {
            memcpy(answer->data() + fault.bytesOrOffset, &fault.value, sizeof(uint32_t));
        }
    }
    // The cuts get a pass of their own so that the words above are checked against the full
    // length. A cut never lengthens the answer, so of several the smallest remains.
    for (const AnswerFault& fault : answerFaults) {
        if ((fault.device == -1 || fault.device == device) && fault.code == code && fault.shorten &&
            fault.bytesOrOffset < answer->size()) {
            answer->resize(fault.bytesOrOffset);
        }
    }
}

void BusCore::ApplyAnswerHook(RequestAnswer* answer) const {
    // One hook runs at most: the one for this code, or else the one under code 0.
    std::map<DWORD, AnswerHookEntry>::const_iterator it = answerHooks.find(answer->code);
    if (it == answerHooks.end()) {
        it = answerHooks.find(0);
    }
    if (it == answerHooks.end()) {
        return;
    }
    it->second.hook(it->second.context, answer);
    // The hook may have grown the answer; it is cut back to the length the caller's buffer was
    // given as.
    if (answer->bytes.size() > answer->outputLength) {
        answer->bytes.resize(answer->outputLength);
    }
}

} // namespace internal
} // namespace vdev
