// Cut, copy and paste of packs and directories, the pack data other programs receive, the end of
// a pack drag and the clipboard viewer, against the real server over TLS on the offscreen
// platform: a cut pack moves once and empties the clipboard; a copy copies; a directory moves
// but is never copied, and never into itself or below (also when it moved on the server since);
// files from a file manager become one pack; a copied pack's files are made only when a
// receiver asks, byte for byte, in a private folder that goes with the data; a drag deletes its
// pack only after a confirmed move and the user's Yes.
#include "test_tree_view_fixture.h"

#include "client/ClientApp.h"
#include "client/MainFrame.h"
#include "client/MainFrameClipboardCommands.h"
#include "client/MainFramePackCommands.h"
#include "client/Progress.h"
#include "client/VelmoraListView.h"
#include "client/VelmoraTreeView.h"
#include "client/ViewRules.h"
#include "client/ViewerSession.h"
#include "client/WorkRecord.h"
#include "client/dialogs/PackJob.h"
#include "client/dialogs/ProgressDlg.h"
#include "client/dialogs/ShowClipboardDlg.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "Win/WinSettings.h"

#include <QApplication>
#include <QDrag>
#include <QGuiApplication>
#include <QWindow>
#include <QClipboard>
#include <QEvent>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QTest>
#include <QTableWidget>
#include <QTreeWidget>
#include <QUrl>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <random>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using clip_rules::ClipKind;

// ---- Rules -------------------------------------------------------------------------------------

TEST(ClipRules, PasteIsEnabledOnlyWhereTheContentCanGo)
{
    // Each row gives paste_enabled its four inputs and the expected answer. The directory rows
    // show how ids are matched: with "d1" on the clipboard, "/d1" and "/d0/d1/d5" are refused
    // because d1 is a whole component of the path. "/d10/d11" and "/xd1" are accepted, so a
    // component that merely starts or ends with the id does not count. An empty clip_id disables a
    // pack paste even into a writable directory.
    struct Case {
        const char* name;
        bool writable;
        ClipKind kind;
        const char* dir_path;
        const char* clip_id;
        bool enabled;
    } cases[] = {
        {"a pack into a writable directory", true, ClipKind::PACK, "/d1", "p1", true},
        {"a pack into a read-only directory", false, ClipKind::PACK, "/d1", "p1", false},
        {"a pack the client no longer records", true, ClipKind::PACK, "/d1", "", false},
        {"files from outside", true, ClipKind::FILES, "/", "", true},
        {"nothing usable", true, ClipKind::NONE, "/", "p1", false},
        {"a directory into another", true, ClipKind::DIRECTORY, "/d2", "d1", true},
        {"a directory into the root", true, ClipKind::DIRECTORY, "/", "d1", true},
        {"a directory into itself", true, ClipKind::DIRECTORY, "/d1", "d1", false},
        {"a directory below itself", true, ClipKind::DIRECTORY, "/d0/d1/d5", "d1", false},
        {"a directory whose id starts another's", true, ClipKind::DIRECTORY, "/d10/d11", "d1", true},
        {"a directory whose id ends another's", true, ClipKind::DIRECTORY, "/xd1", "d1", true},
        {"a directory into a read-only one", false, ClipKind::DIRECTORY, "/d2", "d1", false},
    };
    // The row's name is streamed into the failure message, so a failing row names itself.
    for (const Case& c : cases)
        EXPECT_EQ(clip_rules::paste_enabled(c.writable, c.kind, c.dir_path, c.clip_id), c.enabled) << c.name;
    // classify's table: a true first argument yields one of the program's own kinds (PACK or
    // DIRECTORY), a false one yields FILES or NONE, and the second argument picks the first kind
    // of each pair.
    EXPECT_EQ(clip_rules::classify(true, true), ClipKind::PACK);
    EXPECT_EQ(clip_rules::classify(true, false), ClipKind::DIRECTORY);
    EXPECT_EQ(clip_rules::classify(false, true), ClipKind::FILES);
    EXPECT_EQ(clip_rules::classify(false, false), ClipKind::NONE);
}

TEST(ClipRules, CutMarkersAndTheEndOfADrag)
{
    struct Marker {
        const char* name;
        const char* gnome;
        const char* kde;
        bool cut;
    } markers[] = {
        {"gnome cut", "cut\nfile:///a", "", true},
        {"gnome copy", "copy\nfile:///a", "", false},
        {"gnome cut alone", "cut", "", true},
        {"kde cut", "", "1", true},
        {"kde copy", "", "0", false},
        {"a file named cut is no marker", "copy\nfile:///cut", "", false},
        {"nothing", "", "", false},
    };
    for (const Marker& m : markers)
        EXPECT_EQ(clip_rules::is_cut_selection(m.gnome, m.kde), m.cut) << m.name;
    // Of the four rows, only a move that the target did not carry out itself and whose files were
    // made deletes the source. A copy, an in-program move, or a move that never rendered keeps the
    // pack.
    struct Drag {
        const char* name;
        bool move, target_did_it, rendered, deletes;
    } drags[] = {
        {"moved to a folder that took the files", true, false, true, true},
        {"a copy", false, false, true, false},
        {"moved inside the program", true, true, true, false},
        {"a move whose files were never made", true, false, false, false},
    };
    for (const Drag& d : drags)
        EXPECT_EQ(clip_rules::drag_deletes_source(d.move, d.target_did_it, d.rendered), d.deletes) << d.name;
}

// ---- Against the server ----------------------------------------------------------------------------

class ClipboardTest : public view_test::FrameServerTest {
protected:
    // Queued message-box answers and the system clipboard are cleared before the fixture's
    // teardown, so the pack data and any folder bound to it cannot leak into the next test.
    void TearDown() override
    {
        hooks_.answers.clear();
        if (QClipboard* cb = QApplication::clipboard())
            cb->clear();
        FrameServerTest::TearDown();
    }


    // Dereferences the frame's clipboard commands, so start_frame must have run first.
    CMainFrameClipboardCommands& clip() { return *frame_->ClipboardCommands(); }
    // What the clipboard offers (nothing once it was emptied).
    static bool clipboard_has(const char* mime_type)
    {
        // mimeData() may be null once the clipboard was cleared; that case counts as not offering
        // the type.
        const QMimeData* md = QApplication::clipboard()->mimeData();
        return md && md->hasFormat(QString::fromLatin1(mime_type));
    }
    const CPackMimeData* clip_data()
    {
        // The cast is null when the clipboard holds another program's data or nothing, which is
        // how the tests see that the program's pack data is gone.
        return qobject_cast<const CPackMimeData*>(QApplication::clipboard()->mimeData());
    }

    // The packs titled title: their ids.
    std::vector<std::string> packs_titled(const std::u16string& title)
    {
        // A copy makes a second pack with the same title, so the result may hold several ids;
        // tests compare its size.
        std::vector<std::string> out;
        for (const auto& [id, t] : packs())
            if (t == title)
                out.push_back(id);
        return out;
    }

    std::u16string display_path(const std::string& id)
    {
        // The buffer starts zeroed, so the returned string ends at the first zero even when
        // get_display_path writes nothing.
        char16_t buf[512] = {};
        DataMan::get_display_path(id.c_str(), buf, 512);
        return buf;
    }

    // Files uploaded as one pack into the directory; its id.
    std::string upload(const std::vector<fs::path>& paths, const std::string& dir, const std::u16string& title)
    {
        // Builds local-file URLs the way a drop from a file manager delivers them, then uploads
        // them as one pack. The id is returned only when exactly one pack has the title; otherwise
        // it is empty, which callers assert against, so titles must be unique within a test.
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& p : paths)
            urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
        data.setUrls(urls);
        EXPECT_TRUE(frame_->UploadDroppedFiles(&data, dir)) << "code " << get_error_code();
        std::vector<std::string> ids = packs_titled(title);
        return ids.size() == 1 ? ids[0] : std::string();
    }

    fs::path source_file(const std::string& name, const std::string& text)
    {
        // Files live under the test directory's "src", and parent folders are made, so names such
        // as "Box/inner/b.bin" work.
        fs::path p = dir_.path() / "src" / name;
        fs::create_directories(p.parent_path());
        write_file_text(p, text);
        return p;
    }

    // The pack selected and open in the list, the list focused (as a click on it does).
    void focus_pack(const std::string& dir, const std::string& id)
    {
        // An ASSERT here returns only from this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test.
        ASSERT_EQ(DataMan::select_dir(dir.c_str()), 0);
        ASSERT_EQ(DataMan::open_cur_dir(), 0);
        ASSERT_EQ(DataMan::select_pack(id.c_str()), 0);
        ASSERT_EQ(DataMan::open_cur_pack(), 0);
        // setFocus moves keyboard focus only within the active window, so the frame is activated
        // first; otherwise the focus check would not see LIST.
        QApplication::setActiveWindow(frame_.get());
        list()->list()->setFocus();
        ASSERT_EQ(frame_->CurrentCommandState().focus, frame_rules::Focus::LIST);
    }

    // The directory selected, the tree focused.
    void focus_dir(const std::string& dir)
    {
        // Same as focus_pack, but the tree takes the focus, which is what makes cut and copy act
        // on the directory.
        ASSERT_EQ(DataMan::select_dir(dir.c_str()), 0);
        ASSERT_EQ(DataMan::open_cur_dir(), 0);
        QApplication::setActiveWindow(frame_.get());
        tree()->tree()->setFocus();
        ASSERT_EQ(frame_->CurrentCommandState().focus, frame_rules::Focus::TREE);
    }

    void enter_dir(const std::string& dir)
    {
        // Only makes the directory current, which is where a paste lands; the focus is left as it
        // was.
        ASSERT_EQ(DataMan::select_dir(dir.c_str()), 0);
        ASSERT_EQ(DataMan::open_cur_dir(), 0);
    }

    // Logged in, with a main window that has not been closed and a fresh tree, whatever a row of
    // a table before left.
    void reopen_after_a_row()
    {
        // A previous row may have logged out, closed, or hidden the main window. In that case the
        // user logs in again; otherwise the tree is refreshed so directories and packs made since
        // show up.
        if (!DataMan::is_logged_in() || frame_->IsDestroyed() || !frame_->isVisible())
            ASSERT_NO_FATAL_FAILURE(start_again_as(u"admin", u"PASSWORD"));
        else
            frame_->RefreshTree();
    }

};

TEST_F(ClipboardTest, CutAndPasteMovesAPackOnceAndEmptiesTheClipboard)
{
    // The test checks the whole cycle: the cut leaves the pack in place and downloads nothing, the
    // paste moves that same id once, and the clipboard is emptied so a second paste does nothing.
    ASSERT_NO_FATAL_FAILURE(start_frame());
    std::string target = make_dir("", u"Target");
    std::string id = upload({source_file("moved.txt", "moved once")}, "", u"moved.txt");
    ASSERT_FALSE(id.empty());
    ASSERT_NO_FATAL_FAILURE(focus_pack("", id));
    ASSERT_TRUE(clip().OnCut());
    ASSERT_NE(clip_data(), nullptr);
    EXPECT_TRUE(clip_data()->isCut());
    // renders() counts how often the pack's files were made for a receiver; a cut for use inside
    // the program must not trigger it.
    EXPECT_EQ(clip_data()->renders(), 0) << "nothing is downloaded for a paste inside the program";
    EXPECT_EQ(packs_titled(u"moved.txt").size(), 1u) << "a cut alone removes nothing";

    ASSERT_NO_FATAL_FAILURE(enter_dir(target));
    ASSERT_TRUE(clip().PasteEnabled());
    ASSERT_TRUE(clip().OnPaste());
    // Comparing against the single original id proves a move rather than a copy followed by a
    // delete.
    ASSERT_EQ(packs_titled(u"moved.txt"), std::vector<std::string>{id}) << "moved, neither copied nor lost";
    EXPECT_EQ(display_path(id), u"Osmundel/Target/moved.txt");
    // After a cut is pasted, both the program's record of the clipboard object and the private
    // clipboard type are gone.
    EXPECT_TRUE(frame_->PackCommands()->ClipboardObject().empty());
    EXPECT_FALSE(clipboard_has(view_rules::PRIVATE_MIME_TYPE));
    EXPECT_FALSE(clip().PasteEnabled()) << "a second paste is disabled";
    // A paste back into the root must fail and leave the single pack where it is.
    ASSERT_NO_FATAL_FAILURE(enter_dir(""));
    EXPECT_FALSE(clip().OnPaste());
    EXPECT_EQ(packs_titled(u"moved.txt").size(), 1u);
}

TEST_F(ClipboardTest, CopyAndPasteCopiesAndKeepsTheClipboard)
{
    // Unlike a cut, a copy creates a second pack with a new id and leaves the clipboard object in
    // place, so it can be pasted again.
    ASSERT_NO_FATAL_FAILURE(start_frame());
    std::string target = make_dir("", u"Target");
    std::string id = upload({source_file("kept.txt", "kept")}, "", u"kept.txt");
    ASSERT_NO_FATAL_FAILURE(focus_pack("", id));
    ASSERT_TRUE(clip().OnCopy());
    EXPECT_FALSE(clip_data()->isCut());
    ASSERT_NO_FATAL_FAILURE(enter_dir(target));
    ASSERT_TRUE(clip().OnPaste());
    std::vector<std::string> ids = packs_titled(u"kept.txt");
    ASSERT_EQ(ids.size(), 2u);
    // The original id must be one of the two, so the paste created the second pack.
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << "the original stays";
    EXPECT_EQ(frame_->PackCommands()->ClipboardObject(), id);
    EXPECT_TRUE(clip().PasteEnabled()) << "a copy can be pasted again";
}

TEST_F(ClipboardTest, ADirectoryMovesButIsNeverCopiedNorPastedIntoItself)
{
    // A directory can be cut but not copied. Its clipboard data offers no files, and a paste is
    // refused into the directory itself or anywhere below it.
    ASSERT_NO_FATAL_FAILURE(start_frame());
    std::string a = make_dir("", u"Alpha");
    std::string sub = make_dir(a, u"Sub");
    std::string b = make_dir("", u"Beta");
    // The directories were made on the server; the tree must be refreshed before focus_dir can
    // select them.
    frame_->RefreshTree();
    ASSERT_NO_FATAL_FAILURE(focus_dir(a));
    EXPECT_FALSE(clip().OnCopy()) << "directories are never copied";
    ASSERT_TRUE(clip().OnCut());
    EXPECT_TRUE(clip_data()->isFolder());
    // A directory's clipboard data carries no file list, so a file manager gets nothing to paste.
    EXPECT_FALSE(clipboard_has(view_rules::FILES_MIME_TYPE)) << "a directory offers no files";
    struct Case {
        const char* name;
        std::string dir;
        bool enabled;
    } cases[] = {{"itself", a, false}, {"below itself", sub, false}, {"another directory", b, true}};
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(enter_dir(c.dir));
        EXPECT_EQ(clip().PasteEnabled(), c.enabled) << c.name;
        // The frame's command state, which drives menus and toolbar, must agree with PasteEnabled
        // for each target.
        EXPECT_EQ(frame_->CurrentCommandState().paste_available, c.enabled) << c.name;
    }
    ASSERT_NO_FATAL_FAILURE(enter_dir(b));
    ASSERT_TRUE(clip().OnPaste());
    // Alpha now sits under Beta, and the cut is consumed.
    EXPECT_EQ(display_path(a), u"Osmundel/Beta/Alpha");
    EXPECT_TRUE(frame_->PackCommands()->ClipboardObject().empty());
}

TEST_F(ClipboardTest, ADirectoryMovedOnTheServerSinceIsNotPastedBelowItself)
{
    // The client's catalog says Beta is at the root, but the server has put it under Alpha.
    // PasteEnabled goes by the cache, while OnPaste must read the server's paths and refuse.
    ASSERT_NO_FATAL_FAILURE(start_frame());
    std::string a = make_dir("", u"Alpha");
    std::string b = make_dir("", u"Beta");
    frame_->RefreshTree();
    ASSERT_NO_FATAL_FAILURE(focus_dir(a));
    ASSERT_TRUE(clip().OnCut());
    // Beta goes below Alpha on the server behind the client's cached catalog.
    ASSERT_EQ(raw("move_directory", {{"pack_id", b}, {"path", "/" + a}}), 0);
    ASSERT_NO_FATAL_FAILURE(enter_dir(b));
    EXPECT_TRUE(clip().PasteEnabled()) << "the cached paths still show Beta at the root";
    EXPECT_FALSE(clip().OnPaste());
    EXPECT_EQ(display_path(b), u"Osmundel/Alpha/Beta") << "the server's paths were read";
    EXPECT_EQ(display_path(a), u"Osmundel/Alpha");
    // A failed paste leaves the clipboard object in place, so the user can still paste it
    // elsewhere.
    EXPECT_EQ(frame_->PackCommands()->ClipboardObject(), a) << "a refused paste keeps the clipboard";
}

TEST_F(ClipboardTest, FilesFromAFileManagerBecomeOnePack)
{
    // Each row puts two files on the clipboard as a file manager would, with a GNOME marker of
    // copy or cut, then pastes at the root.
    ASSERT_NO_FATAL_FAILURE(start_frame());
    struct Case {
        const char* name;
        const char* marker;
        bool empties;
    } cases[] = {{"copied", "copy", false}, {"cut", "cut", true}};
    for (const Case& c : cases) {
        std::string folder = std::string("in-") + c.marker;
        // The second file holds a newline and a 0x01 byte, so the upload must not treat content as
        // text.
        fs::path one = source_file(folder + "/one.txt", "one"), two = source_file(folder + "/two.bin", "two\n\x01");
        // setMimeData hands ownership to the clipboard, so the object is not deleted here.
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(QString::fromStdString(one.string())),
                       QUrl::fromLocalFile(QString::fromStdString(two.string()))});
        data->setData(clip_rules::GNOME_COPIED_FILES,
                      QByteArray(c.marker) + "\n" + data->data(QStringLiteral("text/uri-list")).trimmed());
        QApplication::clipboard()->setMimeData(data);
        ASSERT_NO_FATAL_FAILURE(enter_dir(""));
        ASSERT_TRUE(clip().PasteEnabled()) << c.name;
        ASSERT_TRUE(clip().OnPaste()) << c.name;
        std::vector<std::string> ids = packs_titled(u"one.txt");
        // Both files become one pack, found by the first file's name.
        ASSERT_EQ(ids.size(), 1u) << c.name;
        ASSERT_EQ(DataMan::select_pack(ids[0].c_str()), 0);
        ASSERT_EQ(DataMan::open_cur_pack(), 0);
        int count = 0;
        DataMan::get_entry_file_count(DataMan::Entry::CUR_PACK, &count);
        EXPECT_EQ(count, 2) << c.name;
        // After a cut is pasted, the clipboard stops offering the files; after a copy, it still
        // offers them.
        EXPECT_EQ(clipboard_has(view_rules::FILES_MIME_TYPE), !c.empties) << c.name;
        // Even a cut leaves the source files, since the file manager owns them.
        EXPECT_TRUE(fs::exists(one) && fs::exists(two)) << c.name << ": the originals are the file manager's";
        // The pack is deleted so the next row's lookup by title finds exactly one pack again.
        ASSERT_EQ(DataMan::delete_cur_pack(), 0);
    }
}

TEST_F(ClipboardTest, ACopiedPackGivesItsFilesOnlyWhenAsked)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    // 50000 bytes of a fixed pattern, including zeros. For example, i = 33 gives (231 ^ 1) = 230,
    // so the comparison covers a binary file larger than one small buffer.
    std::string bin(50000, '\0');
    for (std::size_t i = 0; i < bin.size(); ++i)
        bin[i] = char((i * 7) ^ (i >> 5));
    source_file("Box/a.txt", "first\n");
    source_file("Box/inner/b.bin", bin);
    // An empty file checks that zero-length entries are made too.
    source_file("Box/inner/empty.dat", "");
    // Uploading the folder makes one pack titled after it, with its tree inside.
    std::string id = upload({dir_.path() / "src" / "Box"}, "", u"Box");
    ASSERT_FALSE(id.empty());
    ASSERT_NO_FATAL_FAILURE(focus_pack("", id));
    ASSERT_TRUE(clip().OnCopy());
    const QMimeData* md = QApplication::clipboard()->mimeData();
    // What the enabling rules and a hovering receiver look at makes nothing.
    EXPECT_TRUE(md->hasUrls());
    EXPECT_TRUE(md->hasFormat(clip_rules::GNOME_COPIED_FILES));
    EXPECT_TRUE(frame_->CurrentCommandState().paste_available);
    // Constructing the viewer reads the clipboard, which must not count as a receiver asking for
    // the files either.
    CShowClipboardDlg viewer(frame_.get());
    EXPECT_EQ(clip_data()->renders(), 0);
    EXPECT_TRUE(clip_data()->renderFolder().isEmpty());

    // Asking for the URLs is what makes the files: the render count goes from 0 to 1, and the one
    // URL is the pack's root, Box.
    const QList<QUrl> urls = md->urls();
    ASSERT_EQ(clip_data()->renders(), 1);
    ASSERT_EQ(urls.size(), 1);
    fs::path folder = clip_data()->renderFolder().toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Only the permission bits are compared, so the folder must be readable, writable and
    // searchable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the files are for this user only";
    EXPECT_EQ(folder.parent_path(), fs::path(u16_to_utf8(client_work_folder()))) << "below the program's temporary folder";
    // files_below compares the rendered tree with the source tree, including the binary and the
    // empty file.
    EXPECT_EQ(files_below(urls[0].toLocalFile().toStdString()), files_below(dir_.path() / "src" / "Box"));
    QByteArray gnome = md->data(clip_rules::GNOME_COPIED_FILES);
    // The GNOME format refers to the already-made root, marked as a copy.
    EXPECT_EQ(gnome, "copy\n" + urls[0].toEncoded());
    // Asking again for URLs or the GNOME format reuses the made files instead of making them
    // again.
    EXPECT_EQ(clip_data()->renders(), 1) << "made once";

    // Replacing the clipboard releases the pack data, and its folder goes with it.
    QApplication::clipboard()->setText(QStringLiteral("something else"));
    EXPECT_FALSE(fs::exists(folder)) << "the files go with the data";
}

TEST_F(ClipboardTest, ADragDeletesItsPackOnlyAfterAConfirmedMoveAndYes)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    std::string target = make_dir("", u"Target");
    struct Case {
        const char* name;
        bool render;
        Qt::DropAction result;
        bool target_moved;
        int answer; // 0: no question expected
        bool stays;
    } cases[] = {
        {"a copy", true, Qt::CopyAction, false, 0, true},
        {"a move whose files were never made", false, Qt::MoveAction, false, 0, true},
        {"moved by the program's own tree", true, Qt::MoveAction, true, 0, true},
        {"moved to a folder, the user says No", true, Qt::MoveAction, false, id::NO, true},
        {"moved to a folder or the trash, Yes", true, Qt::MoveAction, false, id::YES, false},
    };
    // n makes each row's title distinct (drag0.txt up to drag4.txt). A single digit is built from
    // it, so the table can hold at most ten rows.
    int n = 0;
    for (const Case& c : cases) {
        std::u16string title = u"drag" + std::u16string(1, char16_t(u'0' + n++)) + u".txt";
        // The titles are ASCII, so narrowing each char16_t keeps the same text for the source
        // file's name.
        std::string name(title.begin(), title.end());
        std::string id = upload({source_file(name, c.name)}, "", title);
        ASSERT_FALSE(id.empty()) << c.name;
        ASSERT_NO_FATAL_FAILURE(focus_pack("", id));
        // NewPackDragData returns an object the test owns; the unique_ptr deletes it at the end of
        // the row, which is when its folder must go.
        std::unique_ptr<CPackMimeData> data(clip().NewPackDragData());
        ASSERT_NE(data, nullptr);
        // Asking for URLs renders the files. Rows without it leave the pack unrendered, so a move
        // must not delete it.
        if (c.render)
            ASSERT_EQ(data->urls().size(), 1) << c.name;
        // The program's own tree acts as the drop target and moves the pack on the server, marking
        // the data as handled by the target so that FinishPackDrag leaves the pack alone.
        if (c.target_moved) {
            // The tree's drop: the pack moves on the server and the tree says so.
            QTreeWidgetItem* item = nullptr;
            for (QTreeWidgetItemIterator it(tree()->tree()); *it; ++it)
                if ((*it)->text(0) == QStringLiteral("Target"))
                    item = *it;
            ASSERT_NE(item, nullptr);
            ASSERT_TRUE(tree()->dropOn(data.get(), item, Qt::MoveAction, Qt::CopyAction | Qt::MoveAction));
            EXPECT_TRUE(data->targetDidIt());
        }
        // The queued answer replies to the one expected question; rows that expect no question
        // queue nothing.
        hooks_.answers.clear();
        if (c.answer)
            hooks_.answers.push_back(c.answer);
        std::size_t boxes = box_texts().size();
        clip().FinishPackDrag(data.get(), c.result);
        // The number of new message boxes shows that the question is asked only in the two rows
        // with an answer.
        EXPECT_EQ(box_texts().size() - boxes, c.answer ? 1u : 0u) << c.name;
        EXPECT_EQ(packs_titled(title).size(), c.stays ? 1u : 0u) << c.name;
        // The folder name is read before the data is destroyed, since destroying it must also
        // remove the folder.
        QString folder = data->renderFolder();
        data.reset();
        EXPECT_TRUE(folder.isEmpty() || !fs::exists(folder.toStdString())) << c.name;
    }
}

TEST_F(ClipboardTest, TheViewerFollowsTheClipboard)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    // A directory name made of HTML tags checks that the viewer shows names as plain text.
    std::string dir = make_dir("", u"<b>Dir</b>");
    std::string id = upload({source_file("note.txt", "x")}, dir, u"note.txt");
    ASSERT_FALSE(id.empty());
    QApplication::clipboard()->setText(QStringLiteral("plain text"));
    // The dialog stays open while the clipboard changes below. Its list follows each change
    // without being reopened, so l stays valid for the whole test.
    CShowClipboardDlg dlg(frame_.get());
    QListWidget* l = dlg.ContentList();
    ASSERT_EQ(l->count(), 1);
    // Plain text on the clipboard shows as a single line, the resource string 27752.
    EXPECT_EQ(l->item(0)->text(), QString::fromStdU16String(std::u16string(rc_text(27752))));

    ASSERT_NO_FATAL_FAILURE(focus_pack(dir, id));
    ASSERT_TRUE(clip().OnCopy());
    ASSERT_EQ(l->count(), 1);
    EXPECT_EQ(l->item(0)->text(), QStringLiteral("Osmundel/<b>Dir</b>/note.txt")) << "names stay plain text";
    EXPECT_FALSE(l->item(0)->icon().isNull());
    // Showing a copied pack in the viewer reads its path, never its URLs, so no files are made.
    EXPECT_EQ(clip_data()->renders(), 0) << "the viewer never makes the files";

    ASSERT_NO_FATAL_FAILURE(focus_dir(dir));
    ASSERT_TRUE(clip().OnCut());
    ASSERT_EQ(l->count(), 1);
    EXPECT_EQ(l->item(0)->text(), QStringLiteral("Osmundel/<b>Dir</b>"));

    // URLs from elsewhere are listed one row per file, in order.
    auto* files = new QMimeData;
    files->setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/one")), QUrl::fromLocalFile(QStringLiteral("/tmp/two"))});
    QApplication::clipboard()->setMimeData(files);
    ASSERT_EQ(l->count(), 2);
    EXPECT_EQ(l->item(0)->text(), QStringLiteral("/tmp/one"));
    EXPECT_EQ(l->item(1)->text(), QStringLiteral("/tmp/two"));
}


// File > Logout chosen with the mouse: a pack the user copied with Ctrl+C no longer sits on the
// clipboard (nothing offers or renders its files, the program forgets it), while another
// program's text put there before the logout survives it.
TEST_F(ClipboardTest, LogoutDropsTheUsersPackFromTheClipboardAndLeavesAnotherProgramsText)
{
    // One pack is uploaded once. Each row logs in again if the previous row logged out, then
    // either copies that pack with Ctrl+C or puts foreign text on the clipboard.
    ASSERT_NO_FATAL_FAILURE(start_frame());
    std::string id = upload({source_file("secret.txt", "the previous user's")}, "", u"secret.txt");
    ASSERT_FALSE(id.empty());
    struct Case {
        const char* name;
        bool pack_copied; // else another program's text is on the clipboard
    } cases[] = {
        {"a pack the user copied", true},
        {"another program's text", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row ended with a logout.
        if (!DataMan::is_logged_in())
            ASSERT_NO_FATAL_FAILURE(start_again_as(u"admin", u"PASSWORD"));
        if (c.pack_copied) {
            ASSERT_NO_FATAL_FAILURE(focus_pack("", id));
            // The keyboard shortcut on the list is used, as a user would press it, rather than
            // calling OnCopy.
            QTest::keyClick(list()->list(), Qt::Key_C, Qt::ControlModifier);
            ASSERT_NE(clip_data(), nullptr) << "Ctrl+C put the pack on the clipboard";
            ASSERT_TRUE(clipboard_has(view_rules::FILES_MIME_TYPE));
        } else {
            QApplication::clipboard()->setText(QStringLiteral("another program's text"));
        }

        ASSERT_NO_FATAL_FAILURE(click_file_logout());
        // The logout ends asynchronously, so the test waits for it up to LOGOUT_LIMIT_MS.
        ASSERT_TRUE(QTest::qWaitFor([] { return !DataMan::is_logged_in(); }, LOGOUT_LIMIT_MS)) << "the user logged out";

        const QMimeData* md = QApplication::clipboard()->mimeData();
        EXPECT_EQ(clip_data(), nullptr) << "the program's data left the clipboard";
        EXPECT_FALSE(clipboard_has(view_rules::FILES_MIME_TYPE)) << "no files are offered";
        EXPECT_FALSE(clipboard_has(view_rules::PRIVATE_MIME_TYPE));
        // Even if something is left on the clipboard, asking it for URLs must make no files.
        EXPECT_TRUE(!md || md->urls().isEmpty()) << "a paste renders nothing";
        EXPECT_TRUE(frame_->PackCommands()->ClipboardObject().empty()) << "the program forgot its clipboard object";
        if (!c.pack_copied)
            EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "another program's text") << "another program's text stays";
    }
}


// The hooks of the main window's tests, and what another program does while a message box is open.
class SaveWhileBoxOpenHooks : public view_test::ViewHooks {
public:
    // on_refresh_tree is set from the constructor, so every row gets a hook that refreshes the
    // main window's tree.
    explicit SaveWhileBoxOpenHooks(std::function<void()> refresh) { on_refresh_tree = std::move(refresh); }
    // during_box runs before the base answers the box, so a test can act while the box counts as
    // open.
    int message_box(std::u16string_view text, std::u16string_view caption, unsigned type, int timeout_ms,
                    const int* keep_open) override
    {
        if (during_box)
            during_box();
        return ViewHooks::message_box(text, caption, type, timeout_ms, keep_open);
    }
    std::function<void()> during_box;
};

// Calls on for every event of the application while it lives.
class EventWatch : public QObject {
public:
    // Installing the filter on the application sees every object's events; the destructor removes
    // it, so the watch lasts only as long as the object.
    explicit EventWatch(std::function<void(QObject*, QEvent*)> on) : on_(std::move(on))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~EventWatch() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override
    {
        on_(o, e);
        // Returning false lets every event through unchanged.
        return false;
    }

private:
    std::function<void(QObject*, QEvent*)> on_;
};

// Another program's save in place: the file opened for writing by its path, emptied and written.
void save_in_place(int dir, const char* name, const std::string& bytes)
{
    // Without O_CREAT the file must already exist. O_TRUNC then rewrites the same file in place,
    // unlike a rename-over, which puts a new file under the name.
    int fd = ::openat(dir, name, O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
}
// With an absolute path, openat ignores AT_FDCWD; a relative path is resolved from the current
// directory.
void save_in_place(const fs::path& file, const std::string& bytes)
{
    save_in_place(AT_FDCWD, file.c_str(), bytes);
}

// Another program takes a copied or dragged pack's file (the link the clipboard or the drag
// gives), opens it in place and saves; then the data is let go the way a person lets it go. The
// save is never deleted: it is where the one message box names it, with the saved bytes (in the
// kept folder, or, when that cannot be made, where it stays, and a save made while the box is
// open lands there too). Another program may also take the clipboard while the files are still
// being made (in the export's progress window): the data goes then, and the half-made folder is
// cleared through its record once the export ends, the save kept and named all the same.
TEST_F(ClipboardTest, AnotherProgramsSaveIntoAPacksFilesIsKeptAndNamedWhereverTheDataGoes)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    // Release is how the pack data is let go: a logout, the close button, another program's
    // clipboard, the next copy, the end of a drag, or the clipboard taken while the export's
    // window shows or closes.
    enum Release { LOGOUT, CLOSE_BUTTON, TAKEN, NEXT_COPY, DRAG, TAKEN_AS_WINDOW_SHOWS, TAKEN_AS_WINDOW_CLOSES };
    // Moment is when the other program saves: before the release, inside the checked hook (after
    // the file was checked, before it is removed), or from the message-box hook.
    enum Moment { BEFORE, AT_CHECK, WHILE_BOX };
    struct Case {
        const char* name;
        Release release;
        Moment moment;
        bool kept_folder_blocked; // the kept folder cannot be made (under a file)
    } cases[] = {
        {"File > Logout, saved before", LOGOUT, BEFORE, false},
        {"File > Logout, saved between the check and the removal", LOGOUT, AT_CHECK, false},
        {"File > Logout, no kept folder, saved again while the box is open", LOGOUT, WHILE_BOX, true},
        {"the window's close button, saved before", CLOSE_BUTTON, BEFORE, false},
        {"the window's close button, saved between the check and the removal", CLOSE_BUTTON, AT_CHECK, false},
        {"the window's close button, no kept folder, saved again while the box is open", CLOSE_BUTTON, WHILE_BOX, true},
        {"another program takes the clipboard, saved before", TAKEN, BEFORE, false},
        {"another program takes the clipboard, saved between the check and the removal", TAKEN, AT_CHECK, false},
        {"another program takes the clipboard, no kept folder, saved again while the box is open", TAKEN, WHILE_BOX, true},
        {"the user copies another pack, saved before", NEXT_COPY, BEFORE, false},
        {"a drag's data dropped, saved before", DRAG, BEFORE, false},
        {"a drag's data dropped, saved between the check and the removal", DRAG, AT_CHECK, false},
        {"another program takes the clipboard as the export's window shows, saved between the check and the removal",
         TAKEN_AS_WINDOW_SHOWS, AT_CHECK, false},
        {"another program takes the clipboard as the export's window closes, saved between the check and the removal",
         TAKEN_AS_WINDOW_CLOSES, AT_CHECK, false},
    };
    // blocked lies below a regular file, so the kept folder cannot be created there.
    const fs::path kept = dir_.path() / "kept", blocked = dir_.path() / "a file" / "kept";
    write_file_text(dir_.path() / "a file", "");
    // A second pack for the NEXT_COPY row, which copies it to replace the first.
    std::string other = upload({source_file("other.txt", "another pack")}, "", u"other.txt");
    ASSERT_FALSE(other.empty());
    int n = 0;
    // One row; a failed assertion ends the row, not the table.
    auto row = [&](const Case& c) {
        ASSERT_NO_FATAL_FAILURE(reopen_after_a_row());
        SaveWhileBoxOpenHooks hooks([this] { frame_->RefreshTree(); });
        ViewerSession::SetKeptFolder(utf8_to_u16((c.kept_folder_blocked ? blocked : kept).string()));
        // n gives every row its own file name, which the hooks and the message search match on.
        const std::string name = "save" + std::to_string(n++) + ".txt";
        const bool in_render = c.release == TAKEN_AS_WINDOW_SHOWS || c.release == TAKEN_AS_WINDOW_CLOSES;
        // Big enough for the export's progress window once the thresholds are low (and not to
        // be packed smaller).
        std::string content = "as in the vault";
        if (in_render) {
            // Seeded with the row's counter, so each row's random bytes are reproducible.
            std::mt19937 random(n);
            content.assign(64 << 10, '\0');
            for (char& ch : content)
                ch = char(random());
        }
        std::string id = upload({source_file(name, content)}, "", utf8_to_u16(name));
        ASSERT_FALSE(id.empty());
        ASSERT_NO_FATAL_FAILURE(focus_pack("", id));

        // The other program gets the file's link and saves into it.
        fs::path file;
        // last holds the bytes expected in the kept save; each later save replaces it, so the
        // check follows whichever save came last.
        std::string last = "the other program's save of " + name;
        // For AT_CHECK the file must stay as it was unpacked until the check runs, so here it is
        // only checked to exist.
        auto saved_before = [&] {
            ASSERT_TRUE(fs::exists(file));
            if (c.moment != AT_CHECK) // else the file is still as unpacked when it is checked
                ASSERT_NO_FATAL_FAILURE(save_in_place(file, last));
        };
        std::optional<Qt::DropAction> dropped;
        // The destructor runs on every exit from the row, including a failed ASSERT. It puts back
        // the drag loop, clears the checked hook and the kept folder, and, if they were changed,
        // the progress setting and its thresholds.
        struct Restore {
            CClientApp::DragLoop previous;
            ~Restore()
            {
                CClientApp::SetDragLoop(std::move(previous));
                work_record::SetCheckedHook({});
                ViewerSession::SetKeptFolder(u"");
                if (thresholds_set) {
                    reg_save_string(u"progress", u"");
                    progress_session::reset_thresholds();
                }
            }
            bool thresholds_set = false;
        } restore;
        // hooked ensures the hook saves only once per row, and lets the test assert that it
        // happened.
        bool hooked = false;
        if (c.moment == AT_CHECK)
            work_record::SetCheckedHook([&](int dir, const char* checked) {
                if (hooked || name != checked)
                    return;
                hooked = true;
                last = "saved after the check: " + name;
                save_in_place(dir, checked, last);
            });
        if (c.release == DRAG) {
            // The replacement plays the drop target. It asks for the URLs, which makes the files,
            // takes the one file, saves into it and answers CopyAction, so the pack stays and only
            // the data is let go. SetDragLoop returns the previous loop, which Restore puts back.
            restore.previous = CClientApp::SetDragLoop([&](QDrag* drag, Qt::DropActions, Qt::DropAction) {
                const QList<QUrl> urls = drag->mimeData()->urls(); // the target asks for the files
                if (urls.size() == 1)
                    file = urls[0].toLocalFile().toStdString();
                saved_before();
                dropped = Qt::CopyAction;
                return Qt::CopyAction;
            });
        } else if (in_render) {
            // The export's progress window shows for the pack; the other program takes the
            // clipboard as it shows (the files not made yet), or as it closes (made).
            reg_save_string(u"progress", u"8,8");
            progress_session::reset_thresholds();
            restore.thresholds_set = true;
            const fs::path work = u16_to_utf8(client_work_folder());
            // The entries already in the work folder are recorded, so the one this export adds can
            // be told apart.
            std::set<fs::path> earlier;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(work, ec))
                earlier.insert(e.path());
            // Show stands for the window showing, before the files exist; Hide for it closing,
            // after they are made.
            const QEvent::Type when = c.release == TAKEN_AS_WINDOW_SHOWS ? QEvent::Show : QEvent::Hide;
            bool taken = false;
            EventWatch watch([&](QObject* o, QEvent* e) {
                // Acts only once, and only for the progress dialog's own event.
                if (taken || e->type() != when || !qobject_cast<CProgressDlg*>(o))
                    return;
                taken = true;
                std::error_code ec;
                // A new entry whose name starts with "clip-" is this export's folder; the file is
                // expected under the pack's name inside it.
                for (const auto& d : fs::directory_iterator(work, ec))
                    if (!earlier.count(d.path()) && d.path().filename().string().rfind("clip-", 0) == 0)
                        file = d.path() / name;
                auto* text = new QMimeData;
                text->setText(QStringLiteral("another program's text"));
                QGuiApplication::clipboard()->setMimeData(text);
            });
            QTest::keyClick(list()->list(), Qt::Key_C, Qt::ControlModifier);
            ASSERT_NE(clip_data(), nullptr);
            // Asking for the URLs starts the export. The watcher replaces the clipboard during it,
            // so the list must come back empty and the data be gone.
            const QList<QUrl> urls = QApplication::clipboard()->mimeData()->urls();
            ASSERT_TRUE(taken) << "the other program took the clipboard while the files were made";
            ASSERT_FALSE(file.empty()) << "the files' folder was made";
            EXPECT_TRUE(urls.isEmpty()) << "nobody receives the files of data let go";
            EXPECT_EQ(clip_data(), nullptr);
            // The half-made folder is removed through its record once the export returns.
            EXPECT_FALSE(fs::exists(file.parent_path())) << "the folder was cleared once the export ended";
        } else {
            QTest::keyClick(list()->list(), Qt::Key_C, Qt::ControlModifier);
            ASSERT_NE(clip_data(), nullptr);
            const QList<QUrl> urls = QApplication::clipboard()->mimeData()->urls();
            ASSERT_EQ(urls.size(), 1);
            file = urls[0].toLocalFile().toStdString();
            ASSERT_NO_FATAL_FAILURE(saved_before());
        }
        // Saves only once, and only while the file still exists. In these rows the kept folder is
        // blocked, so the file is left in its folder when the box opens.
        if (c.moment == WHILE_BOX)
            hooks.during_box = [&] {
                if (hooked || !fs::exists(file))
                    return;
                hooked = true;
                last = "saved while the box was open: " + name;
                save_in_place(file, last);
            };
        // Collects the message boxes whose text names this row's file, to count how often the user
        // was told.
        auto told = [&] {
            std::vector<std::u16string> out;
            for (const auto& box : hooks.message_boxes)
                if (box.text.find(utf8_to_u16(name)) != std::u16string::npos)
                    out.push_back(box.text);
            return out;
        };

        switch (c.release) {
        case LOGOUT:
            ASSERT_NO_FATAL_FAILURE(click_file_logout());
            ASSERT_TRUE(QTest::qWaitFor([] { return !DataMan::is_logged_in(); }, LOGOUT_LIMIT_MS));
            break;
        case CLOSE_BUTTON:
            // Closing through the window handle takes the same path as the window's close button;
            // it returns true once the window closed.
            ASSERT_TRUE(frame_->windowHandle()->close());
            break;
        case TAKEN_AS_WINDOW_SHOWS:
        case TAKEN_AS_WINDOW_CLOSES:
            break; // already taken
        case TAKEN: {
            auto* text = new QMimeData;
            text->setText(QStringLiteral("another program's text"));
            QGuiApplication::clipboard()->setMimeData(text);
            break;
        }
        case NEXT_COPY:
            ASSERT_NO_FATAL_FAILURE(focus_pack("", other));
            QTest::keyClick(list()->list(), Qt::Key_C, Qt::ControlModifier);
            break;
        case DRAG: {
            // Pressed on the pack's row and moved beyond the drag distance.
            ASSERT_NO_FATAL_FAILURE(enter_dir(""));
            // The list is refreshed and the pack's row selected, so the press lands on that row.
            list()->refresh();
            ASSERT_TRUE(list()->SelectPackById(id.c_str()));
            QTableWidget* table = list()->list();
            const QPoint from = table->visualItemRect(table->currentItem()).center();
            QTest::mousePress(table->viewport(), Qt::LeftButton, {}, from);
            // Two moves each beyond the drag distance start the drag. With a distance of 10, the
            // points are 12 and 24 pixels to the right, and the replaced drag loop runs instead of
            // a real drag.
            const QPoint step(QApplication::startDragDistance() + 2, 0);
            QTest::mouseMove(table->viewport(), from + step);
            QTest::mouseMove(table->viewport(), from + step * 2);
            QTest::mouseRelease(table->viewport(), Qt::LeftButton, {}, from + step * 2);
            ASSERT_TRUE(dropped.has_value()) << "the drag ran";
            break;
        }
        }
        // Where the save is: in the kept folder, or where the folder stays.
        auto where_saved = [&] {
            std::vector<fs::path> found;
            for (const fs::path& root : {kept, file.parent_path()}) {
                std::error_code ec;
                if (fs::exists(root, ec))
                    for (auto& e : fs::recursive_directory_iterator(root, ec))
                        if (e.is_regular_file() && e.path().filename() == name && read_file_text(e.path()) == last)
                            found.push_back(e.path());
            }
            return found;
        };
        // The data goes and its folder is cleared, then the message comes from the event loop.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !told().empty() && where_saved().size() == 1; }, LOGOUT_LIMIT_MS))
            << "a message box names the file";
        if (c.moment != BEFORE)
            EXPECT_TRUE(hooked) << "the other program saved at that moment";

        const std::vector<fs::path> found = where_saved();
        ASSERT_EQ(found.size(), 1u) << "the save, with its bytes, is in one place";
        const std::vector<std::u16string> texts = told();
        ASSERT_EQ(texts.size(), 1u) << "told once";
        // The message must hold the folder that contains the save, followed by a line break, so it
        // names where the file is.
        EXPECT_NE(texts[0].find(utf8_to_u16(found[0].parent_path().string() + "\n")), std::u16string::npos)
            << "the message names where it is: " << found[0] << "\n" << u16_to_utf8(texts[0]);
        // The save is in its original folder exactly when the kept folder could not be made;
        // otherwise it was moved to the kept folder.
        EXPECT_EQ(found[0].parent_path() == file.parent_path(), c.kept_folder_blocked)
            << "kept in the kept folder, or left where the message says";
        QApplication::clipboard()->clear();
        if (c.kept_folder_blocked) {
            std::error_code ec;
            // The folder left in place would otherwise still hold the save for later rows'
            // searches.
            fs::remove_all(file.parent_path(), ec); // what the next start would keep
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        row(c);
        // Clears again after each row, even one that ended early, so the next row starts with an
        // empty clipboard.
        QApplication::clipboard()->clear();
    }
}

// What another program (or the user in a file manager) may do in a copied pack's folder besides
// a save in place, and a logout after it. Nothing outside the folder is touched, and every file
// the record does not account for is where the one message box names it.
TEST_F(ClipboardTest, WhatAnotherProgramLeavesInACopiedPacksFolderIsKeptAndNothingOutsideIsTouched)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    // Each Act changes the copied pack's folder in a different way before the logout, and
    // DAMAGED_RECORD appends a line to the folder's record.
    enum Act { RENAME_OVER, RENAME_OVER_AT_CHECK, SUBFOLDER, HARD_LINK_IN, SYMLINK_IN, HARD_LINK_OUT, DAMAGED_RECORD };
    struct Case {
        const char* name;
        Act act;
        const char* kept_name; // the file of the user's that must be kept (relative to the folder)
    } cases[] = {
        {"a save by rename-over (a new file under the name)", RENAME_OVER, nullptr},
        {"a save by rename-over between the check and the removal", RENAME_OVER_AT_CHECK, nullptr},
        {"a subfolder with a file of the user's", SUBFOLDER, "sub/notes.txt"},
        {"a hard link to a file of the user's outside planted in it", HARD_LINK_IN, "planted.txt"},
        {"a symbolic link to a file of the user's outside planted in it", SYMLINK_IN, nullptr},
        {"a hard link made outside to the pack's file", HARD_LINK_OUT, nullptr},
        {"its record damaged (a line added)", DAMAGED_RECORD, nullptr},
    };
    // kept is where files that must survive are expected; outside is a file beyond the folder that
    // must stay unchanged.
    const fs::path kept = dir_.path() / "kept";
    const fs::path outside = dir_.path() / "the user's own.txt";
    int n = 0;
    auto row = [&](const Case& c) {
        ASSERT_NO_FATAL_FAILURE(reopen_after_a_row());
        SaveWhileBoxOpenHooks hooks([this] { frame_->RefreshTree(); });
        struct Restore {
            ~Restore()
            {
                work_record::SetCheckedHook({});
                ViewerSession::SetKeptFolder(u"");
            }
        } restore;
        ViewerSession::SetKeptFolder(utf8_to_u16(kept.string()));
        // Rewritten each row, so its content is known before every act.
        write_file_text(outside, "the user's own text");
        const std::string name = "attack" + std::to_string(n++) + ".txt";
        std::string id = upload({source_file(name, "as in the vault")}, "", utf8_to_u16(name));
        ASSERT_FALSE(id.empty());
        ASSERT_NO_FATAL_FAILURE(focus_pack("", id));
        QTest::keyClick(list()->list(), Qt::Key_C, Qt::ControlModifier);
        ASSERT_NE(clip_data(), nullptr);
        const QList<QUrl> urls = QApplication::clipboard()->mimeData()->urls();
        ASSERT_EQ(urls.size(), 1);
        const fs::path file = urls[0].toLocalFile().toStdString(), folder = file.parent_path();
        ASSERT_TRUE(fs::exists(file));
        std::string saved; // the bytes of the user's save under the pack file's name, if any
        // Writes save.tmp next to the target and renames it over the name, which leaves a new file
        // where the pack's file was. O_EXCL makes the create fail if an earlier save.tmp is still
        // there.
        auto rename_over = [&](int dir, const char* to, const std::string& bytes) {
            int fd = ::openat(dir, "save.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
            ::close(fd);
            ASSERT_EQ(::renameat(dir, "save.tmp", dir, to), 0);
        };
        bool hooked = false;
        // A path beyond the copied folder, used only by the HARD_LINK_OUT row.
        const fs::path link_out = dir_.path() / ("linked-" + name);
        switch (c.act) {
        case RENAME_OVER:
            saved = "renamed over: " + name;
            ASSERT_NO_FATAL_FAILURE(rename_over(AT_FDCWD, file.c_str(), saved));
            break;
        case RENAME_OVER_AT_CHECK:
            saved = "renamed over at the check: " + name;
            // The rename-over happens from the checked hook, after the pack's file was checked and
            // before it is removed.
            work_record::SetCheckedHook([&](int dir, const char* checked) {
                if (hooked || name != checked)
                    return;
                hooked = true;
                rename_over(dir, checked, saved);
            });
            break;
        case SUBFOLDER:
            fs::create_directories(folder / "sub");
            write_file_text(folder / "sub" / "notes.txt", "the user's notes");
            break;
        case HARD_LINK_IN:
            // The planted name shares its data with the outside file, so removing or rewriting it
            // in place would reach the user's file.
            fs::create_hard_link(outside, folder / "planted.txt");
            break;
        case SYMLINK_IN:
            fs::create_symlink(outside, folder / "planted.txt");
            break;
        case HARD_LINK_OUT:
            // The pack's file also gets a name beyond the folder; the check below expects that
            // name to keep the unpacked bytes.
            fs::create_hard_link(file, link_out);
            break;
        case DAMAGED_RECORD: {
            // Appends a line to the folder's record file.
            std::ofstream out(folder / work_record::FILE_NAME, std::ios::app);
            out << "file damaged\n";
            break;
        }
        }
        ASSERT_NO_FATAL_FAILURE(click_file_logout());
        ASSERT_TRUE(QTest::qWaitFor([] { return !DataMan::is_logged_in(); }, LOGOUT_LIMIT_MS));
        // The user's files are in one place the message names (the message comes from the event
        // loop once the folder is cleared).
        auto find = [&](const std::string& base, const std::string& bytes) {
            std::vector<fs::path> found;
            for (const fs::path& root : {kept, folder}) {
                std::error_code ec;
                if (fs::exists(root, ec))
                    for (auto& e : fs::recursive_directory_iterator(root, ec))
                        if (e.is_regular_file() && !e.is_symlink() && e.path().filename() == base &&
                            (bytes.empty() || read_file_text(e.path()) == bytes))
                            found.push_back(e.path());
            }
            return found;
        };
        // A message names the folder the file is in (the kept one, or where it stays) and its name
        // there.
        auto named = [&](const std::string& base) {
            return std::any_of(hooks.message_boxes.begin(), hooks.message_boxes.end(), [&](const auto& box) {
                return box.text.find(utf8_to_u16(base)) != std::u16string::npos &&
                       (box.text.find(utf8_to_u16(kept.string())) != std::u16string::npos ||
                        box.text.find(utf8_to_u16(folder.string())) != std::u16string::npos);
            });
        };
        // The files that must survive are the renamed-over save under the pack's name and the base
        // name of kept_name. For "sub/notes.txt" that is "notes.txt", which is what find matches.
        std::vector<std::string> users;
        if (!saved.empty())
            users.push_back(name);
        if (c.kept_name)
            users.push_back(fs::path(c.kept_name).filename().string());
        // Delivers what the logout posted, the message among it, before the wait begins.
        QCoreApplication::sendPostedEvents(); // what the logout posted, a message among it
        // Until every file of the user's is kept and named, or the limit (the checks below say
        // what is missing).
        static_cast<void>(QTest::qWaitFor(
            [&] {
                return std::all_of(users.begin(), users.end(), [&](const std::string& base) {
                    return find(base, base == name ? saved : std::string()).size() == 1 && named(base);
                });
            },
            LOGOUT_LIMIT_MS));
        if (c.act == RENAME_OVER_AT_CHECK)
            EXPECT_TRUE(hooked) << "the other program saved at that moment";
        // Nothing outside the folder is touched.
        EXPECT_EQ(read_file_text(outside), "the user's own text");
        // The outside link still reaches the bytes the pack was unpacked with.
        if (c.act == HARD_LINK_OUT)
            EXPECT_EQ(read_file_text(link_out), "as in the vault");
        for (const std::string& base : users) {
            std::vector<fs::path> found = find(base, base == name ? saved : std::string());
            ASSERT_EQ(found.size(), 1u) << base << " is kept, in one place";
            EXPECT_TRUE(named(base)) << "a message names where " << base << " is: " << found[0];
        }
        QApplication::clipboard()->clear();
        std::error_code ec;
        // The outside link is removed so the next row's hard link can be made under a fresh name.
        fs::remove(link_out, ec);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        row(c);
        QApplication::clipboard()->clear();
    }
}

} // namespace
