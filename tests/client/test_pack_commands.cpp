// The main window's pack and directory commands against the real server over TLS: files and
// folders dropped onto the views become packs (subtype, title, each compression choice) and come
// back byte for byte through export; a move drop is accepted only once the vault stored the
// pack; a "file" pack opened with a scripted viewer is replaced only after the user agreed; an
// exported password file is plain XML readable by its owner only; delete empties the clipboard
// of the deleted object; the context menus; Cancel leaves nothing on the server.
#include "test_tree_view_fixture.h"
#include "progress_test_support.h"
#include "small_disk_test_support.h"

#include "Crypt/Compress.h"
#include "Crypt/Pack.h"
#include "client/MainFrame.h"
#include "client/MainFrameClipboardCommands.h"
#include "client/MainFramePackCommands.h"
#include "client/Progress.h"
#include "client/VelmoraListView.h"
#include "client/VelmoraTreeView.h"
#include "client/SharedControls.h"
#include "client/ViewerSession.h"
#include "client/WorkRecord.h"
#include "client/dialogs/FileListDlg.h"
#include "client/dialogs/PackJob.h"
#include "client/dialogs/PasswordFileDlg.h"
#include "client/common/FolderDialog.h"
#include "client/dialogs/ProgressDlg.h"
#include "client/dialogs/ReplaceDlg.h"
#include "Win/WinProcess.h"
#include "Win/WinSettings.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QTest>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using view_test::FrameServerTest;

struct SaveCase;

// Has the job's clock, read again and again as a job runs (the download, the unpacking, the
// upload), run act each time before it tells the real time: another program's moment.
void on_each_clock_read(std::function<void()> act)
{
    progress_session::set_clock([act = std::move(act)] {
        act();
        return int64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    });
}

class PackCommandsTest : public FrameServerTest {
protected:
    void SetUp() override
    {
        FrameServerTest::SetUp();
        ViewerSession::SetKeptFolder(utf8_to_u16((dir_.path() / "kept").string()));
    }
    void TearDown() override
    {
        hooks_.answers.clear();
        ViewerSession::FinishSessions();
        ViewerSession::SetKeptFolder({});
        FrameServerTest::TearDown();
    }

    CMainFramePackCommands& commands() { return *frame_->PackCommands(); }

    // A source file of 4 MiB that does not compress, src/big.bin: big enough for the progress
    // window and for a moment to act while it is packed.
    fs::path write_big_source()
    {
        const fs::path big = dir_.path() / "src" / "big.bin";
        fs::create_directories(big.parent_path());
        std::string data(4 << 20, '\0');
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = char((i * 2654435761u) >> 13);
        write_file_text(big, data);
        return big;
    }

    // The modal window of kind W when it is shown and exposed, so that clicks reach it; else null.
    template <class W>
    static W* exposed_modal()
    {
        auto* w = qobject_cast<W*>(QApplication::activeModalWidget());
        return w && w->isVisible() && w->windowHandle() && w->windowHandle()->isExposed() ? w : nullptr;
    }

    std::u16string subtype_of(const std::string& id)
    {
        char16_t buf[32] = {};
        DataMan::get_pack_subtype(id.c_str(), buf, 32);
        return buf;
    }

    void select(const std::string& id)
    {
        ASSERT_EQ(DataMan::select_pack(id.c_str()), 0);
        ASSERT_EQ(DataMan::open_cur_pack(), 0);
    }

    // The settings name folder as the temporary folder (the settings are emptied when the test ends).
    void name_temp_folder(const fs::path& folder)
    {
        std::lock_guard<std::recursive_mutex> guard(g_config.lock());
        xml& config = g_config.document();
        if (!config.is_valid_h0())
            ASSERT_EQ(config.create_h0("Config"), 0);
        ASSERT_EQ(config.set_text_h0("Config/program/temp_dir", folder.string().c_str()), 0);
    }

    // A fresh one-file pack ("sized.txt") whose cached catalog entry a test then changes, and an
    // empty folder `name` to export it into.
    std::string upload_sized_pack(const char* name, fs::path* out)
    {
        fs::path file = dir_.path() / "src" / "sized.txt";
        fs::create_directories(file.parent_path());
        write_file_text(file, "sized");
        std::unique_ptr<QMimeData> data(uri_list({file}));
        EXPECT_TRUE(commands().UploadDroppedFiles(data.get(), ""));
        *out = dir_.path() / name;
        fs::create_directories(*out);
        return pack_titled(u"sized.txt");
    }

    // Sets the cached catalog's size of the pack's first file, then exports the pack into out and
    // checks that the export is refused with code and one message holding text (and the folder
    // named, where given), and that nothing was unpacked or left running.
    void expect_refused_export(const std::string& id, const char* files_size, const fs::path& out, int code,
                               const std::u16string& text, const fs::path& named, const char* name)
    {
        xml& doc = DataMan::document();
        ASSERT_EQ(doc.find_h0("DataMan/cur_ledrin/ledrin_catalog/pack", "pack_id", id.c_str()), 0) << name;
        ASSERT_EQ(doc.set_text_h0("DataMan/cur_ledrin/ledrin_catalog/pack/pack_info/file/size", files_size), 0)
            << name;
        select(id);
        hooks_.clear();
        set_error_code(0);
        EXPECT_EQ(frame_->ExportPackToFolder(utf8_to_u16(out.string())), 1) << name;
        EXPECT_EQ(get_error_code(), code) << name;
        ASSERT_EQ(hooks_.message_boxes.size(), 1u) << name;
        const std::u16string& said = hooks_.message_boxes[0].text;
        EXPECT_NE(said.find(text), std::u16string::npos) << name << ": " << u16_to_utf8(said);
        if (!named.empty())
            EXPECT_NE(said.find(utf8_to_u16(named.string())), std::u16string::npos) << name << ": " << u16_to_utf8(said);
        EXPECT_TRUE(fs::is_empty(out)) << name;
        EXPECT_EQ(progress_session::kind(), 0) << name;
    }

    // A folder of mixed files: text, binary, an empty file, a nested folder.
    fs::path make_folder(const std::string& name)
    {
        fs::path f = dir_.path() / "src" / name;
        fs::create_directories(f / "inner" / "deeper");
        write_file_text(f / "a.txt", "first file\n");
        std::string bin(70000, '\0');
        for (std::size_t i = 0; i < bin.size(); ++i)
            bin[i] = char((i * 131) ^ (i >> 7));
        write_file_text(f / "inner" / "b.bin", bin);
        write_file_text(f / "inner" / "deeper" / "empty.dat", "");
        write_file_text(f / "inner" / "deeper" / "same name.txt", "deep\n");
        write_file_text(f / "same name.txt", "top\n");
        return f;
    }


    // A drag entering the list's viewport and dropping there (shift: move); returns whether it was accepted, and its action.
    bool drop_on_list(QMimeData* data, Qt::DropAction action, Qt::DropAction* performed)
    {
        QWidget* viewport = list()->list()->viewport();
        Qt::KeyboardModifiers mods = action == Qt::MoveAction ? Qt::ShiftModifier : Qt::NoModifier;
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, mods);
        QApplication::sendEvent(viewport, &enter);
        QDragMoveEvent move(QPoint(5, 5), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, mods);
        QApplication::sendEvent(viewport, &move);
        QDropEvent ev(QPointF(5, 5), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, mods);
        ev.setDropAction(action);
        QApplication::sendEvent(viewport, &ev);
        *performed = ev.dropAction();
        return ev.isAccepted();
    }

    // The desktop's program for ".txt" files, as the desktop's configuration names it: a script
    // with the given body ($1 is the file).
    void set_txt_viewer(const std::string& body)
    {
        fs::path bin = dir_.path() / "bin";
        fs::create_directories(bin);
        fs::create_directories(dir_.path() / "data/mime");
        fs::create_directories(dir_.path() / "data/applications");
        env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
        env_.set("XDG_DATA_DIRS", (dir_.path() / "data").string());
        env_.set("XDG_CONFIG_DIRS", (dir_.path() / "etc").string());
        write_file_text(dir_.path() / "data/mime/globs2", "50:text/plain:*.txt\n");
        write_file_text(dir_.path() / "config/mimeapps.list", "[Default Applications]\ntext/plain=scripted.desktop\n");
        write_file_text(dir_.path() / "data/applications/scripted.desktop",
                        "[Desktop Entry]\nType=Application\nName=Scripted\nExec=" + (bin / "viewer").string() + " %f\n");
        write_file_text(bin / "viewer", "#!/bin/sh\n" + body);
        ::chmod((bin / "viewer").c_str(), 0755);
    }

    // The files of the pack id as the vault holds it now, by stored name.
    std::map<std::string, std::string> exported(const std::string& id)
    {
        select(id);
        fs::path out = dir_.path() / "exported";
        fs::remove_all(out);
        fs::create_directories(out);
        EXPECT_EQ(frame_->ExportPackToFolder(utf8_to_u16(out.string())), 0) << get_error_code();
        return files_below(out);
    }

    // A password file pack titled title, made from an encrypted password file written at secret.
    void upload_password_file(const fs::path& secret, const std::string& title)
    {
        fs::create_directories(secret.parent_path());
        xml doc;
        doc.create_h0("password_file");
        doc.set_text_h0("password_file/password", "s3cret");
        ASSERT_EQ(doc.save_h0(utf8_to_u16(secret.string()).c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr), 0);
        xml list;
        list.create_h0("filelist");
        list.set_wide_text_h0("filelist/title", utf8_to_u16(title).c_str());
        list.append_h0("filelist/file");
        list.set_wide_text_h0("filelist/file/fullfilename", utf8_to_u16(secret.string()).c_str());
        ASSERT_EQ(build_and_send_pack(frame_.get(), list,
                                      [](const char16_t* pack, MadeFile* made, const ProgressFn& progress) {
                                          return DataMan::new_pack(pack, nullptr, u"password_file", progress, made);
                                      }),
                  PackJobResult::SENT);
    }

    // A pack of the one file source under the name stored, titled title and of the given subtype,
    // as another client may store it; *id gets its id.
    void store_pack_of_one(const fs::path& source, const std::string& stored, const std::string& title,
                           const char16_t* subtype, std::string* id)
    {
        char key[64] = {};
        ASSERT_EQ(DataMan::get_pack_key(key, sizeof key), 0);
        const fs::path pack = dir_.path() / (title + ".pack");
        {
            Pack p;
            ASSERT_EQ(p.begin_pack(utf8_to_u16(pack.string()).c_str(), title.c_str(), "tester", key), 0);
            ASSERT_EQ(p.add_file(utf8_to_u16(source.string()).c_str(), utf8_to_u16(stored).c_str(), {}, COMPRESS_LZSS), 0);
            ASSERT_EQ(p.end_pack(COMPRESS_LZSS, {}), 0);
        }
        ASSERT_EQ(DataMan::new_pack(utf8_to_u16(pack.string()).c_str(), "", subtype), 0);
        DataMan::get_ledrin_catalog();
        *id = pack_titled(utf8_to_u16(title));
        ASSERT_FALSE(id->empty());
    }

    // Export of the pack id, taken from the menu, into the folder out (chosen in the folder dialog);
    // the messages it shows are in hooks_.
    void export_from_menu(const std::string& id, const fs::path& out)
    {
        list()->refresh();
        ASSERT_TRUE(list()->SelectPackById(id.c_str()));
        QApplication::setActiveWindow(frame_.get());
        list()->list()->setFocus();
        frame_->UpdateActions();
        hooks_.clear();
        const CFolderDialog::Chooser previous =
            CFolderDialog::set_chooser([&](const CFolderDialog&) { return QString::fromStdString(out.string()); });
        frame_->action(20201)->trigger(); // File, Export
        CFolderDialog::set_chooser(previous);
    }

    // A double-click on the pack's row in the list, as a person opens it.
    void double_click_pack(const std::string& id)
    {
        ASSERT_TRUE(list()->SelectPackById(id.c_str())) << id;
        QApplication::setActiveWindow(frame_.get());
        QTableWidget* t = list()->list();
        QRect cell = t->visualItemRect(t->item(t->currentRow(), 0));
        QTest::mouseClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        ASSERT_TRUE(DataMan::is_cur_pack_open());
        QTest::mouseDClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    }

    // Pack details opened with a double-click on the pack, a double-click on the file's row in
    // the folder (its viewer returns at once) and the window closed with its close button.
    void view_in_details(const std::string& id, const QString& folder, const QString& file)
    {
        enum { OPEN, VIEWING, VIEWED, CLOSED } stage = OPEN;
        QTimer user;
        user.setInterval(20);
        QObject::connect(&user, &QTimer::timeout, [&] {
            CFileListDlg* dlg = exposed_modal<CFileListDlg>();
            if (!dlg)
                return;
            if (stage == OPEN) {
                stage = VIEWING;
                QTreeWidgetItem* item = nullptr;
                if (dlg->SelectFolder(folder))
                    for (int i = 0; i < dlg->list()->topLevelItemCount(); ++i)
                        if (dlg->list()->topLevelItem(i)->text(0) == file)
                            item = dlg->list()->topLevelItem(i);
                if (!item) {
                    ADD_FAILURE() << "no row " << file.toStdString() << " in " << folder.toStdString();
                    dlg->reject();
                    return;
                }
                const QPoint at = dlg->list()->viewport()->mapTo(dlg, dlg->list()->visualItemRect(item).center());
                // From a timer of its own: the view runs inside the double-click.
                QPointer<CFileListDlg> window(dlg);
                QTimer::singleShot(0, dlg, [window, at, &stage] {
                    if (window)
                        QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, at);
                    stage = VIEWED;
                });
            } else if (stage == VIEWED) {
                stage = CLOSED;
                dlg->windowHandle()->close();
            }
        });
        user.start();
        double_click_pack(id);
        user.stop();
        EXPECT_EQ(stage, CLOSED) << "the window was closed with its close button";
    }

    // The regular files below the test's folder and the program's work folder (which an earlier
    // test may have put elsewhere) that hold bytes.
    std::vector<fs::path> files_holding(const std::string& bytes)
    {
        std::vector<fs::path> out;
        for (const fs::path& root : {dir_.path(), fs::path(u16_to_utf8(client_work_folder()))}) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (it->is_regular_file(ec) && it->file_size(ec) == bytes.size() && read_file_text(it->path()) == bytes &&
                    std::find(out.begin(), out.end(), it->path()) == out.end())
                    out.push_back(it->path());
        }
        return out;
    }

    // True when a message names file: its path on a line of its own, or a folder it lies in on
    // a line of its own and its name from there at the start of a line.
    bool named_by_a_message(const fs::path& file)
    {
        const std::string path = file.string();
        for (const RecordedMessageBox& box : hooks_.message_boxes) {
            const std::string text = u16_to_utf8(box.text) + "\n";
            if (text.find("\n" + path + "\n") != std::string::npos)
                return true; // the file's whole path on a line
            for (std::size_t cut = path.find('/', 1); cut != std::string::npos; cut = path.find('/', cut + 1))
                if (text.find("\n" + path.substr(0, cut) + "\n") != std::string::npos &&
                    text.find("\n" + path.substr(cut + 1)) != std::string::npos)
                    return true;
        }
        return false;
    }

    std::string all_messages()
    {
        std::string out;
        for (const RecordedMessageBox& box : hooks_.message_boxes)
            out += "[" + u16_to_utf8(box.text) + "]\n";
        return out;
    }

    // Runs rows of another program's save into a work folder (below).
    void RunSaveRows(const std::vector<SaveCase>& cases);

    void set_compress_setting(int method)
    {
        xml s;
        s.create_h0("Settings");
        s.set_int_h0("Settings/compress/default_compress_method", method);
        ASSERT_EQ(reg_save_xml(u"Settings", &s), 0);
    }

};

TEST_F(PackCommandsTest, DroppedFilesBecomePacksOfTheRightKind)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    fs::path folder = make_folder("Folder One");
    fs::path page = dir_.path() / "src" / "page.html";
    write_file_text(page, "<html></html>");
    fs::create_directories(dir_.path() / "src" / "page_files");
    write_file_text(dir_.path() / "src" / "page_files" / "style.css", "p{}");
    fs::path single = dir_.path() / "src" / "note.txt";
    write_file_text(single, "a note");
    struct Case {
        const char* name;
        std::vector<fs::path> dropped;
        const char16_t* title;
        const char16_t* subtype;
        int files;
    } cases[] = {
        {"one plain file", {single}, u"note.txt", u"file", 1},
        {"one folder", {folder}, u"Folder One", u"", 5},
        {"a file with a folder", {single, folder}, u"note.txt", u"", 6},
        {"a saved web page with its folder", {page}, u"page.html", u"", 2},
        {"a page and its folder both dropped", {page, dir_.path() / "src" / "page_files"}, u"page.html", u"", 2},
    };
    for (const Case& c : cases) {
        std::size_t before = packs().size();
        std::unique_ptr<QMimeData> data(uri_list(c.dropped));
        ASSERT_TRUE(commands().UploadDroppedFiles(data.get(), "")) << c.name;
        ASSERT_EQ(packs().size(), before + 1) << c.name;
        std::string id;
        for (const auto& [pid, title] : packs())
            if (title == c.title && subtype_of(pid) == c.subtype)
                id = pid;
        ASSERT_FALSE(id.empty()) << c.name;
        select(id);
        int count = 0;
        DataMan::get_entry_file_count(DataMan::Entry::CUR_PACK, &count);
        EXPECT_EQ(count, c.files) << c.name;
        DataMan::delete_cur_pack();
    }
    std::unique_ptr<QMimeData> missing(uri_list({dir_.path() / "nothing here"}));
    EXPECT_FALSE(commands().UploadDroppedFiles(missing.get(), ""));
    std::unique_ptr<QMimeData> own(uri_list({single}));
    own->setData(view_rules::PRIVATE_MIME_TYPE, QByteArray());
    EXPECT_FALSE(commands().UploadDroppedFiles(own.get(), "")) << "a drag of this program's own packs";
}

TEST_F(PackCommandsTest, EachCompressionChoiceExportsEveryByte)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    fs::path folder = make_folder("Mixed");
    for (int method : {0, 1, 2}) {
        SCOPED_TRACE(method);
        ASSERT_NO_FATAL_FAILURE(set_compress_setting(method));
        std::unique_ptr<QMimeData> data(uri_list({folder}));
        ASSERT_TRUE(commands().UploadDroppedFiles(data.get(), ""));
        std::string id = pack_titled(u"Mixed");
        ASSERT_FALSE(id.empty());
        select(id);
        int compress = -1;
        DataMan::get_cur_pack_compress(&compress);
        EXPECT_EQ(compress, method);
        fs::path out = dir_.path() / ("out" + std::to_string(method));
        fs::create_directories(out);
        ASSERT_EQ(frame_->ExportPackToFolder(utf8_to_u16(out.string())), 0) << get_error_code();
        EXPECT_EQ(files_below(out / "Mixed"), files_below(folder));
        DataMan::delete_cur_pack();
    }
}

TEST_F(PackCommandsTest, AMoveDropIsAcceptedOnlyAfterTheVaultStoredThePack)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    fs::path file = dir_.path() / "src" / "moved.txt";
    fs::create_directories(file.parent_path());
    write_file_text(file, "moved");
    Qt::DropAction performed = Qt::IgnoreAction;
    QMimeData* data = uri_list({file});
    EXPECT_TRUE(drop_on_list(data, Qt::MoveAction, &performed));
    EXPECT_EQ(performed, Qt::MoveAction);
    EXPECT_FALSE(pack_titled(u"moved.txt").empty());
    delete data;

    // The server is gone: the pack is not stored and the drop is refused, so the sender keeps
    // its originals.
    int status = -1;
    server_.stop(&status);
    data = uri_list({file});
    EXPECT_FALSE(drop_on_list(data, Qt::MoveAction, &performed));
    delete data;
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(PackCommandsTest, DropsOntoATreeDirectoryGoThere)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    std::string dir = make_dir("", u"Target");
    frame_->RefreshTree();
    fs::path file = dir_.path() / "src" / "into.txt";
    fs::create_directories(file.parent_path());
    write_file_text(file, "into");
    QTreeWidgetItem* item = tree()->itemForId(dir);
    ASSERT_NE(item, nullptr);
    std::unique_ptr<QMimeData> data(uri_list({file}));
    EXPECT_TRUE(tree()->dropOn(data.get(), item, Qt::CopyAction, Qt::CopyAction | Qt::MoveAction));
    std::string id = pack_titled(u"into.txt");
    ASSERT_FALSE(id.empty());
    xml cat;
    DataMan::copy_catalog(&cat);
    ASSERT_EQ(cat.find_h0("ledrin_catalog/pack", "pack_id", id.c_str()), 0);
    char path[256] = {};
    cat.get_text_h0("ledrin_catalog/pack/path", path, sizeof path);
    EXPECT_NE(std::string(path).find(dir), std::string::npos) << path;
}

TEST_F(PackCommandsTest, AViewedFileReplacesThePackOnlyWhenTheUserAgrees)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    struct Case {
        const char* name;
        const char* viewer;
        const char* later;
        std::vector<int> answers;
        const char* stored; // the content of the pack afterwards
    } cases[] = {
        {"edited in the viewer, agreed", "printf ' edited' >> \"$1\"\n", "", {id::YES}, "text edited"},
        {"edited in the viewer, declined", "printf ' edited' >> \"$1\"\n", "", {id::NO}, "text"},
        {"handed to a running viewer, saved later", "exit 0\n", " later", {id::YES}, "text later"},
        {"only looked at", "exit 0\n", "", {}, "text"},
    };
    for (const Case& c : cases) {
        hooks_.clear();
        set_txt_viewer(c.viewer);
        fs::path file = dir_.path() / "src" / "doc.txt";
        fs::create_directories(file.parent_path());
        write_file_text(file, "text");
        std::unique_ptr<QMimeData> data(uri_list({file}));
        ASSERT_TRUE(commands().UploadDroppedFiles(data.get(), "")) << c.name;
        std::string id = pack_titled(u"doc.txt");
        select(id);
        hooks_.answers.assign(c.answers.begin(), c.answers.end());
        commands().OnPackOpen();
        EXPECT_EQ(ViewerSession::ActiveCount(frame_.get()), 1) << c.name;
        if (*c.later) {
            fs::path work;
            for (const auto& e : fs::recursive_directory_iterator(tmp()))
                if (e.path().filename() == "doc.txt")
                    work = e.path();
            ASSERT_FALSE(work.empty()) << c.name << ": the work copy stays after the viewer returned";
            write_file_text(work, read_file_text(work) + c.later);
            ViewerSession::CheckAll();
        }
        ViewerSession::FinishSessions(frame_.get());
        DataMan::get_ledrin_catalog();
        id = pack_titled(u"doc.txt");
        ASSERT_FALSE(id.empty()) << c.name;
        select(id);
        fs::path out = dir_.path() / "viewed-out";
        fs::remove_all(out);
        fs::create_directories(out);
        ASSERT_EQ(frame_->ExportPackToFolder(utf8_to_u16(out.string())), 0) << c.name;
        EXPECT_EQ(read_file_text(out / "doc.txt"), c.stored) << c.name;
        EXPECT_EQ(subtype_of(id), u"file") << c.name;
        DataMan::delete_cur_pack();
        fs::remove_all(dir_.path() / "kept");
    }
}

// A file of an ordinary pack viewed from Pack details, and saved by its program only after the
// window was closed (with a click on File, Close): the change is offered as one from a file
// opened in the main window, and the pack replaced with every stored name kept.
TEST_F(PackCommandsTest, ASaveAfterPackDetailsClosedIsOfferedAsFromTheMainWindow)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    set_txt_viewer("exit 0\n"); // hands the file to a program that runs on, and returns
    fs::path folder = make_folder("Details");
    std::unique_ptr<QMimeData> data(uri_list({folder}));
    ASSERT_TRUE(commands().UploadDroppedFiles(data.get(), ""));
    const std::string id = pack_titled(u"Details");
    ASSERT_FALSE(id.empty());
    const std::map<std::string, std::string> original = exported(id);
    ASSERT_TRUE(list()->SelectPackById(id.c_str()));
    QApplication::setActiveWindow(frame_.get());

    // In the modal window: the file is viewed, then File, Close is clicked.
    enum { OPEN, VIEWING, CLOSING, CLOSED } stage = OPEN;
    std::u16string work;
    QTimer user;
    user.setInterval(0);
    QObject::connect(&user, &QTimer::timeout, [&] {
        auto* dlg = qobject_cast<CFileListDlg*>(QApplication::activeModalWidget());
        if (!dlg || stage == VIEWING || stage == CLOSED)
            return;
        if (stage == OPEN) {
            stage = VIEWING;
            ASSERT_TRUE(dlg->SelectFolder("Details"));
            QTreeWidgetItem* item = nullptr;
            for (int i = 0; i < dlg->list()->topLevelItemCount(); ++i)
                if (dlg->list()->topLevelItem(i)->text(0) == "a.txt")
                    item = dlg->list()->topLevelItem(i);
            ASSERT_NE(item, nullptr);
            dlg->ViewFile(dlg->list()->indexOfTopLevelItem(item));
            work = dlg->work_folder();
            stage = CLOSING;
            auto* bar = dlg->findChild<QMenuBar*>();
            ASSERT_NE(bar, nullptr);
            QAction* file_menu = bar->actions().value(0);
            ASSERT_NE(file_menu, nullptr);
            QTest::mouseClick(dlg->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                              bar->mapTo(dlg, bar->actionGeometry(file_menu).center()));
            return;
        }
        // CLOSING: the File menu is open.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible() || !menu->windowHandle())
            return;
        QAction* close = menu->actions().value(0);
        ASSERT_NE(close, nullptr);
        stage = CLOSED;
        QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(close).center());
    });
    user.start();
    hooks_.answers.clear();
    commands().OnPackOpen();
    user.stop();
    ASSERT_EQ(stage, CLOSED) << "the window was closed by the click";
    EXPECT_TRUE(hooks_.message_boxes.empty()) << "nothing changed while the window was open";
    ASSERT_FALSE(work.empty());
    const fs::path copy = fs::path(u16_to_utf8(work)) / "Details" / "a.txt";
    ASSERT_TRUE(fs::exists(copy)) << "the copy the program has open outlives the window";
    EXPECT_EQ(ViewerSession::ActiveCount(frame_.get()), 1) << "the main window's session holds it";

    // The program saves now; the file watcher notices it by itself.
    hooks_.answers = {id::YES};
    write_file_text(copy, "saved after the window closed\n");
    for (QDeadlineTimer deadline(10000); hooks_.message_boxes.empty() && !deadline.hasExpired();)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(hooks_.message_boxes.size(), 1u) << "the save is offered";
    EXPECT_NE(hooks_.message_boxes[0].text.find(u"Details/a.txt"), std::u16string::npos)
        << u16_to_utf8(hooks_.message_boxes[0].text);
    ViewerSession::FinishSessions(frame_.get());
    EXPECT_FALSE(fs::exists(u16_to_utf8(work))) << "the stored copy goes with its session";
    EXPECT_FALSE(fs::exists(dir_.path() / "kept"));
    EXPECT_EQ(hooks_.message_boxes.size(), 1u);

    DataMan::get_ledrin_catalog();
    std::string now = pack_titled(u"Details");
    ASSERT_FALSE(now.empty());
    std::map<std::string, std::string> want = original;
    want["Details/a.txt"] = "saved after the window closed\n";
    EXPECT_EQ(exported(now), want) << "the change, and every other file under its stored name";
}

TEST_F(PackCommandsTest, ExportNeedsRoomForThePackAndForItsFiles)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    fs::path out;
    std::string id = upload_sized_pack("roomless", &out);
    struct Case {
        const char* name;
        const char* size;       // the pack's size in the catalog
        const char* files_size; // the size of its file
        fs::path named;         // the place the message names
        int more_files = 0;     // further files of that size listed
    } cases[] = {
        {"the pack does not fit the temporary folder", "9000000000000000000", "5", ""},
        // 4097 files of 4 GiB - 1 each: 16 TiB.
        {"its files do not fit the target folder", "600", "4294967295", out, 4096},
    };
    for (const Case& c : cases) {
        xml& doc = DataMan::document();
        ASSERT_EQ(doc.find_h0("DataMan/cur_ledrin/ledrin_catalog/pack", "pack_id", id.c_str()), 0) << c.name;
        ASSERT_EQ(doc.set_text_h0("DataMan/cur_ledrin/ledrin_catalog/pack/size", c.size), 0) << c.name;
        ASSERT_EQ(doc.set_text_h0("DataMan/cur_ledrin/ledrin_catalog/pack/pack_info/file/size", c.files_size), 0)
            << c.name;
        for (int i = 0; i < c.more_files; ++i)
            ASSERT_TRUE(doc.append_h0("DataMan/cur_ledrin/ledrin_catalog/pack/pack_info/file") == 0 &&
                        doc.set_text_h0("DataMan/cur_ledrin/ledrin_catalog/pack/pack_info/file/size", c.files_size) == 0)
                << c.name;
        expect_refused_export(id, c.files_size, out, 10315, u"Not enough space", c.named, c.name);
    }
}

// A file list whose sizes cannot be true (a file of 4 GiB or more, or a number past 64 bits)
// gives no room to judge: the export is refused with a message naming the pack, and nothing is
// unpacked.
TEST_F(PackCommandsTest, ExportRefusesSizesThatCannotBeTrue)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    fs::path out;
    std::string id = upload_sized_pack("unsized", &out);
    struct Case {
        const char* name;
        const char* files_size;
    } cases[] = {
        {"a file of 4 GiB", "4294967296"},
        {"a file of 2^64 - 1 bytes", "18446744073709551615"},
        {"a number past 64 bits", "99999999999999999999999"},
    };
    for (const Case& c : cases)
        expect_refused_export(id, c.files_size, out, err::BAD_DATA, u"cannot be true (sized.txt)", {}, c.name);
}

// The temporary folder the settings name may be a broad one (a data disk): Export, taken from the
// menu, unpacks into any folder of the user's below it, and refuses, with the message that names
// the folder and nothing unpacked, the folder itself, a work folder there (it holds its record)
// and what lies in one, a folder of the clipboard's or of an unpacking not yet ended, the
// program's own temporary folder with all it holds, and a work folder the program made in the
// folder the settings named before they were changed (a program still has its copy open).
TEST_F(PackCommandsTest, ExportBelowABroadTemporaryFolderIsRefusedOnlyInTheProgramsOwnFolders)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    fs::path out;
    const std::string id = upload_sized_pack("sized", &out);
    const fs::path data = dir_.path() / "data";
    fs::create_directories(data / "projects" / "2026");
    fs::create_directories(data / "0123abcd");
    write_file_text(data / "0123abcd" / "sized.txt", "an editor has it open");
    ASSERT_EQ(work_record::Write(utf8_to_u16((data / "0123abcd").string())), 0);
    fs::create_directories(data / "0123abcd" / "inner");
    fs::create_directories(data / "clip-Ab12Cd");
    fs::create_directories(data / "0123abcd.unpack-Xy34Zw");
    char16_t work[PATH_BUF_UNITS] = {};
    ASSERT_EQ(get_work_dir(work, PATH_BUF_UNITS), 0);
    const fs::path own(u16_to_utf8(work));
    fs::create_directories(own / "below");
    fs::create_directory_symlink(data, dir_.path() / "data link");
    // The pack opened with a double-click while the settings named another folder: its copy is
    // still with a program that runs on when the settings move the temporary folder.
    const fs::path earlier = dir_.path() / "earlier";
    fs::create_directories(earlier);
    ASSERT_NO_FATAL_FAILURE(name_temp_folder(earlier));
    set_txt_viewer("exit 0\n");
    ASSERT_NO_FATAL_FAILURE(double_click_pack(id));
    ASSERT_EQ(read_file_text(earlier / id / "sized.txt"), "sized") << all_messages();
    ASSERT_NO_FATAL_FAILURE(name_temp_folder(data));
    fs::create_directories(dir_.path() / "swapped");
    struct Case {
        const char* what;
        fs::path chosen;
        bool allowed;
        fs::path link_to = {}; // another program puts a link to this folder under the chosen name
                               // while the pack downloads
    } cases[] = {
        {"a folder of the user's below the temporary folder", data / "projects", true},
        {"a folder two levels below it", data / "projects" / "2026", true},
        {"the same reached through a link", dir_.path() / "data link" / "projects", true},
        {"the temporary folder itself", data, false},
        {"the temporary folder through a link", dir_.path() / "data link", false},
        {"a work folder there, which holds its record", data / "0123abcd", false},
        {"a folder in that work folder", data / "0123abcd" / "inner", false},
        {"the same through a link", dir_.path() / "data link" / "0123abcd" / "inner", false},
        {"a folder of the clipboard's", data / "clip-Ab12Cd", false},
        {"a folder of an unpacking not yet ended", data / "0123abcd.unpack-Xy34Zw", false},
        {"the program's own temporary folder", own, false},
        {"a folder below it", own / "below", false},
        {"the work folder of a copy still viewed, in the folder the settings named before", earlier / id, false},
        {"a folder of the user's that becomes a link to a work folder during the download", dir_.path() / "swapped",
         false, data / "0123abcd"},
    };
    for (const Case& c : cases) {
        list()->refresh();
        ASSERT_TRUE(list()->SelectPackById(id.c_str())) << c.what;
        QApplication::setActiveWindow(frame_.get());
        list()->list()->setFocus();
        frame_->UpdateActions();
        ASSERT_TRUE(frame_->action(20201)->isEnabled()) << c.what;
        const std::map<std::string, std::string> before = files_below(c.chosen);
        hooks_.clear();
        hooks_.answers = {id::NO}; // a file already there is not replaced
        const CFolderDialog::Chooser previous =
            CFolderDialog::set_chooser([&](const CFolderDialog&) { return QString::fromStdString(c.chosen.string()); });
        // A question whether to replace a file there is answered No with a click.
        int replace_questions = 0;
        QTimer user;
        user.setInterval(20);
        QObject::connect(&user, &QTimer::timeout, [&] {
            CReplaceDlg* dlg = exposed_modal<CReplaceDlg>();
            if (!dlg)
                return;
            ++replace_questions;
            QTest::mouseClick(dlg->no_button(), Qt::LeftButton);
        });
        user.start();
        bool swapped = false;
        if (!c.link_to.empty())
            on_each_clock_read([&] {
                if (!swapped && progress_session::kind() != 0) {
                    std::error_code ec;
                    fs::remove(c.chosen, ec);
                    fs::create_directory_symlink(c.link_to, c.chosen, ec);
                    swapped = !ec;
                }
            });
        frame_->action(20201)->trigger(); // File, Export
        progress_session::set_clock({});
        user.stop();
        CFolderDialog::set_chooser(previous);
        if (!c.link_to.empty())
            EXPECT_TRUE(swapped) << c.what << ": the link was put in place during the download";
        if (!c.allowed)
            EXPECT_EQ(replace_questions, 0) << c.what << ": the unpacking reached a file of the folder";
        const std::u16string refusal = u"\n" + utf8_to_u16(c.chosen.string()) + u"\nlies in the program's own temporary folder";
        const bool refused = std::any_of(hooks_.message_boxes.begin(), hooks_.message_boxes.end(), [&](const RecordedMessageBox& b) {
            return b.text.find(refusal) != std::u16string::npos;
        });
        EXPECT_EQ(refused, !c.allowed) << c.what << ": " << all_messages();
        if (c.allowed) {
            EXPECT_EQ(read_file_text(c.chosen / "sized.txt"), "sized") << c.what;
            fs::remove(c.chosen / "sized.txt");
        } else if (c.link_to.empty()) {
            EXPECT_EQ(files_below(c.chosen), before) << c.what << ": nothing is unpacked";
        }
    }
    EXPECT_EQ(read_file_text(data / "0123abcd" / "sized.txt"), "an editor has it open");
    ViewerSession::FinishSessions(frame_.get());
}

// A pack's folders may carry any names, those of the program's folders too: exported, taken from
// the menu, into a folder of the user's that holds the temporary folder the settings name, or the
// program's own temporary folder, a pack whose folders lead into one of the program's folders
// writes nothing there (the unpacking is refused and told), while the same pack goes anywhere
// else, and folders of the user's below the temporary folder take its files.
TEST_F(PackCommandsTest, ExportOfAPackWhoseFoldersLeadIntoTheProgramsFoldersWritesNothingThere)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    const fs::path home = dir_.path() / "home", data = home / "data";
    fs::create_directories(data / "projects");
    fs::create_directories(data / "0123abcd");
    write_file_text(data / "0123abcd" / "sized.txt", "an editor has it open");
    ASSERT_EQ(work_record::Write(utf8_to_u16((data / "0123abcd").string())), 0);
    fs::create_directories(data / "clip-Ab12Cd");
    char16_t work[PATH_BUF_UNITS] = {};
    ASSERT_EQ(get_work_dir(work, PATH_BUF_UNITS), 0);
    const fs::path own(u16_to_utf8(work));
    fs::create_directories(own);
    ASSERT_NO_FATAL_FAILURE(name_temp_folder(data));
    struct Case {
        const char* what;
        std::string top;   // the name of the pack's folder
        std::string inner; // its file, from there
        fs::path chosen;
        fs::path guarded; // a folder of the program's whose files stay as they are ("" when allowed)
    } cases[] = {
        {"into the settings' temporary folder itself", data.filename().string(), "planted.txt", home, data},
        {"into a work folder there, which holds its record", data.filename().string(), "0123abcd/planted.txt", home,
         data / "0123abcd"},
        {"into a folder of the clipboard's there", data.filename().string(), "clip-Ab12Cd/planted.txt", home,
         data / "clip-Ab12Cd"},
        {"into the program's own temporary folder", own.filename().string(), "planted.txt", own.parent_path(), own},
        {"into a folder of the user's below the temporary folder", data.filename().string(), "projects/planted.txt",
         home, {}},
        {"the same pack into another folder of the user's", data.filename().string(), "0123abcd/planted.txt",
         dir_.path() / "elsewhere", {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path src = dir_.path() / ("walk-src-" + std::to_string(++n)) / c.top;
        fs::create_directories((src / c.inner).parent_path());
        write_file_text(src / c.inner, c.what);
        std::set<std::string> before_ids;
        for (const auto& p : packs())
            before_ids.insert(p.first);
        std::unique_ptr<QMimeData> dropped(uri_list({src}));
        ASSERT_TRUE(commands().UploadDroppedFiles(dropped.get(), "")) << c.what;
        std::string id;
        for (const auto& p : packs())
            if (!before_ids.count(p.first))
                id = p.first;
        ASSERT_FALSE(id.empty()) << c.what;
        fs::create_directories(c.chosen);
        const std::map<std::string, std::string> before = c.guarded.empty() ? std::map<std::string, std::string>()
                                                                               : files_below(c.guarded);
        list()->refresh();
        ASSERT_TRUE(list()->SelectPackById(id.c_str())) << c.what;
        QApplication::setActiveWindow(frame_.get());
        list()->list()->setFocus();
        frame_->UpdateActions();
        hooks_.clear();
        const CFolderDialog::Chooser previous =
            CFolderDialog::set_chooser([&](const CFolderDialog&) { return QString::fromStdString(c.chosen.string()); });
        frame_->action(20201)->trigger(); // File, Export
        CFolderDialog::set_chooser(previous);
        const fs::path landed = c.chosen / c.top / c.inner;
        if (c.guarded.empty()) {
            EXPECT_EQ(read_file_text(landed), c.what) << c.what << ": " << all_messages();
        } else {
            EXPECT_FALSE(fs::exists(landed)) << c.what << ": written into a folder of the program's";
            EXPECT_EQ(files_below(c.guarded), before) << c.what << ": the program's folder is as it was";
            EXPECT_FALSE(hooks_.message_boxes.empty()) << c.what << ": the refusal is told";
        }
        std::error_code ec;
        fs::remove(landed, ec);
    }
    EXPECT_EQ(read_file_text(data / "0123abcd" / "sized.txt"), "an editor has it open");
}

// A second mount of a folder shows the folder's own device and inode: Export, taken from the menu,
// into a second mount of the temporary folder, of the program's own temporary folder, or into a
// work folder's folder reached through such a mount, is refused with the message that names the
// chosen folder and writes nothing, and a folder of the user's reached through one takes the pack.
// A second mount of a folder below them (a work folder, a folder inside one, a folder below the
// program's own temporary folder) is not recognised: its parent is the folder it is mounted in,
// so the walk up never meets the program's folder. Making such a mount takes root in the user's
// own mount namespace, and whoever has that can read the user's files anyway; no row asks for it.
TEST_F(PackCommandsTest, ExportIntoASecondMountOfAProgramsFolderIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    fs::path out;
    const std::string id = upload_sized_pack("sized", &out);
    const fs::path data = dir_.path() / "data";
    fs::create_directories(data / "projects");
    fs::create_directories(data / "0123abcd" / "inner");
    ASSERT_EQ(work_record::Write(utf8_to_u16((data / "0123abcd").string())), 0);
    char16_t work[PATH_BUF_UNITS] = {};
    ASSERT_EQ(get_work_dir(work, PATH_BUF_UNITS), 0);
    const fs::path own(u16_to_utf8(work));
    ASSERT_NO_FATAL_FAILURE(name_temp_folder(data));
    // A folder mounted again at another place for as long as it lives.
    struct SecondMount {
        fs::path at;
        bool mounted = false;
        SecondMount(const fs::path& folder, fs::path where) : at(std::move(where))
        {
            fs::create_directories(at);
            mounted = ::geteuid() == 0 && ::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
        }
        ~SecondMount()
        {
            if (mounted)
                ::umount2(at.c_str(), MNT_DETACH);
        }
    };
    struct Case {
        const char* what;
        fs::path mounted; // the folder mounted again
        bool allowed;
        std::string below = {}; // the chosen folder from the second mount ("": the mount itself)
    } cases[] = {
        {"a second mount of a folder of the user's below the temporary folder", data / "projects", true},
        {"a second mount of the temporary folder itself", data, false},
        {"a folder inside a work folder through a second mount of the temporary folder", data, false, "0123abcd/inner"},
        {"the program's own temporary folder through a second mount of it", own, false},
        {"a folder of the user's through a second mount of the temporary folder", data, true, "projects"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SecondMount mount(c.mounted, dir_.path() / ("mount-" + std::to_string(++n)));
        if (!mount.mounted)
            GTEST_SKIP() << c.what << ": a second mount needs root";
        const fs::path chosen = c.below.empty() ? mount.at : mount.at / c.below;
        const fs::path target = c.below.empty() ? c.mounted : c.mounted / c.below;
        list()->refresh();
        ASSERT_TRUE(list()->SelectPackById(id.c_str())) << c.what;
        QApplication::setActiveWindow(frame_.get());
        list()->list()->setFocus();
        frame_->UpdateActions();
        const std::map<std::string, std::string> before = files_below(target);
        hooks_.clear();
        const CFolderDialog::Chooser previous =
            CFolderDialog::set_chooser([&](const CFolderDialog&) { return QString::fromStdString(chosen.string()); });
        frame_->action(20201)->trigger(); // File, Export
        CFolderDialog::set_chooser(previous);
        const std::u16string refusal =
            u"\n" + utf8_to_u16(chosen.string()) + u"\nlies in the program's own temporary folder";
        const bool refused = std::any_of(hooks_.message_boxes.begin(), hooks_.message_boxes.end(),
                                         [&](const RecordedMessageBox& b) { return b.text.find(refusal) != std::u16string::npos; });
        EXPECT_EQ(refused, !c.allowed) << c.what << ": " << all_messages();
        if (c.allowed)
            EXPECT_EQ(read_file_text(target / "sized.txt"), "sized") << c.what;
        else
            EXPECT_EQ(files_below(target), before) << c.what << ": nothing is unpacked";
        std::error_code ec;
        fs::remove(target / "sized.txt", ec);
    }
}

// A file whose name is as long as the file system allows (255 bytes, in three-byte characters
// or in ASCII) goes into the vault and comes back out of it: Export, taken from the menu, puts it
// into the chosen folder under its name.
TEST_F(PackCommandsTest, AFileNamedAsLongAsTheFileSystemAllowsComesBackOutOfTheVault)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    std::string cjk;
    for (int i = 0; i < 85; ++i)
        cjk += "\xe6\x96\x87"; // three bytes each
    struct Case {
        const char* what;
        std::string name;
    } cases[] = {
        {"255 bytes of three-byte characters", cjk},
        {"255 bytes of ASCII", std::string(251, 'a') + ".txt"},
    };
    int n = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(c.name.size(), 255u) << c.what;
        const fs::path src = dir_.path() / ("long-src-" + std::to_string(++n));
        fs::create_directories(src);
        write_file_text(src / c.name, c.what);
        std::unique_ptr<QMimeData> data(uri_list({src / c.name}));
        ASSERT_TRUE(commands().UploadDroppedFiles(data.get(), "")) << c.what;
        const std::string id = pack_titled(utf8_to_u16(c.name));
        ASSERT_FALSE(id.empty()) << c.what << ": the file is in the vault";
        const fs::path out = dir_.path() / ("long-out-" + std::to_string(n));
        fs::create_directories(out);
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(export_from_menu(id, out));
        EXPECT_EQ(read_file_text(out / c.name), c.what) << c.what << ": " << all_messages();
    }
}

// Another client may store a pack whose names this file system cannot take: Export, taken from
// the menu, refuses it with one message that gives the name, its length and the limit, and
// leaves nothing in the chosen folder, for a file's name and for a folder's.
TEST_F(PackCommandsTest, ExportOfANameLongerThanTheFileSystemTakesIsToldWithTheLimit)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    std::string cjk;
    for (int i = 0; i < 86; ++i)
        cjk += "\xe6\x96\x87"; // 258 bytes
    const fs::path src = dir_.path() / "long-src" / "in.txt";
    fs::create_directories(src.parent_path());
    write_file_text(src, "a file stored under a long name");
    struct Case {
        const char* what;
        std::string stored;
    } cases[] = {
        {"a file's name of 258 bytes", cjk},
        {"a folder's name of 258 bytes", cjk + "/in.txt"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string id;
        ASSERT_NO_FATAL_FAILURE(store_pack_of_one(src, c.stored, "Long " + std::to_string(++n), u"file", &id));
        const fs::path out = dir_.path() / ("long-out-" + std::to_string(n));
        fs::create_directories(out);
        ASSERT_NO_FATAL_FAILURE(export_from_menu(id, out));
        ASSERT_EQ(hooks_.message_boxes.size(), 1u) << c.what << ": " << all_messages();
        const std::string said = u16_to_utf8(hooks_.message_boxes[0].text);
        EXPECT_NE(said.find(cjk), std::string::npos) << c.what << ": " << said;
        EXPECT_NE(said.find("258"), std::string::npos) << c.what << ": " << said;
        EXPECT_NE(said.find("255"), std::string::npos) << c.what << ": " << said;
        EXPECT_TRUE(fs::is_empty(out)) << c.what;
    }
}

TEST_F(PackCommandsTest, AnExportedPasswordFileIsPlainXmlForItsOwnerOnly)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    fs::path secret_dir = dir_.path() / "secret";
    fs::create_directories(secret_dir);
    ASSERT_NO_FATAL_FAILURE(upload_password_file(secret_dir / "password_file.xml", "Bank"));
    select(pack_titled(u"Bank"));
    fs::path out = dir_.path() / "exported";
    fs::create_directories(out);
    // A file of the user's that happens to carry the name of a temporary file stays as it is.
    write_file_text(out / "password_file.xml.~plain", "the user's own");
    ::umask(022);
    ASSERT_EQ(frame_->ExportPackToFolder(utf8_to_u16(out.string())), 0);
    struct stat st;
    ASSERT_EQ(::stat((out / "password_file.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = read_file_text(out / "password_file.xml");
    EXPECT_NE(text.find("<password>s3cret</password>"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    EXPECT_EQ(read_file_text(out / "password_file.xml.~plain"), "the user's own");
    EXPECT_EQ(names_in(out).size(), 2u) << "no temporary file beside them";
}

// An exported password file is written back as plain XML where the unpacking wrote it: when
// another program puts a link to a work folder (which holds an encrypted copy under the same
// name) under the chosen folder's name, or under the file's, once the unpacking ended, Export,
// taken from the menu, writes nothing into the work folder, whose copy stays encrypted and as it
// was. The file goes plain in the folder the unpacking wrote it into, wherever that folder is
// now; when what is under its name is no longer that file, the user is told in one message that
// names it, and nothing is left beside it.
TEST_F(PackCommandsTest, AnExportedPasswordFileIsWrittenBackWhereItWasUnpackedOnly)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    const fs::path secret = dir_.path() / "secret" / "password_file.xml";
    ASSERT_NO_FATAL_FAILURE(upload_password_file(secret, "Bank"));
    const std::string id = pack_titled(u"Bank");
    ASSERT_FALSE(id.empty());
    const fs::path data = dir_.path() / "data", work = data / "0123abcd";
    fs::create_directories(work);
    ASSERT_NO_FATAL_FAILURE(name_temp_folder(data));
    enum class Swap { FOLDER, FILE, GONE, COPY, ANEW };
    struct Case {
        const char* what;
        Swap swap;
        bool told; // the plain copy could not be written back, and the user hears of it
    } cases[] = {
        {"the chosen folder becomes a link to the work folder", Swap::FOLDER, false},
        {"the unpacked file becomes a link to the work folder's copy", Swap::FILE, true},
        {"the unpacked file is moved away", Swap::GONE, true},
        {"the unpacked file is moved away and another file of the same bytes put under its name", Swap::COPY, true},
        {"the unpacked file is removed and another file of the same bytes written under its name, given the "
         "inode number the removed one had",
         Swap::ANEW, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The work folder of a copy of the password file that the program has open.
        fs::remove_all(work);
        fs::create_directories(work);
        fs::copy_file(secret, work / "password_file.xml");
        ASSERT_EQ(work_record::Write(utf8_to_u16(work.string())), 0) << c.what;
        const std::string encrypted = read_file_text(work / "password_file.xml");
        const fs::path chosen = dir_.path() / ("plain-" + std::to_string(++n));
        fs::create_directories(chosen);
        list()->refresh();
        ASSERT_TRUE(list()->SelectPackById(id.c_str())) << c.what;
        QApplication::setActiveWindow(frame_.get());
        list()->list()->setFocus();
        frame_->UpdateActions();
        hooks_.clear();
        bool swapped = false, same_number = false;
        on_each_clock_read([&] {
            std::error_code ec;
            if (!swapped && fs::is_regular_file(chosen / "password_file.xml", ec)) {
                if (c.swap == Swap::FOLDER) {
                    fs::rename(chosen, chosen.string() + ".aside", ec);
                    if (!ec)
                        fs::create_directory_symlink(work, chosen, ec);
                } else if (c.swap == Swap::ANEW) {
                    same_number = rewrite_under_freed_number(chosen / "password_file.xml", encrypted);
                } else {
                    fs::rename(chosen / "password_file.xml", chosen / "unpacked.xml", ec);
                    if (!ec && c.swap == Swap::FILE)
                        fs::create_symlink(work / "password_file.xml", chosen / "password_file.xml", ec);
                    if (!ec && c.swap == Swap::COPY)
                        fs::copy_file(work / "password_file.xml", chosen / "password_file.xml", ec);
                }
                swapped = !ec;
            }
        });
        const CFolderDialog::Chooser previous =
            CFolderDialog::set_chooser([&](const CFolderDialog&) { return QString::fromStdString(chosen.string()); });
        frame_->action(20201)->trigger(); // File, Export
        CFolderDialog::set_chooser(previous);
        progress_session::set_clock({});
        EXPECT_TRUE(swapped) << c.what << ": the link was put in place once the file was unpacked";
        EXPECT_EQ(read_file_text(work / "password_file.xml"), encrypted)
            << c.what << ": the work folder's copy is as it was\n" << all_messages();
        EXPECT_FALSE(fs::is_symlink(work / "password_file.xml")) << c.what;
        // Where the unpacking wrote the file: the chosen folder, or the folder it was moved to.
        const fs::path unpacked_into = c.swap == Swap::FOLDER ? fs::path(chosen.string() + ".aside") : chosen;
        if (c.told) {
            EXPECT_EQ(hooks_.message_boxes.size(), 1u) << c.what << ": " << all_messages();
            const std::string said = all_messages();
            EXPECT_NE(said.find((chosen / "password_file.xml").string()), std::string::npos)
                << c.what << ": the message names the file: " << said;
            if (c.swap != Swap::ANEW)
                EXPECT_EQ(read_file_text(unpacked_into / "unpacked.xml"), encrypted)
                    << c.what << ": the file the unpacking wrote stays as it was";
            EXPECT_EQ(fs::is_symlink(unpacked_into / "password_file.xml"), c.swap == Swap::FILE)
                << c.what << ": what another program put under the name stays";
            if (c.swap == Swap::COPY || c.swap == Swap::ANEW)
                EXPECT_EQ(read_file_text(unpacked_into / "password_file.xml"), encrypted)
                    << c.what << ": the other program's file under the name stays as it put it there"
                    << (same_number ? " (it has the number the removed file had)" : "");
        } else {
            EXPECT_TRUE(hooks_.message_boxes.empty()) << c.what << ": " << all_messages();
            EXPECT_EQ(read_file_text(unpacked_into / "password_file.xml").rfind("<?xml", 0), 0u)
                << c.what << ": plain XML where the unpacking wrote it";
        }
        for (const std::string& name : names_in(unpacked_into))
            EXPECT_EQ(name.find(".~"), std::string::npos) << c.what << ": nothing half-written is left: " << name;
        std::error_code ec;
        fs::remove(chosen, ec);
    }
}

// A password file pack of another client is made plain only where this program puts the file, at
// the top of the chosen folder, and only when it is a password file of this vault: Export, taken
// from the menu, otherwise leaves the file as the pack holds it and says so in one message that
// names it.
TEST_F(PackCommandsTest, AnExportedPasswordFileThatCannotBeMadePlainIsToldAndStaysAsPacked)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    const fs::path secret = dir_.path() / "secret" / "password_file.xml";
    ASSERT_NO_FATAL_FAILURE(upload_password_file(secret, "Bank"));
    const fs::path plain = dir_.path() / "secret" / "plain.txt";
    write_file_text(plain, "no password file of this vault");
    struct Case {
        const char* what;
        std::string stored; // the file's name in the pack
        fs::path source;
        bool told;
    } cases[] = {
        {"the pack's one file at the top", "password_file.xml", secret, false},
        {"a file the pack keeps in a folder of its own", "inner/password_file.xml", secret, true},
        {"a file that is no password file of this vault", "password_file.xml", plain, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string id;
        ASSERT_NO_FATAL_FAILURE(
            store_pack_of_one(c.source, c.stored, "Other " + std::to_string(++n), u"password_file", &id));
        const fs::path out = dir_.path() / ("other-out-" + std::to_string(n));
        fs::create_directories(out);
        ASSERT_NO_FATAL_FAILURE(export_from_menu(id, out));
        const fs::path file = out / c.stored;
        if (c.told) {
            EXPECT_EQ(hooks_.message_boxes.size(), 1u) << c.what << ": " << all_messages();
            EXPECT_NE(all_messages().find(file.string()), std::string::npos)
                << c.what << ": the message names the file: " << all_messages();
            EXPECT_EQ(read_file_text(file), read_file_text(c.source)) << c.what << ": the file stays as packed";
        } else {
            EXPECT_TRUE(hooks_.message_boxes.empty()) << c.what << ": " << all_messages();
            EXPECT_EQ(read_file_text(file).rfind("<?xml", 0), 0u) << c.what << ": plain XML";
        }
        for (const std::string& name : names_in(file.parent_path()))
            EXPECT_EQ(name.find(".~"), std::string::npos) << c.what << ": nothing half-written is left: " << name;
    }
}

// A password file whose name is as long as the file system allows is written back as plain XML
// all the same: the file it is written to first fits beside it.
TEST_F(PackCommandsTest, AnExportedPasswordFileNamedAsLongAsTheFileSystemAllowsIsPlainXml)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    const std::string name = std::string(251, 'p') + ".xml";
    ASSERT_NO_FATAL_FAILURE(upload_password_file(dir_.path() / "long-secret" / name, "Long"));
    const std::string id = pack_titled(u"Long");
    ASSERT_FALSE(id.empty());
    const fs::path out = dir_.path() / "long-exported";
    fs::create_directories(out);
    ASSERT_NO_FATAL_FAILURE(export_from_menu(id, out));
    struct stat st;
    ASSERT_EQ(::stat((out / name).c_str(), &st), 0) << all_messages();
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = read_file_text(out / name);
    EXPECT_EQ(text.rfind("<?xml", 0), 0u) << "written back as plain XML";
    EXPECT_NE(text.find("<password>s3cret</password>"), std::string::npos);
    EXPECT_EQ(names_in(out).size(), 1u) << "no temporary file beside it";
}

TEST_F(PackCommandsTest, WithoutAVaultKeyEveryUnpackingCommandSaysSoBeforeDownloading)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    fs::path file = dir_.path() / "src" / "keyless.txt";
    fs::create_directories(file.parent_path());
    write_file_text(file, "keyless");
    std::unique_ptr<QMimeData> data(uri_list({file}));
    ASSERT_TRUE(commands().UploadDroppedFiles(data.get(), ""));
    const std::string id = pack_titled(u"keyless.txt");
    ASSERT_FALSE(id.empty());
    fs::path out = dir_.path() / "keyless-out";
    fs::create_directories(out);
    // The key is dropped and the server stopped: a command that still asked for the pack would be
    // told the connection failed instead.
    DataMan::put_ledrin_key(nullptr);
    int status = -1;
    server_.stop(&status);
    struct Case {
        const char* name;
        std::function<void()> run;
    } cases[] = {
        {"open", [&] { commands().OnPackOpen(); }},
        {"export (also the view of Pack details)",
         [&] { EXPECT_EQ(frame_->ExportPackToFolder(utf8_to_u16(out.string())), 1); }},
        {"the clipboard's files", [&] {
             list()->list()->setFocus();
             ASSERT_TRUE(frame_->ClipboardCommands()->OnCopy());
             const QMimeData* md = QApplication::clipboard()->mimeData();
             ASSERT_NE(md, nullptr);
             EXPECT_TRUE(md->urls().isEmpty());
         }},
    };
    for (const Case& c : cases) {
        hooks_.clear();
        select(id);
        QApplication::setActiveWindow(frame_.get());
        frame_->UpdateActions();
        c.run();
        ASSERT_EQ(hooks_.message_boxes.size(), 1u) << c.name;
        EXPECT_EQ(hooks_.message_boxes[0].text, rc_text(10322)) << c.name;
        EXPECT_TRUE(fs::is_empty(out)) << c.name;
    }
}

TEST_F(PackCommandsTest, DeletingTheClipboardObjectEmptiesTheClipboard)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    fs::path file = dir_.path() / "src" / "gone.txt";
    fs::create_directories(file.parent_path());
    write_file_text(file, "gone");
    std::unique_ptr<QMimeData> data(uri_list({file}));
    ASSERT_TRUE(commands().UploadDroppedFiles(data.get(), ""));
    std::string id = pack_titled(u"gone.txt");
    list()->refresh();
    ASSERT_TRUE(list()->SelectPackById(id.c_str()) == false || DataMan::is_cur_pack_open());
    select(id);
    commands().SetClipboardObject(id, false);
    QApplication::clipboard()->setText(QStringLiteral("placeholder"));
    QApplication::setActiveWindow(frame_.get());
    list()->list()->setFocus();
    ASSERT_EQ(frame_->CurrentCommandState().focus, frame_rules::Focus::LIST);
    hooks_.answers = {id::NO};
    commands().OnDelete();
    EXPECT_FALSE(pack_titled(u"gone.txt").empty()) << "No keeps the pack";
    ASSERT_FALSE(hooks_.message_boxes.empty());
    EXPECT_EQ(hooks_.message_boxes.back().text, u"Are you sure you want to delete this pack?\n\ngone.txt")
        << "the question names the pack";
    EXPECT_EQ(hooks_.message_boxes.back().type & mb::DEFBUTTON_MASK, unsigned(mb::DEFBUTTON2)) << "No is the default";
    select(id);
    hooks_.answers = {id::YES};
    commands().OnDelete();
    EXPECT_TRUE(pack_titled(u"gone.txt").empty());
    EXPECT_TRUE(commands().ClipboardObject().empty());
    EXPECT_TRUE(QApplication::clipboard()->text().isEmpty());
}

TEST_F(PackCommandsTest, ContextMenusHoldTheirCommands)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    QApplication::setActiveWindow(frame_.get());
    struct Case {
        int menu;
        std::vector<int> items; // 0 a separator
    } cases[] = {
        {27312, {20206, 0, 20209, 20211, 0, 20207, 20208, 0, 20215, 20216}},
        {27313, {20202, 20203, 20204, 0, 20201, 20205, 20215, 0, 20209, 20210, 20211, 0, 20207, 20208, 0, 20216}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<QMenu> menu(commands().BuildContextMenu(c.menu));
        std::vector<int> ids;
        for (QAction* a : menu->actions())
            ids.push_back(a->isSeparator() ? 0 : a->data().toInt());
        EXPECT_EQ(ids, c.items) << c.menu;
    }
    // The tree's menu acts on the tree: new directory is enabled in the writable root.
    std::unique_ptr<QMenu> menu(commands().BuildContextMenu(27312));
    EXPECT_EQ(frame_->CurrentCommandState().focus, frame_rules::Focus::TREE);
    EXPECT_TRUE(frame_->action(20206)->isEnabled());
}

TEST_F(PackCommandsTest, CancelDuringPackingLeavesNothingOnTheServer)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    const fs::path big = write_big_source();
    reg_save_string(u"progress", u"8,8");
    progress_session::reset_thresholds();
    auto clicker = std::make_unique<CancelWhenShown>();
    std::size_t before = packs().size();
    EXPECT_FALSE(commands().UploadFiles({QString::fromStdString(big.string())}, ""));
    clicker.reset();
    progress_session::reset_thresholds();
    DataMan::get_ledrin_catalog();
    EXPECT_EQ(packs().size(), before);
    bool cancelled_shown = false;
    for (const auto& b : hooks_.message_boxes)
        cancelled_shown |= b.text.find(u"Cancel") != std::u16string::npos;
    EXPECT_TRUE(cancelled_shown);
}

// An upload takes away the pack it built only while the pack's name still holds it: another
// program that moves the pack aside once it is built and puts a file of its own under its name
// keeps that file, whether the user cancels the upload or leaves it to run on.
TEST_F(PackCommandsTest, AnUploadKeepsAFileAnotherProgramPutUnderThePacksName)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    const fs::path big = write_big_source();
    char16_t folder[PATH_BUF_UNITS] = {};
    ASSERT_EQ(get_work_dir(folder, PATH_BUF_UNITS), 0);
    const fs::path work = u16_to_utf8(folder);
    struct Case {
        const char* what;
        bool cancel; // Cancel in the progress window once the name is taken
    } cases[] = {
        {"the upload cancelled once the pack is built", true},
        {"the upload left to run on", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path place;
        const fs::path moved = dir_.path() / ("moved-" + std::to_string(++n));
        bool swapped = false;
        // Once the pack is built (encrypted under its name), another program takes the name.
        on_each_clock_read([&] {
            std::error_code ec;
            if (!swapped && progress_session::kind() == 1)
                for (const auto& e : fs::directory_iterator(work, ec)) {
                    if (e.path().extension() != ".~~~" || read_file_text(e.path()).rfind("<crypt>", 0) != 0)
                        continue;
                    place = e.path();
                    fs::rename(place, moved, ec);
                    if (!ec)
                        write_file_text(place, "theirs");
                    swapped = !ec;
                    break;
                }
        });
        QTimer user;
        user.setInterval(0);
        QObject::connect(&user, &QTimer::timeout, [&] {
            if (c.cancel && swapped)
                if (CProgressDlg* w = progress_session::window())
                    w->cancel_button()->click();
        });
        const std::size_t before = packs().size();
        user.start();
        commands().UploadFiles({QString::fromStdString(big.string())}, "");
        user.stop();
        progress_session::set_clock({});
        ASSERT_TRUE(swapped) << "the pack was never seen built";
        DataMan::get_ledrin_catalog();
        if (c.cancel)
            EXPECT_EQ(packs().size(), before) << "the upload was cancelled";
        EXPECT_TRUE(fs::exists(place)) << "the other program's file under " << place.filename() << " was deleted";
        if (fs::exists(place))
            EXPECT_EQ(read_file_text(place), "theirs");
        std::error_code ec;
        fs::remove(place, ec);
        fs::remove(moved, ec);
    }
}

TEST_F(PackCommandsTest, EveryCommandOpensItsWindowAndNoneIsMissing)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    // An ordinary pack and a password file, both in the root.
    fs::path folder = make_folder("Ordinary");
    std::unique_ptr<QMimeData> data(uri_list({folder}));
    ASSERT_TRUE(commands().UploadDroppedFiles(data.get(), ""));
    fs::path secret_dir = dir_.path() / "secret";
    fs::create_directories(secret_dir);
    xml doc;
    doc.create_h0("password_file");
    doc.set_text_h0("password_file/user_name", "alice");
    doc.set_text_h0("password_file/password", "pw");
    ASSERT_EQ(doc.save_h0(utf8_to_u16((secret_dir / "password_file.xml").string()).c_str(),
                          xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, nullptr), 0);
    xml files;
    files.create_h0("filelist");
    files.set_text_h0("filelist/title", "Mail");
    files.append_h0("filelist/file");
    files.set_wide_text_h0("filelist/file/fullfilename", utf8_to_u16((secret_dir / "password_file.xml").string()).c_str());
    ASSERT_EQ(build_and_send_pack(frame_.get(), files, [](const char16_t* pack, MadeFile* made, const ProgressFn& progress) {
                  return DataMan::new_pack(pack, nullptr, u"password_file", progress, made);
              }), PackJobResult::SENT);
    CFolderDialog::Chooser previous = CFolderDialog::set_chooser([](const CFolderDialog&) { return QString(); });
    QApplication::setActiveWindow(frame_.get());

    struct Case {
        const char* name;
        int id;
        const char16_t* pack;  // the selected pack ("" none)
        bool focus_list;
        const char* window;    // the modal window the command opens ("" none)
    } cases[] = {
        {"new pack", 20202, u"", true, "CCreatePackDlg"},
        {"new file (choice cancelled)", 20203, u"", true, ""},
        {"new password file", 20204, u"", true, "CPasswordFileDlg"},
        {"open an ordinary pack", 20205, u"Ordinary", true, "CFileListDlg"},
        {"open a password file", 20205, u"Mail", true, "CPasswordFileDlg"},
        {"export (folder choice cancelled)", 20201, u"Ordinary", true, ""},
        {"rights of a pack", 20215, u"Ordinary", true, "CPackRightsDlg"},
        {"properties of a pack", 20216, u"Ordinary", true, "CPackRightsDlg"},
        {"delete (declined)", 20207, u"Ordinary", true, ""},
        {"refresh", 20212, u"", true, ""},
    };
    for (const Case& c : cases) {
        hooks_.clear();
        list()->refresh();
        if (*c.pack) {
            std::string id = pack_titled(c.pack);
            ASSERT_FALSE(id.empty()) << c.name;
            list()->SelectPackById(id.c_str());
            ASSERT_TRUE(DataMan::is_cur_pack_open()) << c.name;
        }
        QApplication::setActiveWindow(frame_.get());
        if (c.focus_list)
            list()->list()->setFocus();
        frame_->UpdateActions();
        ASSERT_TRUE(frame_->action(c.id)->isEnabled()) << c.name;
        std::string seen;
        std::u16string user;
        QTimer closer;
        closer.setInterval(0);
        QObject::connect(&closer, &QTimer::timeout, [&] {
            QWidget* w = QApplication::activeModalWidget();
            if (!w)
                return;
            seen = w->metaObject()->className();
            if (auto* pw = qobject_cast<CPasswordFileDlg*>(w))
                user = pw->fields().user_name;
            if (auto* d = qobject_cast<QDialog*>(w))
                d->reject();
        });
        closer.start();
        hooks_.answers = {id::NO};
        frame_->action(c.id)->trigger();
        closer.stop();
        EXPECT_EQ(seen, c.window) << c.name;
        for (const auto& b : hooks_.message_boxes)
            EXPECT_EQ(b.text.find(u"not available"), std::u16string::npos) << c.name;
        if (std::u16string(c.pack) == u"Mail") {
            EXPECT_EQ(user, u"alice") << c.name << ": the opened file's fields";
        }
    }
    CFolderDialog::set_chooser(previous);
    // No decrypted work file is left behind by the opened password file.
    for (const auto& e : fs::recursive_directory_iterator(tmp()))
        EXPECT_NE(e.path().filename(), "password_file.xml") << e.path();
}

// A folder of many files, large ones after small ones (coded first on several workers), the
// pack of it large enough to go over the wire in blocks.
fs::path make_many_files(const fs::path& folder)
{
    fs::create_directories(folder);
    uint32_t seed = 12345;
    for (int i = 0; i < 40; ++i) {
        std::size_t size = i % 10 == 9 ? sized_for_build<std::size_t>(3u << 19, 1u << 20) : 3000 + 900 * std::size_t(i);
        std::string bytes(size, '\0');
        for (char& c : bytes) {
            seed = seed * 1103515245u + 12345u;
            c = char(i % 2 ? 'a' + (seed >> 16) % 8 : seed >> 24); // some text, some noise
        }
        write_file_text(folder / ("f" + std::to_string(100 + i) + ".dat"), bytes);
    }
    return folder;
}

void set_pack_workers(const char* workers)
{
    std::lock_guard<std::recursive_mutex> guard(g_config.lock());
    xml& config = g_config.document(); // emptied when the test ends
    if (!config.is_valid_h0())
        ASSERT_EQ(config.create_h0("Config"), 0);
    ASSERT_EQ(config.set_text_h0("Config/program/pack_workers", workers), 0);
}

// What a job's progress window showed as it was painted: its bar and the percentage of its
// caption only grow and agree, each phase's row is lit once the bar is in its part, the second
// and third phases (the second done almost at once) show as finished, and the bar ends full.
void expect_only_growing(const std::vector<PaintedProgress::Shown>& shown, int kind)
{
    struct Rows {
        int second, third; // where the bar enters the second and the third phase
        const char16_t* finished[3];
    };
    const Rows rows = kind == 1 ? Rows{25, 30, {u"", u"Encrypting has finished.", u"Uploading has finished."}}
                                : Rows{65, 75, {u"", u"Decrypting has finished.", u"Decompressing has finished."}};
    ASSERT_FALSE(shown.empty()) << "the window was never painted";
    bool finished[3] = {};
    for (std::size_t k = 0; k < shown.size(); ++k) {
        const PaintedProgress::Shown& now = shown[k];
        SCOPED_TRACE("painting " + std::to_string(k) + " of " + std::to_string(shown.size()));
        EXPECT_EQ(now.caption < 0 ? 0 : now.caption, now.bar) << "the caption and the bar disagree";
        if (k > 0) {
            ASSERT_GE(now.bar, shown[k - 1].bar) << "the bar goes back";
            ASSERT_GE(now.caption, shown[k - 1].caption) << "the caption goes back";
        }
        EXPECT_TRUE(now.lit[0]);
        if (now.bar > rows.second)
            EXPECT_TRUE(now.lit[1]) << "the second phase at " << now.bar << "% without its row";
        if (now.bar > rows.third)
            EXPECT_TRUE(now.lit[2]) << "the third phase at " << now.bar << "% without its row";
        for (int row = 1; row < 3; ++row)
            finished[row] = finished[row] || (now.lit[row] && now.status[row] == QString::fromUtf16(rows.finished[row]));
    }
    EXPECT_TRUE(finished[1]) << "the second phase never showed as finished";
    EXPECT_TRUE(finished[2]) << "the third phase never showed as finished";
    EXPECT_EQ(shown.back().bar, 100);
}

// How many workers code a pack: one, or several.
struct WorkersCase {
    const char* name;
    const char* workers;
};
void PrintTo(const WorkersCase& c, std::ostream* os)
{
    *os << c.workers << " workers";
}
const WorkersCase kWorkersCases[] = {{"OneWorker", "1"}, {"EightWorkers", "8"}};
std::string workers_case_name(const ::testing::TestParamInfo<WorkersCase>& info)
{
    return info.param.name;
}

class ProgressWindowTest : public PackCommandsTest, public ::testing::WithParamInterface<WorkersCase> {};

// A folder of many files dropped onto the list becomes a pack on one worker and on several,
// and the progress window is watched as it is painted. One test a row.
TEST_P(ProgressWindowTest, TheProgressWindowOnlyGrowsAndLightsEveryPhaseOnAnyNumberOfWorkers)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    fs::path folder = make_many_files(dir_.path() / "src" / "Many");
    ASSERT_NO_FATAL_FAILURE(set_pack_workers(GetParam().workers));
    PaintedProgress painted;
    std::unique_ptr<QMimeData> data(uri_list({folder}));
    Qt::DropAction performed = Qt::IgnoreAction;
    ASSERT_TRUE(drop_on_list(data.get(), Qt::CopyAction, &performed));
    ASSERT_FALSE(pack_titled(u"Many").empty());
    DataMan::select_pack(pack_titled(u"Many").c_str());
    DataMan::delete_cur_pack();
    expect_only_growing(painted.shown, 1);
}

INSTANTIATE_TEST_SUITE_P(Workers, ProgressWindowTest, ::testing::ValuesIn(kWorkersCases), workers_case_name);

// The same pack exported with the Export command on one worker and on several: it comes from the
// server in blocks and then its message, and the unpacking window is watched as it is painted.
// One test a row.
TEST_P(ProgressWindowTest, TheUnpackingWindowOnlyGrowsAndLightsEveryPhaseOnAnyNumberOfWorkers)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    fs::path folder = make_many_files(dir_.path() / "src" / "Many");
    std::unique_ptr<QMimeData> data(uri_list({folder}));
    ASSERT_TRUE(commands().UploadDroppedFiles(data.get(), ""));
    std::string id = pack_titled(u"Many");
    ASSERT_FALSE(id.empty());
    fs::path out = dir_.path() / "exported";
    struct ChosenFolder {
        CFolderDialog::Chooser previous;
        ~ChosenFolder() { CFolderDialog::set_chooser(previous); }
    } chosen{CFolderDialog::set_chooser([&](const CFolderDialog&) { return QString::fromStdString(out.string()); })};
    ASSERT_NO_FATAL_FAILURE(set_pack_workers(GetParam().workers));
    fs::create_directories(out);
    list()->refresh();
    list()->SelectPackById(id.c_str());
    ASSERT_TRUE(DataMan::is_cur_pack_open());
    QApplication::setActiveWindow(frame_.get());
    list()->list()->setFocus();
    frame_->UpdateActions();
    ASSERT_TRUE(frame_->action(20201)->isEnabled());
    PaintedProgress painted;
    frame_->action(20201)->trigger();
    EXPECT_EQ(files_below(out).size(), 40u);
    expect_only_growing(painted.shown, 2);
    // The setting holds for Export too: one worker starts no thread to unpack, several do.
    int before = 0, unpacking = 0;
    for (const PaintedProgress::Shown& now : painted.shown) {
        int& phase = now.bar < 75 ? before : unpacking; // the files are unpacked from 75 %
        phase = std::max(phase, now.threads);
    }
    ASSERT_GT(before, 0);
    ASSERT_GT(unpacking, 0) << "the window was not painted while the files were unpacked";
    if (std::string(GetParam().workers) == "1")
        EXPECT_LE(unpacking, before) << "threads were started to unpack on one worker";
    else
        EXPECT_GT(unpacking, before) << "no thread was started to unpack on several workers";
}

// "Yes to all" answers the question for the file it names and for the files after it: a file
// before it in the pack is replaced only after a question that names it, as one worker, which
// has every file before that question in place, gives it. Exported with the Export command into
// a folder that holds c.txt, another program writes b.txt, which comes before c.txt in the pack,
// while b.txt's record is written (where the question for c.txt is open by then, once b.txt's
// record is seen being written); the user clicks "Yes to all" for c.txt, or "Yes" for c.txt and
// Yes, No or Cancel for b.txt. The questions come in the pack's order, b.txt's first. No and
// Cancel stop the unpacking as on one worker: what it made goes, c.txt stays the user's and
// b.txt the other program's.
TEST_F(PackCommandsTest, YesToAllNeverReplacesAFileBeforeTheOneItAnswered)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    const fs::path folder = dir_.path() / "src" / "Ask";
    fs::create_directories(folder);
    // Long records first, more than there are workers: b.txt waits behind them.
    const std::size_t big = sized_for_build<std::size_t>(3u << 19, 1u << 18);
    uint32_t seed = 777;
    for (int k = 0; k < 20; ++k) {
        std::string bytes(big, '\0');
        for (char& ch : bytes) {
            seed = seed * 1103515245u + 12345u;
            ch = char('a' + (seed >> 16) % 26);
        }
        write_file_text(folder / ("a" + std::to_string(10 + k) + ".txt"), bytes);
    }
    // b.txt long enough to be seen while its record is written.
    std::string b_bytes(4 * big, '\0');
    for (char& ch : b_bytes) {
        seed = seed * 1103515245u + 12345u;
        ch = char('a' + (seed >> 16) % 26);
    }
    write_file_text(folder / "b.txt", b_bytes);
    write_file_text(folder / "c.txt", "c from the pack");
    std::unique_ptr<QMimeData> data(uri_list({folder}));
    ASSERT_TRUE(commands().UploadDroppedFiles(data.get(), ""));
    const std::string id = pack_titled(u"Ask");
    ASSERT_FALSE(id.empty());
    enum Button { YES_TO_ALL, YES, NO, CANCEL };
    struct Case {
        const char* what;
        Button first; // the answer to the question for c.txt
        Button later; // the answer to the question for b.txt
        bool stops;   // the unpacking stops at the question for b.txt
    } cases[] = {
        {"Yes to all for c.txt", YES_TO_ALL, YES, false},
        {"Yes for c.txt and for b.txt", YES, YES, false},
        {"Yes for c.txt and No for b.txt", YES, NO, true},
        {"Yes for c.txt and Cancel for b.txt", YES, CANCEL, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The other program has to catch b.txt's record while it is written; on a loaded machine
        // the workers may have written it before the program looks: the row runs again then,
        // into a fresh folder.
        fs::path out;
        std::vector<std::string> asked; // the paths the questions named
        bool put = false;
        for (int attempt = 1; attempt <= 5 && !put; ++attempt) {
            out = dir_.path() / ("yes-to-all-" + std::to_string(++n));
            fs::create_directories(out / "Ask");
            write_file_text(out / "Ask" / "c.txt", "the user's c");
            const CFolderDialog::Chooser previous =
                CFolderDialog::set_chooser([&](const CFolderDialog&) { return QString::fromStdString(out.string()); });
            list()->refresh();
            ASSERT_TRUE(list()->SelectPackById(id.c_str()));
            QApplication::setActiveWindow(frame_.get());
            list()->list()->setFocus();
            frame_->UpdateActions();
            ASSERT_TRUE(frame_->action(20201)->isEnabled());
            hooks_.clear();
            asked.clear();
            // Another program writes b.txt where nothing is yet, once b.txt's record is being written.
            auto put_b = [&] {
                std::error_code ec;
                bool written = false;
                for (const auto& f : fs::directory_iterator(out / "Ask", ec)) {
                    const std::string name = f.path().filename().string();
                    written = written || (name.rfind("b.txt.", 0) == 0 && name.find(".part") != std::string::npos);
                }
                const int fd = put || !written ? -1
                                              : ::open((out / "Ask" / "b.txt").c_str(),
                                                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    put = ::write(fd, "theirs", 6) == 6;
                    ::close(fd);
                }
            };
            on_each_clock_read(put_b);
            QTimer user;
            user.setInterval(20);
            QObject::connect(&user, &QTimer::timeout, [&] {
                CReplaceDlg* dlg = exposed_modal<CReplaceDlg>();
                if (!dlg)
                    return;
                asked.push_back(dlg->question()->toolTip().toStdString());
                const bool for_c = asked.back().find("c.txt") != std::string::npos;
                // While the question for c.txt is open and b.txt is not in place, the workers go on:
                // its record is waited for.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (for_c && !put && !fs::exists(out / "Ask" / "b.txt") && std::chrono::steady_clock::now() < until) {
                    put_b();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                const Button answer = for_c ? c.first : c.later;
                QTest::mouseClick(answer == YES_TO_ALL ? dlg->yes_all_button()
                                  : answer == YES      ? dlg->yes_button()
                                  : answer == NO       ? dlg->no_button()
                                                       : dlg->cancel_button(),
                                  Qt::LeftButton);
            });
            user.start();
            frame_->action(20201)->trigger(); // File, Export
            user.stop();
            progress_session::set_clock({});
            CFolderDialog::set_chooser(previous);
        }
        std::string questions;
        bool b_asked = false, c_asked = false;
        for (const std::string& q : asked) {
            questions += "\n  " + q;
            b_asked = b_asked || q.find("b.txt") != std::string::npos;
            c_asked = c_asked || q.find("c.txt") != std::string::npos;
            EXPECT_FALSE(c_asked && q.find("b.txt") != std::string::npos)
                << "b.txt, before c.txt in the pack, asked about after it:" << questions;
        }
        ASSERT_TRUE(put) << "b.txt's record was never seen being written";
        ASSERT_FALSE(asked.empty()) << "no question";
        if (c.stops) {
            EXPECT_TRUE(b_asked) << "no question for b.txt:" << questions;
            const std::map<std::string, std::string> kept = {{"Ask/b.txt", "theirs"}, {"Ask/c.txt", "the user's c"}};
            EXPECT_EQ(files_below(out), kept) << "what the unpacking made goes, the others' files stay\n"
                                              << all_messages();
            continue;
        }
        EXPECT_EQ(read_file_text(out / "Ask" / "c.txt"), "c from the pack") << "c.txt is replaced";
        EXPECT_TRUE(read_file_text(out / "Ask" / "b.txt") == "theirs" || b_asked)
            << "the other program's b.txt, before c.txt in the pack, was replaced under the answer given for "
               "c.txt, without a question that names it; the questions:"
            << questions << "\n" << all_messages();
    }
}

// Another program saves into a work folder at the worst moment for each path that empties one or
// unpacks into one: during the download of a pack opened again, while the box telling that the
// download failed is open, while a password file's window is open, while a copy kept on another
// disk is being removed from its work folder (between each file's check and its removal), before
// the user exports the pack into the work folder itself, and right after the new copy has taken
// the work folder's name, before the session starts (the user then declines to store it). Whatever
// it saved is where a message says, with its bytes; a save into a folder that is not there is
// refused to the program itself, which still holds it. The rows are below the runner.
enum class SaveSite { OPEN, DETAILS, PASSWORD_FILE, KEPT_ACROSS_DISKS, EXPORT };
enum class SaveMoment { DOWNLOAD, ERROR_BOX, WINDOW_OPEN, COPY_CLEARED, BEFORE, PLACED };
struct SaveCase {
    const char* what;
    SaveSite site;
    SaveMoment moment;
    bool makes_folder; // the program makes its folder again when it is missing
};
void PrintTo(const SaveCase& c, std::ostream* os)
{
    *os << c.what;
}

void PackCommandsTest::RunSaveRows(const std::vector<SaveCase>& cases)
{
    using Site = SaveSite;
    using Moment = SaveMoment;
    ASSERT_NO_FATAL_FAILURE(start_frame());
    set_txt_viewer("exit 0\n"); // hands the file to a program that runs on, and returns
    const fs::path work(u16_to_utf8(client_work_folder()));
    int n = 0;
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        hooks_.message_boxes.clear();
        hooks_.answers.clear();
        const std::string name = "Saved" + std::to_string(n);
        const std::string bytes = "what another program saved, " + std::to_string(n) + "\n";
        // The pack, its work folder, and the file the other program saves.
        std::string id;
        fs::path file;
        if (c.site == Site::OPEN || c.site == Site::EXPORT) {
            fs::path doc = dir_.path() / "src" / (name + ".txt");
            fs::create_directories(doc.parent_path());
            write_file_text(doc, "the pack's text\n");
            std::unique_ptr<QMimeData> data(uri_list({doc}));
            ASSERT_TRUE(commands().UploadDroppedFiles(data.get(), ""));
            id = pack_titled(utf8_to_u16(name + ".txt"));
            file = work / id / (name + ".txt");
        } else if (c.site == Site::PASSWORD_FILE) {
            ASSERT_NO_FATAL_FAILURE(upload_password_file(dir_.path() / "secret" / "password_file.xml", name));
            id = pack_titled(utf8_to_u16(name));
            file = work / id / "notes.txt";
        } else {
            fs::path folder = make_folder(name);
            std::unique_ptr<QMimeData> data(uri_list({folder}));
            ASSERT_TRUE(commands().UploadDroppedFiles(data.get(), ""));
            id = pack_titled(utf8_to_u16(name));
            file = work / id / name / (c.site == Site::DETAILS ? "a.txt" : "notes.txt");
        }
        ASSERT_FALSE(id.empty());

        // The first view, whose program runs on.
        std::unique_ptr<SmallDisk> disk;
        if (c.site == Site::OPEN || c.site == Site::EXPORT) {
            ASSERT_NO_FATAL_FAILURE(double_click_pack(id));
            ASSERT_TRUE(fs::exists(file)) << "the first copy is in the program\n" << all_messages() << file;
        } else if (c.site != Site::PASSWORD_FILE) {
            ASSERT_NO_FATAL_FAILURE(view_in_details(id, QString::fromStdString(name), "a.txt"));
            ASSERT_TRUE(fs::exists(work / id / name / "a.txt")) << "the first copy is in the program";
        }
        if (c.site == Site::KEPT_ACROSS_DISKS) {
            disk = std::make_unique<SmallDisk>(dir_.path() / "other-disk", "4m");
            if (!disk->mounted) {
                ViewerSession::FinishSessions(frame_.get());
                GTEST_SKIP() << c.what << ": " << disk->why_not;
            }
            ViewerSession::SetKeptFolder(utf8_to_u16((disk->at / "kept").string()));
            write_file_text(file, "notes saved beside the viewed file\n"); // the program saved beside it
        }

        // The other program's save: its folder made again first when it is missing and it does
        // that; a rename over the name when the file is being removed. False when it was refused.
        bool tried = false, saved = false;
        std::string last = bytes;
        auto save = [&](const std::string& text) {
            tried = true;
            if (c.makes_folder) {
                std::error_code ec;
                fs::create_directories(file.parent_path(), ec);
            }
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0)
                return;
            saved = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
            saved = ::close(fd) == 0 && saved;
        };
        if (c.moment == Moment::DOWNLOAD)
            // The job's clock is read as the download runs: the program saves then.
            on_each_clock_read([&] {
                if (!tried && progress_session::kind() != 0)
                    save(bytes);
            });
        QTimer during;
        during.setInterval(0);
        QObject::connect(&during, &QTimer::timeout, [&] {
            if (c.moment == Moment::WINDOW_OPEN && !tried) {
                if (CPasswordFileDlg* w = exposed_modal<CPasswordFileDlg>()) {
                    save(bytes);
                    w->windowHandle()->close();
                }
            }
        });
        if (c.moment == Moment::ERROR_BOX) {
            int status = -1;
            server_.stop(&status);
            hooks_.on_message_box = [&](const std::u16string&) {
                if (!tried)
                    save(bytes);
            };
        }
        int saves = 0;
        if (c.moment == Moment::COPY_CLEARED) {
            // Each time the copy on the other disk holds the file once more, the program saves it
            // again just as it is about to be removed from the work folder.
            work_record::SetCheckedHook([&](int dir, const char* leaf) {
                if (file.filename() != leaf || saves >= 2)
                    return;
                int copies = 0;
                std::error_code ec;
                for (auto it = fs::recursive_directory_iterator(disk->at, ec); !ec && it != fs::recursive_directory_iterator();
                     it.increment(ec))
                    copies += it->path().filename() == leaf;
                if (copies <= saves)
                    return;
                last = bytes + "save " + std::to_string(++saves) + "\n";
                fs::path next = dir_.path() / "next-save";
                write_file_text(next, last);
                tried = saved = ::renameat(AT_FDCWD, next.c_str(), dir, leaf) == 0;
            });
        }
        if (c.moment == Moment::BEFORE)
            save(bytes);
        if (c.moment == Moment::PLACED) {
            ViewerSession::SetPlacedHook([&](const std::u16string&) {
                if (!tried)
                    save(bytes);
            });
            hooks_.answers = {id::NO}; // the save is offered, and not stored: it is kept and named
        }
        CFolderDialog::Chooser chooser;
        if (c.site == Site::EXPORT)
            chooser = CFolderDialog::set_chooser(
                [&](const CFolderDialog&) { return QString::fromStdString(file.parent_path().string()); });
        during.start();
        if (c.site == Site::EXPORT) {
            ASSERT_TRUE(list()->SelectPackById(id.c_str()));
            frame_->action(20201)->trigger(); // File, Export
            CFolderDialog::set_chooser(chooser);
            // The copy the program has open is as it saved it, and a message names its folder.
            EXPECT_EQ(read_file_text(file), bytes);
            const std::u16string folder = utf8_to_u16("\n" + file.parent_path().string() + "\n");
            EXPECT_TRUE(std::any_of(hooks_.message_boxes.begin(), hooks_.message_boxes.end(),
                                    [&](const RecordedMessageBox& b) { return b.text.find(folder) != std::u16string::npos; }))
                << all_messages();
            hooks_.answers = {id::NO}; // the save is not stored: it is kept and named
        } else if (c.site == Site::OPEN || c.site == Site::PASSWORD_FILE)
            ASSERT_NO_FATAL_FAILURE(double_click_pack(id));
        else
            ASSERT_NO_FATAL_FAILURE(view_in_details(id, QString::fromStdString(name), "a.txt"));
        during.stop();
        progress_session::set_clock({});
        hooks_.on_message_box = nullptr;
        work_record::SetCheckedHook(nullptr);
        ViewerSession::SetPlacedHook(nullptr);
        ViewerSession::FinishSessions(frame_.get());

        EXPECT_TRUE(tried) << "the program saved at that moment";
        if (saved) {
            const std::vector<fs::path> found = files_holding(last);
            EXPECT_FALSE(found.empty()) << "the save is kept somewhere\n" << all_messages();
            EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const fs::path& f) { return named_by_a_message(f); }))
                << "a message names where the save is\n" << all_messages();
        } else if (tried) {
            EXPECT_FALSE(c.makes_folder) << "only a save into a folder that is not there is refused";
        }
        // What the row left in the work folder goes before the next.
        std::error_code ec;
        for (auto& e : fs::directory_iterator(work, ec))
            if (e.path().filename().string().rfind(id, 0) == 0)
                fs::remove_all(e.path(), ec);
        if (disk)
            ViewerSession::SetKeptFolder(utf8_to_u16((dir_.path() / "kept").string()));
        if (server_.pid() <= 0) {
            // The server back, as the next row and the end of the test expect it.
            ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
            ASSERT_EQ(login_with_areas(u"admin", u"PASSWORD"), 0) << get_error_code();
        }
    }
}

// One test a row, each with a server of its own (a row with the server gone stops it).
class SaveIntoWorkFolderTest : public PackCommandsTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveIntoWorkFolderTest, AnotherProgramsSaveIsWhereAMessageSays)
{
    RunSaveRows({GetParam()});
}

const SaveCase kSaveCases[] = {
    {"opened again from the main window, saved during the download", SaveSite::OPEN, SaveMoment::DOWNLOAD, true},
    {"opened again, saved during the download into the folder it had", SaveSite::OPEN, SaveMoment::DOWNLOAD, false},
    {"viewed again from Pack details, saved during the download", SaveSite::DETAILS, SaveMoment::DOWNLOAD, true},
    {"a password file's folder, saved into while its window is open", SaveSite::PASSWORD_FILE, SaveMoment::WINDOW_OPEN,
     true},
    {"Pack details after a keep on another disk, saved between each check and removal", SaveSite::KEPT_ACROSS_DISKS,
     SaveMoment::COPY_CLEARED, true},
    {"exported by the user into the work folder a program has open, saved before", SaveSite::EXPORT,
     SaveMoment::BEFORE, true},
    {"opened again, the server gone, saved while the error box is open", SaveSite::OPEN, SaveMoment::ERROR_BOX, true},
    {"opened again, the server gone, saved into the folder it had while the box is open", SaveSite::OPEN,
     SaveMoment::ERROR_BOX, false},
    {"viewed again from Pack details, the server gone, saved while the error box is open", SaveSite::DETAILS,
     SaveMoment::ERROR_BOX, true},
    {"opened again, saved right after the new copy takes the work folder's name", SaveSite::OPEN,
     SaveMoment::PLACED, true},
    {"viewed again from Pack details, saved right after the new copy takes the work folder's name",
     SaveSite::DETAILS, SaveMoment::PLACED, true},
};

// A row's description (its `what`) as a test name: its words run together.
template <class Row>
std::string row_test_name(const ::testing::TestParamInfo<Row>& info)
{
    std::string out;
    bool upper = true;
    for (const char* p = info.param.what; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) {
            out += upper ? char(std::toupper(static_cast<unsigned char>(*p))) : *p;
            upper = false;
        } else {
            upper = true;
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, SaveIntoWorkFolderTest, ::testing::ValuesIn(kSaveCases), row_test_name<SaveCase>);

} // namespace

namespace {

// Odd places around a work folder: an export into the folder that holds the program's
// temporary folder of a pack whose own folder has that folder's name; a link put under the
// work folder's name, before the view or while the pack downloads; a copy that can be kept
// nowhere while every name beside it is taken. Verdict: another program's save in the work
// folder keeps its bytes where a message says (the export is refused, the work folder named), and
// nothing of the user's outside is touched; a link in the way is named in one message, which says
// the pack was not unpacked.
enum class OddPlace { PARENT_EXPORT, LINK_AS_WORK_FOLDER, LINK_DURING_DOWNLOAD, NO_KEEP_NO_ASIDE };
struct OddCase {
    const char* what;
    OddPlace place;
};

void PrintTo(const OddCase& c, std::ostream* os)
{
    *os << c.what;
}

class OddPlaceTest : public PackCommandsTest, public ::testing::WithParamInterface<OddCase> {};

TEST_P(OddPlaceTest, AnotherProgramsSaveOutlivesIt)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    set_txt_viewer("exit 0\n");
    const fs::path work(u16_to_utf8(client_work_folder()));
    const OddCase& c = GetParam();
    hooks_.message_boxes.clear();
    hooks_.answers.clear();
    const std::string name = "Odd";
    const std::string bytes = "another program's save\n";
    fs::path doc = dir_.path() / "src" / (name + ".txt");
    fs::create_directories(doc.parent_path());
    write_file_text(doc, "the pack's text\n");
    std::unique_ptr<QMimeData> data(uri_list({doc}));
    ASSERT_TRUE(commands().UploadDroppedFiles(data.get(), ""));
    const std::string id = pack_titled(utf8_to_u16(name + ".txt"));
    ASSERT_FALSE(id.empty());
    const fs::path file = work / id / (name + ".txt");

    if (c.place == OddPlace::LINK_AS_WORK_FOLDER || c.place == OddPlace::LINK_DURING_DOWNLOAD) {
        const fs::path mine = dir_.path() / "mine";
        fs::create_directories(mine);
        write_file_text(mine / "mine.txt", bytes);
        fs::create_directories(work);
        bool linked = false;
        auto link = [&] {
            linked = true;
            fs::create_directory_symlink(mine, work / id);
        };
        if (c.place == OddPlace::LINK_AS_WORK_FOLDER)
            link();
        else
            // The job's clock is read as the download runs: the link is put there then.
            on_each_clock_read([&] {
                if (!linked && progress_session::kind() != 0)
                    link();
            });
        ASSERT_NO_FATAL_FAILURE(double_click_pack(id));
        progress_session::set_clock({});
        EXPECT_TRUE(linked);
        const std::size_t told = hooks_.message_boxes.size();
        ViewerSession::FinishSessions(frame_.get());
        EXPECT_EQ(read_file_text(mine / "mine.txt"), bytes) << all_messages();
        EXPECT_EQ(files_below(mine).size(), 1u) << "nothing is written through the link";
        EXPECT_TRUE(fs::is_symlink(work / id) || fs::exists(mine / "mine.txt"));
        // The link that stops the view is named, with what it is.
        EXPECT_TRUE(std::any_of(hooks_.message_boxes.begin(), hooks_.message_boxes.end(),
                                [&](const RecordedMessageBox& b) {
                                    return b.text.find(utf8_to_u16((work / id).string())) != std::u16string::npos;
                                }))
            << all_messages();
        // One message tells of it: the pack was not unpacked, the link is in the way.
        EXPECT_EQ(told, 1u) << all_messages();
        // No message tells of a keep without a title or a place.
        for (const RecordedMessageBox& b : hooks_.message_boxes) {
            EXPECT_EQ(b.text.find(u"\"\""), std::u16string::npos) << u16_to_utf8(b.text);
            EXPECT_EQ(b.text.find(u"\n\n\n"), std::u16string::npos) << u16_to_utf8(b.text);
            EXPECT_EQ(b.text.find(u" in\n\n"), std::u16string::npos) << u16_to_utf8(b.text);
        }
        std::error_code ec;
        fs::remove(work / id, ec);
        return;
    }

    // The first view, whose program runs on and saves.
    ASSERT_NO_FATAL_FAILURE(double_click_pack(id));
    ASSERT_TRUE(fs::exists(file)) << all_messages();
    write_file_text(file, bytes);

    if (c.place == OddPlace::PARENT_EXPORT) {
        // A second pack whose files land on the work folder's file.
        const fs::path into = work.parent_path();
        const fs::path root = dir_.path() / "src2" / work.filename();
        fs::create_directories(root / id);
        write_file_text(root / id / (name + ".txt"), "the second pack's text\n");
        std::unique_ptr<QMimeData> second(uri_list({root}));
        hooks_.message_boxes.clear();
        std::set<std::string> before;
        for (const auto& p : packs())
            before.insert(p.first);
        ASSERT_TRUE(commands().UploadDroppedFiles(second.get(), ""));
        std::string target;
        for (const auto& p : packs())
            if (!before.count(p.first))
                target = p.first;
        ASSERT_FALSE(target.empty());
        hooks_.answers = {id::NO, id::NO, id::NO};
        CFolderDialog::Chooser chooser =
            CFolderDialog::set_chooser([&](const CFolderDialog&) { return QString::fromStdString(into.string()); });
        ASSERT_TRUE(list()->SelectPackById(target.c_str()));
        frame_->action(20201)->trigger(); // File, Export
        CFolderDialog::set_chooser(chooser);
        // The pack's folders lead into the work folder: the export is refused there, the folder
        // named, and the save is as the other program left it.
        const std::u16string refused =
            rc_format_args(EXPORT_INTO_TEMP_MESSAGE, {utf8_to_u16(fs::canonical(work / id).string())});
        EXPECT_TRUE(std::any_of(hooks_.message_boxes.begin(), hooks_.message_boxes.end(),
                                [&](const RecordedMessageBox& b) { return b.text == refused; }))
            << "the refusal names the work folder\n" << all_messages();
        EXPECT_EQ(read_file_text(file), bytes);
    } else {
        // Every name beside the work folder is taken, and the kept folder cannot be made.
        for (int i = 0; i < 1000; ++i)
            fs::create_directories(work / (id + "." + std::to_string(i)));
        write_file_text(dir_.path() / "a-file", "x");
        ViewerSession::SetKeptFolder(utf8_to_u16((dir_.path() / "a-file" / "kept").string()));
        hooks_.answers = {id::NO, id::NO, id::NO};
        ASSERT_NO_FATAL_FAILURE(double_click_pack(id));
    }
    ViewerSession::FinishSessions(frame_.get());
    ViewerSession::SetKeptFolder(utf8_to_u16((dir_.path() / "kept").string()));
    const std::vector<fs::path> found = files_holding(bytes);
    EXPECT_FALSE(found.empty()) << "the save is kept somewhere\n" << all_messages();
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const fs::path& f) { return named_by_a_message(f); }))
        << "a message names where the save is\n" << all_messages();
    std::error_code ec;
    for (auto& e : fs::directory_iterator(work, ec))
        if (e.path().filename().string().rfind(id, 0) == 0)
            fs::remove_all(e.path(), ec);
}

const OddCase kOddCases[] = {
    {"exported into the folder holding the temporary folder, the pack's folder named as it", OddPlace::PARENT_EXPORT},
    {"a link to a folder of the user's put under the work folder's name", OddPlace::LINK_AS_WORK_FOLDER},
    {"a link to a folder of the user's put under the work folder's name during the download",
     OddPlace::LINK_DURING_DOWNLOAD},
    {"the copy can be kept nowhere and every name beside it is taken", OddPlace::NO_KEEP_NO_ASIDE},
};

INSTANTIATE_TEST_SUITE_P(Rows, OddPlaceTest, ::testing::ValuesIn(kOddCases), row_test_name<OddCase>);

} // namespace
