// The text tables of the programs, generated at build time from src/client/RcTable.tsv and
// src/serverinit/RcTable.tsv (libraries rctable_client and rctable_serverinit). Each program
// installs its own table at start-up with rc_install_table().
#pragma once

#include "VelmoraCommon/RcStrings/RcStrings.h"

#include <cstddef>

extern const RcStringRow client_rc_rows[];
extern const std::size_t client_rc_row_count;

extern const RcStringRow serverinit_rc_rows[];
extern const std::size_t serverinit_rc_row_count;
