// The server's variant of the configuration document, built by Config::build_server_config
// (declared with the Config class):
//
//   Config/program/{name, home_dir, temp_dir, port}, Config/holder/holder_name,
//   Config/main_store/{store_id "00", container/{path, primary "yes"}},
//   five Config/module {name, home_dir} (Log, Store, Authent, Control, State),
//   nine Config/shared {id, memory/name, semaphore/name} for the shared tables.
//
// The server's home folder is home_folder_name inside the machine's server folder
// <root>/var/lib/osmundel, where <root> is $OSMUNDEL_ROOT or "/".
#pragma once

#include "VelmoraCommon/ServerInterface/Config.h"

#include <string>

// The ids of the shared tables, in the order of the document.
constexpr int SHARED_TABLE_COUNT = 9;
extern const char* const SHARED_TABLE_IDS[SHARED_TABLE_COUNT];

// The folder that holds the server homes: <root>/var/lib/osmundel.
std::string server_base_dir();
