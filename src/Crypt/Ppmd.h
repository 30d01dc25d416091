// The PPMd coder of the compressed-file record (method 1): PPM with information inheritance,
// secondary escape estimation and a carry-less range coder, with the model restarted whenever its
// memory is exhausted.
//
// Every call owns its model, allocator and coder state, so calls may run on several threads at
// once and a call may be started from inside the progress callback of another. The model memory
// block (mb MiB) is kept per thread between calls and reused by the next call of the same size.
#pragma once

#include "Crypt/CoderIO.h"
#include "Sys/Progress.h"

#include <cstddef>
#include <cstdint>

// Codes the first `size` bytes of in (all of them) into out. order must be 2..16 and mb 1..256
// (else 1 with error 10104); returns 1 with error 10201 when the model memory cannot be had, else
// 0. *completed is false when the progress callback stopped the coder; the encoder still writes
// its four closing bytes. Items of at least 1 MiB report PROGRESS_ITEM_POS before every byte
// whose index is a multiple of 65,536; a false answer stops the coder. An input that ends before
// `size` bytes ends the coding there.
int ppmd_encode(CoderInput& in, CoderOutput& out, uint64_t size, int order, int mb, const ProgressFn& progress,
                bool* completed);

// Decodes exactly size bytes (fewer only when the callback stops it). Order and memory must be the
// writer's. Coded data that is corrupt or ends early (missing bytes read as 0) yields wrong bytes,
// never a fault.
int ppmd_decode(CoderInput& in, CoderOutput& out, uint64_t size, int order, int mb, const ProgressFn& progress,
                bool* completed);

// For tests: how many times the model memory ran out and the model was restarted during the
// last call on this thread that returned.
uint64_t ppmd_last_restart_count();

// The memory block a model of mb MiB (1..256) takes.
std::size_t ppmd_model_bytes(int mb);
// Frees the block this thread keeps between calls (none: nothing happens).
void ppmd_release_thread_block();

// For tests: the bytes of model blocks allocated in this process now (those kept between calls
// among them), and the most there were since the last ppmd_reset_block_peak() (which starts
// again from the bytes allocated now).
uint64_t ppmd_block_bytes_live();
uint64_t ppmd_block_bytes_peak();
void ppmd_reset_block_peak();
