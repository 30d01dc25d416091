// The main window's commands follow what the user did with real keys and clicks: the enabling
// rules run whenever the selection, the focus or a job changes, and a menu opened from the
// keyboard acts on the view that had the focus, as one opened with the mouse does.
#include "test_tree_view_fixture.h"

#include "client/MainFrame.h"
#include "client/MainFramePackCommands.h"
#include "client/VelmoraListView.h"
#include "client/VelmoraTreeView.h"
#include "client/common/FolderDialog.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

namespace {

namespace fs = std::filesystem;
using view_test::FrameServerTest;

class CommandEnablingTest : public FrameServerTest {
protected:
    void TearDown() override
    {
        CFolderDialog::set_chooser({});
        FrameServerTest::TearDown();
    }

    // A directory "Sub" and a pack in the root, the root shown; the pack's id.
    std::string prepare()
    {
        EXPECT_EQ(make_dir("", u"Sub").rfind("<failed", 0), std::string::npos);
        fs::path file = dir_.path() / "src" / "note.txt";
        fs::create_directories(file.parent_path());
        write_file_text(file, "a note\n");
        std::unique_ptr<QMimeData> data(uri_list({file}));
        EXPECT_TRUE(frame_->PackCommands()->UploadDroppedFiles(data.get(), ""));
        frame_->RefreshTree();
        QTreeWidgetItem* root = tree()->tree()->topLevelItem(0);
        tree()->tree()->setCurrentItem(root);
        QApplication::processEvents();
        return pack_titled(u"note.txt");
    }

    void click_pack_row()
    {
        QTableWidget* table = list()->list();
        ASSERT_GE(table->rowCount(), 1);
        QRect r = table->visualItemRect(table->item(0, 0));
        click(table->viewport(), r.center());
        ASSERT_TRUE(DataMan::is_cur_pack_open());
    }

    void click_tree_item(const QString& title)
    {
        QTreeWidget* t = tree()->tree();
        QList<QTreeWidgetItem*> found = t->findItems(title, Qt::MatchExactly | Qt::MatchRecursive, 0);
        ASSERT_EQ(found.size(), 1) << title.toStdString();
        t->scrollToItem(found[0]);
        QRect r = t->visualItemRect(found[0]);
        click(t->viewport(), r.center());
    }

    bool enabled(int id) { return frame_->action(id)->isEnabled(); }

    // A click as the window system delivers it (focus first, then the press on the widget).
    void click(QWidget* w, QPoint at)
    {
        QTest::mouseClick(frame_->windowHandle(), Qt::LeftButton, Qt::NoModifier, w->mapTo(frame_.get(), at));
        QApplication::processEvents();
    }
};

TEST_F(CommandEnablingTest, CommandsFollowSelectionFocusAndJobsAsTheUserActs)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    QApplication::setActiveWindow(frame_.get());
    std::string id = prepare();
    ASSERT_FALSE(id.empty());

    // A pack selected with the mouse; the Actions menu opened with Alt+A.
    ASSERT_NO_FATAL_FAILURE(click_pack_row());
    QMenu* actions = nullptr;
    for (QAction* a : frame_->menuBar()->actions())
        if (a->text().remove('&') == "Actions")
            actions = a->menu();
    ASSERT_NE(actions, nullptr);
    QTest::keyClick(frame_.get(), Qt::Key_A, Qt::AltModifier);
    QApplication::processEvents();
    EXPECT_TRUE(actions->isVisible()) << "Alt+A opens the menu";
    for (int cmd : {20209, 20210, 20207, 20208})
        EXPECT_TRUE(enabled(cmd)) << "command " << cmd << " in the menu opened with Alt+A";
    QTest::keyClick(actions, Qt::Key_Escape);
    QTest::keyClick(frame_->menuBar(), Qt::Key_Escape);
    QApplication::processEvents();

    // One click into the tree after the list: Delete and Rename act on the directory at once.
    ASSERT_NO_FATAL_FAILURE(click_tree_item("Sub"));
    EXPECT_EQ(frame_->CurrentCommandState().focus, frame_rules::Focus::TREE) << "the commands act on the directory";
    EXPECT_TRUE(enabled(20207)) << "Delete after one click on a directory";
    EXPECT_TRUE(enabled(20208)) << "Rename after one click on a directory";

    // Back to the root and the pack: Ctrl+E starts renaming it.
    ASSERT_NO_FATAL_FAILURE(click_tree_item(tree()->tree()->topLevelItem(0)->text(0)));
    ASSERT_NO_FATAL_FAILURE(click_pack_row());
    QTest::keyClick(list()->list()->viewport(), Qt::Key_E, Qt::ControlModifier);
    QApplication::processEvents();
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    EXPECT_NE(editor, nullptr) << "Ctrl+E opened the title for editing";
    if (editor) {
        QTest::keyClick(editor, Qt::Key_Escape);
        QApplication::processEvents();
    }

    // An export that fails (no room for the pack): Export and Open are available afterwards.
    xml& doc = DataMan::document();
    ASSERT_EQ(doc.find_h0("DataMan/cur_ledrin/ledrin_catalog/pack", "pack_id", id.c_str()), 0);
    ASSERT_EQ(doc.set_text_h0("DataMan/cur_ledrin/ledrin_catalog/pack/size", "9000000000000000000"), 0);
    fs::path out = dir_.path() / "out";
    fs::create_directories(out);
    CFolderDialog::set_chooser([&](const CFolderDialog&) { return QString::fromStdString(out.string()); });
    ASSERT_NO_FATAL_FAILURE(click_pack_row());
    hooks_.clear();
    QTest::keyClick(list()->list()->viewport(), Qt::Key_G, Qt::ControlModifier);
    QApplication::processEvents();
    ASSERT_EQ(hooks_.message_boxes.size(), 1u) << "the export failed";
    EXPECT_TRUE(enabled(20201)) << "Export after a failed export";
    EXPECT_TRUE(enabled(20205)) << "Open after a failed export";
}

} // namespace
