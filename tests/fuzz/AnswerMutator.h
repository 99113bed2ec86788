#pragma once

#include "vdev/VirtualDevice.h"

#include <map>
#include <string>
#include <vector>

// The device's answers of one fuzz case, changed before the driver sees them: wrong
// lengths, counts beyond the arrays, unterminated and over-long strings, unknown
// formats, out-of-range rates, failures and garbage in every field. A few request
// codes of the case are its targets and have most of their answers changed; every
// other answer is changed now and then. What happens to the nth answer of a code
// depends only on the case's seed, the code and n, never on timing or threads.
class AnswerMutator {
public:
    explicit AnswerMutator(uint64_t caseSeed);
    ~AnswerMutator();
    AnswerMutator(const AnswerMutator&) = delete;
    AnswerMutator& operator=(const AnswerMutator&) = delete;

    // Answers of the bus pass through this mutator until it is destroyed.
    void Install(vdev::VirtualBus& bus);

    // Every request code the driver sends.
    static const std::vector<DWORD>& Catalogue();

    // Per code: answers seen and answers changed.
    const std::map<DWORD, unsigned>& Seen() const { return mSeen; }
    const std::map<DWORD, unsigned>& Changed() const { return mChanged; }
    // What was changed, in order, for the report of a failing case.
    const std::vector<std::string>& Log() const { return mLog; }

private:
    static void Hook(void* context, vdev::RequestAnswer* answer);
    void Change(vdev::RequestAnswer* answer);

    uint64_t mSeed;
    std::vector<DWORD> mTargets;
    vdev::VirtualBus* mBus;
    std::map<DWORD, unsigned> mSeen;
    std::map<DWORD, unsigned> mChanged;
    std::vector<std::string> mLog;
};
