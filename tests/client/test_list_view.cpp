// The pack list: its rules as tables (what is listed, the stable sort, the state, drops), and
// the view filled from a real vault's catalog: columns, sorting by header clicks, selection
// kept in step with DataMan and restored across a re-creation.
#include "test_tree_view_fixture.h"

#include "client/VelmoraListView.h"
#include "client/VelmoraTreeView.h"
#include "client/ViewRules.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QUrl>

using namespace view_rules;

namespace {

struct Entry {
    const char *id, *path, *type, *title, *size, *created_on, *created_by, *subtype;
};

void add_entries(xml& doc, const char* list, const std::vector<Entry>& entries)
{
    std::string base = list;
    for (const Entry& e : entries) {
        doc.append_h0(list);
        auto set = [&](const char* name, const char* value) {
            if (value)
                doc.set_text_h0((base + "/" + name).c_str(), value);
        };
        set("pack_id", e.id);
        set("path", e.path);
        set("pack_type", e.type);
        set("pack_subtype", e.subtype);
        set("size", e.size);
        set("created_on", e.created_on);
        set("created_by", e.created_by);
        set("pack_info/title", e.title);
    }
}

// A catalog of a root with five packs (two of equal size and date), a folder, and a pack in
// that folder.
const std::vector<Entry> kEntries = {
    {"P1", "/", "pack", "beta", "10", "2024-03-01T10:00:00Z", "admin", "pack"},
    {"P2", "/", "pack", "Alpha", "9", "2024-01-01T10:00:00Z", "alice01", "password_file"},
    {"D1", "/", "folder", "Docs", "0", "2024-01-01T10:00:00Z", "admin", nullptr},
    {"P3", "/", "pack", "gamma", "100", "2024-02-01T10:00:00Z", "admin", "file"},
    {"P4", "/D1", "pack", "inside", "5", "2024-02-01T10:00:00Z", "admin", "pack"},
    {"P5", "", "pack", "Delta", "9", "2024-01-01T10:00:00Z", "admin", "pack"},
};

std::vector<std::string> ids(const std::vector<PackRow>& rows)
{
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.pack_id);
    return out;
}

} // namespace

TEST(ListViewRules, RowsOfTheDirectorySortedStably)
{
    xml catalog;
    catalog.create_h0("ledrin_catalog");
    add_entries(catalog, "ledrin_catalog/pack", kEntries);
    std::vector<PackRow> all = read_catalog(catalog);
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[3].pack_index, 3);

    struct Case {
        int sort_by;
        bool ascending;
        std::vector<std::string> want;
    } cases[] = {
        {0, true, {"P2", "P1", "P5", "P3"}},  // titles without case
        {0, false, {"P3", "P5", "P1", "P2"}},
        {2, true, {"P2", "P5", "P1", "P3"}},  // sizes as numbers: 9 before 10; equal 9s keep catalog order
        {2, false, {"P3", "P1", "P2", "P5"}}, // ... in both directions
        {1, true, {"P2", "P5", "P3", "P1"}},
        {3, true, {"P1", "P3", "P5", "P2"}},
        {7, true, {"P2", "P1", "P5", "P3"}},  // other columns sort by title
    };
    for (const Case& c : cases)
        EXPECT_EQ(ids(list_rows(all, "/", c.sort_by, c.ascending, nullptr)), c.want) << c.sort_by << c.ascending;
    EXPECT_EQ(ids(list_rows(all, "/D1", 0, true, nullptr)), (std::vector<std::string>{"P4"}));
    EXPECT_TRUE(list_rows(all, "/nosuch", 0, true, nullptr).empty());

    // Clicking a column twice gives the first order back; another column starts ascending.
    ListState s;
    std::vector<std::string> first = ids(list_rows(all, "/", s.sort_by, s.sort_down, nullptr));
    click_column(&s, 2);
    EXPECT_EQ(s.sort_by, 2);
    EXPECT_TRUE(s.sort_down);
    std::vector<std::string> by_size = ids(list_rows(all, "/", s.sort_by, s.sort_down, nullptr));
    click_column(&s, 2);
    EXPECT_FALSE(s.sort_down);
    click_column(&s, 2);
    EXPECT_EQ(ids(list_rows(all, "/", s.sort_by, s.sort_down, nullptr)), by_size);
    click_column(&s, 0);
    EXPECT_TRUE(s.sort_down);
    EXPECT_EQ(ids(list_rows(all, "/", s.sort_by, s.sort_down, nullptr)), first);
}

TEST(ListViewRules, ShownTextsStateAndDrops)
{
    xml users;
    users.create_h0("user_list");
    add_entries(users, "user_list/user", {});
    for (auto [id, login, name] : {std::tuple{"u1", "ann", "Ann Lee"}, {"u2", "bob", ""}}) {
        users.append_h0("user_list/user");
        users.set_text_h0("user_list/user/user_id", id);
        users.set_text_h0("user_list/user/user_login_name", login);
        users.set_text_h0("user_list/user/user_name", name);
    }
    EXPECT_EQ(owner_text(&users, "u1"), u"ann (Ann Lee)");
    EXPECT_EQ(owner_text(&users, "u2"), u"") << "only when both are known";
    EXPECT_EQ(owner_text(&users, "u3"), u"");
    EXPECT_EQ(owner_text(nullptr, "u1"), u"");

    EXPECT_EQ(image_for_subtype("password_file"), 1);
    EXPECT_EQ(image_for_subtype("file"), 2);
    EXPECT_EQ(image_for_subtype("pack"), 0);
    EXPECT_EQ(image_for_subtype(""), 0);

    // A first run stores the defaults: by title, ascending.
    xml state;
    ListState s = read_list_state(state);
    EXPECT_EQ(s.sort_by, 0);
    EXPECT_TRUE(s.sort_down);
    char buf[16] = "";
    EXPECT_EQ(state.get_text_h0("ListViewState/sort_by", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "0");
    EXPECT_EQ(state.get_text_h0("ListViewState/sort_down", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "yes");
    write_list_state({3, false, "P9"}, &state);
    s = read_list_state(state);
    EXPECT_EQ(s.sort_by, 3);
    EXPECT_FALSE(s.sort_down);
    EXPECT_EQ(s.selected_pack_id, "P9");

    struct Case {
        bool data, can_write, files, own, shift;
        DropEffect want;
    } cases[] = {
        {true, true, true, false, false, DropEffect::COPY},
        {true, true, true, false, true, DropEffect::MOVE},
        {true, true, true, true, false, DropEffect::NONE}, // a pack of this program
        {true, false, true, false, false, DropEffect::NONE},
        {true, true, false, false, false, DropEffect::NONE},
        {false, true, true, false, false, DropEffect::NONE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(list_drag_effect(c.data, c.can_write, c.files, c.own, c.shift), c.want);
}

class ListViewTest : public view_test::ViewServerTest {
protected:
    // Logged in as start_and_login does, a real directory "Docs" made (its id in docs) with the
    // packs filed next to it, and the root selected again.
    void start_with_packs(std::string* docs)
    {
        ASSERT_NO_FATAL_FAILURE(start_and_login());
        *docs = make_dir("", u"Docs");
        ASSERT_NO_FATAL_FAILURE(file_packs(*docs));
        ASSERT_EQ(DataMan::select_dir(nullptr), 0);
        ASSERT_EQ(DataMan::open_cur_dir(), 0);
    }

    // The packs of kEntries filed into the client's catalog next to a real directory.
    void file_packs(const std::string& dir)
    {
        std::vector<Entry> entries = kEntries;
        std::string path = "/" + dir;
        entries.erase(entries.begin() + 2); // the real directory stands for D1
        entries[3].path = path.c_str();
        add_entries(DataMan::document(), "DataMan/cur_ledrin/ledrin_catalog/pack", entries);
        ASSERT_EQ(DataMan::open_catalog(), 0);
    }
    static std::vector<QString> column(QTableWidget* t, int c)
    {
        std::vector<QString> out;
        for (int r = 0; r < t->rowCount(); ++r)
            out.push_back(t->item(r, c)->text());
        return out;
    }
};

TEST_F(ListViewTest, FilledSortedSelectedAndRestored)
{
    std::string docs;
    ASSERT_NO_FATAL_FAILURE(start_with_packs(&docs));

    {
        CVelmoraListView list;
        list.resize(600, 300);
        list.show();
        list.refresh();
        QTableWidget* t = list.list();
        // First run: by title, ascending, packs of the root only.
        EXPECT_EQ(list.packIds(), (std::vector<std::string>{"P2", "P1", "P5", "P3"}));
        EXPECT_EQ(t->horizontalHeader()->sortIndicatorSection(), 0);
        EXPECT_EQ(t->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
        EXPECT_EQ(t->horizontalHeaderItem(0)->text(), "Name");
        EXPECT_EQ(t->horizontalHeaderItem(2)->text(), "Size");
        EXPECT_EQ(t->columnWidth(0), 200);
        EXPECT_GE(t->columnWidth(3), 150);
        for (int c = 1; c < 4; ++c)
            for (int r = 0; r < t->rowCount(); ++r)
                EXPECT_GT(t->columnWidth(c), t->fontMetrics().horizontalAdvance(t->item(r, c)->text()))
                    << "column " << c << " shows " << t->item(r, c)->text().toStdString() << " whole";
        EXPECT_EQ(column(t, 2), (std::vector<QString>{"9", "10", "9", "100"}));
        EXPECT_TRUE(t->item(0, 2)->textAlignment() & Qt::AlignRight);
        EXPECT_EQ(column(t, 3), (std::vector<QString>{"alice (Name of alice)", "admin (Name of admin)",
                                                      "admin (Name of admin)", "admin (Name of admin)"}));
        EXPECT_EQ(list.caption()->text(), "Osmundel");
        EXPECT_EQ(list.caption()->textFormat(), Qt::PlainText);
        EXPECT_FALSE(DataMan::is_cur_pack_open());

        // Header clicks: by size (9 before 10, equal sizes in catalog order), again the other
        // way, again back to the first by-size order; another column starts ascending.
        list.columnClicked(2);
        std::vector<std::string> by_size = list.packIds();
        EXPECT_EQ(by_size, (std::vector<std::string>{"P2", "P5", "P1", "P3"}));
        list.columnClicked(2);
        EXPECT_EQ(list.packIds(), (std::vector<std::string>{"P3", "P1", "P2", "P5"}));
        EXPECT_EQ(t->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
        list.columnClicked(2);
        EXPECT_EQ(list.packIds(), by_size);

        // Selecting a row opens that pack in DataMan; a click on empty space keeps it.
        t->selectRow(2);
        EXPECT_STREQ(DataMan::cur_pack_id(), "P1");
        EXPECT_TRUE(DataMan::is_cur_pack_open());
        QTest::mouseClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(10, t->viewport()->height() - 5));
        EXPECT_STREQ(DataMan::cur_pack_id(), "P1");
        EXPECT_EQ(t->selectedItems().size(), 4);
        // The selection survives a re-sort.
        list.columnClicked(0);
        EXPECT_EQ(list.packIds(), (std::vector<std::string>{"P2", "P1", "P5", "P3"}));
        EXPECT_EQ(t->currentRow(), 1);
        EXPECT_STREQ(DataMan::cur_pack_id(), "P1");
        list.columnClicked(2);
        EXPECT_TRUE(list.SelectPackById("P3"));
        EXPECT_STREQ(DataMan::cur_pack_id(), "P3");
        EXPECT_FALSE(list.SelectPackById("P4")) << "a pack of another directory";
        EXPECT_FALSE(DataMan::is_cur_pack_open());
        EXPECT_TRUE(list.SelectPackById("P3"));
    }

    // A new view (a restart of the program) sorts and selects as before.
    {
        CVelmoraListView list;
        list.refresh();
        EXPECT_EQ(list.packIds(), (std::vector<std::string>{"P2", "P5", "P1", "P3"}));
        EXPECT_EQ(list.list()->currentRow(), 3);
        EXPECT_STREQ(DataMan::cur_pack_id(), "P3");
        EXPECT_TRUE(DataMan::is_cur_pack_open());

        // The tree's selection refills the list with that directory's packs.
        CVelmoraTreeView tree;
        tree.setListView(&list);
        tree.refresh();
        ASSERT_TRUE(tree.SelectDirectoryById(docs.c_str()));
        EXPECT_EQ(list.packIds(), (std::vector<std::string>{"P4"}));
        EXPECT_EQ(list.caption()->text(), "Docs");
        EXPECT_FALSE(DataMan::is_cur_pack_open()) << "the remembered pack is not in this directory";
        EXPECT_EQ(tree.statusLine()->text(), " 5 Pack(s), Total size 0.1 MB");

        list.Clear();
        EXPECT_EQ(list.list()->rowCount(), 0);
        EXPECT_TRUE(list.caption()->text().isEmpty());
    }
}

TEST_F(ListViewTest, RenameDoubleClickAndDrops)
{
    std::string docs;
    ASSERT_NO_FATAL_FAILURE(start_with_packs(&docs));

    CVelmoraListView list;
    list.resize(600, 300);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    list.refresh();
    ASSERT_TRUE(list.SelectPackById("P1"));

    // The same title sends nothing; a new one goes to the rename command.
    auto rename_to = [&](const QString& text) {
        list.StartRename();
        view_test::commit_label_edit(list.list(), text);
    };
    ASSERT_NO_FATAL_FAILURE(rename_to("beta"));
    ASSERT_NO_FATAL_FAILURE(rename_to(""));
    EXPECT_TRUE(hooks_.message_boxes.empty());
    EXPECT_EQ(list.list()->item(1, 0)->text(), "beta");
    // The packs of this test exist only in the cached catalog: the server does not know them.
    ASSERT_NO_FATAL_FAILURE(rename_to("Renamed"));
    EXPECT_EQ(box_texts(), (std::vector<std::u16string>{u"The pack doesn't exist in this ledrin."}));
    EXPECT_STREQ(DataMan::cur_pack_id(), "P1") << "the edited pack stays selected";

    // A double-click on a pack asks the main window to open it.
    QSignalSpy open(&list, &CVelmoraListView::openRequested);
    QTableWidget* t = list.list();
    QRect cell = t->visualItemRect(t->item(0, 1));
    QTest::mouseClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    EXPECT_EQ(open.count(), 1);

    // The context menu belongs to the list, not to its header.
    QSignalSpy menu(&list, &CVelmoraListView::contextMenuRequested);
    QContextMenuEvent on_list(QContextMenuEvent::Mouse, QPoint(10, 10), t->viewport()->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(t->viewport(), &on_list);
    QContextMenuEvent on_header(QContextMenuEvent::Mouse, QPoint(10, 5),
                                t->horizontalHeader()->viewport()->mapToGlobal(QPoint(10, 5)));
    QApplication::sendEvent(t->horizontalHeader()->viewport(), &on_header);
    EXPECT_EQ(menu.count(), 1);

    // Outside files are taken into the current directory; a pack of this program is not.
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile("/tmp/x.bin")});
    EXPECT_EQ(list.dragAction(&files, Qt::NoModifier), Qt::CopyAction);
    EXPECT_EQ(list.dragAction(&files, Qt::ShiftModifier), Qt::MoveAction);
    QMimeData own;
    own.setData(PRIVATE_MIME_TYPE, QByteArray());
    own.setUrls({QUrl::fromLocalFile("/tmp/x.bin")});
    EXPECT_EQ(list.dragAction(&own, Qt::NoModifier), Qt::IgnoreAction);
    QSignalSpy dropped(&list, &CVelmoraListView::filesDropped);
    EXPECT_FALSE(list.dropAt(&files, QPoint(-5, 10)));
    EXPECT_TRUE(list.dropAt(&files, QPoint(10, 10)));
    ASSERT_EQ(dropped.count(), 1);
    EXPECT_EQ(dropped[0][0].toStringList(), QStringList{"/tmp/x.bin"});
    EXPECT_EQ(dropped[0][1].toString(), "");
}
