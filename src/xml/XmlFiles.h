// Document files: an xml document stored in a file in its compact text form, optionally wrapped
// in a compressed-file layer (Crypt/Compress.h, root "compress") and an encrypted-file layer
// (Crypt/AesFile.h, root "crypt"), encrypted outside and compressed inside. The member functions
// are declared with the xml class (xml/xml.h) and live in the docfiles library:
//
//   load(out, path)            reads the file and parses its first element (anything after the
//                              root element is ignored, so a layer file's payload does no harm);
//                              the root's flags are cleared. When the file cannot be read the
//                              document keeps its content; a parse failure leaves it empty.
//   load_from_encrypted_file(out, path, expected_root, key, options)
//                              peels the layers ("crypt", then "compress") through temporary
//                              files, then checks the root name (10104 when it differs; the
//                              document is left empty). With LOAD_REQUIRE_ENCRYPTED a file
//                              whose outermost layer is not "crypt" is refused with 10104.
//                              Failures of the layers trace "Decrypt error (file=..,type=..)" or
//                              "Decompress error (..)" and keep the layer's code.
//   write_file(h, path, mode)  the handle's root in the standard form (mode 1, with the
//                              declaration) or the compact form (any other mode).
//   save(h, path, flags, key)  the compact form with the layers of flags: SAVE_COMPRESS (PPMd),
//                              SAVE_ENCRYPT (AES under key), both (compressed, then encrypted).
//   add_subtree_from_file / add_subtree_from_encrypted_file
//                              a file's document added below a path of this document.
//
// A null or empty key selects the built-in key of the AES layer. Files are never replaced half-
// written: write_file and save produce the new file under a temporary name in the target's
// folder, flush it to disk and rename it over the target, so a failure leaves the previous file
// as it was. Other temporary files come from make_temp_file_name() and are always deleted.
// Functions return 0 on success and 1 on failure after set_error_code(): 10102 bad parameter,
// 10305 file not created, 10310 write failure, 10307 rename failure; other codes pass through.
#pragma once

#include "Sys/OwnFile.h"
#include "Sys/SysFile.h"
#include "xml/xml.h"

#include <cstddef>
#include <string>

// A file that replaces its target in one step. begin() reserves a new name in the target's
// folder (creating missing folders) and creates it empty with the given mode, open as handle();
// the caller fills that file through the handle; commit() flushes it to disk, renames it over the
// target and flushes the folder. Until commit() succeeds the target is untouched. Only the file
// made is renamed, discarded, or taken away by the destructor, and only while its name still holds
// it (moved aside and compared first, MadeFile): a file another program put under the name stays,
// and commit() then fails with ALREADY_EXIST, the target as it was.
class FileReplacement {
public:
    FileReplacement() = default;
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    int begin(const char16_t* target, unsigned mode = 0666);
    const char16_t* temp_path() const { return temp_.c_str(); }
    // The id of the file under the temporary name that commit() puts in place (unknown when none
    // is known).
    const FileId& temp_id() const { return made_.id(); }
    // The new file as begin() made it; closed once another file replaced it (replaced()).
    FileHandle handle() const { return file_; }
    // A writer put a file of its own (id, taken when it made it) under the temporary name in
    // place of the one begin() made: that file is the one committed or taken away.
    void replaced(const FileId& id);
    int commit();
    void discard();

private:
    std::u16string target_, temp_;
    FileHandle file_;
    MadeFile made_;
};

// Writes data as the whole new content of target through a FileReplacement.
int file_write_replace(const char16_t* target, const void* data, std::size_t n, unsigned mode = 0666);

// The text of the child name of an encrypted file's header ("crypt/<name>"; empty when the header
// has no such child), read without decrypting anything (Crypt/AesFile.h aes_read_header).
int crypt_header_field(const char16_t* path, const char* name, std::string* out);
