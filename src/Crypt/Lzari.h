// The LZARI coder of the compressed-file record (method 3, method string "lz "): LZSS-style
// matches over a 4096-byte window (look-ahead 16, matches of 4 to 16 bytes) coded with an
// adaptive arithmetic coder: an adaptive model for the 269 literal-or-length symbols (byte c is
// symbol c, a match of length L is 252 + L) and a fixed distribution for the distance - 1. The
// stream has no end marker: the decoder stops after the uncompressed size.
//
// All coder state lives in the call, so calls may run at the same time on several threads, and
// one may run inside the progress callback of another.
#pragma once

#include "Crypt/CoderIO.h"
#include "Sys/Progress.h"

#include <cstdint>

// Codes up to size bytes of the input (fewer when the input ends first). An input of 1 MiB or
// more gets PROGRESS_ITEM_POS (value = bytes read so far) whenever the remaining input count
// crosses a multiple of 65,536. True when completed; false (error 10108) when the callback
// answered false, the output then lacking its final bits.
bool lzari_encode(CoderInput& in, CoderOutput& out, uint64_t size, const ProgressFn& progress);

// Decodes exactly size bytes. Sizes of 1 MiB or more get PROGRESS_ITEM_POS (value = bytes
// written) each time the count crosses a multiple of 65,536. True when all bytes were written;
// false with error 10108 when the callback answered false, or with error 10104 when the coded
// data ends (beyond the few bytes of look-ahead the arithmetic decoder may take) before size
// bytes were decoded.
bool lzari_decode(CoderInput& in, CoderOutput& out, uint64_t size, const ProgressFn& progress);
