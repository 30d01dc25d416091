// Building a pack from a "filelist" document and handing it to the server, shared by every
// dialog that makes packs: the owner is the current vault, the pack key comes from DataMan and is
// wiped after use, the whole job runs as one progress job of kind 1 (pack and upload), and the
// temporary pack file is gone afterwards on every path (the server commands delete it, and it is
// deleted here whatever they did), taken away only while its name still holds the file made.
#pragma once

#include "Sys/Progress.h"

#include <functional>
#include <string>

class MadeFile;
class QWidget;
class xml;

enum class PackJobResult { BUILD_FAILED, SEND_FAILED, SENT };

// The pack built from filelist (its "owner" set to the current vault id) into a temporary file
// and passed to send (path, the file as made, progress), which returns 0 when the server took it
// and hands the file as made on to the server command that deletes the pack. A build failure has
// been shown by the pack container or the progress display, a send failure by DataMan.
PackJobResult build_and_send_pack(QWidget* owner, xml& filelist,
                                  const std::function<int(const char16_t*, MadeFile*, const ProgressFn&)>& send);

// True when a pack key is held; otherwise the user is told that none is (10322), so that a
// command that needs the key stops before it downloads anything.
bool pack_key_held_or_told();

// DataMan's selected pack downloaded and unpacked into folder under a progress job of kind 2;
// the downloaded pack file is deleted on every path. True when every file was written. A folder
// of the user's is judged again on the handle the unpacking writes through (export_target_check),
// a work folder of the program's (users_folder false) is not.
bool unpack_cur_pack(QWidget* owner, const std::u16string& folder, bool users_folder);

// The last part of a path and the part before it ("" when there is none); "/" and "\" both
// separate.
inline std::u16string path_last_part(const std::u16string& path)
{
    std::size_t at = path.find_last_of(u"/\\");
    return at == std::u16string::npos ? path : path.substr(at + 1);
}
inline std::u16string path_parent_part(const std::u16string& path)
{
    std::size_t at = path.find_last_of(u"/\\");
    return at == std::u16string::npos ? std::u16string() : path.substr(0, at);
}

// The client's working folder for temporary files ("program/temp_dir" of the Config document,
// else the working folder).
std::u16string client_work_folder();
// A folder the user chose to unpack a pack into: false, and the user told why, when it is or lies
// in the program's own temporary folder, or is a folder the program makes work folders in (the
// temporary folder the settings name, or one it or an earlier run noted, CClientApp::NotedWorkBases)
// or lies in one of the work folders there (they hold copies other programs may have open and
// save; the unpacking there would replace their files). Other folders below those are the
// user's, and allowed.
bool export_folder_allowed(const std::u16string& folder);
// The same judgement on each folder an unpacking into folder has open, right before it writes
// there (the chosen folder, then the folders of the pack's paths, see Pack::set_target_check):
// false, and the folder named, when it lies in a folder of the program's.
std::function<bool(int folder_fd)> export_target_check(const std::u16string& folder);
inline constexpr uint32_t EXPORT_INTO_TEMP_MESSAGE = 27978;

// The threads that code a pack's records: "program/pack_workers" of the Config document (1 to
// PACK_WORKERS_MAX), else 0, one per core.
unsigned pack_workers_setting();
