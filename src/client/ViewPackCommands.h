// The pack commands the views run (rename from the list, move and copy onto the tree), reached
// through one place so that the views build while the client's pack commands are still being
// added to DataMan: until DataMan provides them, each fails with "Operation failed" (10101)
// shown once.
#pragma once

namespace view_commands {

int rename_pack(const char16_t* title);
int move_cur_pack(const char* destination_pack_id);
int copy_cur_pack(const char* destination_pack_id);
// Whether the client has the pack commands.
bool have_pack_commands();

} // namespace view_commands
