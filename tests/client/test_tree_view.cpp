// The directory tree: its rules as tables, and the view filled from a real vault's catalog:
// order, selection kept in step with DataMan, expansion and selection restored across a
// re-creation, renaming, new directories and drops.
#include "test_tree_view_fixture.h"

#include "client/VelmoraListView.h"
#include "client/VelmoraTreeView.h"
#include "client/ViewRules.h"

#include <QApplication>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>

using namespace view_rules;

namespace {

TreeNode node(const char* id, const char* path, const char16_t* name = u"")
{
    std::string p = path;
    return {id, p, (p == "/" ? "" : p) + "/" + id, name};
}

} // namespace

TEST(TreeViewRules, ParentsOrderAndRestorePlan)
{
    std::vector<TreeNode> nodes = {node("A", "/"), node("B", "/A"), node("C", "/A/B"), node("D", "/"),
                                   node("E", "/gone")};
    EXPECT_EQ(tree_parents(nodes), (std::vector<int>{-1, 0, 1, -1, -1}));

    std::vector<std::u16string> names = {u"beta", u"Alpha", u"alpha", u"Gamma", u"BETA"};
    EXPECT_EQ(order_by_text(names), (std::vector<std::size_t>{1, 2, 0, 4, 3})) << "without case, equal names keep order";

    struct Case {
        TreeState state;
        std::vector<int> expand;
        int select;
    } cases[] = {
        {{{}, ""}, {}, -1},
        {{{"C", "A", "nosuch"}, "B"}, {0, 2}, 1},
        {{{}, "nosuch"}, {}, -1}, // a selection that no longer exists selects the root
    };
    for (const Case& c : cases) {
        TreeRestore r = plan_tree_restore(c.state, nodes);
        EXPECT_EQ(r.expand, c.expand);
        EXPECT_EQ(r.select, c.select);
    }

    // The state document round trip.
    xml doc;
    write_tree_state({{"A", "C"}, "B"}, &doc);
    TreeState back = read_tree_state(doc);
    EXPECT_EQ(back.expanded, (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(back.selected, "B");
}

// Large maps: 100,001 folders under one parent listed last, where a scan of the map for each
// node took seconds, and a chain of folders each inside the one before. Each node finds its
// parent; the first holder of a long id wins, and a node that names itself as its own parent
// takes the next holder. The state to restore expands every node.
TEST(TreeViewRules, ParentsAndRestorePlanOfLargeMaps)
{
    const std::size_t count = sized_for_build<std::size_t>(100001, 20001);
    std::vector<TreeNode> flat;
    std::vector<int> flat_parents;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        std::string id = "f" + std::to_string(i);
        flat.push_back(node(id.c_str(), "/P"));
        flat_parents.push_back(int(count) - 1);
    }
    flat.push_back(node("P", "/"));
    flat_parents.push_back(-1);
    EXPECT_EQ(tree_parents(flat), flat_parents);

    TreeState all;
    std::vector<int> every;
    for (std::size_t i = 0; i < count; ++i) {
        all.expanded.push_back(flat[count - 1 - i].pack_id);
        every.push_back(int(i));
    }
    all.selected = flat.front().pack_id;
    TreeRestore r = plan_tree_restore(all, flat);
    EXPECT_EQ(r.expand, every);
    EXPECT_EQ(r.select, 0);

    // Each path holds every id above it, so a chain is kept to some thousand levels.
    const std::size_t levels = sized_for_build<std::size_t>(3000, 1000);
    std::vector<TreeNode> deep;
    std::vector<int> deep_parents;
    std::string path = "/";
    for (std::size_t i = 0; i < levels; ++i) {
        std::string id = "d" + std::to_string(i);
        deep.push_back(node(id.c_str(), path.c_str()));
        deep_parents.push_back(int(i) - 1);
        path = deep.back().pack_long_id;
    }
    EXPECT_EQ(tree_parents(deep), deep_parents);

    TreeNode self = node("S", "/");
    self.path = self.pack_long_id; // names itself
    std::vector<TreeNode> odd = {self, node("T", "/S"), node("S", "/"), node("U", "/S")};
    EXPECT_EQ(tree_parents(odd), (std::vector<int>{2, 0, -1, 0}));
}

TEST(TreeViewRules, DragEffects)
{
    TreeNode a = node("A", "/"), b = node("B", "/A"), c = node("C", "/A/B"), d = node("D", "/");
    EXPECT_EQ(classify_tree_drag(true, false, true), TreeDrag::DIRECTORY);
    EXPECT_EQ(classify_tree_drag(true, true, false), TreeDrag::PACK);
    EXPECT_EQ(classify_tree_drag(true, false, false), TreeDrag::PACK);
    EXPECT_EQ(classify_tree_drag(false, true, false), TreeDrag::FILES);
    EXPECT_EQ(classify_tree_drag(false, false, true), TreeDrag::NONE);
    struct Case {
        TreeDrag kind;
        const TreeNode* dragged;
        const TreeNode* target;
        bool ctrl, shift;
        DropEffect want;
        const char* what;
    } cases[] = {
        {TreeDrag::DIRECTORY, &b, &b, false, false, DropEffect::NONE, "onto itself"},
        {TreeDrag::DIRECTORY, &b, &c, false, false, DropEffect::NONE, "below itself"},
        {TreeDrag::DIRECTORY, &b, &a, false, false, DropEffect::NONE, "onto its parent"},
        {TreeDrag::DIRECTORY, &a, nullptr, false, false, DropEffect::NONE, "onto the root that holds it"},
        {TreeDrag::DIRECTORY, &b, nullptr, false, false, DropEffect::MOVE, "to the root"},
        {TreeDrag::DIRECTORY, &b, &d, false, false, DropEffect::MOVE, "elsewhere"},
        {TreeDrag::DIRECTORY, nullptr, &d, false, false, DropEffect::NONE, "unknown directory"},
        {TreeDrag::PACK, nullptr, &d, false, false, DropEffect::MOVE, "pack"},
        {TreeDrag::PACK, nullptr, &d, true, false, DropEffect::COPY, "pack with Ctrl"},
        {TreeDrag::FILES, nullptr, &d, false, false, DropEffect::COPY, "files"},
        {TreeDrag::FILES, nullptr, &d, false, true, DropEffect::MOVE, "files with Shift"},
        {TreeDrag::NONE, nullptr, &d, false, false, DropEffect::NONE, "other data"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(tree_drag_effect(k.kind, k.dragged, k.target, k.ctrl, k.shift), k.want) << k.what;
}

TEST(TreeViewRules, EditedTitleAndStatusLine)
{
    EXPECT_EQ(edited_title(u"", u"Docs"), std::nullopt);
    EXPECT_EQ(edited_title(u"Docs", u"Docs"), std::nullopt);
    EXPECT_EQ(edited_title(u"docs", u"Docs"), std::optional<std::u16string>(u"docs"));
    std::u16string longer(200, u'x');
    EXPECT_EQ(edited_title(longer, u"Docs")->size(), TITLE_MAX);
    EXPECT_EQ(edited_title(longer, std::u16string(TITLE_MAX, u'x')), std::nullopt);

    RcTableView saved = rc_installed_table();
    rc_install_table(client_rc_rows, client_rc_row_count);
    rc_set_language(0);
    EXPECT_EQ(tree_status_line(3, 1.54, 12), u" 3 Pack(s), Total size 1.5 MB (12%)");
    EXPECT_EQ(tree_status_line(0, 0, 0), u" 0 Pack(s), Total size 0.0 MB (0%)");
    EXPECT_EQ(tree_status_line(2, 0.1, -1), u" 2 Pack(s), Total size 0.1 MB");
    rc_install_table(saved.rows, saved.count);
}

class TreeViewTest : public view_test::ViewServerTest {
protected:
    static std::vector<QString> child_texts(QTreeWidgetItem* item)
    {
        std::vector<QString> out;
        for (int i = 0; i < item->childCount(); ++i)
            out.push_back(item->child(i)->text(0));
        return out;
    }
};

TEST_F(TreeViewTest, FilledFromTheCatalogAndKeptInStepWithDataMan)
{
    ASSERT_NO_FATAL_FAILURE(start_and_login());
    std::string docs = make_dir("", u"Docs");
    std::string inner = make_dir(docs, u"Inner");
    std::string deep = make_dir(inner, u"Deep");
    std::string other = make_dir("", u"other");
    std::string beta = make_dir("", u"<b>Beta</b>");
    ASSERT_EQ(DataMan::select_dir(nullptr), 0);

    {
        CVelmoraListView list;
        CVelmoraTreeView tree;
        tree.setListView(&list);
        hooks_.on_refresh_tree = [&] { tree.refresh(); };
        tree.resize(300, 400);
        tree.refresh();

        // The root is the vault; its children sorted by name without case; names as plain text.
        QTreeWidgetItem* root = tree.tree()->topLevelItem(0);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(tree.tree()->topLevelItemCount(), 1);
        EXPECT_EQ(root->text(0), "Osmundel");
        EXPECT_EQ(child_texts(root), (std::vector<QString>{"<b>Beta</b>", "Docs", "other"}));
        EXPECT_EQ(tree.caption()->text(), "Ledrin");
        EXPECT_EQ(tree.statusLine()->textFormat(), Qt::PlainText);
        EXPECT_EQ(tree.statusLine()->text(), " 0 Pack(s), Total size 0.0 MB");
        // First run: root expanded and selected.
        EXPECT_TRUE(root->isExpanded());
        EXPECT_EQ(tree.tree()->currentItem(), root);
        EXPECT_STREQ(DataMan::cur_dir_id(), "");
        EXPECT_EQ(list.caption()->text(), "Osmundel");

        // Selection by id and by the tree control both reach DataMan and the list.
        EXPECT_TRUE(tree.SelectDirectoryById(inner.c_str()));
        EXPECT_EQ(DataMan::cur_dir_id(), inner);
        EXPECT_EQ(list.caption()->text(), "Inner");
        EXPECT_FALSE(tree.SelectDirectoryById("nosuchid"));
        EXPECT_EQ(DataMan::cur_dir_id(), inner);
        tree.tree()->setCurrentItem(tree.itemForId(deep));
        EXPECT_EQ(DataMan::cur_dir_id(), deep);
        EXPECT_EQ(list.caption()->text(), "Deep");
        EXPECT_TRUE(tree.itemForId(docs)->isExpanded());
        EXPECT_FALSE(tree.itemForId(other)->isExpanded());
        tree.itemForId(deep)->setExpanded(false);
        tree.itemForId(inner)->setExpanded(true);
    }
    hooks_.on_refresh_tree = nullptr;

    // A new pair of views (a restart of the program) shows the same expansion and selection.
    DataMan::select_dir(nullptr);
    {
        CVelmoraListView list;
        CVelmoraTreeView tree;
        tree.setListView(&list);
        tree.refresh();
        EXPECT_TRUE(tree.itemForId(docs)->isExpanded());
        EXPECT_TRUE(tree.itemForId(inner)->isExpanded());
        EXPECT_FALSE(tree.itemForId(beta)->isExpanded());
        EXPECT_EQ(tree.tree()->currentItem(), tree.itemForId(deep));
        EXPECT_EQ(DataMan::cur_dir_id(), deep);
        EXPECT_EQ(list.caption()->text(), "Deep");

        // Logout clears the view but keeps the state for the next login.
        tree.Clear();
        EXPECT_EQ(tree.tree()->topLevelItemCount(), 0);
        EXPECT_TRUE(tree.statusLine()->text().isEmpty());
        tree.refresh();
        EXPECT_EQ(tree.tree()->currentItem(), tree.itemForId(deep));
    }

    // A saved selection that no longer exists selects the root.
    xml state;
    write_tree_state({{docs}, "nosuchid"}, &state);
    ASSERT_EQ(reg_save_xml(u"TreeViewState", &state), 0);
    {
        CVelmoraTreeView tree;
        tree.refresh();
        EXPECT_EQ(tree.tree()->currentItem(), tree.tree()->topLevelItem(0));
        EXPECT_STREQ(DataMan::cur_dir_id(), "");
        EXPECT_TRUE(tree.itemForId(docs)->isExpanded());
    }
}

TEST_F(TreeViewTest, RenameNewDirectoryAndDrops)
{
    ASSERT_NO_FATAL_FAILURE(start_and_login());
    std::string docs = make_dir("", u"Docs");
    std::string inner = make_dir(docs, u"Inner");
    std::string other = make_dir("", u"Other");
    ASSERT_EQ(DataMan::select_dir(nullptr), 0);

    CVelmoraTreeView tree;
    hooks_.on_refresh_tree = [&] { tree.refresh(); };
    tree.resize(300, 400);
    tree.show();
    tree.refresh();

    // Label editing: the typed name goes to the server and comes back with the catalog.
    auto rename_to = [&](const std::string& id, const QString& text) {
        ASSERT_TRUE(tree.SelectDirectoryById(id.c_str()));
        tree.StartRename();
        view_test::commit_label_edit(tree.tree(), text);
    };
    int refreshes = hooks_.tree_refreshes;
    ASSERT_NO_FATAL_FAILURE(rename_to(docs, "Papers"));
    EXPECT_EQ(hooks_.tree_refreshes, refreshes + 1) << "one rename sent";
    EXPECT_EQ(tree.itemForId(docs)->text(0), "Papers");
    EXPECT_EQ(tree.tree()->currentItem(), tree.itemForId(docs)) << "the selection stays";
    EXPECT_FALSE(tree.itemForId(docs)->flags() & Qt::ItemIsEditable) << "editing is off again";
    ASSERT_NO_FATAL_FAILURE(rename_to(docs, "Papers"));
    ASSERT_NO_FATAL_FAILURE(rename_to(docs, ""));
    EXPECT_EQ(hooks_.tree_refreshes, refreshes + 1) << "the same name or an empty one sends nothing";
    EXPECT_TRUE(hooks_.message_boxes.empty());

    // A new directory under the selected one, selected and put into rename at once.
    ASSERT_TRUE(tree.SelectDirectoryById(other.c_str()));
    EXPECT_EQ(tree.NewDirectory(), 0);
    QTreeWidgetItem* made = tree.tree()->currentItem();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->text(0), "New directory");
    EXPECT_EQ(made->parent(), tree.itemForId(other));
    EXPECT_NE(tree.tree()->findChild<QLineEdit*>(), nullptr);
    std::string made_id = DataMan::cur_dir_id();
    QTest::keyClick(tree.tree()->findChild<QLineEdit*>(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Dragging Inner: not onto itself or its parent; onto Other it moves there on the server.
    tree.setDraggedDirectoryId(inner);
    QMimeData own;
    own.setData(PRIVATE_MIME_TYPE, QByteArray());
    EXPECT_EQ(tree.dragAction(&own, tree.itemForId(inner), Qt::NoModifier), Qt::IgnoreAction);
    EXPECT_EQ(tree.dragAction(&own, tree.itemForId(docs), Qt::NoModifier), Qt::IgnoreAction);
    EXPECT_EQ(tree.dragAction(&own, tree.itemForId(other), Qt::NoModifier), Qt::MoveAction);
    EXPECT_EQ(tree.dragAction(&own, nullptr, Qt::NoModifier), Qt::IgnoreAction);
    ASSERT_TRUE(tree.dropOn(&own, tree.itemForId(other), Qt::MoveAction, Qt::MoveAction));
    tree.setDraggedDirectoryId("");
    EXPECT_EQ(tree.itemForId(inner)->parent(), tree.itemForId(other));
    EXPECT_EQ(tree.itemForId(made_id)->parent(), tree.itemForId(other));

    // A pack dropped onto the directory it is in does nothing.
    ASSERT_TRUE(tree.SelectDirectoryById(docs.c_str()));
    QMimeData pack;
    pack.setData(PRIVATE_MIME_TYPE, QByteArray());
    EXPECT_EQ(tree.dragAction(&pack, tree.itemForId(docs), Qt::NoModifier), Qt::MoveAction);
    EXPECT_EQ(tree.dragAction(&pack, tree.itemForId(docs), Qt::ControlModifier), Qt::CopyAction);
    refreshes = hooks_.tree_refreshes;
    EXPECT_FALSE(tree.dropOn(&pack, tree.itemForId(docs), Qt::MoveAction, Qt::MoveAction | Qt::CopyAction));
    EXPECT_EQ(hooks_.tree_refreshes, refreshes);
    EXPECT_TRUE(hooks_.message_boxes.empty());

    // Outside files go to the main window's upload with the target directory.
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile("/tmp/a.txt"), QUrl::fromLocalFile("/tmp/b c.txt")});
    EXPECT_EQ(tree.dragAction(&files, tree.itemForId(other), Qt::NoModifier), Qt::CopyAction);
    EXPECT_EQ(tree.dragAction(&files, tree.itemForId(other), Qt::ShiftModifier), Qt::MoveAction);
    // A drag passing over the tree highlights the item under it, none when it leaves.
    QRect other_rect = tree.tree()->visualItemRect(tree.itemForId(other));
    QDragEnterEvent enter(other_rect.center(), Qt::CopyAction | Qt::MoveAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree.tree()->viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDragMoveEvent over(other_rect.center(), Qt::CopyAction | Qt::MoveAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree.tree()->viewport(), &over);
    EXPECT_TRUE(over.isAccepted());
    EXPECT_EQ(over.dropAction(), Qt::CopyAction);
    EXPECT_EQ(tree.dropTarget(), tree.itemForId(other));
    QDragLeaveEvent leave;
    QApplication::sendEvent(tree.tree()->viewport(), &leave);
    EXPECT_EQ(tree.dropTarget(), nullptr);
    QSignalSpy spy(&tree, &CVelmoraTreeView::filesDropped);
    EXPECT_TRUE(tree.dropOn(&files, tree.itemForId(other), Qt::CopyAction, Qt::CopyAction));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].toStringList(), (QStringList{"/tmp/a.txt", "/tmp/b c.txt"}));
    EXPECT_EQ(spy[0][1].toString().toStdString(), other);

    // Without the right to write the target nothing is dropped and the user is told.
    xml& d = DataMan::document();
    ASSERT_EQ(d.append_h0("DataMan/cur_user/rights/user_rights/pack_right"), 0);
    d.set_text_h0("DataMan/cur_user/rights/user_rights/pack_right/pack_id", other.c_str());
    d.set_text_h0("DataMan/cur_user/rights/user_rights/pack_right/right", "r");
    EXPECT_FALSE(tree.dropOn(&files, tree.itemForId(other), Qt::CopyAction, Qt::CopyAction));
    EXPECT_EQ(box_texts(), (std::vector<std::u16string>{u"You don't have right to execute this command."}));
    EXPECT_EQ(spy.count(), 1);
    hooks_.on_refresh_tree = nullptr;
}
