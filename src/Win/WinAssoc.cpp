// File associations from the shared MIME database and the desktop's default applications.

#include "Win/WinProcess.h"

#include "Sys/SysError.h"
#include "xml/StrUtil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t MAX_DATA_FILE = 16u << 20; // larger MIME or desktop files are not read

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string home_dir()
{
    std::string h = env("HOME");
    if (!h.empty())
        return h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "";
}

// The folder list of an XDG variable: the user's folder first, then the system folders. Relative
// entries are ignored.
std::vector<std::string> xdg_dirs(const char* home_var, const char* home_default, const char* dirs_var,
                                  const char* dirs_default)
{
    std::vector<std::string> out;
    std::string h = env(home_var);
    if (h.empty() || h[0] != '/') {
        std::string home = home_dir();
        h = home.empty() ? "" : home + home_default;
    }
    if (!h.empty())
        out.push_back(h);
    std::string list = env(dirs_var);
    if (list.empty())
        list = dirs_default;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ':'))
        if (!item.empty() && item[0] == '/')
            out.push_back(item);
    return out;
}

std::vector<std::string> data_dirs()
{
    return xdg_dirs("XDG_DATA_HOME", "/.local/share", "XDG_DATA_DIRS", "/usr/local/share:/usr/share");
}

std::vector<std::string> config_dirs()
{
    return xdg_dirs("XDG_CONFIG_HOME", "/.config", "XDG_CONFIG_DIRS", "/etc/xdg");
}

bool read_text(const std::string& path, std::string& text)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || std::size_t(st.st_size) > MAX_DATA_FILE)
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    return true;
}

std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && char_is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && char_is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (char_to_lower((unsigned char)a[i]) != char_to_lower((unsigned char)b[i]))
            return false;
    return true;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = char(char_to_lower((unsigned char)c));
    return out;
}

std::vector<std::string> split(std::string_view s, char sep)
{
    std::vector<std::string> out;
    while (true) {
        std::size_t p = s.find(sep);
        std::string_view item = trim(s.substr(0, p));
        if (!item.empty())
            out.emplace_back(item);
        if (p == std::string_view::npos)
            break;
        s.remove_prefix(p + 1);
    }
    return out;
}

// Calls fn(group, key, value) for each entry of a key file (desktop entries, mimeapps.list,
// mimeinfo.cache); fn returns false to stop. Values are returned raw.
void for_each_key(const std::string& path,
                  const std::function<bool(std::string_view, std::string_view, std::string_view)>& fn)
{
    std::string text;
    if (!read_text(path, text))
        return;
    std::string group;
    for (std::string_view line : lines_of(text)) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line.front() == '[') {
            std::size_t close = line.find(']');
            group = close == std::string_view::npos ? std::string() : std::string(line.substr(1, close - 1));
            continue;
        }
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        if (!fn(group, trim(line.substr(0, eq)), trim(line.substr(eq + 1))))
            return;
    }
}

// The MIME type of the extension: among the globs "*.<ext>" of every MIME folder the one with the
// highest weight, the user's folder winning ties. A glob with the "cs" flag must match the
// extension exactly and wins a tie of weights; any other is matched against the extension in
// lower case. "__NOGLOBS__" in a folder drops the globs of that type in the folders after.
std::string glob_type(std::string_view ext)
{
    std::string best;
    int best_weight = -1;
    std::set<std::string> dropped;
    for (const std::string& dir : data_dirs()) {
        std::string text;
        bool v2 = read_text(dir + "/mime/globs2", text);
        if (!v2 && !read_text(dir + "/mime/globs", text))
            continue;
        std::set<std::string> dropped_here;
        for (std::string_view line : lines_of(text)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::vector<std::string_view> f;
            while (true) {
                std::size_t c = line.find(':');
                f.push_back(line.substr(0, c));
                if (c == std::string_view::npos)
                    break;
                line.remove_prefix(c + 1);
            }
            int weight = 50;
            std::size_t i = 0;
            if (v2) {
                if (f.size() < 3)
                    continue;
                weight = str_to_int(std::string(f[0]).c_str());
                i = 1;
            } else if (f.size() < 2) {
                continue;
            }
            std::string type(trim(f[i]));
            std::string_view glob = f[i + 1];
            bool case_sensitive = f.size() > i + 2 && split(f[i + 2], ',') == std::vector<std::string>{"cs"};
            if (glob == "__NOGLOBS__") {
                dropped_here.insert(type);
                continue;
            }
            if (dropped.count(type) || glob.size() < 3 || glob.substr(0, 2) != "*.")
                continue;
            std::string_view suffix = glob.substr(2);
            if (suffix.find_first_of("*?[") != std::string_view::npos)
                continue;
            // A glob without "cs" is matched against the lower-case name, as it is written.
            bool match = case_sensitive ? suffix == ext : suffix == lower(ext);
            int score = weight * 2 + (case_sensitive ? 1 : 0); // an exact match wins a tie
            if (match && score > best_weight) {
                best = type;
                best_weight = score;
            }
        }
        dropped.insert(dropped_here.begin(), dropped_here.end());
    }
    return best;
}

// The type and its parent types, nearest first (mime/subclasses; every text/* type is a kind of
// text/plain).
std::vector<std::string> type_and_parents(const std::string& type)
{
    std::vector<std::pair<std::string, std::string>> links;
    for (const std::string& dir : data_dirs()) {
        std::string text;
        if (!read_text(dir + "/mime/subclasses", text))
            continue;
        for (std::string_view line : lines_of(text)) {
            std::vector<std::string> f = split(line, ' ');
            if (f.size() == 2 && f[0][0] != '#')
                links.emplace_back(lower(f[0]), lower(f[1]));
        }
    }
    std::vector<std::string> order{lower(type)};
    for (std::size_t i = 0; i < order.size() && order.size() < 32; ++i)
        for (const auto& [child, parent] : links)
            if (child == order[i] && std::find(order.begin(), order.end(), parent) == order.end())
                order.push_back(parent);
    if (order[0].rfind("text/", 0) == 0 && std::find(order.begin(), order.end(), "text/plain") == order.end())
        order.push_back("text/plain");
    return order;
}

// Finds the file of a desktop file id: "a-b.desktop" may also be "a/b.desktop" below a folder.
std::string find_desktop_file(const std::string& base, std::string_view id, int depth = 0)
{
    std::string direct = base + "/" + std::string(id);
    struct stat st;
    if (stat(direct.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return direct;
    if (depth > 8)
        return "";
    for (std::size_t dash = id.find('-'); dash != std::string_view::npos; dash = id.find('-', dash + 1)) {
        std::string sub = base + "/" + std::string(id.substr(0, dash));
        if (stat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::string found = find_desktop_file(sub, id.substr(dash + 1), depth + 1);
            if (!found.empty())
                return found;
        }
    }
    return "";
}

// Undoes the escapes of a key file value: \s \n \t \r \\.
std::string unescape_value(std::string_view v)
{
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[++i];
            if (n == 's' || n == 'n' || n == 't' || n == 'r' || n == '\\') {
                out += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
            } else { // not an escape of the key file: left for the Exec quoting
                out += '\\';
                out += n;
            }
        } else {
            out += v[i];
        }
    }
    return out;
}

bool program_exists(const std::string& name)
{
    if (name.empty())
        return false;
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0;
    for (const std::string& dir : split(env("PATH"), ':'))
        if (access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

// The Exec line of an installed, usable application entry; empty when there is none.
std::string desktop_exec(std::string_view id)
{
    for (const std::string& dir : data_dirs()) {
        std::string path = find_desktop_file(dir + "/applications", id);
        if (path.empty())
            continue;
        std::string type, exec, try_exec;
        bool hidden = false;
        for_each_key(path, [&](std::string_view group, std::string_view key, std::string_view value) {
            if (group != "Desktop Entry")
                return true;
            if (key == "Type")
                type = unescape_value(value);
            else if (key == "Exec")
                exec = unescape_value(value);
            else if (key == "TryExec")
                try_exec = unescape_value(value);
            else if (key == "Hidden")
                hidden = value == "true";
            return true;
        });
        // The first file of an id hides the others, even when it is not usable.
        if (hidden || type != "Application" || exec.empty() || (!try_exec.empty() && !program_exists(try_exec)))
            return "";
        return exec;
    }
    return "";
}

// The Name (unlocalised) and Icon of a desktop file id; empty when absent.
void desktop_name_icon(std::string_view id, std::string* name, std::string* icon)
{
    for (const std::string& dir : data_dirs()) {
        std::string path = find_desktop_file(dir + "/applications", id);
        if (path.empty())
            continue;
        for_each_key(path, [&](std::string_view group, std::string_view key, std::string_view value) {
            if (group != "Desktop Entry")
                return true;
            if (key == "Name")
                *name = unescape_value(value);
            else if (key == "Icon")
                *icon = unescape_value(value);
            return true;
        });
        return;
    }
}

// Splits an Exec line into its arguments (double quotes group; inside them a backslash takes the
// next character). A field code inside quotes is dropped rather than expanded: such an argument
// is often a script for a shell ("sh -c \"viewer %f\""), and a file name must never become part
// of one. The file is then appended as an argument of its own.
std::vector<std::string> exec_arguments(std::string_view exec)
{
    std::vector<std::string> out;
    std::string cur;
    bool have = false, quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (!quoted && char_is_space(c)) {
            if (have)
                out.push_back(std::move(cur));
            cur.clear();
            have = false;
        } else if (c == '"') {
            quoted = !quoted;
            have = true;
        } else if (quoted && c == '\\' && i + 1 < exec.size()) {
            cur += exec[++i];
        } else if (quoted && c == '%' && i + 1 < exec.size() && exec[i + 1] != '%') {
            ++i; // a field code inside quotes: dropped
        } else if (quoted && c == '%' && i + 1 < exec.size()) {
            cur += "%%";
            ++i;
        } else {
            cur += c;
            have = true;
        }
    }
    if (have)
        out.push_back(std::move(cur));
    return out;
}

// Turns an Exec line into a command template: %f %F %u %U become "%s", "%%" a literal '%', other
// field codes are dropped (an argument that held only such codes disappears).
std::string exec_to_template(std::string_view exec)
{
    std::string out;
    bool has_file = false;
    for (const std::string& arg : exec_arguments(exec)) {
        std::string piece, literal;
        bool only_codes = true;
        auto flush = [&] {
            if (!literal.empty()) {
                piece += command_template_quote(literal);
                literal.clear();
            }
        };
        for (std::size_t i = 0; i < arg.size(); ++i) {
            if (arg[i] == '%' && i + 1 < arg.size()) {
                char code = arg[++i];
                if (code == '%') {
                    literal += '%';
                    only_codes = false;
                } else if (std::strchr("fFuU", code)) {
                    flush();
                    piece += "\"%s\"";
                    has_file = true;
                    only_codes = false;
                }
                continue;
            }
            literal += arg[i];
            only_codes = false;
        }
        flush();
        if (only_codes || piece.empty())
            continue;
        if (!out.empty())
            out += ' ';
        out += piece;
    }
    if (out.empty())
        return "";
    if (!has_file)
        out += " \"%s\"";
    return out;
}

// The desktop file id of the default application for one MIME type, or "".
std::string default_application(const std::string& type)
{
    std::vector<std::string> desktops;
    for (const std::string& d : split(env("XDG_CURRENT_DESKTOP"), ':'))
        desktops.push_back(lower(d));
    std::vector<std::string> lists;
    auto add_lists = [&](const std::string& dir) {
        for (const std::string& d : desktops)
            lists.push_back(dir + "/" + d + "-mimeapps.list");
        lists.push_back(dir + "/mimeapps.list");
    };
    for (const std::string& dir : config_dirs())
        add_lists(dir);
    for (const std::string& dir : data_dirs())
        add_lists(dir + "/applications");

    std::string found;
    auto first_usable = [&](std::string_view value, const std::set<std::string>* removed) {
        for (const std::string& id : split(value, ';'))
            if ((!removed || !removed->count(id)) && !desktop_exec(id).empty()) {
                found = id;
                return true;
            }
        return false;
    };
    // 1. The defaults, in the order of the lists.
    for (const std::string& list : lists) {
        for_each_key(list, [&](std::string_view group, std::string_view key, std::string_view value) {
            return !(group == "Default Applications" && equal_nocase(key, type) && first_usable(value, nullptr));
        });
        if (!found.empty())
            return found;
    }
    // 2. Added associations that no list of the same or a higher rank removed.
    std::set<std::string> removed;
    for (const std::string& list : lists) {
        for_each_key(list, [&](std::string_view group, std::string_view key, std::string_view value) {
            if (group == "Removed Associations" && equal_nocase(key, type))
                for (const std::string& id : split(value, ';'))
                    removed.insert(id);
            return true;
        });
        for_each_key(list, [&](std::string_view group, std::string_view key, std::string_view value) {
            return !(group == "Added Associations" && equal_nocase(key, type) && first_usable(value, &removed));
        });
        if (!found.empty())
            return found;
    }
    // 3. The applications that declare the type, from each folder's cache.
    for (const std::string& dir : data_dirs()) {
        for_each_key(dir + "/applications/mimeinfo.cache",
                     [&](std::string_view group, std::string_view key, std::string_view value) {
                         return !(group == "MIME Cache" && equal_nocase(key, type) &&
                                  first_usable(value, &removed));
                     });
        if (!found.empty())
            return found;
    }
    return "";
}

} // namespace

std::string mime_type_for_extension(std::string_view ext)
{
    if (!ext.empty() && ext[0] == '.')
        ext.remove_prefix(1);
    if (ext.empty())
        return "";
    return glob_type(ext);
}

std::string associated_program(std::string_view ext)
{
    std::string type = mime_type_for_extension(ext);
    if (type.empty())
        return "";
    for (const std::string& t : type_and_parents(type)) {
        std::string id = default_application(t);
        if (!id.empty())
            return exec_to_template(desktop_exec(id));
    }
    return "";
}

AssociatedApplication associated_application(std::string_view ext)
{
    AssociatedApplication app;
    std::string type = mime_type_for_extension(ext);
    if (type.empty())
        return app;
    for (const std::string& t : type_and_parents(type)) {
        std::string id = default_application(t);
        if (id.empty())
            continue;
        app.command = exec_to_template(desktop_exec(id));
        desktop_name_icon(id, &app.name, &app.icon);
        if (app.name.empty())
            app.name = id.size() > 8 && id.compare(id.size() - 8, 8, ".desktop") == 0 ? id.substr(0, id.size() - 8) : id;
        return app;
    }
    return app;
}

int get_associated_program(char16_t* out, std::size_t size, const char16_t* ext)
{
    if (!out || !ext || size == 0) {
        set_error_code(err::BAD_PARAMETER);
        return 1;
    }
    out[0] = 0;
    std::u16string command = utf8_to_u16(associated_program(u16_to_utf8(ext)));
    if (command.empty()) {
        set_error_code(err::NO_DATA);
        return 1;
    }
    if (command.size() >= size) {
        set_error_code(err::BUFFER_LENGTH);
        return 1;
    }
    std::copy(command.begin(), command.end(), out);
    out[command.size()] = 0;
    return 0;
}
