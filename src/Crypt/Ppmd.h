// The PPMd coder of the compressed-file record (method 1).
#pragma once

#include "Crypt/CoderIO.h"
#include "Sys/Progress.h"

#include <cstdint>

int ppmd_encode(CoderInput& in, CoderOutput& out, uint64_t size, int order, int mb, const ProgressFn& progress, bool* completed);
int ppmd_decode(CoderInput& in, CoderOutput& out, uint64_t size, int order, int mb, const ProgressFn& progress, bool* completed);
