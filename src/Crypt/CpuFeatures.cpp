/*
 * Decides whether AES and SHA-1 may use the processor's instructions. The CPUID bits are read
 * once, on first use, and kept in a function-local static. A separate atomic switch, seeded from
 * the environment on its first use, can force the portable path at any time.
 */
#include "Crypt/CpuFeatures.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

bool env_forces_portable()
{
    const char* v = std::getenv("OSM_CRYPT_PORTABLE");
    // Unset, empty or "0" leaves the instructions on; any other value, even "no", forces portable
    // code.
    return v && *v && std::strcmp(v, "0") != 0;
}

std::atomic<bool>& forced()
{
    static std::atomic<bool> flag{env_forces_portable()};
    return flag;
}

// The processor's feature bits: leaf 1 (ECX: SSSE3 bit 9, SSE4.1 bit 19, AES bit 25) and leaf 7
// (EBX: SHA bit 29).
struct Features {
    bool aes = false;
    bool sha = false;
};

Features read_features()
{
    Features f;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return f;
    // AES and SHA are both refused unless SSSE3 and SSE4.1 are present too.
    bool sse = (c >> 9 & 1) && (c >> 19 & 1);
    f.aes = sse && (c >> 25 & 1);
    // Fails when the processor's highest leaf is below 7, leaving sha false.
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d))
        f.sha = sse && (b >> 29 & 1);
#endif
    return f;
}

const Features& features()
{
    static const Features f = read_features();
    return f;
}

} // namespace

bool crypt_cpu_has_aes() { return features().aes; }

bool crypt_cpu_has_sha() { return features().sha; }

bool crypt_use_aes_instructions() { return crypt_cpu_has_aes() && !forced().load(std::memory_order_relaxed); }

bool crypt_use_sha_instructions() { return crypt_cpu_has_sha() && !forced().load(std::memory_order_relaxed); }

void crypt_force_portable(bool on) { forced().store(on, std::memory_order_relaxed); }
