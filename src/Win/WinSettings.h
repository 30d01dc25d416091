// The settings store: the programs' settings as named values, every value enciphered.
//
// Where values live. There are two stores, one file per value:
//   user    (SETTINGS_USER)     ${XDG_CONFIG_HOME:-$HOME/.config}
//   machine (SETTINGS_MACHINE)  <root>/etc/osmundel, where <root> is "/" unless the environment
//                               variable OSMUNDEL_ROOT names another folder
// A key is a path of sub-keys separated by "\" or "/" in the registry form
// "Software\<company>\<profile>\<section>". In the user store a leading "Software" part is
// dropped and the rest become folders; the machine store is the company's own folder, so there
// the leading "Software" and the company part are dropped:
//   user,    "Software\Morvane Kft\Osmundel\Settings", value "Language"
//            -> ~/.config/Morvane Kft/Osmundel/Settings/Language
//   machine, "Software\Morvane Kft\OsmundelServer\Settings", value "Port"
//            -> <root>/etc/osmundel/OsmundelServer/Settings/Port
// A key that does not start with "Software" is taken as it stands below the store's folder; the
// empty key names the store's folder itself (the machine value "BuiltinKey" is
// <root>/etc/osmundel/BuiltinKey). A null key means the settings key of the application:
// "Software\<company>\<profile>\Settings" with the names given to settings_set_application()
// (defaults "Morvane Kft" and "Osmundel"). Empty key parts (doubled or trailing separators) are
// skipped; a "." or ".." part, and a value name that is empty, "." or ".." or holds a separator,
// are refused (10102).
//
// Value files. A value file holds the Base64 text of the encrypted string (Crypt/AesFile.h,
// under the built-in key) of the value's UTF-8 text: a document's compact form, or a string.
// Only reg_save_string(..., encrypt false) stores its UTF-8 text as it is. Files are created with
// mode 0600 (missing folders 0700) and replaced atomically (a temporary file in the same folder,
// flushed to disk, renamed over the value), so a failed write leaves the previous value. Values
// of 65,536 characters or more are not read.
//
// All functions return 0 on success and 1 on failure; where no other code is named the code is 1
// (a missing value among them). The store is guarded by one process-wide lock: any thread may
// use it.
#pragma once

#include <cstddef>
#include <string>

class xml;

enum SettingsRoot : int {
    SETTINGS_USER = 0,
    SETTINGS_MACHINE = 1,
};

// Longest value text read, in UTF-16 units, terminator included.
constexpr std::size_t SETTINGS_VALUE_MAX = 65536;

// Company and profile of the settings key (null or empty: the default). The wizard uses the
// profile "OsmundelServer".
void settings_set_application(const char16_t* company, const char16_t* profile);
// "Software\<company>\<profile>\Settings".
std::u16string settings_key();
// The folder of a store, and the file of a value in it (for tools and tests); 10102 for a key or
// value name that cannot be mapped, 1 when the store's folder is unknown ($HOME unset).
int settings_folder(SettingsRoot root, const char16_t* key, std::u16string* out);
int settings_value_path(SettingsRoot root, const char16_t* key, const char16_t* value, std::u16string* out);

// Serialises doc (handle 0) in the compact form, encrypts it and writes the value.
int reg_save_xml(const char16_t* value, xml* doc, SettingsRoot root = SETTINGS_USER, const char16_t* key = nullptr);
// Writes a string (encrypted when encrypt is true); a null or empty text deletes the value.
int reg_save_string(const char16_t* value, const char16_t* text, SettingsRoot root = SETTINGS_USER,
                    const char16_t* key = nullptr, bool encrypt = true);
// Reads, decrypts and parses a document. A missing or empty value, or one that does not decrypt,
// fails and leaves doc as it was. A value that decrypts but does not parse, or whose root is not
// root_name, leaves doc as a new document with only the root root_name; the result is then 0
// when the text parsed (another root) and 1 when it did not.
int reg_load_xml(const char16_t* value, xml* doc, const char* root_name, SettingsRoot root = SETTINGS_USER,
                 const char16_t* key = nullptr);
// Reads a string (decrypted when decrypt is true) into out, cut to size - 1 units. An existing
// empty value gives success with an empty out; a missing one fails with an empty out.
int reg_load_string(const char16_t* value, char16_t* out, std::size_t size, SettingsRoot root = SETTINGS_USER,
                    const char16_t* key = nullptr, bool decrypt = true);

// Installs the built-in key of the AES layer from the machine value "BuiltinKey" (plain text,
// not enciphered: it is the key the other values are enciphered with): 64 hexadecimal digits,
// blanks and line breaks around them ignored. 0 when installed; 1 when the value is missing
// (code 1) or not a valid key (10102); then the built-in key stays as it was. Every program
// calls it at start-up, before it reads any other setting.
int settings_load_builtin_key();
