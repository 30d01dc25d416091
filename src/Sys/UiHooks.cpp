/*
 * Supplies the library defaults behind the UI hooks: a message box times out or answers with its
 * default button, every other hook does nothing or declines, and message_box_look settles title
 * and icon for any implementation. One atomic pointer selects the active hooks. ui_hooks reads it,
 * and install_ui_hooks swaps it, falling back to a built-in default object.
 */
#include "Sys/UiHooks.h"

#include <atomic>

int default_message_box_answer(unsigned type)
{
    // Rows are indexed by the button style 0..5. first, second and third hold the answer of the
    // first, second and third button, or of the last button when a style has fewer.
    static const int first[] = {id::OK, id::OK, id::ABORT, id::YES, id::YES, id::RETRY};
    static const int second[] = {id::OK, id::CANCEL, id::RETRY, id::NO, id::NO, id::CANCEL};
    static const int third[] = {id::OK, id::CANCEL, id::IGNORE, id::CANCEL, id::NO, id::CANCEL};
    unsigned buttons = type & mb::BUTTON_MASK;
    // Unknown button styles answer OK rather than reading past the tables.
    if (buttons > 5)
        return id::OK;
    // Example: YESNO | DEFBUTTON2 (0x104) gives buttons 4 and second[4], id::NO. Any other
    // default-button bits, including both set together, fall to the first button.
    switch (type & mb::DEFBUTTON_MASK) {
    case mb::DEFBUTTON2:
        return second[buttons];
    case mb::DEFBUTTON3:
        return third[buttons];
    default:
        return first[buttons];
    }
}

namespace {

bool same_ignoring_case(std::u16string_view a, std::u16string_view b)
{
    // Folds only ASCII A-Z; every other character must match exactly.
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

} // namespace

MessageBoxLook message_box_look(std::u16string_view caption, unsigned type, const std::vector<std::u16string>& names)
{
    MessageBoxLook look;
    bool names_program = false;
    for (const std::u16string& name : names)
        names_program = names_program || (!name.empty() && same_ignoring_case(caption, name));
    if (!names_program)
        look.title = caption;
    look.icon = type & mb::ICON_MASK;
    // Any other icon bits, including none, are replaced: Yes/No styles get the question icon,
    // every other style the information icon.
    if (look.icon != mb::ICONERROR && look.icon != mb::ICONQUESTION && look.icon != mb::ICONEXCLAMATION &&
        look.icon != mb::ICONINFORMATION) {
        const unsigned buttons = type & mb::BUTTON_MASK;
        look.icon = buttons == mb::YESNO || buttons == mb::YESNOCANCEL ? mb::ICONQUESTION : mb::ICONINFORMATION;
    }
    return look;
}

int UiHooks::message_box(std::u16string_view, std::u16string_view, unsigned type, int timeout_ms,
                         const int* keep_open)
{
    // With a timeout, this default answers id::TIMEOUT at once unless keep_open points to a
    // non-zero value; otherwise it gives the default button.
    if (timeout_ms > 0 && !(keep_open && *keep_open))
        return id::TIMEOUT;
    return default_message_box_answer(type);
}

// By default these hooks have no effect, and the boolean ones below report declined or cancelled.
void UiHooks::set_status_text(std::u16string_view) {}
void UiHooks::set_status_progress(int) {}
void UiHooks::begin_wait_cursor() {}
void UiHooks::end_wait_cursor() {}
void UiHooks::pump_messages() {}
void UiHooks::close_main_window(int) {}
void UiHooks::set_main_window_enabled(bool) {}

bool UiHooks::open_file_dialog(std::u16string_view, bool, std::vector<std::u16string>&)
{
    return false;
}

bool UiHooks::confirm_server_certificate(std::u16string_view, int, std::u16string_view)
{
    return false;
}

bool UiHooks::show_server_form(std::u16string_view)
{
    return false;
}

bool UiHooks::relogin(std::u16string_view, std::u16string_view)
{
    return false;
}

void UiHooks::refresh_tree() {}

namespace {
UiHooks g_default_hooks;
// Starts at the built-in default, so ui_hooks never dereferences null.
std::atomic<UiHooks*> g_hooks{&g_default_hooks};
} // namespace

UiHooks& ui_hooks()
{
    return *g_hooks.load();
}

UiHooks* install_ui_hooks(UiHooks* hooks)
{
    UiHooks* previous = g_hooks.exchange(hooks ? hooks : &g_default_hooks);
    // Returning null for the built-in default means callers only get back hooks they installed
    // themselves.
    return previous == &g_default_hooks ? nullptr : previous;
}
