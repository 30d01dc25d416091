// The process-wide configuration document (root "Config"): the program's name, its home,
// temporary and module folders, the vault holder and, in the server's variant, the port, the main
// store and the names of the shared tables. Beside the document it keeps four short session
// texts of the login (vault login name, user login name, user id, password).
//
// Access is locked: the vault server reads the configuration from many threads.
#pragma once

#include "xml/xml.h"

#include <cstdarg>
#include <mutex>
#include <string>

class Config {
public:
    static constexpr std::size_t SESSION_CHARS = 16;   // bytes of a session text, NUL excluded
    static constexpr std::size_t SESSION_BUF = SESSION_CHARS + 1;
    // The session password keeps up to 16 UTF-16 characters in UTF-8: at most 48 bytes, never
    // cut inside a character.
    static constexpr std::size_t SESSION_PASSWORD_CHARS = 16;
    static constexpr std::size_t SESSION_PASSWORD_BYTES = 3 * SESSION_PASSWORD_CHARS;
    static constexpr std::size_t SESSION_PASSWORD_BUF = SESSION_PASSWORD_BYTES + 1;
    static constexpr std::size_t MAX_PATH_FORMAT = 378; // formatted path behind "Config/"

    Config();
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Builds the client document: program name, home folder (home_folder_name inside the user's
    // temporary folder), working folder, holder (null: empty) and the five modules; creates the
    // Log, Control and State folders of the home folder (failures ignored). Always 0.
    int create(const char* program_name, const char* home_folder_name, const char16_t* holder_name);

    // Builds the server document into config (the global one when null): see ServerConfig.h.
    static int build_server_config(xml* config, const char* program_name, const char* home_folder_name,
                                   const char16_t* holder_name, const char16_t* primary_container_path,
                                   const char16_t* port);

    // The text of the element at "Config/" + the formatted path (cut at 378 bytes), or "" when
    // the element is missing or the format is null. The text belongs to the document. A
    // document without root is fatal ("Invalid config...").
    const char* get(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The same text copied while the document is locked (for readers on other threads).
    std::string get_string(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Null arguments leave their text as it is; others are cut to 16 bytes (whole characters),
    // the password to 16 UTF-16 characters. The previous password is wiped.
    void set_session(const char* ledrin_login_name, const char* user_login_name, const char* user_id,
                     const char* password);
    // Each non-null buffer gets its text: at least 17 bytes, the password SESSION_PASSWORD_BUF.
    void get_session(char* ledrin_login_name, char* user_login_name, char* user_id, char* password) const;

    // The target gets the root "Config" and a copy of the whole document.
    int copy_to(xml* target);
    // The document in the standard text form (a heap text, release with mem_free).
    int to_string(char** out);

    // The document itself, for the builder of the server variant and for tests. Callers that
    // use it while other threads may read the configuration hold lock().
    xml& document() { return doc_; }
    std::recursive_mutex& lock() const { return mutex_; }

private:
    const char* vget(const char* format, va_list args);

    mutable std::recursive_mutex mutex_;
    xml doc_;
    char ledrin_login_name_[SESSION_BUF] = {};
    char user_login_name_[SESSION_BUF] = {};
    char user_id_[SESSION_BUF] = {};
    char password_[SESSION_PASSWORD_BUF] = {};
};

// The program's configuration.
extern Config g_config;
