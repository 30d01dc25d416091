// Processes, file associations, user and host names, path display forms and the timed message box.
//
// Programs are always started from an argument vector, never through a shell: no text of a file
// name or of a stored command line is ever interpreted by a shell or used as a printf format.
// Everything that needs a window (the message pump, message boxes, the open-file dialog, the
// main window during a wait) goes through the UI hooks (Sys/UiHooks.h).
//
// Command templates: a viewer command is kept as one line of text in which "%s" stands for the
// file, for example `"/usr/bin/viewer" --open "%s"`. Arguments are separated by blanks; double
// quotes group an argument (a backslash inside them takes the next '"', '\', '`' or '$'
// literally); outside quotes a backslash takes the next character literally. In each argument
// every "%s" becomes the file path and "%%" becomes '%'; any other '%' stays as it is. The file path
// is substituted literally, so it always stays inside the argument that held the "%s", whatever
// blanks, quotes or '%' it contains.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Lets the user interface handle its pending events (UI hook); returns 1.
int pump_messages();

// Starts argv[0] (searched in PATH when it holds no '/') with the arguments argv (UTF-8).
// Without wait: 0 when started, -1 when not. With wait: the main window is disabled, the UI's
// events are pumped about every 50 ms until the program ends, the window is enabled again, and the
// result is the program's exit code (128 + the signal number when a signal ended it; -1 when it
// could not be started or waited for). File descriptors other than 0-2 are never inherited, the
// signal mask and the SIGPIPE disposition are reset for the new program, and a program started
// without wait is reaped in the background.
int run_process(const std::vector<std::string>& argv, bool wait);
int run_process(const std::vector<std::u16string>& argv, bool wait);
// Starts the program and waits without pumping events; the exit code, or -1.
int run_process_wait(const std::vector<std::string>& argv);

// Splits a command template into its arguments with every "%s" replaced by file (see above).
// An empty template gives an empty vector.
std::vector<std::string> command_template_to_argv(std::string_view command_template,
                                                  std::string_view file);
std::vector<std::u16string> command_template_to_argv(std::u16string_view command_template,
                                                     std::u16string_view file);
// Quotes one argument for a command template so that command_template_to_argv gives it back
// unchanged ('%' doubled, quotes and backslashes escaped).
std::string command_template_quote(std::string_view argument);

// The command template of the desktop's default program for files with the extension ext (a
// leading '.' is dropped): the MIME type of the extension from the shared MIME database
// ($XDG_DATA_HOME and $XDG_DATA_DIRS, mime/globs2 or mime/globs, then the parent types of
// mime/subclasses), the default application from the mimeapps.list files (configuration
// folders, then the data folders' "applications"), the added associations and mimeinfo.cache, and
// the Exec line of its desktop entry. Exec's %f, %F, %u and %U become "%s", "%%" a literal '%',
// every other field code is dropped, and so is any field code inside a quoted argument (such an
// argument may be a shell script, which a file name must never reach); when the line then holds
// no file code, ' "%s"' is appended, so the file always arrives as an argument of its own.
// out (size characters) is emptied first and receives the template; 0 when one was found, else
// 1 with 10302 (nothing found), 10102 (null out or ext, size 0) or 10103 (out too short; out
// stays empty). Callers test out.
int get_associated_program(char16_t* out, std::size_t size, const char16_t* ext);
// The same as an owned UTF-8 string; empty when nothing is found.
std::string associated_program(std::string_view ext);
// The desktop's default program for the extension as associated_program finds it, with the Name
// and Icon (a theme icon name or an absolute path) of its desktop entry; the name falls back to
// the desktop file id. All empty when nothing is found.
struct AssociatedApplication {
    std::string command;
    std::string name;
    std::string icon;
};
AssociatedApplication associated_application(std::string_view ext);
// The MIME type that the shared MIME database gives the extension; empty when none.
std::string mime_type_for_extension(std::string_view ext);

// The open-file dialog of the UI hooks starting in initial_dir (may be null): fills chosen with
// the full paths of existing files (one unless multi). Cancelled or failed: 1 with 10304.
int open_file_dialog(std::vector<std::u16string>& chosen, const char16_t* initial_dir, bool multi);

// A shorter display form of a path ('/' separators), into out (out_size characters, always
// terminated). A path of at most max_chars characters stays as it is. Otherwise the head (for an
// absolute path the root and the first folder with its '/', for a relative path its first
// component with its '/'), "..." and the longest run of whole trailing components (each with its
// leading '/') such that the result stays shorter than max_chars; the last component is kept even
// when that is not possible. A path without a head, or without a component after the head, is not
// shortened. Null out or out_size 0: 1 with 10102.
int path_compact(const char16_t* path, char16_t* out, std::size_t out_size, std::size_t max_chars);

// The system's message text for errno (strerror) in buf (size characters); a null buf uses 257
// characters of the temporary ring.
char16_t* last_error_text(char16_t* buf, std::size_t size);

// The login name of the effective user; empty when it cannot be read. Always 0.
int get_user_name(char16_t* out, std::size_t size);
// The host name (up to its first '.') and the rest of the name after that '.' as the domain
// (empty when the host name has none). A null or zero-sized output is skipped. Always 0.
int get_tcpip_names(char16_t* host, std::size_t host_size, char16_t* domain, std::size_t domain_size);

// Rewrites the path of an existing folder in place with its absolute, canonical form (symbolic
// links resolved). Not an existing folder: 10104; result longer than size-1 characters: 10102.
int get_long_path_name(char16_t* path, std::size_t size);

// A modal message box that closes itself after elapse_ms unless *keep_open is non-zero at that
// time. A null caption means the program's name. Returns the box's answer, or -1 when it timed out.
int message_box_timeout(const char16_t* text, const char16_t* caption, unsigned type, int elapse_ms,
                        const int* keep_open);
