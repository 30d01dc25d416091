// The LZSS coder of the compressed-file record (method 2, method string "lt "): a 4096-byte
// sliding window, a 33-byte look-ahead and binary-tree match search. Every token is one or two
// 9-bit codes packed most-significant bit first:
//   literal             one code 0 to 255, the byte itself;
//   match of L at D     0x100 | ((L - 2) << 3) | ((D - 1) >> 9), then (D - 1) & 0x1FF,
//                       L 3 to 33, D 1 to 4095 bytes back.
// After the last token the encoder writes the bits of one more code 0 that complete the last
// byte. The stream has no end marker: the decoder stops after the uncompressed size.
//
// All coder state lives in the call, so calls may run at the same time on several threads, and
// one may run inside the progress callback of another.
#pragma once

#include "Crypt/CoderIO.h"
#include "Sys/Progress.h"

#include <cstdint>

// Codes up to size bytes of the input (fewer when the input ends first). size also decides the
// position reports: an input of 1 MiB or more gets PROGRESS_ITEM_POS (value = bytes read so
// far) whenever the remaining input count crosses a multiple of 1 MiB. True when the coding
// completed; false (error 10108) when the callback answered false, the output then lacking its
// final bits.
bool lzss_encode(CoderInput& in, CoderOutput& out, uint64_t size, const ProgressFn& progress);

// Decodes exactly size bytes. Sizes of 1 MiB or more get PROGRESS_ITEM_POS (value = bytes
// written) each time the count crosses a multiple of 1 MiB. True when all size bytes were
// written; false with error 10108 when the callback answered false, or with error 10104 when
// the coded data ends before size bytes (the decoder never reads past the first code that the
// input cannot complete).
bool lzss_decode(CoderInput& in, CoderOutput& out, uint64_t size, const ProgressFn& progress);
