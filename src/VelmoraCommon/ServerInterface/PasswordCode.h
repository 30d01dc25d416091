// The password code: the only form in which a password ever reaches the server. It is the
// Base64 text of the SHA-1 digest over the UTF-8 bytes of the user login name, "/" and the
// password: 28 characters, 29 with the terminator.
#pragma once

#include <cstddef>

constexpr std::size_t PASSWORD_CODE_CHARS = 28;
constexpr std::size_t PASSWORD_CODE_SIZE = PASSWORD_CODE_CHARS + 1;

// Writes the code of user_login_name and password (UTF-8) into out. Null arguments give 10102;
// an out buffer of fewer than 29 bytes gives the Base64 encoder's 10103. The password is hashed
// where it stands (never copied); the digest and hash state are wiped before the call returns.
int make_password_code(const char* user_login_name, const char* password, char* out, std::size_t size);

// The Base64 text of the SHA-1 digest over the bytes of first, "/" and those of second, into out
// (the base64 encoder's result and errors). Neither part is copied; the digest and hash state
// are wiped before the call returns. The password code and the vault key stamp are made so.
int sha1_base64_joined(const char* first, std::size_t first_length, const char* second, std::size_t second_length,
                       char* out, std::size_t size);
