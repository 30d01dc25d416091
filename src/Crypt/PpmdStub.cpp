// Stand-in for the PPMd coder until it is built: both directions fail with 10104.
#include "Crypt/Ppmd.h"

#include "Sys/SysError.h"

int ppmd_encode(CoderInput&, CoderOutput&, uint64_t, int, int, const ProgressFn&, bool* completed)
{
    if (completed)
        *completed = false;
    return set_error_code(err::BAD_DATA), 1;
}

int ppmd_decode(CoderInput&, CoderOutput&, uint64_t, int, int, const ProgressFn&, bool* completed)
{
    if (completed)
        *completed = false;
    return set_error_code(err::BAD_DATA), 1;
}
