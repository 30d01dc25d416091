// Paths, folder queries, temporary names, file information, deletion, moving, copying and the
// file handle.
#include "Sys/SysFile.h"
#include "Sys/SysFilePriv.h"

#include "Sys/OwnFile.h"

#include "Sys/SysError.h"
#include "Sys/SysMem.h"
#include "xml/StrUtil.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sysfile {

// Returns false for a null path, an empty path, or one of PATH_MAX_UNITS units or more; in those
// cases out is not changed. Otherwise out receives the UTF-8 form with each '\\' turned into '/',
// so paths written with either separator reach the system in its own form.
bool to_native(const char16_t* path, std::string& out)
{
    if (!path || !path[0])
        return false;
    std::size_t n = wstr_len(path);
    if (n >= PATH_MAX_UNITS)
        return false;
    out = u16_to_utf8(std::u16string_view(path, n));
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return true;
}

std::u16string from_native(const std::string& path)
{
    return utf8_to_u16(path);
}

SysTime time_from_timespec(const struct timespec& ts)
{
    // Turns seconds and nanoseconds since the Unix epoch into 100-ns ticks, then shifts them by
    // EPOCH_DIFF_100NS to the epoch that from_filetime counts from. For example, 1 s and 500 ns
    // give 10000005 ticks before the shift. A result at or before that epoch gives an empty
    // SysTime.
    int64_t ticks = int64_t(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + int64_t(EPOCH_DIFF_100NS);
    if (ticks <= 0)
        return SysTime();
    return SysTime::from_filetime(uint64_t(ticks));
}

struct timespec timespec_from_time(const SysTime& t)
{
    int64_t ticks = int64_t(t.to_filetime()) - int64_t(EPOCH_DIFF_100NS);
    struct timespec ts {};
    ts.tv_sec = ticks / 10000000;
    ts.tv_nsec = long(ticks % 10000000) * 100;
    // Division truncates toward zero, so times before the Unix epoch give a negative remainder.
    // Borrowing one second keeps tv_nsec within 0..999999999. For example, -5 ticks give tv_sec -1
    // and tv_nsec 999999500.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        ts.tv_sec -= 1;
    }
    return ts;
}

void info_from_stat(const struct stat& st, const char* name_utf8, uint32_t* attributes, uint64_t* size,
                    SysTime* accessed, SysTime* modified)
{
    uint32_t a = 0;
    // Every entry that is not a folder counts as archive. Read-only means only that the owner has
    // no write permission, and a leading '.' makes a name hidden.
    if (S_ISDIR(st.st_mode))
        a |= FILE_ATTR_DIRECTORY;
    else
        a |= FILE_ATTR_ARCHIVE;
    if (!(st.st_mode & S_IWUSR))
        a |= FILE_ATTR_READONLY;
    if (name_utf8 && name_utf8[0] == '.')
        a |= FILE_ATTR_HIDDEN;
    *attributes = a;
    *size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
    *accessed = time_from_timespec(st.st_atim);
    *modified = time_from_timespec(st.st_mtim);
}

SysTime birth_time(int dirfd, const char* name, int flags)
{
    struct statx sx {};
    // A file system that records no birth time leaves STATX_BTIME out of the mask; the creation
    // time is then an empty SysTime and no failure.
    if (statx(dirfd, name, flags, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
        return SysTime();
    struct timespec ts {};
    ts.tv_sec = sx.stx_btime.tv_sec;
    ts.tv_nsec = sx.stx_btime.tv_nsec;
    return time_from_timespec(ts);
}

int copy_out(char16_t* out, std::size_t size, const std::u16string& text)
{
    // The buffer needs room for the text and its terminating zero. A text of 5 units needs a size
    // of at least 6; a smaller size sets err::BUFFER_LENGTH and leaves out untouched.
    if (!out || text.size() + 1 > size)
        return set_error_code(err::BUFFER_LENGTH), 1;
    std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
    out[text.size()] = 0;
    return 0;
}

// Returns a folder for each user, named after the effective user id, under TMPDIR or /tmp; it is
// created with mode 0700 when missing. Returns an empty string when the folder cannot be made, or
// when what stands at that name is a link, is not a folder, or belongs to another user.
std::string temp_dir_native()
{
    const char* base = std::getenv("TMPDIR");
    std::string dir = (base && base[0]) ? base : "/tmp";
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir != "/")
        dir += '/';
    dir += "osmundel-" + std::to_string(unsigned(geteuid()));
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        // EEXIST is accepted because another process may create the folder between the lstat and
        // the mkdir; the second lstat then checks what was made.
        if (errno != ENOENT || (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST))
            return std::string();
        if (lstat(dir.c_str(), &st) != 0)
            return std::string();
    }
    // lstat does not follow links, so a symbolic link placed at this name is seen as a link and
    // refused, not followed.
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return std::string();
    return dir;
}

void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace sysfile

using namespace sysfile;

namespace {

// file_open and file_create try up to this many times, with OPEN_PAUSE_MS between attempts, but
// only after errors that transient_open_error accepts.
constexpr int OPEN_ATTEMPTS = 8;
constexpr int OPEN_PAUSE_MS = 10;
// file_read and file_write give up after this many calls that moved no bytes.
constexpr int IO_FAILED_CALLS = 8;
// Copies use a buffer of at most 8 MiB, and one no larger than the file.
constexpr std::size_t COPY_CHUNK = 8u << 20;
// file_compare keeps two buffers of this size on the stack.
constexpr std::size_t COMPARE_BLOCK = 8192;

// The working folder is a process setting; the temporary-name counter is shared likewise.
std::mutex g_work_dir_mutex;
// Empty means no working folder has been set; get_work_dir then answers with the temporary folder.
std::u16string g_work_dir;
std::atomic<unsigned> g_temp_counter{0};
// Set during static initialisation; make_temp_file_name uses the time elapsed since then to vary
// its start number.
const auto g_program_start = std::chrono::steady_clock::now();

// A name of another system's form "C:..." (a drive letter and ':'), whose ':' separates; any
// other ':' is an ordinary name character here.
bool has_drive(const char16_t* path)
{
    // Needs at least two units, but stops at a terminating zero in the first unit, so an empty
    // path gives false.
    return path[0] && char_is_alpha(unsigned(path[0])) && path[1] == u':';
}

// Besides the common set, '<', '>', '"', '|', ':', '*' and '?' are ordinary name characters on
// this file system and users do name files with them; only control characters stay out.
bool is_allowed_char(char16_t c)
{
    // Every unit from 128 up is accepted, surrogates included, as are ASCII letters and digits;
    // other ASCII is accepted only if it appears in the list below. Control characters and DEL
    // fail that test.
    if (c >= 128 || char_is_alnum(unsigned(c)))
        return true;
    static const char16_t extra[] = u" $%'-_@~`!(){}^#&+,;=[]\\/.<>\"|:*?";
    for (const char16_t* p = extra; *p; ++p)
        if (*p == c)
            return true;
    return false;
}

// Errors on which another attempt of an open may succeed.
bool transient_open_error(int e)
{
    return e == EINTR || e == EAGAIN || e == EBUSY || e == ETXTBSY || e == EMFILE || e == ENFILE;
}

// stat follows links. Returns -1 without calling stat when the path does not convert, and native
// is then left unchanged.
int stat_path(const char16_t* path, struct stat* st, std::string* native)
{
    std::string n;
    if (!to_native(path, n))
        return -1;
    if (native)
        *native = n;
    return stat(n.c_str(), st);
}

} // namespace

// ---- Folders and names ----------------------------------------------------------------------

int get_home_dir(char16_t* out, std::size_t size)
{
    const char* home = std::getenv("HOME");
    if (!home || !home[0])
        return set_error_code(err::ERROR), 1;
    std::string h = home;
    // Trailing slashes are trimmed, but a home of "/" stays "/".
    while (h.size() > 1 && h.back() == '/')
        h.pop_back();
    return copy_out(out, size, from_native(h));
}

int set_work_dir(const char16_t* dir)
{
    std::string n;
    struct stat st {};
    // Only an existing folder is accepted, reached through links if need be; anything else sets
    // err::BAD_DATA and keeps the previous setting.
    if (!to_native(dir, n) || stat(n.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return set_error_code(err::BAD_DATA), 1;
    std::u16string d = dir;
    // Trailing separators are trimmed (a lone one is kept), so path_join and path_is_in_work_dir
    // see one form.
    while (d.size() > 1 && path_is_separator(d.back()))
        d.pop_back();
    std::lock_guard<std::mutex> lock(g_work_dir_mutex);
    g_work_dir = d;
    return 0;
}

int get_work_dir(char16_t* out, std::size_t size)
{
    {
        std::lock_guard<std::mutex> lock(g_work_dir_mutex);
        // The inner block releases the lock before the fallback runs.
        if (!g_work_dir.empty())
            return copy_out(out, size, g_work_dir);
    }
    return get_temp_dir(out, size);
}

namespace {

// The parts of a path between separators ('/' and '\'), empty and "." parts left out; false
// when a part is ".." (such a path may lead anywhere).
bool path_parts(std::u16string_view path, std::vector<std::u16string_view>* parts)
{
    // start runs up to path.size() inclusive, so the text after the last separator is still
    // checked. For example, "a//b/." gives the parts a and b.
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !path_is_separator(path[end]))
            ++end;
        std::u16string_view part = path.substr(start, end - start);
        if (part == u"..")
            return false;
        if (!part.empty() && part != u".")
            parts->push_back(part);
        start = end + 1;
    }
    return true;
}

} // namespace

bool path_is_in_work_dir(const char16_t* path)
{
    char16_t work[PATH_BUF_UNITS];
    if (!path || !path[0] || get_work_dir(work, PATH_BUF_UNITS) != 0 || !work[0])
        return false;
    // Whole parts, each as the file system spells it (it tells case apart); both absolute or
    // both relative.
    std::vector<std::u16string_view> in_path, in_work;
    // An absolute path never lies inside a relative working folder, nor the other way round; a
    // path with fewer parts than the folder cannot lie within it.
    if (path_is_separator(path[0]) != path_is_separator(work[0]) || !path_parts(path, &in_path) || !path_parts(work, &in_work) ||
        in_path.size() < in_work.size())
        return false;
    // Compares the folder's parts with the leading parts of path. With the folder /srv/w, the path
    // /srv/w/x/y.txt matches; /srv/wx does not, because parts are compared whole and with case
    // kept.
    return std::equal(in_work.begin(), in_work.end(), in_path.begin());
}

int get_temp_dir(char16_t* out, std::size_t size)
{
    // The temporary folder could not be made or was refused by temp_dir_native; this is reported
    // as err::BUFFER_LENGTH.
    std::string dir = temp_dir_native();
    if (dir.empty())
        return set_error_code(err::BUFFER_LENGTH), 1;
    return copy_out(out, size, from_native(dir));
}

int get_current_dir(char16_t* out, std::size_t size)
{
    // getcwd with a null buffer and size 0 allocates a buffer of the size it needs; std::free
    // releases it here.
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    if (!cwd)
        return set_error_code(err::BUFFER_LENGTH), 1;
    return copy_out(out, size, from_native(cwd.get()));
}

int make_temp_file_name(char16_t* out, std::size_t size)
{
    if (!out || size == 0)
        return set_error_code(err::BAD_PARAMETER), 1;
    char16_t dir[PATH_BUF_UNITS];
    if (get_work_dir(dir, PATH_BUF_UNITS) != 0)
        return set_error_code(err::FATAL), 1;
    // Each call takes its own counter value, even across threads, so calls in the same millisecond
    // start from different numbers.
    unsigned counter = (g_temp_counter.fetch_add(1) + 1) % 1000000;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                    g_program_start).count();
    // For example, 2500 ms since the start with counter 3 gives the start number 2503 and the
    // first name <pid>_2503.~~~.
    unsigned n = unsigned((uint64_t(ms) + counter) % 1000000);
    // Steps through successive numbers until a name is free. The name is only checked here; the
    // caller creates the file.
    for (unsigned tries = 0; tries < 1000000; ++tries, ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "%u_%u.~~~", unsigned(getpid()), n);
        std::u16string wname = utf8_to_u16(name);
        char16_t joined[PATH_BUF_UNITS];
        // path_join has already set err::BUFFER_LENGTH when the joined name is too long.
        if (!path_join(joined, dir, wname.c_str()))
            return 1;
        // file_exists uses lstat, so a dangling link also makes a name count as taken.
        if (!file_exists(joined))
            return copy_out(out, size, joined);
    }
    return set_error_code(err::CREATE), 1;
}

int find_html_companion_dir(char16_t* path)
{
    static const char16_t* const suffixes[] = {
        u"_archivos", u"_arquivos", u"_bestanden", u"_bylos",   u"-Dateien",   u"_datoteke",
        u"_dosyalar", u"_elemei",   u"_failid",    u"_fails",   u"_fajlovi",   u"_ficheiros",
        u"_fichiers", u"-filer",    u".files",     u"_files",   u"_file",      u"_fitxers",
        u"_fitxategiak", u"_pliki", u"_soubory",   u"_tiedostot"};
    if (!path)
        return set_error_code(err::BAD_PARAMETER), 1;
    std::u16string p = path;
    // Here ':' counts as a separator as well, so a dot before the last '\\', '/' or ':' is never
    // taken as the start of the extension.
    std::size_t file_start = p.find_last_of(u"\\/:");
    file_start = file_start == std::u16string::npos ? 0 : file_start + 1;
    std::size_t dot = p.rfind(u'.');
    bool html = false;
    if (dot != std::u16string::npos && dot >= file_start) {
        std::u16string ext = p.substr(dot + 1);
        for (char16_t& c : ext)
            c = char16_t(char_to_lower(c));
        // The extension is compared in lower case, so page.HTM qualifies. Its candidates are
        // page_archivos, page_arquivos and the rest, in the order of the list.
        html = ext == u"html" || ext == u"htm";
    }
    bool too_long = false;
    if (html) {
        std::u16string base = p.substr(0, dot);
        for (const char16_t* s : suffixes) {
            std::u16string candidate = base + s;
            // A candidate that is too long is skipped. If no candidate is found, the failure is
            // reported as err::BUFFER_LENGTH rather than err::NOT_EXIST.
            if (candidate.size() >= PATH_MAX_UNITS) {
                too_long = true;
                continue;
            }
            if (dir_exists(candidate.c_str())) {
                // The first existing folder replaces path in place; the caller's buffer must hold
                // PATH_MAX_UNITS units.
                std::memcpy(path, candidate.c_str(), (candidate.size() + 1) * sizeof(char16_t));
                return 0;
            }
        }
    }
    // On failure path becomes empty, so a caller that ignores the result sees no folder.
    path[0] = 0;
    return set_error_code(too_long ? err::BUFFER_LENGTH : err::NOT_EXIST), 1;
}

// ---- Paths ----------------------------------------------------------------------------------

bool path_is_valid(const char16_t* path)
{
    if (!path || !path[0])
        return false;
    std::size_t n = wstr_len(path);
    // A trailing separator makes a path invalid, so a folder named with one fails here.
    if (n >= PATH_MAX_UNITS || path_is_separator(path[n - 1]))
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        char16_t c = path[i];
        if (!is_allowed_char(c)) {
            return false;
        }
        // Doubled separators are refused except at the very start: "//srv/x" passes, while "a//b"
        // fails at its third unit.
        if (i >= 2 && path_is_separator(c) && path_is_separator(path[i - 1]))
            return false;
    }
    return true;
}

char16_t* path_join(char16_t* out, const char16_t* p1, const char16_t* p2, const char16_t* p3,
                    const char16_t* p4, const char16_t* p5, const char16_t* p6)
{
    const char16_t* parts[] = {p1, p2, p3, p4, p5, p6};
    std::u16string joined;
    for (const char16_t* part : parts) {
        if (!part || !part[0])
            continue;
        // A '/' is added only where neither side already has a separator, and null or empty parts
        // are skipped. Both "dir/" with "x" and "dir" with "x" give "dir/x".
        if (!joined.empty() && !path_is_separator(joined.back()) && !path_is_separator(part[0]))
            joined += u'/';
        joined += part;
        // The length is checked after each part, so an overlong path fails before anything is
        // written to out.
        if (joined.size() >= PATH_MAX_UNITS)
            return set_error_code(err::BUFFER_LENGTH), nullptr;
    }
    for (char16_t& c : joined)
        if (c == u'\\')
            c = u'/';
    // With no out, the result goes into PATH_BUF_UNITS units taken from temp_alloc.
    if (!out)
        out = static_cast<char16_t*>(temp_alloc(PATH_BUF_UNITS * sizeof(char16_t)));
    std::memcpy(out, joined.c_str(), (joined.size() + 1) * sizeof(char16_t));
    return out;
}

int path_split(const char16_t* path, char16_t* dir, char16_t* name, char16_t* ext)
{
    if (!path)
        return set_error_code(err::BAD_PARAMETER), 1;
    // Units past PATH_MAX_UNITS are ignored.
    std::u16string p(path, std::min(wstr_len(path), PATH_MAX_UNITS));
    std::size_t sep = p.find_last_of(u"\\/");
    // A name like "C:file.txt", which has no slash, is split after its drive: dir "C:", name
    // "file", ext "txt".
    if (sep == std::u16string::npos && has_drive(p.c_str()))
        sep = 1;
    std::u16string d, file;
    if (sep == std::u16string::npos) {
        file = p;
    } else {
        // A slash is not kept in dir ("a/b.c" gives dir "a"); a drive's ':' is kept.
        d = p.substr(0, p[sep] == u':' ? sep + 1 : sep);
        file = p.substr(sep + 1);
    }
    // Only the last dot separates: "a.tar.gz" gives name "a.tar" and ext "gz". With no dot, ext is
    // empty. Each buffer given must hold its part and a terminating zero.
    std::size_t dot = file.rfind(u'.');
    std::u16string n = dot == std::u16string::npos ? file : file.substr(0, dot);
    std::u16string e = dot == std::u16string::npos ? std::u16string() : file.substr(dot + 1);
    auto put = [](char16_t* out, const std::u16string& s) {
        if (out)
            std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    };
    put(dir, d);
    put(name, n);
    put(ext, e);
    return 0;
}

const char16_t* path_file_name(const char16_t* path)
{
    if (!path)
        return path;
    // Returns a pointer into path itself; the name starts after the last separator, or after a
    // drive prefix when there is none.
    const char16_t* name = has_drive(path) ? path + 2 : path;
    for (const char16_t* p = path; *p; ++p)
        if (*p == u'\\' || *p == u'/')
            name = p + 1;
    return name;
}

namespace {

std::u16string local_name_once(std::u16string_view name)
{
    // The name is cut to LOCAL_NAME_MAX_BYTES bytes of UTF-8 without splitting a character.
    // Separators and zero units become '_', and "." or ".." become empty so that local_name falls
    // back.
    std::u16string out(name.substr(0, utf8_fit_units(name, LOCAL_NAME_MAX_BYTES)));
    for (char16_t& c : out)
        if (path_is_separator(c) || c == 0)
            c = u'_';
    if (out == u"." || out == u"..")
        out.clear();
    return out;
}

} // namespace

namespace {

// The code points a cut never separates from the character before them: the combining marks
// (general categories Mn, Me and Mc of Unicode 14, variation selectors among them) and the
// zero-width joiner, as sorted ranges.
struct CodeRange {
    char32_t first, last;
};
// Must stay sorted by first and free of overlaps, because the binary search below looks only at
// the range just before the first one that starts above c.
constexpr CodeRange JOINS_THE_CHARACTER_BEFORE[] = {
    {0x300, 0x36F}, {0x483, 0x489}, {0x591, 0x5BD}, {0x5BF, 0x5BF}, {0x5C1, 0x5C2}, {0x5C4, 0x5C5},
    {0x5C7, 0x5C7}, {0x610, 0x61A}, {0x64B, 0x65F}, {0x670, 0x670}, {0x6D6, 0x6DC}, {0x6DF, 0x6E4},
    {0x6E7, 0x6E8}, {0x6EA, 0x6ED}, {0x711, 0x711}, {0x730, 0x74A}, {0x7A6, 0x7B0}, {0x7EB, 0x7F3},
    {0x7FD, 0x7FD}, {0x816, 0x819}, {0x81B, 0x823}, {0x825, 0x827}, {0x829, 0x82D}, {0x859, 0x85B},
    {0x898, 0x89F}, {0x8CA, 0x8E1}, {0x8E3, 0x903}, {0x93A, 0x93C}, {0x93E, 0x94F}, {0x951, 0x957},
    {0x962, 0x963}, {0x981, 0x983}, {0x9BC, 0x9BC}, {0x9BE, 0x9C4}, {0x9C7, 0x9C8}, {0x9CB, 0x9CD},
    {0x9D7, 0x9D7}, {0x9E2, 0x9E3}, {0x9FE, 0x9FE}, {0xA01, 0xA03}, {0xA3C, 0xA3C}, {0xA3E, 0xA42},
    {0xA47, 0xA48}, {0xA4B, 0xA4D}, {0xA51, 0xA51}, {0xA70, 0xA71}, {0xA75, 0xA75}, {0xA81, 0xA83},
    {0xABC, 0xABC}, {0xABE, 0xAC5}, {0xAC7, 0xAC9}, {0xACB, 0xACD}, {0xAE2, 0xAE3}, {0xAFA, 0xAFF},
    {0xB01, 0xB03}, {0xB3C, 0xB3C}, {0xB3E, 0xB44}, {0xB47, 0xB48}, {0xB4B, 0xB4D}, {0xB55, 0xB57},
    {0xB62, 0xB63}, {0xB82, 0xB82}, {0xBBE, 0xBC2}, {0xBC6, 0xBC8}, {0xBCA, 0xBCD}, {0xBD7, 0xBD7},
    {0xC00, 0xC04}, {0xC3C, 0xC3C}, {0xC3E, 0xC44}, {0xC46, 0xC48}, {0xC4A, 0xC4D}, {0xC55, 0xC56},
    {0xC62, 0xC63}, {0xC81, 0xC83}, {0xCBC, 0xCBC}, {0xCBE, 0xCC4}, {0xCC6, 0xCC8}, {0xCCA, 0xCCD},
    {0xCD5, 0xCD6}, {0xCE2, 0xCE3}, {0xD00, 0xD03}, {0xD3B, 0xD3C}, {0xD3E, 0xD44}, {0xD46, 0xD48},
    {0xD4A, 0xD4D}, {0xD57, 0xD57}, {0xD62, 0xD63}, {0xD81, 0xD83}, {0xDCA, 0xDCA}, {0xDCF, 0xDD4},
    {0xDD6, 0xDD6}, {0xDD8, 0xDDF}, {0xDF2, 0xDF3}, {0xE31, 0xE31}, {0xE34, 0xE3A}, {0xE47, 0xE4E},
    {0xEB1, 0xEB1}, {0xEB4, 0xEBC}, {0xEC8, 0xECD}, {0xF18, 0xF19}, {0xF35, 0xF35}, {0xF37, 0xF37},
    {0xF39, 0xF39}, {0xF3E, 0xF3F}, {0xF71, 0xF84}, {0xF86, 0xF87}, {0xF8D, 0xF97}, {0xF99, 0xFBC},
    {0xFC6, 0xFC6}, {0x102B, 0x103E}, {0x1056, 0x1059}, {0x105E, 0x1060}, {0x1062, 0x1064}, {0x1067, 0x106D},
    {0x1071, 0x1074}, {0x1082, 0x108D}, {0x108F, 0x108F}, {0x109A, 0x109D}, {0x135D, 0x135F}, {0x1712, 0x1715},
    {0x1732, 0x1734}, {0x1752, 0x1753}, {0x1772, 0x1773}, {0x17B4, 0x17D3}, {0x17DD, 0x17DD}, {0x180B, 0x180D},
    {0x180F, 0x180F}, {0x1885, 0x1886}, {0x18A9, 0x18A9}, {0x1920, 0x192B}, {0x1930, 0x193B}, {0x1A17, 0x1A1B},
    {0x1A55, 0x1A5E}, {0x1A60, 0x1A7C}, {0x1A7F, 0x1A7F}, {0x1AB0, 0x1ACE}, {0x1B00, 0x1B04}, {0x1B34, 0x1B44},
    {0x1B6B, 0x1B73}, {0x1B80, 0x1B82}, {0x1BA1, 0x1BAD}, {0x1BE6, 0x1BF3}, {0x1C24, 0x1C37}, {0x1CD0, 0x1CD2},
    {0x1CD4, 0x1CE8}, {0x1CED, 0x1CED}, {0x1CF4, 0x1CF4}, {0x1CF7, 0x1CF9}, {0x1DC0, 0x1DFF}, {0x200D, 0x200D},
    {0x20D0, 0x20F0}, {0x2CEF, 0x2CF1}, {0x2D7F, 0x2D7F}, {0x2DE0, 0x2DFF}, {0x302A, 0x302F}, {0x3099, 0x309A},
    {0xA66F, 0xA672}, {0xA674, 0xA67D}, {0xA69E, 0xA69F}, {0xA6F0, 0xA6F1}, {0xA802, 0xA802}, {0xA806, 0xA806},
    {0xA80B, 0xA80B}, {0xA823, 0xA827}, {0xA82C, 0xA82C}, {0xA880, 0xA881}, {0xA8B4, 0xA8C5}, {0xA8E0, 0xA8F1},
    {0xA8FF, 0xA8FF}, {0xA926, 0xA92D}, {0xA947, 0xA953}, {0xA980, 0xA983}, {0xA9B3, 0xA9C0}, {0xA9E5, 0xA9E5},
    {0xAA29, 0xAA36}, {0xAA43, 0xAA43}, {0xAA4C, 0xAA4D}, {0xAA7B, 0xAA7D}, {0xAAB0, 0xAAB0}, {0xAAB2, 0xAAB4},
    {0xAAB7, 0xAAB8}, {0xAABE, 0xAABF}, {0xAAC1, 0xAAC1}, {0xAAEB, 0xAAEF}, {0xAAF5, 0xAAF6}, {0xABE3, 0xABEA},
    {0xABEC, 0xABED}, {0xFB1E, 0xFB1E}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0x101FD, 0x101FD},
    {0x102E0, 0x102E0}, {0x10376, 0x1037A}, {0x10A01, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F},
    {0x10A38, 0x10A3A}, {0x10A3F, 0x10A3F}, {0x10AE5, 0x10AE6}, {0x10D24, 0x10D27}, {0x10EAB, 0x10EAC},
    {0x10F46, 0x10F50}, {0x10F82, 0x10F85}, {0x11000, 0x11002}, {0x11038, 0x11046}, {0x11070, 0x11070},
    {0x11073, 0x11074}, {0x1107F, 0x11082}, {0x110B0, 0x110BA}, {0x110C2, 0x110C2}, {0x11100, 0x11102},
    {0x11127, 0x11134}, {0x11145, 0x11146}, {0x11173, 0x11173}, {0x11180, 0x11182}, {0x111B3, 0x111C0},
    {0x111C9, 0x111CC}, {0x111CE, 0x111CF}, {0x1122C, 0x11237}, {0x1123E, 0x1123E}, {0x112DF, 0x112EA},
    {0x11300, 0x11303}, {0x1133B, 0x1133C}, {0x1133E, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134D},
    {0x11357, 0x11357}, {0x11362, 0x11363}, {0x11366, 0x1136C}, {0x11370, 0x11374}, {0x11435, 0x11446},
    {0x1145E, 0x1145E}, {0x114B0, 0x114C3}, {0x115AF, 0x115B5}, {0x115B8, 0x115C0}, {0x115DC, 0x115DD},
    {0x11630, 0x11640}, {0x116AB, 0x116B7}, {0x1171D, 0x1172B}, {0x1182C, 0x1183A}, {0x11930, 0x11935},
    {0x11937, 0x11938}, {0x1193B, 0x1193E}, {0x11940, 0x11940}, {0x11942, 0x11943}, {0x119D1, 0x119D7},
    {0x119DA, 0x119E0}, {0x119E4, 0x119E4}, {0x11A01, 0x11A0A}, {0x11A33, 0x11A39}, {0x11A3B, 0x11A3E},
    {0x11A47, 0x11A47}, {0x11A51, 0x11A5B}, {0x11A8A, 0x11A99}, {0x11C2F, 0x11C36}, {0x11C38, 0x11C3F},
    {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6}, {0x11D31, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D},
    {0x11D3F, 0x11D45}, {0x11D47, 0x11D47}, {0x11D8A, 0x11D8E}, {0x11D90, 0x11D91}, {0x11D93, 0x11D97},
    {0x11EF3, 0x11EF6}, {0x16AF0, 0x16AF4}, {0x16B30, 0x16B36}, {0x16F4F, 0x16F4F}, {0x16F51, 0x16F87},
    {0x16F8F, 0x16F92}, {0x16FE4, 0x16FE4}, {0x16FF0, 0x16FF1}, {0x1BC9D, 0x1BC9E}, {0x1CF00, 0x1CF2D},
    {0x1CF30, 0x1CF46}, {0x1D165, 0x1D169}, {0x1D16D, 0x1D172}, {0x1D17B, 0x1D182}, {0x1D185, 0x1D18B},
    {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244}, {0x1DA00, 0x1DA36}, {0x1DA3B, 0x1DA6C}, {0x1DA75, 0x1DA75},
    {0x1DA84, 0x1DA84}, {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018},
    {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E130, 0x1E136}, {0x1E2AE, 0x1E2AE},
    {0x1E2EC, 0x1E2EF}, {0x1E8D0, 0x1E8D6}, {0x1E944, 0x1E94A}, {0xE0100, 0xE01EF}
};

bool joins_the_character_before(char32_t c)
{
    const auto* end = std::end(JOINS_THE_CHARACTER_BEFORE);
    // upper_bound finds the first range that starts after c; only the range before it can contain
    // c.
    const auto* at = std::upper_bound(std::begin(JOINS_THE_CHARACTER_BEFORE), end, c,
                                      [](char32_t v, const CodeRange& r) { return v < r.first; });
    return at != std::begin(JOINS_THE_CHARACTER_BEFORE) && c <= (at - 1)->last;
}

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c < 0xDC00; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c < 0xE000; }

// The code point that starts at unit i (a lone surrogate stands for itself).
char32_t code_point_at(std::u16string_view text, std::size_t i)
{
    // Combines a valid pair: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1]))
        return 0x10000 + ((char32_t(text[i]) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
    return text[i];
}

// The unit where the code point that ends just before unit i starts.
std::size_t code_point_before(std::u16string_view text, std::size_t i)
{
    if (i >= 2 && is_low_surrogate(text[i - 1]) && is_high_surrogate(text[i - 2]))
        return i - 2;
    return i - 1;
}

} // namespace

std::size_t utf8_fit_units(std::u16string_view text, std::size_t max_bytes)
{
    std::size_t bytes = 0, i = 0;
    while (i < text.size()) {
        char16_t c = text[i];
        // A lone surrogate counts as 3 bytes, which is what an encoder that writes it through
        // would produce.
        std::size_t units = 1, size = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        if (is_high_surrogate(c) && i + 1 < text.size() && is_low_surrogate(text[i + 1]))
            units = 2, size = 4; // one character of four bytes
        if (bytes + size > max_bytes)
            break;
        bytes += size;
        i += units;
    }
    // Everything fits, or not even the first character fits; in both cases there is nothing to
    // move back from.
    if (i == text.size() || i == 0)
        return i;
    // A cut before a mark or a joiner leaves out the character they belong to as well; a joiner
    // never ends what is kept. A character whose marks alone pass the limit is cut among them.
    std::size_t cut = i;
    // Example: for "ae" followed by U+0301 with a limit of 2 bytes, i stops at the mark (index 2).
    // cut then moves back before "e", so the result is 1 and "e" goes out together with its mark.
    if (joins_the_character_before(code_point_at(text, cut))) {
        while (cut > 0 && joins_the_character_before(code_point_at(text, code_point_before(text, cut))))
            cut = code_point_before(text, cut);
        if (cut > 0)
            cut = code_point_before(text, cut);
    }
    // A zero-width joiner is never left at the end of what is kept.
    while (cut > 0 && text[cut - 1] == u'\u200D')
        cut = code_point_before(text, cut);
    // If moving back reached 0, one character and its marks alone exceed the limit. The byte cut i
    // is kept, splitting among the marks rather than returning nothing.
    return cut > 0 ? cut : i;
}

std::u16string utf8_cut_with_ellipsis(std::u16string_view text, std::size_t max_bytes)
{
    constexpr std::size_t ELLIPSIS_BYTES = 3; // U+2026 in UTF-8
    // A text that fits whole is returned unchanged, without an ellipsis.
    if (utf8_fit_units(text, max_bytes) == text.size())
        return std::u16string(text);
    // With fewer than 3 bytes there is no room even for the ellipsis, so the result is empty.
    if (max_bytes < ELLIPSIS_BYTES)
        return std::u16string();
    // For example, a limit of 10 keeps what fits in 7 bytes and then adds the 3-byte ellipsis.
    std::u16string out(text.substr(0, utf8_fit_units(text, max_bytes - ELLIPSIS_BYTES)));
    out += u'\u2026';
    return out;
}

std::u16string local_name(std::u16string_view name, std::u16string_view fallback)
{
    std::u16string out = local_name_once(name);
    if (out.empty())
        out = local_name_once(fallback);
    // When both name and fallback clean up to nothing, "_" is used, so the result is never empty,
    // "." or "..".
    return out.empty() ? std::u16string(u"_") : out;
}

std::string name_beside(std::string_view leaf, std::string_view tail, std::size_t max_bytes, std::size_t max_units)
{
    // A character's UTF-16 units: two for a four-byte lead byte, none for a continuation byte.
    auto units_of = [](unsigned char c) -> std::size_t { return (c & 0xC0) == 0x80 ? 0 : c >= 0xF0 ? 2 : 1; };
    // Counts the UTF-16 units of tail from its UTF-8 bytes, so one limit can be checked in bytes
    // and the other in units.
    std::size_t tail_units = 0;
    for (char c : tail)
        tail_units += units_of(static_cast<unsigned char>(c));
    // A tail that alone meets a limit leaves no room, and then only the first character of leaf is
    // kept.
    const std::size_t room_bytes = max_bytes > tail.size() ? max_bytes - tail.size() : 0;
    const std::size_t room_units = max_units > tail_units ? max_units - tail_units : 0;
    // Whole characters while both the bytes and the units fit; at least the first one.
    std::size_t keep = 0, units = 0;
    while (keep < leaf.size()) {
        std::size_t end = keep + 1;
        while (end < leaf.size() && (static_cast<unsigned char>(leaf[end]) & 0xC0) == 0x80)
            ++end;
        units += units_of(static_cast<unsigned char>(leaf[keep]));
        // keep > 0 keeps at least the first whole character, even when it passes a limit, so the
        // result never drops leaf entirely.
        if (keep > 0 && (end > room_bytes || units > room_units))
            break;
        keep = end;
    }
    return std::string(leaf.substr(0, keep)) + std::string(tail);
}

std::size_t folder_name_max(int dir)
{
    // Asks the file system of the open folder dir for its longest name; a negative dir, or no
    // answer, gives LOCAL_NAME_MAX_BYTES.
    long n = dir >= 0 ? ::fpathconf(dir, _PC_NAME_MAX) : -1;
    return n > 0 ? std::size_t(n) : LOCAL_NAME_MAX_BYTES;
}

// ---- Existence and information ----------------------------------------------------------------

bool dir_exists(const char16_t* path)
{
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder.
    return stat_path(path, &st, nullptr) == 0 && S_ISDIR(st.st_mode);
}

bool file_exists(const char16_t* path)
{
    // An invalid path sets err::BAD_PARAMETER and returns false, so a false result does not always
    // mean the file is absent.
    if (!path_is_valid(path))
        return set_error_code(err::BAD_PARAMETER), false;
    std::string n;
    to_native(path, n);
    struct stat st {};
    // lstat does not follow links, so a link counts as existing even when its target does not.
    return lstat(n.c_str(), &st) == 0;
}

bool file_is_same(const char16_t* a, const char16_t* b)
{
    std::string na, nb;
    struct stat sa {}, sb {};
    // True only when both paths resolve to the same device and inode, for example a hard link or a
    // link and its target.
    return to_native(a, na) && to_native(b, nb) && stat(na.c_str(), &sa) == 0 && stat(nb.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int file_get_info(const char16_t* path, FileInfo* info)
{
    if (!path_is_valid(path))
        return set_error_code(err::BAD_PARAMETER), 1;
    std::string n;
    to_native(path, n);
    std::size_t slash = n.rfind('/');
    std::string name = slash == std::string::npos ? n : n.substr(slash + 1);
    struct stat st {};
    // A name of "." or ".." is refused with err::NO_DATA like a missing file.
    if (name == "." || name == ".." || stat(n.c_str(), &st) != 0)
        return set_error_code(err::NO_DATA), 1;
    if (info) {
        info_from_stat(st, name.c_str(), &info->attributes, &info->size, &info->accessed, &info->modified);
        info->created = birth_time(AT_FDCWD, n.c_str(), 0);
        std::u16string wname = from_native(name);
        // The name is cut to PATH_MAX_UNITS units, so info->name must hold that many plus a
        // terminating zero.
        wname.resize(std::min(wname.size(), PATH_MAX_UNITS));
        std::memcpy(info->name, wname.c_str(), (wname.size() + 1) * sizeof(char16_t));
    }
    return 0;
}

int file_get_size(const char16_t* path, uint64_t* size)
{
    // Each of these getters fills a whole FileInfo, creation time included, and passes on only the
    // field asked for.
    FileInfo info;
    if (file_get_info(path, &info) != 0)
        return 1;
    if (size)
        *size = info.size;
    return 0;
}

int file_get_time(const char16_t* path, SysTime* modified)
{
    FileInfo info;
    if (file_get_info(path, &info) != 0)
        return 1;
    if (modified)
        *modified = info.modified;
    return 0;
}

int file_get_attr(const char16_t* path, unsigned* flags)
{
    FileInfo info;
    if (file_get_info(path, &info) != 0)
        return 1;
    if (flags)
        *flags = info.attributes;
    return 0;
}

int file_set_time(const char16_t* path, const SysTime* modified)
{
    if (!path_is_valid(path) || !modified)
        return set_error_code(err::BAD_PARAMETER), 1;
    std::string n;
    to_native(path, n);
    // Opening for writing needs write permission, so a read-only file cannot have its time set
    // this way and fails with err::NO_DATA.
    int fd = open(n.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return set_error_code(err::NO_DATA), 1;
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time as it is, so only the modification time changes.
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = timespec_from_time(*modified);
    int rc = futimens(fd, times);
    close(fd);
    if (rc != 0)
        return set_error_code(err::NO_DATA), 1;
    return 0;
}

int file_handle_set_time(FileHandle h, const SysTime* modified)
{
    if (!h.is_open() || !modified)
        return set_error_code(err::BAD_PARAMETER), 1;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = timespec_from_time(*modified);
    if (futimens(h.fd(), times) != 0)
        return set_error_code(err::NO_DATA), 1;
    return 0;
}

int file_set_attr(const char16_t* path, unsigned flags)
{
    struct stat st {};
    std::string n;
    if (!path_is_valid(path) || stat_path(path, &st, &n) != 0)
        return set_error_code(err::MODIFY), 1;
    // Read-only removes every write bit. Clearing read-only restores only the owner's write bit,
    // so group and other write are not given back.
    mode_t mode = st.st_mode & 07777;
    if (flags & FILE_ATTR_READONLY)
        mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IWUSR;
    if (chmod(n.c_str(), mode) != 0)
        return set_error_code(err::MODIFY), 1;
    return 0;
}

int disk_space_mb(const char16_t* path, uint64_t* total_mb, uint64_t* free_mb)
{
    std::string n;
    if (!to_native(path, n))
        return set_error_code(err::ERROR), 1;
    // The space of a folder not created yet is that of its nearest existing parent.
    struct statvfs vfs {};
    // Climbs toward the root while the path is missing. For example, /home/u/new/sub gives
    // /home/u/new, then /home/u; a relative name with no slash falls back to ".".
    while (statvfs(n.c_str(), &vfs) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            return set_error_code(err::ERROR), 1;
        while (n.size() > 1 && n.back() == '/')
            n.pop_back();
        std::size_t slash = n.rfind('/');
        if (slash == std::string::npos)
            n = ".";
        else if (slash == 0)
            n = "/";
        else
            n.resize(slash);
        if (n == "/" || n == ".") {
            if (statvfs(n.c_str(), &vfs) != 0)
                return set_error_code(err::ERROR), 1;
            break;
        }
    }
    // Some file systems leave f_frsize at zero; the block size is used then.
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (total_mb)
        *total_mb = uint64_t(vfs.f_blocks) * unit / 1048576;
    if (free_mb)
        *free_mb = uint64_t(vfs.f_bavail) * unit / 1048576;
    return 0;
}

int size_to_u32(uint64_t size, uint32_t* out)
{
    // The size is traced before the failure is returned, because err::BAD_DATA alone would not say
    // which field overflowed.
    if (size > UINT32_MAX) {
        trace_error("size_to_u32", "a size of %llu bytes does not fit the 32-bit field of the format",
                    (unsigned long long)size);
        return set_error_code(err::BAD_DATA), 1;
    }
    if (out)
        *out = uint32_t(size);
    return 0;
}

// ---- Files ----------------------------------------------------------------------------------

int file_delete(const char16_t* path)
{
    std::string n;
    if (!to_native(path, n))
        return set_error_code(err::BAD_PARAMETER), 1;
    for (int attempt = 0; attempt < DELETE_ATTEMPTS; ++attempt) {
        // A file that is already gone counts as deleted, so deleting twice succeeds.
        if (unlink(n.c_str()) == 0 || errno == ENOENT)
            return 0;
        // Folders, permission problems and a path through a non-folder will not change on another
        // attempt, so the loop stops at once.
        if (errno == EISDIR || errno == EPERM || errno == ENOTDIR)
            break;
    }
    return set_error_code(err::DELETE), 1;
}

namespace {

// Renames without replacing an existing target (on a file system without the no-replace form,
// tested first); 0, or -1 with errno.
int rename_no_replace(const std::string& a, const std::string& b)
{
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // Only a file system that refuses the no-replace form leads to the check below; any other
    // error, EEXIST included, is returned as it is.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    struct stat st {};
    if (lstat(b.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(a.c_str(), b.c_str());
}

} // namespace

namespace {

// file_copy and file_copy_synced, the copy noted in *made as it was created: a failure takes it
// away again only while its name still holds it, and so may the caller.
int copy_noted(const char16_t* from, const char16_t* to, MadeFile* made);
int copy_synced_noted(const char16_t* from, const char16_t* to, MadeFile* made);

} // namespace

int file_move(const char16_t* from, const char16_t* to)
{
    if (!path_is_valid(from) || !path_is_valid(to))
        return set_error_code(err::BAD_PARAMETER), 1;
    std::string a, b;
    to_native(from, a);
    to_native(to, b);
    // A failure not listed below, such as EBUSY, leads to another attempt, up to DELETE_ATTEMPTS
    // in all.
    for (int attempt = 0; attempt < DELETE_ATTEMPTS; ++attempt) {
        if (rename_no_replace(a, b) == 0)
            return 0;
        if (errno == EXDEV) {
            // Another file system: a file is copied and its original deleted.
            struct stat st {};
            // Only a regular file is moved by copying. Folders and links across file systems fail
            // with err::RENAME.
            if (lstat(a.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                break;
            MadeFile copy;
            if (copy_noted(from, to, &copy) != 0)
                break;
            // If the original cannot be deleted, the copy is removed, so the file is not left
            // under both names.
            if (file_delete(from) != 0) {
                copy.remove();
                break;
            }
            return 0;
        }
        if (errno == EEXIST || errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM)
            break;
    }
    return set_error_code(err::RENAME), 1;
}

int file_copy(const char16_t* from, const char16_t* to)
{
    MadeFile made;
    return copy_noted(from, to, &made);
}

namespace {

int copy_noted(const char16_t* from, const char16_t* to, MadeFile* made)
{
    if (!path_is_valid(from) || !path_is_valid(to))
        return set_error_code(err::BAD_PARAMETER), 1;
    std::string a, b;
    to_native(from, a);
    to_native(to, b);
    // Deleting the target first would destroy a source that is the same file under another name.
    struct stat sa {}, sb {};
    // Compares device and inode, so a hard link or a symbolic link to the source is caught as
    // well.
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
        sa.st_ino == sb.st_ino) {
        trace_error("file_copy", "source and target are the same file");
        return set_error_code(err::BAD_PARAMETER), 1;
    }

    FileHandle src;
    if (file_open(&src, from, FILE_OPEN_READ) != 0)
        return set_error_code(err::OPEN), 1;
    SysTime modified;
    // If the source time cannot be read, the copy keeps the time it was written.
    if (file_handle_time(src, &modified) != 0)
        modified.clear();
    uint64_t size = 0;
    // The size is taken once, and exactly that many bytes are copied. A source that shrinks
    // meanwhile makes file_read fail, and the copy is then removed.
    if (file_handle_size(src, &size) != 0) {
        file_close(&src);
        return 1;
    }
    FileHandle dst;
    // file_create removes an existing target first, so this copy replaces it.
    if (file_create(&dst, to) != 0) {
        file_close(&src);
        return set_error_code(err::CREATE), 1;
    }
    made->note(to, dst.fd());
    // Every failure after the target exists goes through here: both handles are closed and the
    // copy is removed, if its name still holds it.
    auto fail = [&](int code) {
        file_close(&src);
        file_close(&dst);
        made->remove();
        return set_error_code(code), 1;
    };
    // An empty source allocates no buffer and skips the loop, which leaves an empty copy.
    std::size_t chunk = std::size_t(std::min<uint64_t>(size, COPY_CHUNK));
    std::unique_ptr<unsigned char[]> buf;
    if (chunk) {
        buf.reset(new (std::nothrow) unsigned char[chunk]);
        if (!buf)
            return fail(err::MEMORY);
    }
    for (uint64_t left = size; left > 0;) {
        std::size_t n = std::size_t(std::min<uint64_t>(left, chunk));
        if (file_read(src, buf.get(), n) != 0)
            return fail(get_error_code());
        if (file_write(dst, buf.get(), n) != 0)
            return fail(get_error_code());
        left -= n;
    }
    if (modified.is_set()) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = timespec_from_time(modified);
        // The result is ignored; a copy whose time could not be set still counts as made.
        futimens(dst.fd(), times);
    }
    file_close(&src);
    file_close(&dst);
    return 0;
}

// Syncs the folder that holds the file at the native path n (its entry reaches the disk).
bool sync_parent(const std::string& n)
{
    std::size_t slash = n.rfind('/');
    // A name without a slash syncs ".", and "/x" syncs "/".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : n.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// The code of a failed write or sync: a full disk says so.
int write_error(int e)
{
    return e == ENOSPC || e == EDQUOT ? err::DISK_FULL : err::WRITE;
}

} // namespace

int file_copy_synced(const char16_t* from, const char16_t* to)
{
    MadeFile made;
    return copy_synced_noted(from, to, &made);
}

namespace {

int copy_synced_noted(const char16_t* from, const char16_t* to, MadeFile* made)
{
    if (!path_is_valid(from) || !path_is_valid(to))
        return set_error_code(err::BAD_PARAMETER), 1;
    std::string a, b;
    to_native(from, a);
    to_native(to, b);
    // O_NOFOLLOW refuses a source that is a link, and the fstat check refuses anything that is not
    // a regular file.
    int in = open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0)
            close(in);
        return set_error_code(err::OPEN), 1;
    }
    // O_EXCL makes an existing target fail with err::CREATE, unlike file_copy, which replaces it.
    // The copy is created with mode 0600.
    int out = open(b.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (out < 0) {
        int e = errno;
        close(in);
        return set_error_code(e == ENOSPC || e == EDQUOT ? err::DISK_FULL : err::CREATE), 1;
    }
    made->note(to, out);
    int code = 0;
    // size + 1 keeps the chunk at least one byte for an empty file; it is capped at COPY_CHUNK.
    std::size_t chunk = std::size_t(std::min<uint64_t>(uint64_t(st.st_size) + 1, COPY_CHUNK));
    std::unique_ptr<char[]> buf(new (std::nothrow) char[chunk]);
    if (!buf)
        code = err::MEMORY;
    // Reads until read returns 0 rather than up to the size seen, so bytes added during the copy
    // are copied too.
    while (code == 0) {
        ssize_t n = read(in, buf.get(), chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            code = err::READ;
            break;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n && code == 0;) {
            ssize_t w = write(out, buf.get() + done, std::size_t(n - done));
            // A write interrupted by a signal is repeated, and a short write continues from where
            // it stopped.
            if (w < 0 && errno != EINTR)
                code = write_error(errno);
            else if (w > 0)
                done += w;
        }
    }
    close(in);
    if (code == 0) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        // The modification time is taken from the source's fstat before the sync, so the time set
        // here reaches the disk with the data.
        times[1] = st.st_mtim;
        futimens(out, times);
        // fsync must succeed before the copy counts; a disk that is full reports err::DISK_FULL.
        if (fsync(out) != 0)
            code = write_error(errno);
    }
    // A close that fails may have lost written bytes (a network file system): the copy is not
    // trusted then.
    if (close(out) != 0 && code == 0)
        code = write_error(errno);
    // The folder is synced last, so that the new name reaches the disk after the data it points
    // to.
    if (code == 0 && !sync_parent(b))
        code = write_error(errno);
    // Any failure removes the copy, if its name still holds it, and names both paths in the trace.
    if (code != 0) {
        made->remove();
        trace_error("file_copy_synced", "%s not copied to %s (error %d)", a.c_str(), b.c_str(), code);
        return set_error_code(code), 1;
    }
    return 0;
}

} // namespace

int file_move_synced(const char16_t* from, const char16_t* to)
{
    if (!path_is_valid(from) || !path_is_valid(to))
        return set_error_code(err::BAD_PARAMETER), 1;
    std::string a, b;
    to_native(from, a);
    to_native(to, b);
    struct stat st {};
    // Only a regular file is moved; a link, folder or missing source fails with err::RENAME.
    if (lstat(a.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return set_error_code(err::RENAME), 1;
    if (rename_no_replace(a, b) == 0) {
        // Either name holds the file whole at any moment; the folders only make the new place
        // last.
        if (!sync_parent(b) || !sync_parent(a))
            trace_error("file_move_synced", "%s moved to %s, a folder not synced (errno %d)", a.c_str(), b.c_str(),
                        errno);
        return 0;
    }
    // Errors other than a cross-device move are not retried here, unlike in file_move.
    if (errno != EXDEV)
        return set_error_code(err::RENAME), 1;
    // Another file system: the copy is on its disk before the original goes.
    MadeFile copy;
    if (copy_synced_noted(from, to, &copy) != 0)
        return 1;
    // If the original cannot be deleted, the synced copy is removed, so only one name holds the
    // file.
    if (unlink(a.c_str()) != 0) {
        copy.remove();
        return set_error_code(err::RENAME), 1;
    }
    // The file has already moved, so the result of this sync does not change the outcome.
    sync_parent(a);
    return 0;
}

int dir_create_synced(const char16_t* path)
{
    std::string n;
    if (!to_native(path, n))
        return set_error_code(err::CREATE), 1;
    while (n.size() > 1 && n.back() == '/')
        n.pop_back();
    struct stat st {};
    // An existing folder is accepted; a non-folder at the path fails. Only the last level is
    // created, so the parent must already exist.
    if (mkdir(n.c_str(), 0700) != 0 && (errno != EEXIST || stat(n.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return set_error_code(errno == ENOSPC || errno == EDQUOT ? err::DISK_FULL : err::CREATE), 1;
    if (!sync_parent(n))
        return set_error_code(write_error(errno)), 1;
    return 0;
}

bool file_compare(const char16_t* a, const char16_t* b)
{
    FileHandle ha, hb;
    uint64_t sa = 0, sb = 0;
    bool same = false;
    if (file_open(&ha, a, FILE_OPEN_READ) == 0 && file_open(&hb, b, FILE_OPEN_READ) == 0 &&
        file_handle_size(ha, &sa) == 0 && file_handle_size(hb, &sb) == 0 && sa == sb) {
        // Sizes are compared first. Then the files are compared block by block, and reading stops
        // at the first block that differs or fails. If either file cannot be opened, the result is
        // false.
        same = true;
        unsigned char ba[COMPARE_BLOCK], bb[COMPARE_BLOCK];
        for (uint64_t left = sa; left > 0 && same;) {
            std::size_t n = std::size_t(std::min<uint64_t>(left, COMPARE_BLOCK));
            same = file_read(ha, ba, n) == 0 && file_read(hb, bb, n) == 0 && std::memcmp(ba, bb, n) == 0;
            left -= n;
        }
    }
    file_close(&ha);
    file_close(&hb);
    return same;
}

// ---- Handle input and output ------------------------------------------------------------------

int file_open(FileHandle* h, const char16_t* path, unsigned flags)
{
    std::string n;
    if (!h || !to_native(path, n))
        return set_error_code(err::BAD_PARAMETER), 1;
    h->reset();
    // Opened without blocking, so that a named pipe in a folder cannot stall the caller; what the
    // opened handle shows is not a regular file (a folder, a pipe, a socket, a device) is refused.
    // What is already seen not to be one is not opened at all: opening a pipe would wake a
    // program waiting to write into it, and closing it again end that program.
    struct stat seen {};
    // stat follows links, so a link to a regular file passes. A path stat cannot reach goes on to
    // open, which then reports the failure.
    if (::stat(n.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode))
        return set_error_code(err::OPEN), 1;
    // Without FILE_OPEN_READ the file is opened for reading and writing; file_open never creates a
    // file.
    int oflags = ((flags & FILE_OPEN_READ) ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
        int fd = open(n.c_str(), oflags);
        if (fd >= 0) {
            struct stat st {};
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
                close(fd);
                break;
            }
            h->set(fd);
            return 0;
        }
        if (!transient_open_error(errno))
            break;
        pause_ms(OPEN_PAUSE_MS);
    }
    return set_error_code(err::OPEN), 1;
}

int file_create(FileHandle* h, const char16_t* path)
{
    std::string n;
    if (!h || !to_native(path, n))
        return set_error_code(err::BAD_PARAMETER), 1;
    h->reset();
    std::size_t slash = n.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        // A missing parent folder is created first; if that fails, the open below fails and
        // reports err::CREATE.
        std::u16string parent = from_native(n.substr(0, slash));
        if (!dir_exists(parent.c_str()))
            dir_create(parent.c_str());
    }
    for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
        // The old file (or a symbolic link in its place) goes; the new one is never reached
        // through a link.
        if (unlink(n.c_str()) != 0 && errno != ENOENT && errno != EINTR && errno != EBUSY)
            break;
        // O_EXCL together with the unlink means the new file is made fresh at this name. EEXIST,
        // when another process created it in between, leads to another attempt.
        int fd = open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) {
            h->set(fd);
            return 0;
        }
        if (!transient_open_error(errno) && errno != EEXIST)
            break;
        pause_ms(OPEN_PAUSE_MS);
    }
    return set_error_code(err::CREATE), 1;
}

int file_read(FileHandle h, void* buf, std::size_t n)
{
    if (!h.is_open() || (!buf && n))
        return set_error_code(err::BAD_PARAMETER), 1;
    if (n == 0)
        return 0;
    off_t pos = lseek(h.fd(), 0, SEEK_CUR);
    if (pos < 0)
        return set_error_code(err::SEEK), 1;
    struct stat st {};
    if (fstat(h.fd(), &st) != 0)
        return set_error_code(err::GET), 1;
    // Fails before reading when fewer than n bytes remain. For example, at position 90 in a
    // 100-byte file, a read of 20 fails with err::READ and the position does not move.
    if (pos > st.st_size || uint64_t(st.st_size - pos) < n)
        return set_error_code(err::READ), 1;
    auto* p = static_cast<unsigned char*>(buf);
    int failed = 0;
    while (n > 0) {
        ssize_t got = read(h.fd(), p, n);
        if (got > 0) {
            p += got;
            n -= std::size_t(got);
        } else if (++failed >= IO_FAILED_CALLS) {
            return set_error_code(err::READ), 1;
        }
    }
    return 0;
}

int file_write(FileHandle h, const void* buf, std::size_t n)
{
    // A write of 0 bytes succeeds even on a closed handle or with a null buffer.
    if (n == 0)
        return 0;
    if (!h.is_open() || !buf)
        return set_error_code(err::BAD_PARAMETER), 1;
    auto* p = static_cast<const unsigned char*>(buf);
    int failed = 0;
    while (n > 0) {
        ssize_t put = write(h.fd(), p, n);
        if (put > 0) {
            p += put;
            n -= std::size_t(put);
        } else if (put < 0 && (errno == ENOSPC || errno == EDQUOT)) {
            return set_error_code(err::DISK_FULL), 1;
        } else if (++failed >= IO_FAILED_CALLS || (put < 0 && errno != EINTR && errno != EAGAIN)) {
            return set_error_code(err::WRITE), 1;
        }
    }
    return 0;
}

int file_write_str(FileHandle h, const char* text)
{
    return file_write(h, text, str_len(text));
}

int file_seek(FileHandle h, int64_t offset, int origin)
{
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    // origin 0, 1 and 2 mean start, current position and end; any other value fails with
    // err::SEEK.
    if (!h.is_open() || origin < 0 || origin > 2 || lseek(h.fd(), off_t(offset), whence[origin]) < 0)
        return set_error_code(err::SEEK), 1;
    return 0;
}

int file_tell(FileHandle h, uint64_t* pos)
{
    if (!pos)
        return set_error_code(err::BAD_PARAMETER), 1;
    off_t p = h.is_open() ? lseek(h.fd(), 0, SEEK_CUR) : -1;
    if (p < 0)
        return set_error_code(err::SEEK), 1;
    *pos = uint64_t(p);
    return 0;
}

int file_handle_size(FileHandle h, uint64_t* size)
{
    if (!size)
        return set_error_code(err::BAD_PARAMETER), 1;
    struct stat st {};
    if (!h.is_open() || fstat(h.fd(), &st) != 0)
        return set_error_code(err::GET), 1;
    *size = uint64_t(st.st_size);
    return 0;
}

int file_handle_time(FileHandle h, SysTime* modified)
{
    if (!modified)
        return set_error_code(err::BAD_PARAMETER), 1;
    struct stat st {};
    if (!h.is_open() || fstat(h.fd(), &st) != 0) {
        // On failure the time is cleared as well, so a caller that ignores the result sees no
        // time.
        modified->clear();
        return set_error_code(err::BAD_PARAMETER), 1;
    }
    *modified = time_from_timespec(st.st_mtim);
    return 0;
}

void file_close(FileHandle* h)
{
    if (!h || !h->is_open())
        return;
    close(h->fd());
    // The handle is reset after closing, so closing it twice does nothing.
    h->reset();
}
