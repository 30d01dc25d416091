/*
 * Wraps three DataMan pack commands declared as weak symbols: when the linked program defines them
 * the call passes through, otherwise their address is null and the wrapper shows OPERATION_FAILED,
 * sets it as the error code and returns 1.
 */
#include "client/ViewPackCommands.h"

#include "Sys/SysError.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"

// The pack commands of DataMan, taken when the program has them.
namespace DataMan {
int rename_pack(const char16_t* title) __attribute__((weak));
int move_cur_pack(const char* destination) __attribute__((weak));
int copy_cur_pack(const char* destination) __attribute__((weak));
} // namespace DataMan

namespace view_commands {

namespace {

int unavailable()
{
    DataMan::show_command_error(err::OPERATION_FAILED, {});
    set_error_code(err::OPERATION_FAILED);
    return 1;
}

} // namespace

int rename_pack(const char16_t* title) { return DataMan::rename_pack ? DataMan::rename_pack(title) : unavailable(); }

int move_cur_pack(const char* destination_pack_id)
{
    return DataMan::move_cur_pack ? DataMan::move_cur_pack(destination_pack_id) : unavailable();
}

int copy_cur_pack(const char* destination_pack_id)
{
    return DataMan::copy_cur_pack ? DataMan::copy_cur_pack(destination_pack_id) : unavailable();
}

// True only when all three commands are linked.
bool have_pack_commands() { return DataMan::rename_pack && DataMan::move_cur_pack && DataMan::copy_cur_pack; }

} // namespace view_commands
