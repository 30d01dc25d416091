// The pack details window: its folder tree and summary rules, and against the real server the
// folders and files of a pack, viewing with scripted viewers (one that edits the file, one that
// returns at once and the file changes later), the pack replaced only when the user agrees, with
// every stored name kept, and the edited files kept (never deleted) when the user declines or the
// replacement fails. After the window closed its copy stays with the viewer sessions.
#include "PackTestSupport.h"
#include "fit_test_support.h"
#include "test_client_app_support.h"
#include "client/SharedControls.h"
#include "client/ViewerSession.h"
#include "client/common/FolderDialog.h"
#include "client/dialogs/FileListDlg.h"
#include "client/dialogs/PackJob.h"
#include "Win/WinProcess.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QStatusBar>
#include <QScrollBar>
#include <QHeaderView>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace packtest;

std::vector<PackFileInfo> infos(const std::vector<std::u16string>& names)
{
    std::vector<PackFileInfo> out;
    for (const std::u16string& n : names) {
        PackFileInfo f;
        f.index = int(out.size());
        f.name = n;
        std::size_t at = n.find_last_of(u"/\\");
        f.folder = at == std::u16string::npos ? u"" : n.substr(0, at);
        f.short_name = at == std::u16string::npos ? n : n.substr(at + 1);
        out.push_back(f);
    }
    return out;
}

TEST(PackDetailsRules, FoldersOfAPackAndItsSummary)
{
    struct Case {
        const char* what;
        std::vector<std::u16string> names;
        std::vector<std::u16string> folders;
    } cases[] = {
        {"everything at the top level", {u"x.txt", u"y.txt"}, {}},
        {"nested folders get their ancestors", {u"a/b/x.txt", u"c/y.txt"}, {u"a", u"a/b", u"c"}},
        {"a deep folder alone", {u"p/q/r/s.txt"}, {u"p", u"p/q", u"p/q/r"}},
        {"sorted by path", {u"z/1", u"b/2", u"B2/3"}, {u"b", u"B2", u"z"}},
    };
    for (const Case& c : cases) {
        std::vector<std::u16string> got;
        for (const PackFolder& f : pack_folders(infos(c.names)))
            got.push_back(f.path);
        EXPECT_EQ(got, c.folders) << c.what;
    }
    std::vector<PackFileInfo> files = infos({u"a/x.txt", u"A/x.txt", u"a/b/y.txt", u"top"});
    EXPECT_EQ(files_in_folder(files, u"a"), std::vector<int>{0}) << "the folder matches with its case";
    EXPECT_EQ(files_in_folder(files, u""), std::vector<int>{3});
    std::vector<PackFolder> folders = pack_folders(files);
    ASSERT_EQ(folders.size(), 3u) << "a and A are two folders";
    EXPECT_EQ(folders[2].path, u"a/b");
    EXPECT_EQ(folders[2].name, u"b");

    RcTableView saved = rc_installed_table();
    rc_install_table(client_rc_rows, client_rc_row_count);
    rc_set_language(0);
    EXPECT_EQ(pack_summary(2, 1, 100, 50),
              u"2 file(s) in 1 folder(s). Total size of file(s) 0.1 MB, size of pack 0.1 MB.");
    EXPECT_EQ(pack_summary(3, 4, 3u << 20, 1572864),
              u"3 file(s) in 4 folder(s). Total size of file(s) 3.0 MB, size of pack 1.5 MB.");
    rc_install_table(saved.rows, saved.count);
}

TEST(PackDetailsRules, ChangesAreFoundByContentStampAndPresence)
{
    TempDir dir;
    fs::create_directories(dir.path() / "a");
    write_all(dir.path() / "a" / "x.txt", "one");
    write_all(dir.path() / "top.txt", "two");
    std::u16string folder = utf8_to_u16(dir.path().string());
    auto before = folder_stamps(folder);
    EXPECT_EQ(before.size(), 2u);
    EXPECT_TRUE(changed_files(before, folder_stamps(folder)).empty());
    write_all(dir.path() / "a" / "x.txt", "ONE"); // same size, new content
    write_all(dir.path() / "new.txt", "3"); // not the pack's: an editor's backup, say
    fs::remove(dir.path() / "top.txt");
    EXPECT_EQ(changed_files(before, folder_stamps(folder)), (std::vector<std::u16string>{u"a/x.txt", u"top.txt"}));
}

class PackDetailsTest : public PackServerTest {
protected:
    void SetUp() override
    {
        PackServerTest::SetUp();
        rc_install_table(client_rc_rows, client_rc_row_count);
        rc_set_language(0);
        ViewerSession::SetKeptFolder(utf8_to_u16((dir_.path() / "kept").string()));
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
        // Two files of one name in different folders, a nested folder and a top-level file.
        content_ = {{"a/b/x.txt", "deep x\n"}, {"c/x.txt", "other x\n"}, {"top.txt", random_bytes(3000, 9)}};
        fs::path src = files() / "content";
        char16_t pack_path[PATH_BUF_UNITS];
        ASSERT_EQ(make_temp_file_name(pack_path, PATH_BUF_UNITS), 0);
        Pack p;
        ASSERT_EQ(p.begin_pack(pack_path, "Details <i>x</i>", "Osmundel", kVaultKey), 0);
        for (const auto& [name, bytes] : content_) {
            fs::create_directories((src / name).parent_path());
            write_all(src / name, bytes);
            ASSERT_EQ(p.add_file(utf8_to_u16((src / name).string()).c_str(), utf8_to_u16(name).c_str(), {}, 2), 0);
        }
        ASSERT_EQ(p.end_pack(2, {}), 0);
        ASSERT_EQ(DataMan::new_pack(pack_path, "", nullptr), 0) << get_error_code();
        id_ = id_of("Details <i>x</i>");
        ASSERT_FALSE(id_.empty());
        ASSERT_EQ(select_pack(id_), 0);
        original_ = download();
        previous_chooser_ = CFileListDlg::SetCommandChooser([this](QWidget*, const std::u16string&) { return command_; });
    }

    void TearDown() override
    {
        CFileListDlg::SetCommandChooser(previous_chooser_);
        hooks_.answers.clear();
        ViewerSession::FinishSessions();
        ViewerSession::SetKeptFolder(u"");
        PackServerTest::TearDown();
    }

    // A viewer program: a shell script with the body, taking the file as $1.
    std::u16string viewer(const std::string& name, const std::string& body)
    {
        fs::path script = files() / name;
        write_all(script, "#!/bin/sh\n" + body + "\n");
        ::chmod(script.c_str(), 0755);
        return utf8_to_u16(command_template_quote(script.string()) + " %s");
    }

    // The pack on the server now: stored name -> bytes.
    std::map<std::string, std::string> server_content()
    {
        EXPECT_EQ(select_pack(id_), 0);
        fs::path copy = files() / "now.pack";
        write_all(copy, download());
        auto got = extract(copy);
        fs::remove(copy);
        return got;
    }

    int row_of(CFileListDlg& dlg, const QString& name)
    {
        for (int i = 0; i < dlg.list()->topLevelItemCount(); ++i)
            if (dlg.list()->topLevelItem(i)->text(0) == name)
                return i;
        return -1;
    }

    std::map<std::string, std::string> content_;
    std::string id_, original_;
    std::u16string command_;
    CFileListDlg::CommandChooser previous_chooser_;
};

TEST_F(PackDetailsTest, FoldersAndFilesAreShownAsInThePack)
{
    CFileListDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "Pack details - 'Details <i>x</i>'");
    QTreeWidgetItem* root = dlg.tree()->topLevelItem(0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->text(0), "Osmundel/Details <i>x</i>") << "the display path, as plain text";
    ASSERT_EQ(root->childCount(), 2);
    EXPECT_EQ(root->child(0)->text(0), "a");
    EXPECT_EQ(root->child(0)->child(0)->text(0), "b");
    EXPECT_EQ(root->child(1)->text(0), "c");
    EXPECT_EQ(dlg.summary(), "3 file(s) in 4 folder(s). Total size of file(s) 0.1 MB, size of pack 0.1 MB.");
    EXPECT_EQ(dlg.list()->topLevelItemCount(), 0) << "no folder chosen yet";
    ASSERT_TRUE(dlg.SelectFolder("a/b"));
    ASSERT_EQ(dlg.list()->topLevelItemCount(), 1);
    EXPECT_EQ(dlg.list()->topLevelItem(0)->text(0), "x.txt");
    EXPECT_EQ(dlg.list()->topLevelItem(0)->text(2), "7");
    ASSERT_TRUE(dlg.SelectFolder(""));
    ASSERT_EQ(dlg.list()->topLevelItemCount(), 1);
    EXPECT_EQ(dlg.list()->topLevelItem(0)->text(2), "3,000");
    EXPECT_FALSE(dlg.SelectFolder("a/missing"));

    // Opened at a folder and a file, as the search does.
    CFileListDlg at;
    at.SetStartFolder("c");
    at.SetStartFile("x.txt");
    at.show();
    EXPECT_EQ(at.list()->selected_row(), 0);
    fit_test::expect_columns_fit(at.list(), "Pack details"); // the date and time whole
    EXPECT_TRUE(box_texts().empty());
    CFileListDlg missing;
    missing.SetStartFolder("gone");
    missing.show();
    EXPECT_EQ(box_texts(), std::vector<std::u16string>{u"Directory gone not exist."});
    clear_hooks();
    CFileListDlg no_file;
    no_file.SetStartFolder("c");
    no_file.SetStartFile("nope.txt");
    no_file.show();
    ASSERT_TRUE(no_file.SelectFolder("a/b")); // later folder changes report nothing
    EXPECT_EQ(box_texts(), std::vector<std::u16string>{u"File nope.txt not exist."});
}

// A pack of many files in folders with long names: the window widens as far as the screen
// allows so that the tree shows its names whole and the list its columns whole, none of them
// under the list's vertical scroll bar.
TEST_F(PackDetailsTest, ManyFilesAndLongFolderNamesShowWholeBesideTheScrollBar)
{
    fit_test::ScopedDisplayName display_name;
    const std::string folder = "openjdk-17-jre-headless/legal";
    fs::path src = files() / "many";
    char16_t pack_path[PATH_BUF_UNITS];
    ASSERT_EQ(make_temp_file_name(pack_path, PATH_BUF_UNITS), 0);
    Pack p;
    ASSERT_EQ(p.begin_pack(pack_path, "Docs sample folder", "Osmundel", kVaultKey), 0);
    for (int i = 0; i < 60; ++i) {
        const std::string name = folder + "/notice-" + std::to_string(i) + ".txt";
        fs::create_directories((src / name).parent_path());
        write_all(src / name, std::string(std::size_t(109530 + i * 1000), char('a' + i % 26)));
        ASSERT_EQ(p.add_file(utf8_to_u16((src / name).string()).c_str(), utf8_to_u16(name).c_str(), {}, 2), 0);
    }
    ASSERT_EQ(p.end_pack(2, {}), 0);
    ASSERT_EQ(DataMan::new_pack(pack_path, "", nullptr), 0) << get_error_code();
    ASSERT_EQ(select_pack(id_of("Docs sample folder")), 0);

    CFileListDlg dlg;
    dlg.SetStartFolder(QString::fromStdString(folder));
    dlg.show();
    QApplication::processEvents();
    CSelListCtrl* list = dlg.list();
    ASSERT_EQ(list->topLevelItemCount(), 60);
    ASSERT_TRUE(list->verticalScrollBar()->isVisible()) << "more files than the list shows at once";
    fit_test::expect_columns_fit(list, "Pack details");
    EXPECT_LE(list->header()->length(), list->viewport()->width()) << "the last column runs under the scroll bar";
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    QTreeWidget* tree = dlg.tree();
    const int names = static_cast<QAbstractItemView*>(tree)->sizeHintForColumn(0);
    EXPECT_LE(names, tree->viewport()->width()) << "folder names cut while the screen has room";
    EXPECT_LE(dlg.width(), fit_test::screen_width(&dlg));
    fit_test::expect_title_fits(&dlg, "Pack details");
}

TEST_F(PackDetailsTest, DownloadingUnpacksEveryFileIntoTheChosenFolder)
{
    fs::path target = files() / "export";
    fs::create_directories(target);
    CFolderDialog::Chooser previous =
        CFolderDialog::set_chooser([&](const CFolderDialog&) { return QString::fromStdString(target.string()); });
    CFileListDlg dlg;
    dlg.OnDownloadPack();
    CFolderDialog::set_chooser(previous);
    EXPECT_TRUE(box_texts().empty());
    std::map<std::string, std::string> got;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(target, ec))
        if (e.is_regular_file())
            got[fs::relative(e.path(), target).string()] = read_all(e.path());
    EXPECT_EQ(got, content_) << "every byte, every stored name";
    EXPECT_FALSE(dlg.extracted()) << "downloading is no work copy";
}

TEST_F(PackDetailsTest, AnEditedFileReplacesThePackWhenTheUserAgreesAndKeepsEveryStoredName)
{
    command_ = viewer("edit.sh", "printf 'edited\\n' >> \"$1\"");
    std::u16string work;
    {
        CFileListDlg dlg;
        ASSERT_TRUE(dlg.SelectFolder("c"));
        dlg.ViewFile(row_of(dlg, "x.txt"));
        ASSERT_TRUE(dlg.extracted());
        work = dlg.work_folder();
        EXPECT_TRUE(fs::exists(u16_to_utf8(work) + "/a/b/x.txt")) << "the whole pack is unpacked";
        hooks_.answers = {id::YES};
        dlg.accept();
    }
    ASSERT_EQ(box_texts().size(), 1u);
    EXPECT_NE(box_texts()[0].find(u"c/x.txt"), std::u16string::npos) << "the question names the file";
    EXPECT_TRUE(fs::exists(u16_to_utf8(work))) << "a viewer may still have it open: it stays watched";
    ViewerSession::FinishSessions();
    EXPECT_FALSE(fs::exists(u16_to_utf8(work))) << "the work copy is gone after the vault took it";
    EXPECT_EQ(box_texts().size(), 1u);
    std::map<std::string, std::string> want = content_;
    want["c/x.txt"] += "edited\n";
    EXPECT_EQ(server_content(), want) << "both x.txt stay, each in its folder";
}

TEST_F(PackDetailsTest, AnEditorsBackupAndSwapFilesAreNeitherOfferedNorPacked)
{
    // The editor leaves "x.txt~" and ".x.txt.swp" beside the file it edited.
    command_ = viewer("backup.sh", "cp \"$1\" \"$1~\"; printf swap > \"$(dirname \"$1\")/.x.txt.swp\"; "
                                   "printf 'edited\\n' >> \"$1\"");
    {
        CFileListDlg dlg;
        ASSERT_TRUE(dlg.SelectFolder("c"));
        dlg.ViewFile(row_of(dlg, "x.txt"));
        ASSERT_TRUE(dlg.extracted());
        ASSERT_TRUE(fs::exists(u16_to_utf8(dlg.work_folder()) + "/c/x.txt~"));
        hooks_.answers = {id::YES};
        dlg.accept();
    }
    ASSERT_EQ(box_texts().size(), 1u);
    EXPECT_EQ(box_texts()[0].find(u"x.txt~"), std::u16string::npos) << u16_to_utf8(box_texts()[0]);
    EXPECT_EQ(box_texts()[0].find(u".swp"), std::u16string::npos) << u16_to_utf8(box_texts()[0]);
    std::map<std::string, std::string> want = content_;
    want["c/x.txt"] += "edited\n";
    EXPECT_EQ(server_content(), want) << "only the pack's own files go back";
}

TEST_F(PackDetailsTest, AViewerThatReturnsAtOnceAndSavesLaterIsStillNoticed)
{
    command_ = viewer("quick.sh", "exit 0");
    {
        CFileListDlg dlg;
        ASSERT_TRUE(dlg.SelectFolder(""));
        dlg.ViewFile(0);
        ASSERT_TRUE(dlg.extracted());
        // The program that got the file saves it after the viewer command returned.
        write_all(u16_to_utf8(dlg.work_folder()) + "/top.txt", "saved later");
        hooks_.answers = {id::YES};
        dlg.reject();
    }
    ASSERT_EQ(box_texts().size(), 1u);
    std::map<std::string, std::string> want = content_;
    want["top.txt"] = "saved later";
    EXPECT_EQ(server_content(), want);

    // Viewing without saving sends nothing and asks nothing.
    clear_hooks();
    {
        CFileListDlg dlg;
        ASSERT_TRUE(dlg.SelectFolder("a/b"));
        dlg.ViewFile(0);
        dlg.accept();
    }
    EXPECT_TRUE(box_texts().empty());
    EXPECT_EQ(server_content(), want);
}

TEST_F(PackDetailsTest, AnEditStillOpenFromTheMainWindowIsNotLostToTheWorkFolder)
{
    // The main window's open command viewed the pack in the same work folder, and its viewer
    // saved a change that was not stored yet.
    std::u16string folder = client_work_folder() + u"/" + utf8_to_u16(id_);
    fs::create_directories(u16_to_utf8(folder));
    std::u16string file = folder + u"/top.txt";
    write_all(u16_to_utf8(file), "opened from the main window");
    ViewerSession::Options o;
    o.file = file;
    o.work_folder = folder;
    o.command = viewer("quick.sh", "exit 0");
    o.store = [](const std::u16string&) { return false; };
    ASSERT_EQ(ViewerSession::Run(o), ViewerSession::Result::WATCHING);
    write_all(u16_to_utf8(file), "unsaved work");
    command_ = viewer("quick.sh", "exit 0");
    {
        CFileListDlg dlg;
        ASSERT_TRUE(dlg.SelectFolder(""));
        hooks_.answers = {id::NO};
        dlg.ViewFile(0);
        EXPECT_TRUE(dlg.extracted());
        EXPECT_EQ(read_all(u16_to_utf8(file)), content_["top.txt"]) << "the pack's own content to view";
    }
    std::vector<std::u16string> texts = box_texts();
    ASSERT_EQ(texts.size(), 2u);
    std::u16string prefix = u"The changed file was not stored in the ledrin. It is kept as\n";
    ASSERT_EQ(texts[1].rfind(prefix, 0), 0u) << u16_to_utf8(texts[1]);
    EXPECT_EQ(read_all(u16_to_utf8(texts[1].substr(prefix.size()))), "unsaved work");
}

TEST_F(PackDetailsTest, EditsTheVaultDidNotTakeAreKeptAndNamed)
{
    command_ = viewer("edit.sh", "printf 'mine\\n' >> \"$1\"");
    struct Case {
        const char* what;
        bool stop_server;
        int answer;
    } cases[] = {{"the user declines", false, id::NO}, {"the replacement fails", true, id::YES}};
    fs::path kept = dir_.path() / "kept";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_hooks();
        std::error_code ec;
        fs::remove_all(kept, ec);
        std::u16string work;
        {
            CFileListDlg dlg;
            ASSERT_TRUE(dlg.SelectFolder("a/b"));
            dlg.ViewFile(0);
            work = dlg.work_folder();
            if (c.stop_server) {
                int status = -1;
                server_.stop(&status);
            }
            hooks_.answers = {c.answer};
            dlg.accept();
        }
        ViewerSession::FinishSessions(); // the session that watched the copy ends
        EXPECT_FALSE(fs::exists(u16_to_utf8(work))) << "nothing stays in the temporary folder";
        // The kept copy: the changed file under its folders, and no file the user did not change.
        std::vector<fs::path> found;
        for (auto& e : fs::recursive_directory_iterator(kept, ec))
            if (e.path().filename() == "x.txt" && e.path().parent_path().filename() == "b")
                found.push_back(e.path());
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(read_all(found[0]), content_["a/b/x.txt"] + "mine\n");
        fs::path folder = found[0].parent_path().parent_path().parent_path();
        EXPECT_FALSE(fs::exists(folder / "top.txt")) << "only what the user changed is kept";
        EXPECT_FALSE(fs::exists(folder / "c" / "x.txt"));
        ASSERT_FALSE(box_texts().empty());
        EXPECT_NE(box_texts().back().find(u"\na/b/x.txt"), std::u16string::npos) << "the changed file is named";
        EXPECT_NE(box_texts().back().find(utf8_to_u16(folder.string())), std::u16string::npos)
            << "the user is told where: " << u16_to_utf8(box_texts().back());
        if (c.stop_server) {
            ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
            ASSERT_EQ(enter("admin", "PASSWORD"), 0);
        }
        EXPECT_EQ(server_content(), content_) << "the vault still holds the original";
    }
}

// The person's path: Pack details opened as the main window opens it (modal), a double-click on
// the file's row starts a viewer that stays open, and the window's close button closes Pack
// details while the viewer runs. The copy stays while the viewer may still save; what it saves
// before it exits is offered and stored as from the main window.
TEST_F(PackDetailsTest, ClosingTheWindowWhileItsViewerRunsKeepsTheCopyAndOffersTheSave)
{
    const fs::path started = files() / "viewer-started", go = files() / "viewer-may-save";
    command_ = viewer("stays.sh", "touch " + command_template_quote(started.string()) + "; while [ ! -e " +
                                      command_template_quote(go.string()) + " ]; do sleep 0.05; done; " +
                                      "printf 'saved after the close\\n' >> \"$1\"");
    PumpingHooks pumping; // the viewer's wait handles events, as the program's own hooks do
    pumping.answers = {id::YES};
    std::u16string work;
    bool clicked = false, closed = false, copy_after_close = false;
    QElapsedTimer clock;
    clock.start();
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* dlg = qobject_cast<CFileListDlg*>(QApplication::activeModalWidget());
        if (!clicked && dlg && dlg->isVisible() && dlg->windowHandle() && dlg->windowHandle()->isExposed()) {
            clicked = true;
            ASSERT_TRUE(dlg->SelectFolder("c"));
            QTreeWidgetItem* item = dlg->list()->topLevelItem(row_of(*dlg, "x.txt"));
            ASSERT_NE(item, nullptr);
            // At the row's centre, in the window's coordinates: the window turns it into a
            // person's press, release and double-click on the list.
            QPoint at = dlg->list()->viewport()->mapTo(dlg, dlg->list()->visualItemRect(item).center());
            // From a timer of its own: the viewer is waited for inside the double-click, and this
            // timer must go on looking meanwhile.
            QTimer::singleShot(0, dlg, [dlg, at] { QTest::mouseDClick(dlg->windowHandle(), Qt::LeftButton, {}, at); });
        } else if (clicked && !closed && fs::exists(started)) {
            // The viewer runs and the window waits for it: the user closes the window.
            QWidget* window = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<CFileListDlg*>(w); d && d->isVisible())
                    window = d;
            ASSERT_NE(window, nullptr);
            work = static_cast<CFileListDlg*>(window)->work_folder();
            closed = window->windowHandle()->close();
            copy_after_close = fs::exists(u16_to_utf8(work) + "/c/x.txt");
            write_file_text(go, "");
        } else if (clock.elapsed() > 30000) {
            write_file_text(go, ""); // never hang: the viewer ends, the test fails below
            if (dlg)
                dlg->reject();
        }
    });
    driver.start(20);
    CFileListDlg::Run(nullptr);
    EXPECT_TRUE(process_until([&] { return !pumping.message_boxes.empty(); }, 15000));
    driver.stop();
    ASSERT_TRUE(clicked);
    ASSERT_TRUE(closed) << "the close button closed the window while the viewer ran";
    EXPECT_TRUE(copy_after_close) << "the copy the viewer has open stays";
    ASSERT_EQ(client_server_test::box_texts(pumping).size(), 1u);
    EXPECT_NE(client_server_test::box_texts(pumping)[0].find(u"c/x.txt"), std::u16string::npos) << "the save is offered";
    std::map<std::string, std::string> want = content_;
    want["c/x.txt"] += "saved after the close\n";
    EXPECT_EQ(server_content(), want) << "the vault took the save";
    EXPECT_TRUE(fs::exists(u16_to_utf8(work))) << "until the main window ends its viewer sessions";
    ViewerSession::FinishSessions();
    EXPECT_FALSE(fs::exists(u16_to_utf8(work)));
}

} // namespace
