// The create-pack dialog: its file list counted in 64 bits against the pack limit (sparse files,
// no real disk use), the dialog's adding, duplicate and companion-folder rules, and packs made
// from files and folders with each compression method, uploaded to the real server and compared
// byte for byte after downloading; Cancel in the progress window of a job started in a modal
// dialog (Create pack, Pack details) takes a real click.
#include "PackTestSupport.h"
#include "progress_test_support.h"
#include "client/SharedControls.h"
#include "client/common/FolderDialog.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/CreatePackDlg.h"
#include "client/dialogs/FileListDlg.h"
#include "client/dialogs/ProgressDlg.h"
#include "client/Progress.h"
#include "client/ViewerSession.h"
#include "Win/WinSettings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QSettings>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <QElapsedTimer>

#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace {

using namespace packtest;

// A file of the given size that takes no disk space.
void sparse_file(const fs::path& p, uint64_t size)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, size);
}

std::u16string w(const fs::path& p)
{
    return utf8_to_u16(p.string());
}

// Replaces the folder browser for a scope.
struct ChooseFolders {
    std::vector<QString> answers;
    CFolderDialog::Chooser previous;
    ChooseFolders()
    {
        previous = CFolderDialog::set_chooser([this](const CFolderDialog&) {
            if (answers.empty())
                return QString();
            QString a = answers.front();
            answers.erase(answers.begin());
            return a;
        });
    }
    ~ChooseFolders() { CFolderDialog::set_chooser(previous); }
};

struct TextTable {
    RcTableView saved = rc_installed_table();
    TextTable()
    {
        rc_install_table(client_rc_rows, client_rc_row_count);
        rc_set_language(0);
    }
    ~TextTable() { rc_install_table(saved.rows, saved.count); }
};

TEST(PackFileList, SizesAreCountedIn64BitsAgainstTheLimit)
{
    struct Case {
        const char* what;
        std::vector<uint64_t> file_sizes; // files added one by one
        std::vector<uint64_t> folder_sizes; // files of one folder added as a folder
        uint64_t total;
        bool can_send;
    } cases[] = {
        {"one empty file cannot be sent", {0}, {}, 0, false},
        {"the largest total a pack may hold", {2147483647u}, {}, 2147483647u, true},
        {"one byte more is refused", {2147483647u, 1}, {}, 2147483648u, false},
        {"a 4.5 GB file counts as 4.5 GB, not 0.5 GB", {4831838208u}, {}, 4831838208u, false},
        {"a file of exactly 4 GiB does not count as empty", {4294967296u}, {}, 4294967296u, false},
        {"a folder of two 1.5 GB files is too big", {}, {1610612736u, 1610612736u}, 3221225472u, false},
        {"a folder and a file together", {100}, {200, 300}, 600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        PackFileList list;
        int n = 0;
        for (uint64_t size : c.file_sizes) {
            fs::path p = dir.path() / ("f" + std::to_string(n++) + ".bin");
            sparse_file(p, size);
            ASSERT_EQ(list.add_file(w(p)), PackFileList::Added::ADDED);
        }
        if (!c.folder_sizes.empty()) {
            for (uint64_t size : c.folder_sizes)
                sparse_file(dir.path() / "folder" / ("g" + std::to_string(n++) + ".bin"), size);
            ASSERT_EQ(list.add_folder(w(dir.path() / "folder")), PackFileList::Added::ADDED);
        }
        EXPECT_EQ(list.total_size(), c.total);
        EXPECT_EQ(list.too_big(), c.total > PackFileList::MAX_TOTAL);
        EXPECT_EQ(list.can_send(false), c.can_send);
        EXPECT_FALSE(list.can_send(true)) << "never without a title";
        EXPECT_EQ(list.file_count(), c.file_sizes.size() + c.folder_sizes.size());
        // Deleting every entry gives back exactly what was counted.
        while (list.entry_count() > 0)
            list.remove_at(0);
        EXPECT_EQ(list.total_size(), 0u);
        EXPECT_EQ(list.file_count(), 0u);
    }
}

TEST(PackFileList, TheDocumentCarriesSixtyFourBitSizesAndFolderListings)
{
    TempDir dir;
    sparse_file(dir.path() / "huge.bin", 4831838208u);
    fs::create_directories(dir.path() / "docs" / "sub");
    write_all(dir.path() / "docs" / "a.txt", "abc");
    write_all(dir.path() / "docs" / "sub" / "b.txt", "hello");
    PackFileList list;
    ASSERT_EQ(list.add_file(w(dir.path() / "huge.bin")), PackFileList::Added::ADDED);
    ASSERT_EQ(list.add_folder(w(dir.path() / "docs") + u"/"), PackFileList::Added::ADDED);
    xml& d = list.document();
    ASSERT_EQ(d.go_to_h0("filelist/file", 0), 0);
    char text[64] = "";
    ASSERT_EQ(d.get_text_h0("filelist/file/filesize", text, sizeof text), 0);
    EXPECT_STREQ(text, "4831838208");
    ASSERT_EQ(d.get_attr_h0("filelist/file/dir", text, sizeof text), 0);
    EXPECT_STREQ(text, "no");
    ASSERT_EQ(d.go_to_h0("filelist/file", 1), 0);
    ASSERT_EQ(d.get_attr_h0("filelist/file/dir", text, sizeof text), 0);
    EXPECT_STREQ(text, "yes");
    ASSERT_EQ(d.get_text_h0("filelist/file/shortfilename", text, sizeof text), 0);
    EXPECT_STREQ(text, "docs");
    ASSERT_EQ(d.get_text_h0("filelist/file/no_of_dirfiles", text, sizeof text), 0);
    EXPECT_STREQ(text, "2");
    ASSERT_EQ(d.get_text_h0("filelist/file/dirsize", text, sizeof text), 0);
    EXPECT_STREQ(text, "8");
    EXPECT_EQ(list.file_count(), 3u);
    EXPECT_EQ(list.total_size(), 4831838216u);
}

TEST(PackFileList, NamesAreUniqueWithoutRegardToCaseAndMissingPathsAddNothing)
{
    struct Case {
        const char* what;
        std::vector<std::string> files; // relative to the test folder, added in order
        std::vector<PackFileList::Added> expected;
    } cases[] = {
        {"the same name from another folder", {"a/Report.txt", "b/report.TXT"},
         {PackFileList::Added::ADDED, PackFileList::Added::DUPLICATE}},
        {"a vanished file", {"a/Report.txt", "gone.txt"}, {PackFileList::Added::ADDED, PackFileList::Added::MISSING}},
        {"a folder given as a file", {"a"}, {PackFileList::Added::MISSING}},
        {"different names", {"a/Report.txt", "b/other.txt"}, {PackFileList::Added::ADDED, PackFileList::Added::ADDED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_all((fs::create_directories(dir.path() / "a"), dir.path() / "a" / "Report.txt"), "1");
        write_all((fs::create_directories(dir.path() / "b"), dir.path() / "b" / "report.TXT"), "22");
        write_all(dir.path() / "b" / "other.txt", "333");
        PackFileList list;
        for (std::size_t i = 0; i < c.files.size(); ++i)
            EXPECT_EQ(list.add_file(w(dir.path() / c.files[i])), c.expected[i]) << c.files[i];
    }
}

TEST(CreatePackDialog, TheStoredDefaultCompressionIsPreselected)
{
    TextTable table;
    struct Case {
        const char* what;
        const char* stored; // null: no setting
        int index;
    } cases[] = {
        {"no setting: standard", nullptr, 1},
        {"don't compress", "0", 0},
        {"fast", "2", 2},
        {"an index outside the list selects nothing", "7", -1},
    };
    for (const Case& c : cases) {
        TempDir config;
        ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
        if (c.stored) {
            xml settings;
            settings.create_h0("Settings");
            settings.set_text_h0("Settings/compress/default_compress_method", c.stored);
            ASSERT_EQ(reg_save_xml(u"Settings", &settings), 0);
        }
        CCreatePackDlg dlg;
        EXPECT_EQ(dlg.compress_combo()->currentIndex(), c.index) << c.what;
    }
}

// The toolkit's settings file, which every program of the toolkit run by this OS user shares (here
// below the run's own XDG_CONFIG_HOME, which the test main sets before the application, as the
// toolkit reads it once per process): Add directory and Add file, each chosen or cancelled with
// real clicks in the toolkit's dialog, and then the logout's forgetting of the folders chosen,
// leave it byte for byte as it was before, or as another program wrote it while the dialog was
// open; no folder of this program's user is ever in it.
TEST(CreatePackDialog, AFileDialogLeavesTheToolkitsSharedSettingsAsTheyWere)
{
    const QString shared = QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName();
    const fs::path file(shared.toStdString());
    ASSERT_EQ(file.parent_path().string() + "/", std::string(std::getenv("XDG_CONFIG_HOME")) + "/")
        << "the toolkit's settings are below the run's own configuration folder";
    const std::optional<std::string> found =
        fs::exists(file) ? std::optional<std::string>(read_file_text(file)) : std::nullopt;

    const std::string history = "[FileDialog]\n"
                                "history=file:///home/other/reports, file:///home/other/letters\n"
                                "lastVisited=file:///home/other/reports\n"
                                "qtVersion=6.4.2\n"
                                "shortcuts=file:, file:///home/other\n"
                                "viewMode=Detail\n";
    const std::string groups = "[General]\nstyle=Fusion\n\n[Qt]\ncustomColors\\1=4294967295\nfilesize=1\n";
    // As another program's editor or a person may leave it: order, spacing and a comment of its own.
    const std::string written = "; kept by hand\n[Qt]\nfilesize = 1\n\n[FileDialog]\nlastVisited = file:///home/other\n";
    struct Case {
        const char* what;
        std::optional<std::string> before;    // the file before the browse; none: no file
        std::optional<std::string> meanwhile; // another program writes the file while the dialog is open
    } cases[] = {
        {"no settings file", std::nullopt, std::nullopt},
        {"another program's file dialog history and last folder", history, std::nullopt},
        {"other groups, no file dialog group", groups, std::nullopt},
        {"both, with order, spacing and a comment of another writer's", history + "\n" + groups + written, std::nullopt},
        {"another program makes the file while the dialog is open", std::nullopt, history},
        {"another program adds groups while the dialog is open", history, history + "\n" + groups},
    };
    TempDir dir;
    const fs::path chosen_folder = dir.path() / "first users folder";
    write_all((fs::create_directories(chosen_folder), chosen_folder / "notes.txt"), "notes");
    const QString folder = QString::fromStdString(chosen_folder.string());
    const QString chosen_file = QString::fromStdString((chosen_folder / "notes.txt").string());

    QtUiHooks qt_hooks;
    UiHooks* previous = install_ui_hooks(&qt_hooks);
    for (const Case& c : cases) {
        for (const bool accept : {true, false}) {
            for (const bool folders : {true, false}) {
                const std::string row = std::string(c.what) + (folders ? ", Add directory" : ", Add file") +
                                        (accept ? " chosen" : " cancelled");
                std::error_code ec;
                fs::remove(file, ec);
                if (c.before)
                    write_all(file, *c.before);
                CCreatePackDlg dlg;
                dlg.show();
                ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg)) << row;
                bool answered = false;
                QTimer::singleShot(0, [&] {
                    auto* browse = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                    if (!browse) {
                        ADD_FAILURE() << row << ": no file dialog";
                        if (QWidget* other = QApplication::activeModalWidget())
                            other->close();
                        return;
                    }
                    answered = true;
                    if (c.meanwhile)
                        write_all(file, *c.meanwhile);
                    browse->setDirectory(folder);
                    if (!folders)
                        browse->selectFile(chosen_file);
                    auto* box = browse->findChild<QDialogButtonBox*>();
                    QAbstractButton* button =
                        box ? box->button(accept ? QDialogButtonBox::Open : QDialogButtonBox::Cancel) : nullptr;
                    if (!button) {
                        ADD_FAILURE() << row << ": no button";
                        browse->reject();
                        return;
                    }
                    QTest::mouseClick(button, Qt::LeftButton);
                });
                QTest::mouseClick(folders ? dlg.add_directory_button() : dlg.add_file_button(), Qt::LeftButton);
                EXPECT_TRUE(answered) << row;
                EXPECT_EQ(dlg.list()->topLevelItemCount(), accept ? 1 : 0) << row;
                // The logout forgets the folders chosen to add.
                forget_added_folders();
                const std::optional<std::string>& expected = c.meanwhile ? c.meanwhile : c.before;
                EXPECT_EQ(fs::exists(file), expected.has_value()) << row;
                if (expected && fs::exists(file)) {
                    const std::string now = read_file_text(file);
                    EXPECT_EQ(now, *expected) << row;
                    EXPECT_EQ(now.find("first users folder"), std::string::npos) << row;
                }
            }
        }
    }
    install_ui_hooks(previous);
    std::error_code ec;
    fs::remove(file, ec);
    if (found)
        write_all(file, *found);
}

TEST(CreatePackDialog, AddsFilesAndWebPagesWithTheirFoldersAndWarnsAboutTooBigFolders)
{
    TextTable table;
    ScopedRecordingHooks hooks;
    TempDir dir;
    TempDir config;
    ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
    write_all(dir.path() / "page.html", "<html></html>");
    fs::create_directories(dir.path() / "page_files");
    write_all(dir.path() / "page_files" / "style.css", "body{}");
    write_all(dir.path() / "Notes.txt", "notes");
    fs::create_directories(dir.path() / "other");
    write_all(dir.path() / "other" / "NOTES.TXT", "other notes");
    sparse_file(dir.path() / "big1" / "x.bin", 1610612736u);
    sparse_file(dir.path() / "big2" / "y.bin", 1610612736u);

    CCreatePackDlg dlg;
    EXPECT_FALSE(dlg.ok_button()->isEnabled());
    EXPECT_FALSE(dlg.delete_button()->isEnabled());
    EXPECT_EQ(dlg.compress_combo()->currentIndex(), 1) << "standard compression without a stored default";

    hooks.files_to_choose = {w(dir.path() / "page.html"), w(dir.path() / "Notes.txt"), w(dir.path() / "other/NOTES.TXT")};
    dlg.OnAddFile();
    ASSERT_EQ(dlg.list()->topLevelItemCount(), 3) << "the page, its folder and one of the two notes";
    EXPECT_EQ(dlg.list()->topLevelItem(0)->text(0), "page.html");
    EXPECT_EQ(dlg.list()->topLevelItem(1)->text(0), "page_files");
    EXPECT_EQ(dlg.list()->topLevelItem(1)->text(1), "") << "folders show no size";
    EXPECT_EQ(dlg.list()->topLevelItem(2)->text(0), "Notes.txt");
    EXPECT_EQ(dlg.summary_field()->text(), "Number of files: 3, Total size: 24 bytes");
    EXPECT_FALSE(dlg.ok_button()->isEnabled()) << "no title yet";
    dlg.title_field()->setText("My pack");
    EXPECT_TRUE(dlg.ok_button()->isEnabled());

    // Deleting the page takes its folder along.
    dlg.list()->select_row(0);
    EXPECT_TRUE(dlg.delete_button()->isEnabled());
    dlg.OnDelete();
    ASSERT_EQ(dlg.list()->topLevelItemCount(), 1);
    EXPECT_EQ(dlg.list()->topLevelItem(0)->text(0), "Notes.txt");
    EXPECT_EQ(dlg.summary_field()->text(), "Number of files: 1, Total size: 5 bytes");

    // Each folder that leaves the total too big says so; OK stays off until one goes.
    ChooseFolders folders;
    folders.answers = {QString::fromStdString((dir.path() / "big1").string()),
                       QString::fromStdString((dir.path() / "big2").string())};
    dlg.OnAddDirectory();
    EXPECT_TRUE(hooks.message_boxes.empty());
    EXPECT_TRUE(dlg.ok_button()->isEnabled());
    dlg.OnAddDirectory();
    ASSERT_EQ(hooks.message_boxes.size(), 1u);
    EXPECT_EQ(hooks.message_boxes[0].text, u"Pack is too big. Size of pack cannot exceed 2 GB.");
    EXPECT_FALSE(dlg.ok_button()->isEnabled());
    EXPECT_EQ(last_added_folder(), QString::fromStdString((dir.path() / "big2").string()));
    dlg.list()->select_row(2);
    dlg.OnDelete();
    EXPECT_TRUE(dlg.ok_button()->isEnabled());

    // A single file that alone is more than a pack can hold is told about too.
    sparse_file(dir.path() / "huge.bin", 4831838208u);
    hooks.files_to_choose = {w(dir.path() / "huge.bin")};
    dlg.OnAddFile();
    ASSERT_EQ(hooks.message_boxes.size(), 2u);
    EXPECT_EQ(hooks.message_boxes[1].text, u"Pack is too big. Size of pack cannot exceed 2 GB.");
    EXPECT_FALSE(dlg.ok_button()->isEnabled());
}

// Clicks the dialog's "Add directory" button.
void click_add_directory(CCreatePackDlg& dlg)
{
    QPushButton* add_dir = nullptr;
    for (QPushButton* b : dlg.findChildren<QPushButton*>())
        if (b->text() == "Add directory")
            add_dir = b;
    ASSERT_TRUE(add_dir);
    QTest::mouseClick(add_dir, Qt::LeftButton);
}

// A program blocked in opening a pipe for writing, as a writer waits for its reader: a reader's
// open wakes it, and its writing after the reader has gone again kills it.
class WaitingWriter {
public:
    explicit WaitingWriter(const fs::path& pipe)
    {
        const std::string path = pipe.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(path.c_str(), O_WRONLY);
            while (fd >= 0 && ::write(fd, "x", 1) == 1) {
            }
            ::_exit(0);
        }
    }
    ~WaitingWriter()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Whether the program comes to wait in its open within 10 s (it may not have started yet).
    bool comes_to_wait()
    {
        QElapsedTimer waited;
        waited.start();
        while (!waits_in_open() && waited.elapsed() < 10000)
            QTest::qWait(10);
        return waits_in_open();
    }
    // The program is there and its current system call is the open.
    bool waits_in_open()
    {
        if (pid_ <= 0)
            return false;
        if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
            pid_ = -1; // ended (and reaped)
            return false;
        }
        std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
        long call = -1;
        return in >> call && (call == SYS_openat
#ifdef SYS_open
                              || call == SYS_open
#endif
                             );
    }

private:
    pid_t pid_ = -1;
};

// Add directory, pressed as a person presses it, on a folder holding what the pack's build could
// not read: the folder is refused with a message that names every such entry (twenty at most,
// then how many more) with its reason, and the step that fits each kind among them: read access
// where the system refuses, removing or moving out what holds no file (a pipe, a socket, a
// device, a link that points to nothing). What the list held stays. Pipes, sockets and devices
// (also behind a link) are refused from their kind, unopened: a program waiting to write into a
// pipe still waits. Permission cases need a user whom permissions bind, so they are skipped when
// run as root.
TEST(CreatePackDialog, AFolderHoldingWhatCannotBeReadIsRefusedNamingItAndWhy)
{
    TextTable table;
    ScopedRecordingHooks hooks;
    TempDir config;
    ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
    const bool root = ::geteuid() == 0;
    const std::string not_a_file = u16_to_utf8(rc_text(10343));
    const std::string link_to_nothing = "the link points to nothing";
    const std::string give_access = u16_to_utf8(rc_text(10347));
    const std::string remove_it = u16_to_utf8(rc_text(10348));
    enum Step { ACCESS = 1, REMOVE = 2 };
    // Pipes sub/p00 ... sub/pNN and a dangling link sub/zz: more than the message names.
    auto many = [](const fs::path& f, int pipes) {
        for (int i = 0; i < pipes; ++i) {
            char name[8];
            std::snprintf(name, sizeof name, "p%02d", i);
            ASSERT_EQ(::mkfifo((f / "sub" / name).c_str(), 0600), 0);
        }
        fs::create_symlink(f / "gone.txt", f / "sub" / "zz");
    };
    struct Named {
        std::string entry; // below the folder
        std::string reason;
    };
    auto pipes_named = [&](int from, int to) {
        std::vector<Named> out;
        for (int i = from; i < to; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "sub/p%02d", i);
            out.push_back({name, not_a_file});
        }
        return out;
    };
    struct Case {
        const char* what;
        bool needs_non_root;
        // Spoils folder/sub (a folder beside it, "outside", is free to use); may leave a program
        // that must go on waiting.
        std::function<void(const fs::path& folder, std::unique_ptr<WaitingWriter>& writer)> make;
        std::vector<Named> named;      // the entries named, in the lister's order, with the reason
        std::vector<std::string> left; // entries that cannot be read but are only counted
        int steps;                     // the steps suggested (ACCESS, REMOVE)
    } cases[] = {
        {"a pipe a program waits to write into", false,
         [](const fs::path& f, std::unique_ptr<WaitingWriter>& writer) {
             ASSERT_EQ(::mkfifo((f / "sub" / "pipe").c_str(), 0600), 0);
             writer = std::make_unique<WaitingWriter>(f / "sub" / "pipe");
         },
         {{"sub/pipe", not_a_file}}, {}, REMOVE},
        {"a socket", false,
         [](const fs::path& f, std::unique_ptr<WaitingWriter>&) {
             int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un sa{};
             sa.sun_family = AF_UNIX;
             std::strncpy(sa.sun_path, (f / "sub" / "sock").c_str(), sizeof sa.sun_path - 1);
             ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
             ::listen(s, 1);
             ::close(s); // the socket's entry stays
         },
         {{"sub/sock", not_a_file}}, {}, REMOVE},
        {"a link to a pipe a program waits to write into", false,
         [](const fs::path& f, std::unique_ptr<WaitingWriter>& writer) {
             const fs::path pipe = f.parent_path() / "outside" / "pipe";
             ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
             fs::create_symlink(pipe, f / "sub" / "link");
             writer = std::make_unique<WaitingWriter>(pipe);
         },
         {{"sub/link", not_a_file}}, {}, REMOVE},
        {"a link to a device", false,
         [](const fs::path& f, std::unique_ptr<WaitingWriter>&) { fs::create_symlink("/dev/zero", f / "sub" / "zero"); },
         {{"sub/zero", not_a_file}}, {}, REMOVE},
        {"a link that leads nowhere", false, [](const fs::path& f, std::unique_ptr<WaitingWriter>&) { fs::create_symlink(f / "gone.txt", f / "sub" / "dangling"); },
         {{"sub/dangling", link_to_nothing}}, {}, REMOVE},
        {"a link that loops", false, [](const fs::path& f, std::unique_ptr<WaitingWriter>&) { fs::create_symlink(f / "sub" / "loop", f / "sub" / "loop"); },
         {{"sub/loop", std::strerror(ELOOP)}}, {}, REMOVE},
        {"an unreadable subfolder", true, [](const fs::path& f, std::unique_ptr<WaitingWriter>&) {
             fs::create_directories(f / "sub" / "closed");
             write_all(f / "sub" / "closed" / "x.txt", "x");
             ::chmod((f / "sub" / "closed").c_str(), 0);
         },
         {{"sub/closed", std::strerror(EACCES)}}, {}, ACCESS},
        {"a subfolder that lists but does not open its entries", true, [](const fs::path& f, std::unique_ptr<WaitingWriter>&) {
             fs::create_directories(f / "sub" / "shut");
             write_all(f / "sub" / "shut" / "x.txt", "x");
             ::chmod((f / "sub" / "shut").c_str(), 0444);
         },
         {{"sub/shut/x.txt", std::strerror(EACCES)}}, {}, ACCESS},
        {"an unreadable file", true, [](const fs::path& f, std::unique_ptr<WaitingWriter>&) {
             write_all(f / "sub" / "b.txt", "b");
             ::chmod((f / "sub" / "b.txt").c_str(), 0);
         },
         {{"sub/b.txt", std::strerror(EACCES)}}, {}, ACCESS},
        {"twenty pipes: every one named, with the link that leads nowhere after them", false,
         [&](const fs::path& f, std::unique_ptr<WaitingWriter>&) { many(f, 19); },
         [&] { auto v = pipes_named(0, 19); v.push_back({"sub/zz", link_to_nothing}); return v; }(), {}, REMOVE},
        {"more than twenty: the first twenty named, the rest counted", false,
         [&](const fs::path& f, std::unique_ptr<WaitingWriter>&) { many(f, 23); },
         pipes_named(0, 20), {"sub/p20", "sub/p21", "sub/p22", "sub/zz"}, REMOVE},
        {"an unreadable file among pipes: each kind with its step", true,
         [&](const fs::path& f, std::unique_ptr<WaitingWriter>&) {
             many(f, 2);
             write_all(f / "sub" / "b.txt", "b");
             ::chmod((f / "sub" / "b.txt").c_str(), 0);
         },
         {{"sub/b.txt", std::strerror(EACCES)}, {"sub/p00", not_a_file}, {"sub/p01", not_a_file}, {"sub/zz", link_to_nothing}}, {},
         ACCESS | REMOVE},
        {"a pipe whose name holds a line break, a tab and a line separator: named on its one line, each shown as a sign", false,
         [](const fs::path& f, std::unique_ptr<WaitingWriter>&) {
             ASSERT_EQ(::mkfifo((f / "sub" / "a\nb\tc\u2028d").c_str(), 0600), 0);
         },
         {{"sub/a\u240Ab\u2409c\uFFFDd", not_a_file}}, {}, REMOVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_non_root && root) {
            std::printf("[ SKIPPED  ] %s: permissions do not bind root\n", c.what);
            continue;
        }
        TempDir dir;
        const fs::path folder = dir.path() / "Folder";
        fs::create_directories(folder / "sub");
        write_all(folder / "a.txt", "readable");
        write_all(dir.path() / "kept.txt", "kept");
        fs::create_directories(dir.path() / "outside");
        std::unique_ptr<WaitingWriter> writer;
        ASSERT_NO_FATAL_FAILURE(c.make(folder, writer));
        if (writer)
            ASSERT_TRUE(writer->comes_to_wait()) << "the writer waits for a reader";

        CCreatePackDlg dlg;
        dlg.show();
        hooks.files_to_choose = {w(dir.path() / "kept.txt")};
        dlg.OnAddFile();
        ASSERT_EQ(dlg.list()->topLevelItemCount(), 1);
        hooks.message_boxes.clear();
        ChooseFolders folders;
        folders.answers = {QString::fromStdString(folder.string())};
        ASSERT_NO_FATAL_FAILURE(click_add_directory(dlg));

        ASSERT_EQ(hooks.message_boxes.size(), 1u) << "the refusal is told";
        std::string told = u16_to_utf8(hooks.message_boxes[0].text);
        EXPECT_NE(told.find("The folder " + folder.string() + " was not added"), std::string::npos) << told;
        // Each entry on a line of its own, with its reason, in the lister's order.
        std::size_t after = 0;
        for (const Named& n : c.named) {
            const std::string line = "\n" + (folder / n.entry).string() + " cannot be read (" + n.reason + ")\n";
            const std::size_t at = told.find(line);
            EXPECT_NE(at, std::string::npos) << n.entry << " named with its reason:\n" << told;
            EXPECT_TRUE(at == std::string::npos || at >= after) << n.entry << " in the lister's order";
            after = at == std::string::npos ? after : at;
        }
        for (const std::string& entry : c.left)
            EXPECT_EQ(told.find((folder / entry).string()), std::string::npos) << entry << " is only counted";
        if (c.left.empty())
            EXPECT_EQ(told.find("... and"), std::string::npos) << told;
        else
            EXPECT_NE(told.find("\n... and " + std::to_string(c.left.size()) + " more\n"), std::string::npos) << told;
        EXPECT_EQ(told.find(std::strerror(ENOENT)), std::string::npos) << "a link that leads nowhere is said so: " << told;
        EXPECT_EQ(told.find(give_access) != std::string::npos, (c.steps & ACCESS) != 0) << told;
        EXPECT_EQ(told.find(remove_it) != std::string::npos, (c.steps & REMOVE) != 0) << told;
        ASSERT_EQ(dlg.list()->topLevelItemCount(), 1) << "what the list held stays; nothing of the folder";
        EXPECT_EQ(dlg.list()->topLevelItem(0)->text(0), "kept.txt");
        EXPECT_EQ(dlg.summary_field()->text(), "Number of files: 1, Total size: 4 bytes");
        if (writer) {
            EXPECT_TRUE(writer->waits_in_open()) << "the pipe was opened: its writer woke";
        }
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
        for (auto& e : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
            std::error_code ec;
            if (!e.is_symlink(ec) && e.is_directory(ec))
                ::chmod(e.path().c_str(), 0700);
        }
        ::chmod((folder / "sub" / "closed").c_str(), 0700);
        ::chmod((folder / "sub" / "shut").c_str(), 0700);
    }

    // An unreadable file chosen with Add file is named with its reason too.
    if (!root) {
        TempDir dir;
        write_all(dir.path() / "b.txt", "b");
        ::chmod((dir.path() / "b.txt").c_str(), 0);
        CCreatePackDlg dlg;
        hooks.message_boxes.clear();
        hooks.files_to_choose = {w(dir.path() / "b.txt")};
        dlg.OnAddFile();
        ASSERT_EQ(hooks.message_boxes.size(), 1u);
        EXPECT_EQ(u16_to_utf8(hooks.message_boxes[0].text),
                  "Can't read " + (dir.path() / "b.txt").string() + ": " + std::strerror(EACCES) +
                      ". Check that you may read it, or leave it out.");
        EXPECT_EQ(dlg.list()->topLevelItemCount(), 0);
    }
}

// A folder without data is added, and since OK stays grey the user is told why.
TEST(CreatePackDialog, AFolderWithoutDataSaysWhyOKStaysGrey)
{
    TextTable table;
    ScopedRecordingHooks hooks;
    TempDir config;
    ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
    TempDir dir;
    fs::create_directories(dir.path() / "Empty" / "inner");
    write_all(dir.path() / "Empty" / "inner" / "zero.txt", "");
    CCreatePackDlg dlg;
    dlg.show();
    QTest::keyClicks(dlg.title_field(), "Nothing");
    ChooseFolders folders;
    folders.answers = {QString::fromStdString((dir.path() / "Empty").string())};
    ASSERT_NO_FATAL_FAILURE(click_add_directory(dlg));
    EXPECT_EQ(dlg.list()->topLevelItemCount(), 1);
    EXPECT_FALSE(dlg.ok_button()->isEnabled());
    ASSERT_EQ(hooks.message_boxes.size(), 1u);
    EXPECT_EQ(u16_to_utf8(hooks.message_boxes[0].text),
              "The folder " + (dir.path() / "Empty").string() +
                  " holds no data (no files, or only empty ones). A pack needs at least one byte: OK stays "
                  "unavailable until you add a file that holds data.");
}

class CreatePackServerTest : public PackServerTest {};

TEST_F(CreatePackServerTest, PacksOfFilesAndFoldersWithEachCompressionArriveIntact)
{
    TextTable table;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    fs::path src = files() / "source";
    fs::create_directories(src / "tree" / "sub");
    write_all(src / "single.txt", "a single file\n");
    write_all(src / "tree" / "x.txt", std::string(20000, 'x'));
    write_all(src / "tree" / "sub" / "y.bin", random_bytes(70000, 3));
    write_all(src / "tree" / "sub" / "empty", "");

    struct Case {
        const char* what;
        int compress;
    } cases[] = {{"don't compress", 0}, {"standard", 1}, {"fast", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string title = std::string("Pack ") + c.what;
        CCreatePackDlg dlg;
        hooks_.files_to_choose = {w(src / "single.txt")};
        dlg.OnAddFile();
        ChooseFolders folders;
        folders.answers = {QString::fromStdString((src / "tree").string())};
        dlg.OnAddDirectory();
        dlg.title_field()->setText(QString::fromStdString(title));
        dlg.compress_combo()->setCurrentIndex(c.compress);
        ASSERT_TRUE(dlg.ok_button()->isEnabled());
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_TRUE(box_texts().empty()) << u16_to_utf8(box_texts().empty() ? u"" : box_texts()[0]);

        std::string id = id_of(title);
        ASSERT_FALSE(id.empty()) << "the pack is listed in the catalog";
        ASSERT_EQ(select_pack(id), 0);
        int compress = -1;
        ASSERT_EQ(DataMan::get_cur_pack_compress(&compress), 0);
        EXPECT_EQ(compress, c.compress);
        {
            // Its details: the folders and files as packed.
            CFileListDlg details;
            QTreeWidgetItem* root = details.tree()->topLevelItem(0);
            ASSERT_EQ(root->childCount(), 1);
            EXPECT_EQ(root->child(0)->text(0), "tree");
            ASSERT_EQ(root->child(0)->childCount(), 1);
            EXPECT_EQ(root->child(0)->child(0)->text(0), "sub");
            ASSERT_TRUE(details.SelectFolder("tree/sub"));
            ASSERT_EQ(details.list()->topLevelItemCount(), 2);
            EXPECT_EQ(details.list()->topLevelItem(0)->text(0), "empty");
            EXPECT_EQ(details.list()->topLevelItem(1)->text(0), "y.bin");
            EXPECT_EQ(details.list()->topLevelItem(1)->text(2), "70,000");
        }
        std::string bytes = download();
        fs::path copy = files() / "download.pack";
        write_all(copy, bytes);
        std::map<std::string, std::string> got = extract(copy);
        fs::remove(copy);
        std::map<std::string, std::string> want = {
            {"single.txt", read_all(src / "single.txt")},
            {"tree/x.txt", read_all(src / "tree" / "x.txt")},
            {"tree/sub/y.bin", read_all(src / "tree" / "sub" / "y.bin")},
            {"tree/sub/empty", ""},
        };
        EXPECT_EQ(got, want);
        ASSERT_EQ(select_dir(""), 0);
    }
}

TEST_F(CreatePackServerTest, AFailedBuildKeepsTheDialogOpenWithItsList)
{
    TextTable table;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    fs::path src = files() / "source";
    fs::create_directories(src);
    write_all(src / "a.txt", "abc");
    write_all(src / "b.txt", "defg");
    CCreatePackDlg dlg;
    hooks_.files_to_choose = {w(src / "a.txt"), w(src / "b.txt")};
    dlg.OnAddFile();
    dlg.title_field()->setText("Fails");
    fs::remove(src / "b.txt"); // vanishes before OK
    std::size_t before = cached().size();
    dlg.OnOK();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(dlg.isEnabled());
    EXPECT_EQ(dlg.list()->topLevelItemCount(), 2);
    ASSERT_FALSE(box_texts().empty());
    EXPECT_NE(box_texts()[0].find(u"b.txt"), std::u16string::npos) << "the missing file is named";
    EXPECT_EQ(cached().size(), before) << "nothing reached the server";
}

// A file of a chosen folder that stops being one the build can read after Add directory checked
// it: replaced with a pipe (a program waiting to write into it, or none), with a link that points
// to nothing, or made unreadable. OK, pressed as a person presses it, builds: the message names
// the file, the reason and the step that fits; the build never waits on the pipe nor wakes its
// writer; nothing reaches the server, no pack is left in the work folder, and the dialog keeps
// its list for another try.
TEST_F(CreatePackServerTest, AFileThatCannotBeReadAtTheBuildIsNamedWithItsReasonAndNothingIsLeft)
{
    TextTable table;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    const bool root = ::geteuid() == 0;
    const std::string remove_it = ". Remove it, or leave it out of the pack, and make the pack again.";
    const std::string give_access = ". Check that you may read it, or leave it out.";
    struct Case {
        const char* what;
        bool needs_non_root;
        std::function<void(const fs::path& file, std::unique_ptr<WaitingWriter>& writer)> spoil;
        std::string reason, step;
    } cases[] = {
        {"a pipe, nobody writing", false,
         [](const fs::path& f, std::unique_ptr<WaitingWriter>&) {
             fs::remove(f);
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         },
         u16_to_utf8(rc_text(10343)), remove_it},
        {"a pipe a program waits to write into", false,
         [](const fs::path& f, std::unique_ptr<WaitingWriter>& writer) {
             fs::remove(f);
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
             writer = std::make_unique<WaitingWriter>(f);
         },
         u16_to_utf8(rc_text(10343)), remove_it},
        {"a link that points to nothing", false,
         [](const fs::path& f, std::unique_ptr<WaitingWriter>&) {
             fs::remove(f);
             fs::create_symlink(f.parent_path() / "gone.txt", f);
         },
         "the link points to nothing", remove_it},
        {"a file made unreadable", true, [](const fs::path& f, std::unique_ptr<WaitingWriter>&) { ::chmod(f.c_str(), 0); },
         std::strerror(EACCES), give_access},
    };
    char16_t work[PATH_BUF_UNITS] = {};
    ASSERT_EQ(get_work_dir(work, PATH_BUF_UNITS), 0);
    const fs::path work_dir = fs::u8path(u16_to_utf8(work));
    auto work_files = [&] {
        std::set<std::string> names;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(work_dir, ec))
            names.insert(e.path().filename().string());
        return names;
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_non_root && root) {
            std::printf("[ SKIPPED  ] %s: permissions do not bind root\n", c.what);
            continue;
        }
        const fs::path folder = files() / ("Folder" + std::to_string(++round));
        fs::create_directories(folder / "sub");
        write_all(folder / "a.txt", std::string(5000, 'a'));
        write_all(folder / "sub" / "b.txt", std::string(7000, 'b'));
        write_all(folder / "sub" / "c.txt", std::string(3000, 'c'));
        CCreatePackDlg dlg;
        dlg.show();
        ChooseFolders folders;
        folders.answers = {QString::fromStdString(folder.string())};
        ASSERT_NO_FATAL_FAILURE(click_add_directory(dlg));
        ASSERT_EQ(dlg.list()->topLevelItemCount(), 1) << "the folder passed the check";
        QTest::keyClicks(dlg.title_field(), "Swapped");
        ASSERT_TRUE(dlg.ok_button()->isEnabled());

        const fs::path spoiled = folder / "sub" / "b.txt";
        std::unique_ptr<WaitingWriter> writer;
        ASSERT_NO_FATAL_FAILURE(c.spoil(spoiled, writer));
        if (writer)
            ASSERT_TRUE(writer->comes_to_wait()) << "the writer waits for a reader";
        const std::set<std::string> work_before = work_files();
        const std::size_t catalog_before = cached().size();
        hooks_.message_boxes.clear();
        QTest::mouseClick(dlg.ok_button(), Qt::LeftButton);

        ASSERT_EQ(box_texts().size(), 1u) << "one message tells the failure";
        EXPECT_EQ(u16_to_utf8(box_texts()[0]), "Can't read " + spoiled.string() + ": " + c.reason + c.step);
        EXPECT_NE(dlg.result(), QDialog::Accepted);
        EXPECT_TRUE(dlg.isEnabled());
        EXPECT_EQ(dlg.list()->topLevelItemCount(), 1) << "the list stays for another try";
        EXPECT_EQ(cached().size(), catalog_before) << "nothing reached the server";
        EXPECT_EQ(work_files(), work_before) << "no pack, whole or half, is left in the work folder";
        if (writer) {
            EXPECT_TRUE(writer->waits_in_open()) << "the pipe was opened: its writer woke";
        }
        ::chmod(spoiled.c_str(), 0600);
    }
}

} // namespace

namespace {

// Files and a folder whose names and title carry markup, quotes, "]]>", non-ASCII, spaces and
// leading dots: chosen in the dialog, packed, listed in the details and unpacked under the same
// names with the same bytes.
TEST_F(CreatePackServerTest, NamesAndTitlesWithMarkupArriveUnchanged)
{
    TextTable table;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    const std::vector<std::string> names = {
        "<i>note.txt", "Tom & Jerry.txt", "&lt;not an entity&gt;", "say \"hi\" 'there'.txt", "x]]>y.txt",
        "<![CDATA[z", "Fjörð ✓ 日本.txt", "  spaced .txt ", ".hidden", "a|b>c", "what?.txt", "a*b.txt",
        "c:d.txt", "all :?* three",
    };
    const std::string folder = "<dir> & \"more\"";
    const std::string title = "<b>Title</b> & \"quotes\" ]]> ünï";
    fs::path src = files() / "markup";
    fs::create_directories(src / fs::u8path(folder));
    std::vector<std::u16string> chosen;
    std::map<std::string, std::string> want;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string body = names[i] + std::string(i * 100, char('a' + i));
        write_all(src / fs::u8path(names[i]), body);
        write_all(src / fs::u8path(folder) / fs::u8path(names[i]), body + "!");
        chosen.push_back(w(src / fs::u8path(names[i])));
        want[names[i]] = body;
        want[folder + "/" + names[i]] = body + "!";
    }
    CCreatePackDlg dlg;
    hooks_.files_to_choose = chosen;
    dlg.OnAddFile();
    ChooseFolders folders;
    folders.answers = {QString::fromStdString((src / fs::u8path(folder)).string())};
    dlg.OnAddDirectory();
    dlg.title_field()->setText(QString::fromStdString(title));
    ASSERT_TRUE(dlg.ok_button()->isEnabled());
    dlg.OnOK();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(box_texts().empty()) << u16_to_utf8(box_texts().empty() ? u"" : box_texts()[0]);

    std::string id = id_of(title);
    ASSERT_FALSE(id.empty()) << "the pack is listed under its title";
    ASSERT_EQ(select_pack(id), 0);
    {
        CFileListDlg details;
        QTreeWidgetItem* root = details.tree()->topLevelItem(0);
        ASSERT_EQ(root->childCount(), 1);
        EXPECT_EQ(root->child(0)->text(0), QString::fromStdString(folder));
        for (const QString& where : {QString(), QString::fromStdString(folder)}) {
            SCOPED_TRACE(where.toStdString());
            ASSERT_TRUE(details.SelectFolder(where));
            std::set<std::string> listed;
            for (int i = 0; i < details.list()->topLevelItemCount(); ++i)
                listed.insert(details.list()->topLevelItem(i)->text(0).toStdString());
            EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));
        }
    }
    std::string bytes = download();
    fs::path copy = files() / "download.pack";
    write_all(copy, bytes);
    std::map<std::string, std::string> got = extract(copy);
    fs::remove(copy);
    EXPECT_EQ(got, want);
}

// A chosen file or folder whose name cannot be packed (a wildcard in it) is told about and left
// out; a chosen path that is simply gone adds nothing and says nothing; a folder holding such a
// name is told about at OK and the dialog stays open with its list.
TEST_F(CreatePackServerTest, NamesThatCannotBePackedAreToldAndLeftOut)
{
    // Only control characters keep a name out of a pack; the message names it and says what to do.
    TextTable table;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    fs::path src = files() / "refused";
    fs::create_directories(src / "line\nbreak");
    fs::create_directories(src / "holds");
    write_all(src / "tab\there.txt", "q");
    write_all(src / "line\nbreak" / "in.txt", "i");
    write_all(src / "holds" / "a\tb.txt", "s");
    write_all(src / "fine.txt", "f");
    CCreatePackDlg dlg;
    hooks_.files_to_choose = {w(src / "tab\there.txt"), w(src / "gone.txt"), w(src / "fine.txt")};
    dlg.OnAddFile();
    ASSERT_EQ(box_texts().size(), 1u);
    EXPECT_NE(box_texts()[0].find(w(src / "tab\there.txt")), std::u16string::npos) << u16_to_utf8(box_texts()[0]);
    EXPECT_NE(box_texts()[0].find(u"control character"), std::u16string::npos);
    EXPECT_NE(box_texts()[0].find(u"Rename it"), std::u16string::npos);
    EXPECT_EQ(dlg.list()->topLevelItemCount(), 1);
    ChooseFolders folders;
    folders.answers = {QString::fromStdString((src / "line\nbreak").string()),
                       QString::fromStdString((src / "holds").string())};
    dlg.OnAddDirectory();
    EXPECT_EQ(box_texts().size(), 2u);
    EXPECT_EQ(dlg.list()->topLevelItemCount(), 1);
    dlg.OnAddDirectory();
    ASSERT_EQ(dlg.list()->topLevelItemCount(), 2) << "the folder itself has a usable name";
    std::size_t before = cached().size();
    dlg.title_field()->setText("Refused");
    dlg.OnOK();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(dlg.isEnabled());
    ASSERT_EQ(box_texts().size(), 3u);
    EXPECT_NE(box_texts().back().find(w(src / "holds" / "a\tb.txt")), std::u16string::npos)
        << "the file inside the folder is named: " << u16_to_utf8(box_texts().back());
    EXPECT_EQ(cached().size(), before) << "nothing reached the server";
}

} // namespace

namespace {

// A dialog with two large files chosen and a title, waiting for OK.
void choose_large_files(CCreatePackDlg& dlg, ScopedRecordingHooks& hooks, const fs::path& src, const char* title)
{
    fs::create_directories(src);
    write_all(src / "big1.bin", random_bytes(sized_for_build(3000000, 1500000), 11));
    write_all(src / "big2.bin", random_bytes(sized_for_build(3000000, 1500000), 12));
    hooks.files_to_choose = {w(src / "big1.bin"), w(src / "big2.bin")};
    dlg.OnAddFile();
    dlg.title_field()->setText(title);
}

} // namespace

// The progress window of a job started in a modal dialog belongs to that dialog: it is shown
// above it and its Cancel takes a real click while the dialog runs modally; the job stops, the
// dialog stays open, and nothing half done is left on the server or on disk.
TEST_F(CreatePackServerTest, CancelInTheProgressWindowTakesAClickWhileTheDialogRunsModally)
{
    TextTable table;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    // A pack large enough for the progress window, for the download cases.
    std::map<std::string, std::string> content = {{"big1.bin", random_bytes(sized_for_build(3000000, 1500000), 21)},
                                                  {"big2.bin", random_bytes(sized_for_build(3000000, 1500000), 22)}};
    ASSERT_EQ(DataMan::new_pack(w(build_pack(content, "Stored")).c_str(), "", nullptr), 0) << get_error_code();
    const std::string stored = id_of("Stored");
    ASSERT_FALSE(stored.empty());
    const fs::path target = files() / "target";
    fs::create_directories(target);
    ChooseFolders folders;

    struct Case {
        const char* what;
        std::function<std::unique_ptr<QDialog>()> open;
        std::function<void(QDialog&)> start; // from the dialog's event loop
    } cases[] = {
        {"Create pack: packing and upload",
         [&]() -> std::unique_ptr<QDialog> {
             auto dlg = std::make_unique<CCreatePackDlg>();
             choose_large_files(*dlg, hooks_, files() / "source", "Cancelled");
             return dlg;
         },
         [](QDialog& dlg) { QTest::mouseClick(static_cast<CCreatePackDlg&>(dlg).ok_button(), Qt::LeftButton); }},
        {"Pack details: download into a folder",
         [&]() -> std::unique_ptr<QDialog> {
             EXPECT_EQ(select_pack(stored), 0);
             return std::make_unique<CFileListDlg>();
         },
         [&](QDialog& dlg) {
             folders.answers = {QString::fromStdString(target.string())};
             static_cast<CFileListDlg&>(dlg).OnDownloadPack();
         }},
        {"Pack details: the work copy for viewing",
         [&]() -> std::unique_ptr<QDialog> {
             EXPECT_EQ(select_pack(stored), 0);
             return std::make_unique<CFileListDlg>();
         },
         [](QDialog& dlg) {
             auto& details = static_cast<CFileListDlg&>(dlg);
             details.SelectFolder("");
             details.ViewFile(0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hooks_.clear();
        // Every job of a few KiB shows the window, whatever earlier jobs of the process learned.
        ASSERT_EQ(reg_save_string(u"progress", u"8,8"), 0);
        progress_session::reset_thresholds();
        std::size_t before = cached().size();
        int temps = work_temp_files();
        std::unique_ptr<QDialog> dlg = c.open();
        ASSERT_TRUE(dlg);
        CancelledJob run = cancel_while_modal(*dlg, [&] { c.start(*dlg); });
        EXPECT_TRUE(run.clicked) << "the progress window was shown";
        EXPECT_EQ(run.parent_seen, dlg.get()) << "the window belongs to the modal dialog";
        EXPECT_TRUE(run.closed) << "after the cancel the dialog stays open";
        EXPECT_NE(dlg->result(), QDialog::Accepted);
        EXPECT_EQ(cached().size(), before) << "nothing reached the server";
        EXPECT_EQ(work_temp_files(), temps) << "no pack file is left";
        if (auto* details = qobject_cast<CFileListDlg*>(dlg.get())) {
            EXPECT_FALSE(details->extracted()) << "a cancelled copy is no work copy";
            std::u16string work = details->work_folder();
            dlg.reset();
            EXPECT_TRUE(work.empty() || !fs::exists(u16_to_utf8(work))) << "the half-made copy is gone";
        }
        EXPECT_TRUE(fs::is_empty(target)) << "nothing was unpacked";
        ViewerSession::FinishSessions();
    }
    progress_session::reset_thresholds(); // later tests read their own setting
}

// The server dies during the upload: one message, and the dialog stays open with its title and
// files so that the user can send them again.
TEST_F(CreatePackServerTest, TheServerDyingDuringTheUploadKeepsTheDialogAndItsInput)
{
    TextTable table;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    CCreatePackDlg dlg;
    dlg.show();
    ASSERT_NO_FATAL_FAILURE(choose_large_files(dlg, hooks_, files() / "source", "Interrupted"));
    bool killed = false;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        CProgressDlg* progress = progress_session::window();
        if (!killed && progress && progress->state().phase() == 3) { // the upload runs
            killed = true;
            ::kill(server_.pid(), SIGKILL);
        }
    });
    watch.start();
    QTest::mouseClick(dlg.ok_button(), Qt::LeftButton);
    watch.stop();
    ASSERT_TRUE(killed) << "the upload was under way";
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(dlg.isEnabled());
    EXPECT_EQ(dlg.title_field()->text(), "Interrupted");
    EXPECT_EQ(dlg.list()->topLevelItemCount(), 2);
    std::string shown;
    for (const std::u16string& t : box_texts())
        shown += u16_to_utf8(t) + "\n";
    EXPECT_EQ(box_texts().size(), 1u) << shown;
    server_.stop(nullptr);
    ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
}
