#include "Crypt/CpuFeatures.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

bool env_forces_portable()
{
    const char* v = std::getenv("OSM_CRYPT_PORTABLE");
    return v && *v && std::strcmp(v, "0") != 0;
}

std::atomic<bool>& forced()
{
    static std::atomic<bool> flag{env_forces_portable()};
    return flag;
}

} // namespace

bool crypt_cpu_has_aes()
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
    return has;
#else
    return false;
#endif
}

bool crypt_cpu_has_sha()
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
    return has;
#else
    return false;
#endif
}

bool crypt_use_aes_instructions() { return crypt_cpu_has_aes() && !forced().load(std::memory_order_relaxed); }

bool crypt_use_sha_instructions() { return crypt_cpu_has_sha() && !forced().load(std::memory_order_relaxed); }

void crypt_force_portable(bool on) { forced().store(on, std::memory_order_relaxed); }
