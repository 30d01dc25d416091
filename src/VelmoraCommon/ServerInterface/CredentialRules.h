// What a login name and a password may hold, the one rule of every window that makes or types
// them (the wizard, the login, re-login and password dialogs, the user dialog), so that a name or
// password one window accepted can always be typed in another.
// A password holds any printable character (no control characters, C0, DEL or C1). A login name
// holds lower-case ASCII letters, digits, "_" and "-": capitals typed are made lower case, since
// the server compares names exactly and the password code is made from the name as typed.
#pragma once

#include <string>
#include <string_view>

bool password_char_allowed(char16_t c);
// The text without the characters a password may not hold.
std::u16string password_text_filtered(std::u16string_view text);

bool login_name_char_allowed(char16_t c);
// The text in lower case, without the characters a login name may not hold.
std::u16string login_name_filtered(std::u16string_view text);
