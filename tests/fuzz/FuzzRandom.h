#pragma once

#include <stddef.h>
#include <stdint.h>

// A small seeded generator (SplitMix64): the same seed gives the same numbers on
// every architecture and run, so a case is rebuilt exactly from its seed.
class FuzzRandom {
public:
    explicit FuzzRandom(uint64_t seed) : mState(seed) {}

    uint64_t Next() {
        uint64_t z = (mState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t U32() { return static_cast<uint32_t>(Next() >> 32); }
    // 0 .. n - 1; n must not be 0.
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
    bool OneIn(uint32_t n) { return Below(n) == 0; }
    template <class T, size_t N> const T& Pick(const T (&items)[N]) { return items[Below(N)]; }

private:
    uint64_t mState;
};

// One seed from several values, each step mixing thoroughly.
inline uint64_t MixSeed(uint64_t a, uint64_t b) {
    FuzzRandom mix(a ^ (b * 0xD6E8FEB86659FD93ull));
    mix.Next();
    return mix.Next();
}
