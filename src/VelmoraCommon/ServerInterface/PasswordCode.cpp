/*
 * Makes the password code: make_password_code checks its arguments and buffer, then
 * sha1_base64_joined feeds the login name, "/" and the password into one SHA-1 context and
 * Base64-encodes the digest.
 */
#include "VelmoraCommon/ServerInterface/PasswordCode.h"

#include "Crypt/AES.h"
#include "Crypt/Base64.h"
#include "Crypt/Sha1.h"
#include "Sys/SysError.h"

#include <cstring>

int make_password_code(const char* user_login_name, const char* password, char* out, std::size_t size)
{
    if (!user_login_name || !password || !out)
        return set_error_code(err::BAD_PARAMETER), 1;
    if (size <= SHA1_BASE64_SIZE) // the 28 characters and their terminator
        return set_error_code(err::BUFFER_LENGTH), 1;
    // Both texts must be null-terminated; only their bytes before the terminator are hashed.
    return sha1_base64_joined(user_login_name, std::strlen(user_login_name), password, std::strlen(password), out,
                              size);
}

int sha1_base64_joined(const char* first, std::size_t first_length, const char* second, std::size_t second_length,
                       char* out, std::size_t size)
{
    // Hashed in three pieces, so neither part is ever copied into a joined buffer.
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, first, first_length);
    sha1_update(&ctx, "/", 1);
    sha1_update(&ctx, second, second_length);
    unsigned char digest[SHA1_DIGEST_SIZE];
    sha1_final(&ctx, digest);
    int rc = base64_encode(digest, sizeof digest, out, size);
    // Runs whether or not encoding succeeded, so a failed encode still leaves no digest or hash
    // state behind.
    secure_wipe(digest, sizeof digest);
    secure_wipe(&ctx, sizeof ctx);
    return rc;
}
