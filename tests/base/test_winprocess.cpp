/*
 * Tests process starting, command templates and desktop file associations. run_process and
 * run_process_wait start an argument vector directly. Bare names are found through PATH. A program
 * that cannot start gives -1, and one killed by a signal gives 128 plus its number. While waiting,
 * the main window is disabled and UI events are pumped through recording hooks. In command
 * templates %s stands for the file; command_template_to_argv splits them by quote and backslash
 * rules so the file name always lands inside one argument. get_associated_program builds such
 * templates from MIME globs, mimeapps lists, caches and desktop entries, which the Associations
 * fixture lays out in a temporary tree. Path shortening, user and host names, link resolution,
 * errno text and the UI wrappers come last.
 */
#include "Win/WinProcess.h"

#include "RecordingUiHooks.h"
#include "Sys/SysError.h"
#include "TestSupport.h"
#include "xml/StrUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Records the main window being disabled and enabled around a wait.
class WaitRecordingHooks : public ScopedRecordingHooks {
public:
    // Records each call in order, so a wait must show a disable followed by an enable.
    void set_main_window_enabled(bool enabled) override { enabled_calls.push_back(enabled); }
    std::vector<bool> enabled_calls;
};

// Strips the trailing CR and LF of command output before it is compared with names.
std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

} // namespace

TEST(RunProcess, WaitsForRealProgramsAndReturnsTheirExitCode)
{
    struct Case {
        std::vector<std::string> argv;
        int expected;
    };
    // An empty vector and an argument with an embedded NUL (11 bytes, the NUL at index 9) fail
    // with -1 before anything starts, so the window is never disabled for them.
    const Case cases[] = {
        {{"/bin/sh", "-c", "exit 3"}, 3},
        {{"/bin/echo", "hello"}, 0},
        {{"sh", "-c", "exit 7"}, 7}, // found through PATH
        {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + 15},
        {{"/nonexistent/program"}, -1},
        {{"osmundel-no-such-program-here"}, -1},
        {{}, -1},
        {{std::string("/bin/echo\0x", 11)}, -1},
    };
    for (const Case& c : cases) {
        // A fresh recorder for each case keeps pump counts and enable calls separate.
        WaitRecordingHooks hooks;
        EXPECT_EQ(run_process(c.argv, true), c.expected) << (c.argv.empty() ? "" : c.argv[0]);
        if (c.expected >= 0) {
            EXPECT_GE(hooks.pumps, 1); // events are handled while the program runs
            EXPECT_EQ(hooks.enabled_calls, (std::vector<bool>{false, true}));
        } else {
            EXPECT_TRUE(hooks.enabled_calls.empty());
        }
    }
}

TEST(RunProcess, StartsWithoutWaitingAndWithoutPumping)
{
    TempDir dir;
    fs::path marker = dir / "started";
    // The script writes to "$0", which the shell sets to the argument after the script, the marker
    // path. Without waiting, the call returns 0 as soon as the program has started.
    EXPECT_EQ(run_process(std::vector<std::string>{"/bin/sh", "-c", "echo x > \"$0\"", marker.string()}, false), 0);
    EXPECT_EQ(run_process(std::vector<std::string>{"/nonexistent/program"}, false), -1);
    EXPECT_EQ(run_process_wait({"/bin/sh", "-c", "exit 5"}), 5);
    EXPECT_EQ(run_process_wait({"/nonexistent/program"}), -1);
    // The program started without waiting runs on its own: wait for its marker.
    EXPECT_EQ(run_process_wait({"/bin/sh", "-c", "i=0; while [ ! -s \"$0\" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; [ -s \"$0\" ]",
                                marker.string()}),
              0);
}

TEST(RunProcess, NewProgramsInheritOnlyStandardDescriptorsAndDefaultSigpipe)
{
    // A descriptor left open without close-on-exec must not reach the program.
    int fd = dup(1);
    // 0, 1 and 2 are taken, so the copy of stdout is at least 3.
    ASSERT_GE(fd, 3);
    int flags = fcntl(fd, F_GETFD);
    // Clearing close-on-exec means only run_process's own closing can keep this descriptor from
    // the program.
    fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    // [ runs inside the shell, so /proc/self is the started program itself.
    std::string check = "[ ! -e /proc/self/fd/" + std::to_string(fd) + " ]";
    EXPECT_EQ(run_process_wait({"/bin/sh", "-c", check}), 0);
    close(fd);

    // The test process ignores SIGPIPE itself, so a default disposition in the child can only come
    // from run_process resetting it.
    auto previous = signal(SIGPIPE, SIG_IGN);
    // The program's SIGPIPE (bit 0x1000 of the ignored set) is back at its default.
    EXPECT_EQ(run_process_wait({"/bin/sh", "-c",
                                "v=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status); [ $((0x$v & 0x1000)) -eq 0 ]"}),
              0);
    // Control case: the shell ignores PIPE with trap and then execs, and the ignored state
    // survives the exec, so the mask check can see an ignored SIGPIPE.
    EXPECT_EQ(run_process_wait({"/bin/sh", "-c", "trap '' PIPE; exec /bin/sh -c 'v=$(sed -n \"s/^SigIgn:[[:space:]]*//p\" /proc/$$/status); [ $((0x$v & 0x1000)) -ne 0 ]'"}),
              0); // the check itself sees an ignored SIGPIPE
    // Restores the test process's own SIGPIPE handling for later tests.
    signal(SIGPIPE, previous);
}

TEST(CommandTemplate, SubstitutesTheFileAsOneLiteralArgument)
{
    // Holds spaces, double and single quotes, printf directives, command substitution, backquotes
    // and a backslash; none of them may change how the name is split.
    const std::string weird = "/tmp/a b \"c\" %n %s %d $(touch x); `id` 'q' \\z.txt";
    struct Case {
        const char* templ;
        std::string file;
        std::vector<std::string> expected;
    };
    // Templates split on unquoted whitespace. Double quotes group text and may be glued to
    // unquoted text, so --name=""%s" becomes --name=/p. A backslash escapes a quote or a space. %%
    // gives %, while other or lone % sequences stay literal. Every %s is replaced, even inside an
    // argument, and an empty template gives no arguments.
    const Case cases[] = {
        {"\"/usr/bin/viewer\" \"%s\"", "/tmp/a b.txt", {"/usr/bin/viewer", "/tmp/a b.txt"}},
        {"viewer %s", weird, {"viewer", weird}},
        {"viewer \"%s\" \"%s\"", "f", {"viewer", "f", "f"}},
        {"viewer --file=%s", "/x y", {"viewer", "--file=/x y"}},
        {"viewer %*d %n 100%% %", "f", {"viewer", "%*d", "%n", "100%", "%"}},
        {"viewer", "f", {"viewer"}},
        {"  \"/opt/My App/app\"\t-a  ", "f", {"/opt/My App/app", "-a"}},
        {"v \"\" \"a\\\"b\" c\\ d", "f", {"v", "", "a\"b", "c d"}},
        {"v \"--name=\"\"%s\"", "/p", {"v", "--name=/p"}},
        {"", "f", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(command_template_to_argv(c.templ, c.file), c.expected) << c.templ;

    // Quoting gives every argument back unchanged.
    for (const std::string& arg : {std::string("plain"), weird, std::string(""), std::string("100%%s")}) {
        // The quoted token must split back to exactly arg, even when arg is empty or contains %%s,
        // so the file is the second argument.
        std::string t = command_template_quote(arg) + " \"%s\"";
        EXPECT_EQ(command_template_to_argv(t, "F"), (std::vector<std::string>{arg, "F"})) << t;
    }

    // The UTF-16 form follows the same rules and keeps non-ASCII characters.
    auto wide = command_template_to_argv(std::u16string_view(u"v \"%s\""), std::u16string_view(u"/t/\u0151 \u00e9.txt"));
    EXPECT_EQ(wide, (std::vector<std::u16string>{u"v", u"/t/\u0151 \u00e9.txt"}));
}

TEST(CommandTemplate, RealProgramReceivesAHostileFileNameIntact)
{
    TempDir dir;
    // Holds a semicolon, command substitution, printf directives and both kinds of quote. If any
    // shell saw it, a pwned file would appear.
    std::string name = "a b; touch pwned $(touch pwned2) %n %s \"q\" 'r'.txt";
    fs::path source = dir / name;
    fs::path target = dir / "copy.txt";
    write_file_text(source, "content");
    // The copy's path is quoted with command_template_quote, so it stays one argument as well.
    std::string templ = "\"/bin/cp\" \"%s\" " + command_template_quote(target.string());
    EXPECT_EQ(run_process(command_template_to_argv(templ, source.string()), true), 0);
    EXPECT_EQ(read_file_text(target), "content");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    // The substitution would run in the current folder, so pwned2 is looked for there and not in
    // dir.
    EXPECT_FALSE(fs::exists("pwned2"));
}

TEST(PathCompact, KeepsTheHeadAndTheLongestTailThatFits)
{
    struct Case {
        const char16_t* path;
        std::size_t max_chars;
        const char16_t* expected;
    };
    // The first component is kept with its separator, then "...", then as many whole trailing
    // components as fit in max_chars. At 30, adding /reports would make 31 characters, so the
    // result is the 23-character /home/.../2026/q1/a.txt; at 32 those 31 fit. The file name is
    // never cut. A path with no separator after its head, or one whose short form is no shorter,
    // comes back unchanged.
    const Case cases[] = {
        {u"/home/alice/short.txt", 30, u"/home/alice/short.txt"},
        // 61 characters: "/home/" + "..." + the trailing components that keep it under 30.
        {u"/home/alice/projects/osmundel/documents/reports/2026/q1/a.txt", 30, u"/home/.../2026/q1/a.txt"},
        {u"/home/alice/projects/osmundel/documents/reports/2026/q1/a.txt", 32, u"/home/.../reports/2026/q1/a.txt"},
        {u"/home/alice/projects/osmundel/documents/reports/2026/q1/a.txt", 20, u"/home/.../q1/a.txt"},
        {u"docs/alpha/beta/gamma/delta/file.txt", 20, u"docs/.../file.txt"},
        // The file name stays whole even when it alone is too long.
        {u"/home/xx/yy/averyveryverylongfilenamethatexceeds.txt", 20, u"/home/.../averyveryverylongfilenamethatexceeds.txt"},
        {u"averyverylongnamewithoutseparator", 5, u"averyverylongnamewithoutseparator"},
        {u"/onlyonecomponentatall", 5, u"/onlyonecomponentatall"},
        {u"/home/file.txt", 5, u"/home/file.txt"}, // nothing between the head and the name
        {u"/a/b/c", 3, u"/a/b/c"},                 // the short form would not be shorter
        {nullptr, 10, u""},
    };
    for (const Case& c : cases) {
        char16_t out[200];
        ASSERT_EQ(path_compact(c.path, out, 200, c.max_chars), 0);
        EXPECT_EQ(std::u16string(out), c.expected) << (c.path ? u16_to_utf8(c.path) : "null");
    }
    std::u16string p = u"/home/alice/projects/osmundel/documents/reports/2026/q1/a.txt";
    char16_t small[10];
    // The 10-unit buffer takes 9 characters and the terminator, exactly /home/....
    ASSERT_EQ(path_compact(p.c_str(), small, 10, 30), 0);
    EXPECT_EQ(std::u16string(small), u"/home/..."); // cut to the buffer, terminated

    std::u16string huge(5000, u'x');
    huge[0] = u'/';
    huge[10] = u'/';
    huge[4000] = u'/';
    std::vector<char16_t> big(6000);
    ASSERT_EQ(path_compact(huge.c_str(), big.data(), big.size(), 3000), 0);
    // Only the first 1024 characters are read. They contain the separators at 0 and 10 but not the
    // one at 4000, and 1024 is within 3000, so the cut text comes back as it is.
    EXPECT_EQ(std::u16string(big.data()), huge.substr(0, 1024)); // at most 1024 characters are read

    set_error_code(0);
    // A null output and a zero size both fail with BAD_PARAMETER.
    EXPECT_EQ(path_compact(p.c_str(), nullptr, 10, 30), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    EXPECT_EQ(path_compact(p.c_str(), small, 0, 30), 1);
}

// A fake desktop: MIME globs, default applications and desktop entries in a temporary folder,
// with the XDG variables pointing at it.
class Associations : public ::testing::Test {
protected:
    // XDG_DATA_DIRS also holds a relative entry, which must be skipped. XDG_CURRENT_DESKTOP starts
    // with Test, so test-mimeapps.list is searched before mimeapps.list.
    void SetUp() override
    {
        env_.set("XDG_DATA_HOME", (dir_ / "data").string());
        env_.set("XDG_DATA_DIRS", (dir_ / "sys").string() + ":relative/ignored");
        env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
        env_.set("XDG_CONFIG_DIRS", (dir_ / "etc").string());
        env_.set("XDG_CURRENT_DESKTOP", "Test:Other");
        for (const char* d : {"data/mime", "data/applications", "sys/mime", "sys/applications/vendor", "config", "etc"})
            fs::create_directories(dir_ / d);
        // Each line is weight:type:pattern, with an optional cs flag for a case-sensitive pattern.
        // For *.dup weight 45 beats 40. The case-sensitive *.PNG with weight 60 wins only for
        // upper-case extensions, and the two *.C lines test a pattern listed twice.
        put("sys/mime/globs2",
            "# comment\n"
            "50:text/plain:*.txt\n"
            "50:text/x-csrc:*.c\n"
            "50:text/x-c++src:*.C:cs\n"
            "50:text/x-c++src:*.C\n"
            "50:image/png:*.png\n"
            "60:image/x-special:*.PNG:cs\n"
            "50:application/x-thing:*.thg\n"
            "50:application/x-try:*.try\n"
            "50:application/x-gone:*.gone\n"
            "40:application/x-low:*.dup\n"
            "45:application/x-high:*.dup\n"
            "50:application/x-nothing:*.none\n"
            "50:application/x-script:*.script\n");
        // text/x-csrc is declared a subclass of text/plain, so .c files can fall back to the
        // text/plain default.
        put("sys/mime/subclasses", "text/x-csrc text/plain\n");
        // __NOGLOBS__ in the user's folder removes the system glob for application/x-thing, so
        // .thg maps to the user's type instead.
        put("data/mime/globs2",
            "50:application/x-thing:__NOGLOBS__\n"
            "50:application/x-userthing:*.thg\n");
        // Defaults for the current desktop, read before the general list.
        put("config/test-mimeapps.list",
            "[Default Applications]\n"
            "application/x-try=tryexec.desktop;viewer.desktop;\n");
        // Default entries are tried in order, and missing or hidden ones are skipped. Added
        // Associations give image/png a program once its only default is hidden.
        put("config/mimeapps.list",
            "[Default Applications]\n"
            "text/plain=missing.desktop;viewer.desktop;\n"
            "image/png=hidden.desktop;\n"
            "application/x-try=other.desktop\n"
            "application/x-script=script.desktop\n"
            "[Added Associations]\n"
            "image/png=paint.desktop;\n");
        // A list from the config dirs: removing viewer for x-gone hides the cache entry below.
        put("etc/mimeapps.list",
            "[Removed Associations]\n"
            "application/x-gone=viewer.desktop;\n"
            "[Default Applications]\n"
            "image/x-special=vendor-special.desktop\n");
        // The cache offers programs for types that have no default.
        put("sys/applications/mimeinfo.cache",
            "[MIME Cache]\n"
            "application/x-userthing=noexec.desktop;\n"
            "application/x-gone=viewer.desktop;\n");
        // Entries cover the %U code, the field codes %i, %c and %k that are dropped, a literal %%,
        // an action group whose Exec must not be used, Hidden=true, a missing TryExec, an Exec
        // with no file code, a code inside a quoted shell script, and an entry in a sub-folder
        // named by the id vendor-special.desktop.
        put("sys/applications/viewer.desktop",
            "[Desktop Entry]\nType=Application\nName=Viewer\nExec=/usr/bin/textviewer --new-window %U\n");
        put("sys/applications/paint.desktop",
            "[Desktop Entry]\nName=Paint\nType=Application\n"
            "Exec=\"/opt/My Paint/paint\" %i %c --name=%k%f 100%%\n"
            "[Desktop Action New]\nExec=/bin/false\n");
        put("sys/applications/hidden.desktop", "[Desktop Entry]\nType=Application\nExec=/bin/hidden %f\nHidden=true\n");
        put("sys/applications/tryexec.desktop",
            "[Desktop Entry]\nType=Application\nExec=/bin/try %f\nTryExec=/nonexistent/try\n");
        put("sys/applications/other.desktop", "[Desktop Entry]\nType=Application\nExec=/bin/other %f\n");
        put("sys/applications/script.desktop",
            "[Desktop Entry]\nType=Application\nExec=/bin/sh -c \"true %f; echo \\\\\"100%%\\\\\" > \\\\\"\\\\$0.out\\\\\"\"\n");
        put("sys/applications/noexec.desktop", "[Desktop Entry]\nType=Application\nExec=/usr/bin/tool\n");
        put("sys/applications/vendor/special.desktop",
            "[Desktop Entry]\nType=Application\nExec=special \"--title=A \\\\\"B\\\\\"\" %F\n");
    }

    // Paths are relative to the fixture's folder, and an existing file is replaced.
    void put(const std::string& rel, const std::string& text) { write_file_text(dir_ / rel, text); }

    std::string assoc(const char16_t* ext)
    {
        char16_t out[1152];
        // A marker that a failure has to clear. The check below requires return code 0 exactly
        // when text is returned.
        out[0] = u'?';
        int rc = get_associated_program(out, 1152, ext);
        std::string text = u16_to_utf8(out);
        EXPECT_EQ(rc == 0, !text.empty());
        return text;
    }

    TempDir dir_;
    ScopedEnv env_;
};

TEST_F(Associations, MimeTypesComeFromTheGlobs)
{
    struct Case {
        const char* ext;
        const char* type;
    };
    // A leading dot is optional. Patterns without cs match any letter case, but a cs pattern that
    // matches exactly takes precedence. An empty extension or a lone dot gives no type.
    const Case cases[] = {
        {"txt", "text/plain"},      {".txt", "text/plain"},        {"TXT", "text/plain"},
        {"c", "text/x-csrc"},       {"C", "text/x-c++src"},
        {"PNG", "image/x-special"}, {"png", "image/png"},          {"dup", "application/x-high"},
        {"thg", "application/x-userthing"}, // the user's folder dropped the system's glob
        {"zzz", ""},                {"", ""},                      {".", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mime_type_for_extension(c.ext), c.type) << c.ext;
}

TEST_F(Associations, DefaultProgramsBecomeCommandTemplates)
{
    struct Case {
        const char16_t* ext;
        const char* templ;
    };
    // In every template each argument is double-quoted, %s stands for the file, and a literal
    // percent sign is written %%.
    const Case cases[] = {
        // The first installed default; the URL code becomes the file.
        {u"txt", "\"/usr/bin/textviewer\" \"--new-window\" \"%s\""},
        // No default of its own: the parent type's.
        {u".c", "\"/usr/bin/textviewer\" \"--new-window\" \"%s\""},
        // The hidden default is skipped, the added association found; %i, %c and %k dropped.
        {u"png", "\"/opt/My Paint/paint\" \"--name=\"\"%s\" \"100%%\""},
        // The desktop-specific list comes first; an entry whose TryExec is missing is skipped.
        {u"try", "\"/usr/bin/textviewer\" \"--new-window\" \"%s\""},
        // From the cache; a command without a file code gets the file appended.
        {u"thg", "\"/usr/bin/tool\" \"%s\""},
        // A desktop file id naming a file in a sub-folder.
        {u"PNG", "\"special\" \"--title=A \\\"B\\\"\" \"%s\""},
        // A field code inside a quoted argument (a shell script here) is not expanded: the file is
        // appended as an argument of its own.
        {u"script", "\"/bin/sh\" \"-c\" \"true ; echo \\\"100%%\\\" > \\\"\\$0.out\\\"\" \"%s\""},
        // Removed associations hide what the cache offers.
        {u"gone", ""},
        {u"none", ""},
        {u"zzz", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(assoc(c.ext), c.templ) << u16_to_utf8(c.ext);

    // Templates turn into argument vectors with the file as one argument.
    EXPECT_EQ(command_template_to_argv(assoc(u"png"), "/t/a b.png"),
              (std::vector<std::string>{"/opt/My Paint/paint", "--name=/t/a b.png", "100%"}));
    EXPECT_EQ(command_template_to_argv(assoc(u"PNG"), "/t/x.PNG"),
              (std::vector<std::string>{"special", "--title=A \"B\"", "/t/x.PNG"}));
}

TEST_F(Associations, AShellScriptInAnExecLineNeverSeesTheFileName)
{
    fs::path file = dir_ / "x; touch pwned; y.script";
    write_file_text(file, "");
    fs::path previous = fs::current_path();
    // Running in the test folder means an injected "touch pwned" would create the file checked
    // below.
    fs::current_path(dir_.path()); // where an injected "touch pwned" would write
    EXPECT_EQ(run_process(command_template_to_argv(assoc(u"script"), file.string()), true), 0);
    // Restores the working folder before the checks, so a failed expectation does not leave the
    // process elsewhere.
    fs::current_path(previous);
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
    // The script writes "100%" to "$0.out". The output lands next to the file only because the
    // file name arrived as $0, and its content shows %% came out as %.
    EXPECT_EQ(read_file_text(file.string() + ".out"), "100%\n"); // the name came in as $0 only
}

TEST_F(Associations, FailuresLeaveTheOutputEmpty)
{
    // An unknown extension fails with NO_DATA and clears the output's first unit.
    char16_t out[16] = u"junk";
    set_error_code(0);
    EXPECT_EQ(get_associated_program(out, 16, u"zzz"), 1);
    EXPECT_EQ(get_error_code(), err::NO_DATA);
    EXPECT_EQ(out[0], 0);

    // Copies "junk" with its terminator to check that the next failure clears it again.
    std::u16string(u"junk").copy(out, 5);
    // The txt template is longer than 16 units, so the call fails with BUFFER_LENGTH rather than
    // cutting it.
    EXPECT_EQ(get_associated_program(out, 16, u"txt"), 1); // the template does not fit
    EXPECT_EQ(get_error_code(), err::BUFFER_LENGTH);
    EXPECT_EQ(out[0], 0);

    // A null output or a null extension fails; the error code is read after the second call.
    EXPECT_EQ(get_associated_program(nullptr, 16, u"txt"), 1);
    EXPECT_EQ(get_associated_program(out, 16, nullptr), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}

TEST(Names, UserAndHostNamesMatchTheSystemTools)
{
    std::string id_out;
    ASSERT_EQ(run_command("id -un", &id_out), 0);
    char16_t user[256];
    EXPECT_EQ(get_user_name(user, 256), 0);
    EXPECT_EQ(u16_to_utf8(user), trimmed(id_out));
    char16_t tiny[1] = {u'x'};
    // A one-unit buffer cannot hold any name; it is emptied, and the call still returns 0.
    EXPECT_EQ(get_user_name(tiny, 1), 0);
    EXPECT_EQ(tiny[0], 0); // does not fit: empty

    std::string uname_out;
    ASSERT_EQ(run_command("uname -n", &uname_out), 0);
    std::string full = trimmed(uname_out);
    char16_t host[256], domain[256];
    // The host name is uname -n up to its first dot and the domain is the rest, or empty when
    // there is no dot. A null host buffer with size 0 is accepted.
    EXPECT_EQ(get_tcpip_names(host, 256, domain, 256), 0);
    std::size_t dot = full.find('.');
    EXPECT_EQ(u16_to_utf8(host), full.substr(0, dot));
    EXPECT_EQ(u16_to_utf8(domain), dot == std::string::npos ? "" : full.substr(dot + 1));
    EXPECT_EQ(get_tcpip_names(nullptr, 0, domain, 256), 0);
}

TEST(LongPathName, ResolvesExistingFoldersOnly)
{
    TempDir dir;
    fs::create_directories(dir / "real/sub");
    fs::create_directory_symlink(dir / "real", dir / "link");
    write_file_text(dir / "real/file.txt", "x");
    std::string canonical = fs::canonical(dir / "real/sub").string();

    // The input runs through a symlink and a "..", and both must resolve to the canonical folder.
    std::u16string in = utf8_to_u16((dir / "link/sub/../sub").string());
    std::vector<char16_t> buf(2048);
    std::copy(in.begin(), in.end(), buf.begin());
    ASSERT_EQ(get_long_path_name(buf.data(), buf.size()), 0);
    EXPECT_EQ(u16_to_utf8(buf.data()), canonical);

    // A missing path, a regular file and an empty path all fail with BAD_DATA.
    for (const std::string& bad : {(dir / "missing").string(), (dir / "real/file.txt").string(), std::string()}) {
        std::u16string w = utf8_to_u16(bad);
        std::vector<char16_t> b(2048);
        std::copy(w.begin(), w.end(), b.begin());
        set_error_code(0);
        EXPECT_EQ(get_long_path_name(b.data(), b.size()), 1) << bad;
        EXPECT_EQ(get_error_code(), err::BAD_DATA);
    }

    // The buffer holds exactly the input. The canonical form only fails to fit when it is longer,
    // which depends on where the temporary folder lies.
    std::vector<char16_t> shortbuf(in.size() + 1);
    std::copy(in.begin(), in.end(), shortbuf.begin());
    if (canonical.size() > in.size()) { // only meaningful when the long form is longer
        EXPECT_EQ(get_long_path_name(shortbuf.data(), shortbuf.size()), 1);
        EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
        EXPECT_EQ(std::u16string(shortbuf.data()), in); // unchanged
    }
    char16_t one[1] = {0};
    char16_t two[2] = {u'/', 0};
    // "/" fits in two units; the one-unit buffer holds an empty path and fails.
    EXPECT_EQ(get_long_path_name(two, 2), 0);
    EXPECT_EQ(get_long_path_name(one, 1), 1); // empty path
}

TEST(LastErrorText, GivesTheSystemTextOfErrno)
{
    errno = ENOENT;
    char16_t buf[64];
    // The text goes into the buffer that was passed, and errno is left as it was.
    EXPECT_EQ(last_error_text(buf, 64), buf);
    EXPECT_EQ(u16_to_utf8(buf), std::strerror(ENOENT));
    EXPECT_EQ(errno, ENOENT);
    errno = EACCES;
    // With no buffer, the call returns storage of its own.
    EXPECT_EQ(u16_to_utf8(last_error_text(nullptr, 0)), std::strerror(EACCES));
    char16_t tiny[3];
    // Three units keep two characters and the terminator.
    last_error_text(tiny, 3);
    EXPECT_EQ(std::u16string(tiny).size(), 2u);
}

TEST(UiThroughHooks, TimedMessageBoxDialogAndPump)
{
    ScopedRecordingHooks hooks;
    int keep_open = 0;
    // With keep_open 0 the box closes itself after its timeout and gives -1. With keep_open 1 the
    // box waits, and the recorder answers with the default button: OK here, and NO for DEFBUTTON2.
    // A queued answer overrides the default.
    EXPECT_EQ(message_box_timeout(u"Saved.", u"Caption", mb::OK, 2000, &keep_open), -1); // timed out
    keep_open = 1;
    EXPECT_EQ(message_box_timeout(u"Saved.", u"Caption", mb::OK, 2000, &keep_open), id::OK); // never closes itself
    EXPECT_EQ(message_box_timeout(u"Really?", nullptr, mb::YESNO | mb::DEFBUTTON2, 0, &keep_open), id::NO);
    hooks.answers.push_back(id::YES);
    EXPECT_EQ(message_box_timeout(u"Really?", nullptr, mb::YESNO, 1000, nullptr), id::YES);
    ASSERT_EQ(hooks.message_boxes.size(), 4u);
    EXPECT_EQ(hooks.message_boxes[0].timeout_ms, 2000);
    EXPECT_EQ(hooks.message_boxes[0].caption, u"Caption");
    // A null caption is replaced by a non-empty program name.
    EXPECT_FALSE(hooks.message_boxes[2].caption.empty()); // the program's name

    std::vector<std::u16string> chosen{u"stale"};
    set_error_code(0);
    // With nothing chosen, the call fails with OPEN and still clears the stale entry. With
    // multiple selection both files come back; without it only the first does.
    EXPECT_EQ(open_file_dialog(chosen, u"/tmp", true), 1);
    EXPECT_EQ(get_error_code(), err::OPEN);
    EXPECT_TRUE(chosen.empty());
    hooks.files_to_choose = {u"/tmp/a", u"/tmp/b"};
    EXPECT_EQ(open_file_dialog(chosen, nullptr, true), 0);
    EXPECT_EQ(chosen.size(), 2u);
    EXPECT_EQ(open_file_dialog(chosen, nullptr, false), 0);
    EXPECT_EQ(chosen, (std::vector<std::u16string>{u"/tmp/a"}));

    int before = hooks.pumps;
    // pump_messages returns 1 and calls the hook's pump once.
    EXPECT_EQ(pump_messages(), 1);
    EXPECT_EQ(hooks.pumps, before + 1);
}

TEST_F(Associations, ApplicationsComeWithTheirDesktopNamesAndIcons)
{
    // The overwritten user globs2 and mimeapps.list replace the fixture's versions of those two
    // files. The name expected is the plain Name, not Name[hu]. viewer.desktop has no Icon, so its
    // icon is empty.
    put("sys/applications/named.desktop",
        "[Desktop Entry]\nType=Application\nName=Named Tool\nName[hu]=Nevezett\nIcon=accessories-text-editor\n"
        "Exec=/bin/named %f\n");
    put("data/mime/globs2", "50:application/x-named:*.nmd\n");
    put("config/mimeapps.list", "[Default Applications]\ntext/plain=viewer.desktop\napplication/x-named=named.desktop\n");
    struct Case {
        const char* ext;
        const char* name;
        const char* icon;
        bool found;
    } cases[] = {
        {".nmd", "Named Tool", "accessories-text-editor", true},
        {"txt", "Viewer", "", true},
        {".none", "", "", false},
        {"", "", "", false},
    };
    for (const Case& c : cases) {
        AssociatedApplication app = associated_application(c.ext);
        EXPECT_EQ(app.name, c.name) << c.ext;
        EXPECT_EQ(app.icon, c.icon) << c.ext;
        EXPECT_EQ(!app.command.empty(), c.found) << c.ext;
        // The command in the application record must equal what associated_program returns for the
        // same extension, including the empty result when nothing is found.
        EXPECT_EQ(app.command, associated_program(c.ext)) << c.ext;
    }
}
