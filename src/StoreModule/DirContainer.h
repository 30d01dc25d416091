// Containers: the folders in which a store keeps its files, each a full copy of the store.
//
// A container is a "container" element of the store catalog document; every operation takes the
// catalog and a handle whose root is that element. It reads the attribute "type" (at most 16
// characters; missing or empty means "directory") and the element "path" (the container folder).
// ContainerHandler dispatches on the kind; the only kind is "directory" (DirContainerHandler), any
// other kind is refused with the code of the operation and nothing is touched.
//
// Directory layout: the file N lies at <folder>/<N[0]>/<N[0..1]>/<N[0..2]>/<N>, for example
// "store-catalog-00.dat" in s/st/sto. Store file names are at least 3 and at most 200 characters
// of [A-Za-z0-9_.-], never beginning with "." and never holding ".." (so a name is always exactly
// one path part); the working copies of a write carry the suffix "-$" behind such a name. Any
// other name is refused with 10102 before a path is formed.
//
// Functions return 0 on success and 1 on failure after set_error_code(), unless a bool is stated.
#pragma once

#include "Sys/SysFile.h"
#include "xml/xml.h"

#include <cstddef>
#include <cstdint>
#include <string>

class MemBuf;

// Suffix of a store file while it is being written.
constexpr const char* STORE_TEMP_SUFFIX = "-$";
constexpr std::size_t STORE_NAME_MAX = 200;
// The last part of every container folder that an administrator adds.
constexpr const char16_t* CONTAINER_FOLDER_NAME = u"OsmundelContainer";

// A store file name as described above.
bool store_file_name_valid(const char* name);
// A store file name, or one followed by STORE_TEMP_SUFFIX.
bool container_file_name_valid(const char* name);
// A container folder that comes from outside: absolute, without "." or ".." parts, its last part
// CONTAINER_FOLDER_NAME ("\" counts as a separator).
bool container_path_valid(const char16_t* path);

// An open container file, from open to close.
struct ContainerFileHandle {
    char kind[16] = {};       // "directory"
    char path[1028] = {};     // full path (UTF-8, cut), for trace lines
    FileHandle file;
};

namespace DirContainerHandler {

// The file's path / folder in the layout, in out (size units, at least PATH_BUF_UNITS); null with
// a trace line and an empty out when the result does not fit or the name is not valid.
char16_t* make_file_path(const char16_t* container_path, const char* file_name, char16_t* out, std::size_t size);
char16_t* make_dir_path(const char16_t* container_path, const char* file_name, char16_t* out, std::size_t size);

int get_container_file(const char16_t* local, xml* catalog, xml::handle_t container, const char* name);
// The file opened for reading (a descriptor the caller closes).
int open_container_file_read(xml* catalog, xml::handle_t container, const char* name, int* fd);
int put_container_file(const char16_t* local, xml* catalog, xml::handle_t container, const char* name);
int open_container_file(ContainerFileHandle** out, xml* catalog, xml::handle_t container, const char* name);
int write_container_file(ContainerFileHandle* record, const void* data, std::size_t size);
// Writes the first size bytes of the open file source (from its start) into the file.
int fill_container_file(ContainerFileHandle* record, int source, uint64_t size);
// Makes the file (still empty) the local file itself, a second name of it, without copying; 1
// when that cannot be done (another file system, for one), the file staying as it was.
int link_container_file(ContainerFileHandle* record, const char16_t* local);
int flush_container_file(ContainerFileHandle* record);
int close_container_file(ContainerFileHandle* record);
int delete_container_file(xml* catalog, xml::handle_t container, const char* name);
int rename_container_file(xml* catalog, xml::handle_t container, const char* old_name, const char* new_name);
// Moves the file out of the container to local (a new name), as file_move_synced does.
int take_container_file(const char16_t* local, xml* catalog, xml::handle_t container, const char* name);
int get_container_file_size(xml* catalog, xml::handle_t container, const char* name, uint64_t* size);
bool container_file_exists(xml* catalog, xml::handle_t container, const char* name);
bool container_exists(xml* catalog, xml::handle_t container);
int check_container(xml* catalog, xml::handle_t container);
int create_container(xml* catalog, xml::handle_t container);
int delete_container(xml* catalog, xml::handle_t container);
int list_container_files(xml* catalog, xml::handle_t container, MemBuf* arena, FileEntry** first);
int get_container_statistics(xml* catalog, xml::handle_t container, uint32_t* drive_total_mb,
                             uint32_t* drive_free_mb, uint32_t* used_mb, uint32_t* used_rest, uint32_t* count);
int copy_container(xml* catalog, xml::handle_t source, xml::handle_t target);

} // namespace DirContainerHandler

// The same operations for any kind of container.
//
// get: copies the container file to local (parents created; a failed copy leaves no target).
// put: copies local into the container through a working copy renamed over the old file.
// open: creates the file new (an existing one is deleted first) for write, flush and close; close
//       flushes it to disk and frees the record.
// delete: a missing file counts as deleted. rename: replaces an existing target in one step.
// size: 10302 when absent. check: creates and deletes "container.check" in the folder.
// create: makes the folder with its parents; an existing folder is refused (10305).
// delete_container: removes the folder tree (never following links); result 0.
// list: every file below the folder (FileEntry records in the arena).
// statistics: drive total and free MiB, used MiB and remainder bytes, file count (each optional).
// copy_container: every file of source (except names ending in "$") into target.
namespace ContainerHandler {

int get_container_file(const char16_t* local, xml* catalog, xml::handle_t container, const char* name);
// The file opened for reading (a descriptor the caller closes).
int open_container_file_read(xml* catalog, xml::handle_t container, const char* name, int* fd);
int put_container_file(const char16_t* local, xml* catalog, xml::handle_t container, const char* name);
int open_container_file(ContainerFileHandle** out, xml* catalog, xml::handle_t container, const char* name);
int write_container_file(ContainerFileHandle* record, const void* data, std::size_t size);
// Writes the first size bytes of the open file source (from its start) into the file.
int fill_container_file(ContainerFileHandle* record, int source, uint64_t size);
// Makes the file (still empty) the local file itself, a second name of it, without copying; 1
// when that cannot be done (another file system, for one), the file staying as it was.
int link_container_file(ContainerFileHandle* record, const char16_t* local);
int flush_container_file(ContainerFileHandle* record);
int close_container_file(ContainerFileHandle* record);
int delete_container_file(xml* catalog, xml::handle_t container, const char* name);
int rename_container_file(xml* catalog, xml::handle_t container, const char* old_name, const char* new_name);
// Moves the file out of the container to local (a new name), as file_move_synced does.
int take_container_file(const char16_t* local, xml* catalog, xml::handle_t container, const char* name);
int get_container_file_size(xml* catalog, xml::handle_t container, const char* name, uint64_t* size);
bool container_file_exists(xml* catalog, xml::handle_t container, const char* name);
bool container_exists(xml* catalog, xml::handle_t container);
int check_container(xml* catalog, xml::handle_t container);
int create_container(xml* catalog, xml::handle_t container);
int delete_container(xml* catalog, xml::handle_t container);
int list_container_files(xml* catalog, xml::handle_t container, MemBuf* arena, FileEntry** first);
int get_container_statistics(xml* catalog, xml::handle_t container, uint32_t* drive_total_mb,
                             uint32_t* drive_free_mb, uint32_t* used_mb, uint32_t* used_rest, uint32_t* count);
int copy_container(xml* catalog, xml::handle_t source, xml::handle_t target);

} // namespace ContainerHandler
