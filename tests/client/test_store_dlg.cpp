// The stores and containers dialogs: their display and validation rules as tables, and the
// dialogs against the real server: a new store made with two containers and its primary set, a
// container added to an existing store, set as primary and deleted after a question, the
// consistency check, a rename sent only when the name changed, and a store deleted from the list
// only after the user said yes, long names, dates and headers shown whole in both languages; the
// store-space chart of the main window opens the store dialog on a double click and from its
// bar's Properties command.
#include "ClientServerFixture.h"
#include "fit_test_support.h"
#include "test_client_app_support.h"
#include "client/MainFrame.h"
#include "client/MonitoringBars.h"
#include "VelmoraCommon/CPUMemoryChart/ChartDialogs.h"
#include "client/SharedControls.h"
#include "client/dialogs/StoreDlg.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;
using namespace store_rules;

// Each case calls a display rule with fixed inputs, and the traced numbers are these. 50 free of
// 200 gives 25%. An undersize of 1048576*2 bytes is 2 MB taken off the free space, so 48 of 200
// gives 24%. 524288 bytes is half a MB, so 2 whole MB plus it reads 2.5 MB. 500 bytes would round
// to 0.0 MB, yet it shows as 0.1 MB. A store size, usage or MB count of zero gives the empty text
// rather than a number.
TEST(StoreRules, WhatThePagesShow)
{
    // Without a name, a container shows the part of its path before the last slash or backslash,
    // and a path with neither separator is shown whole.
    struct Case {
        const char* what;
        std::string got, expected;
    } cases[] = {
        {"free share of a store", free_percent_text(50, 0, 200), "25%"},
        {"undersize counts against the free space", free_percent_text(50, 1048576.0 * 2, 200), "24%"},
        {"a store of size 0 shows no share", free_percent_text(50, 0, 0), ""},
        {"a named container by its name", container_display_name("Main", "/srv/a/OsmundelContainer"), "Main"},
        {"an unnamed one by its folder", container_display_name("", "/srv/a/OsmundelContainer"), "/srv/a"},
        {"a folder with back slashes", container_display_name("", "D:\\data\\OsmundelContainer"), "D:\\data"},
        {"a path without separator whole", container_display_name("", "OsmundelContainer"), "OsmundelContainer"},
        {"a few bytes never read as nothing", used_size_text(0, 500), "0.1 MB"},
        {"many bytes as they are", used_size_text(0, 1048576.0 * 3), "3.0 MB"},
        {"whole MB and undersize", used_size_text(2, 524288), "2.5 MB"},
        {"nothing used shows nothing", used_size_text(0, 0), ""},
        {"question with name and folder", delete_question_name("Main", "/srv/a"), "Main (/srv/a)"},
        {"question with the folder only", delete_question_name("", "/srv/a"), "/srv/a"},
        {"question with the name only", delete_question_name("Main", ""), "Main"},
        {"sizes in MB", mb_text(100), "100 MB"},
        {"no size shows nothing", mb_text(0), ""},
    };
    // The case description is streamed into the failure message, so a failing row names itself.
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_EQ(size_from_text("abc"), 0) << "text that is no number reads as 0";
    EXPECT_EQ(size_from_text("120"), 120);
    EXPECT_EQ(size_from_text("-5"), 0);
    // A value too large to read, like "-5" or "abc", also reads as 0. So a caller sees 0 both for
    // no size and for a bad one.
    EXPECT_EQ(size_from_text("99999999999"), 0);
}

// Checks the container button states and the rules a new store must pass before it is created.
TEST(StoreRules, ButtonsAndNewStoreChecks)
{
    // In these cases the third state is on whenever a row is selected. The first is on only for a
    // selected row that is not the primary. The second is off with no selection and for the only
    // container.
    struct ButtonCase {
        const char* what;
        int selected;
        bool primary;
        int count;
        ContainerButtons expected;
    } button_cases[] = {
        {"nothing selected", -1, false, 2, {false, false, false}},
        {"the primary of two", 0, true, 2, {false, true, true}},
        {"another of two", 1, false, 2, {true, true, true}},
        {"the only container is never deleted", 0, true, 1, {false, false, true}},
    };
    for (const ButtonCase& c : button_cases)
        EXPECT_EQ(container_buttons(c.selected, c.primary, c.count), c.expected) << c.what;

    struct StoreCase {
        const char* what;
        const char* size;
        std::vector<std::string> containers; // "p" marks the primary
        int problem;
        int primary; // index of the primary afterwards, -1 none
    } store_cases[] = {
        {"no size", "", {"a"}, 26850, -1},
        {"size that is no number", "abc", {"a"}, 26850, -1},
        {"no container", "10", {}, 26851, -1},
        {"the first becomes primary", "10", {"a", "b"}, 0, 0},
        {"a chosen primary stays", "10", {"a", "bp"}, 0, 1},
    };
    // Builds one store document per case, with the containers appended in order. A trailing 'p'
    // also marks that container primary; the 'p' stays in its path text.
    for (const StoreCase& c : store_cases) {
        SCOPED_TRACE(c.what);
        xml store;
        store.create_h0("store");
        store.set_text_h0("store/store_size", c.size);
        for (const std::string& name : c.containers) {
            store.append_h0("store/container");
            store.set_text_h0("store/container/path", name.c_str());
            if (name.back() == 'p')
                store.set_text_h0("store/container/primary", "yes");
        }
        // For a valid store check_new_store returns 0 and marks the first container primary when
        // none was marked, but leaves a chosen one alone. The loop below checks that only the
        // expected index carries "yes", so no second primary is added.
        EXPECT_EQ(check_new_store(store), c.problem);
        for (int i = 0; i < int(c.containers.size()); ++i)
            EXPECT_EQ(xml_test::text_of(store, xml::format_path("store/container[%d]/primary", i)),
                      i == c.primary ? "yes" : "")
                << i;
    }

    // Three stores are built. The first has a primary holding 0 files, the second a primary
    // holding 12, and the third (nullptr) no container at all. store_deletable is then asked about
    // each one by its index in the catalog.
    xml catalog;
    catalog.create_h0("store_catalog");
    const char* files[] = {"0", "12", nullptr};
    for (const char* f : files) {
        catalog.append_h0("store_catalog/store");
        if (f) {
            catalog.append_h0("store_catalog/store/container");
            catalog.set_text_h0("store_catalog/store/container/primary", "yes");
            catalog.set_text_h0("store_catalog/store/container/no_of_files", f);
        }
    }
    EXPECT_TRUE(store_deletable(catalog, 0)) << "an empty primary";
    EXPECT_FALSE(store_deletable(catalog, 1)) << "a primary with files";
    EXPECT_TRUE(store_deletable(catalog, 2)) << "no primary counts as empty";
}

// Each test here runs against a started server, logged in as admin.
class StoreDialogTest : public client_server_test::ClientServerFixture<> {
protected:
    void SetUp() override
    {
        ClientServerFixture::SetUp();
        // ASSERT_NO_FATAL_FAILURE stops SetUp when start failed, because an ASSERT inside a helper
        // only returns from that helper.
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_EQ(login_with_areas(u"admin", u"PASSWORD"), 0) << get_error_code();
        xml catalog;
        // The store catalog has to be fetched without error before any dialog in the tests opens.
        ASSERT_EQ(DataMan::get_store_catalog(&catalog), 0) << get_error_code();
        // The hooks are cleared after login, so the message boxes and answers checked by the tests
        // come only from what the tests themselves do.
        clear_hooks();
    }

    // Runs act on the next modal dialog of type T once it shows; a dialog act leaves open is
    // cancelled so that the caller's exec returns.
    template <class T>
    void on_next_dialog(std::function<void(T*)> act)
    {
        // A zero-delay single shot runs on the next pass of an event loop. Here that is the loop
        // of the modal exec the caller starts right after, so the active modal widget is that
        // dialog.
        QTimer::singleShot(0, [act] {
            auto* dlg = qobject_cast<T*>(QApplication::activeModalWidget());
            // An ASSERT inside the lambda only leaves the lambda. The failure is recorded and act
            // is never called with null.
            ASSERT_NE(dlg, nullptr);
            act(dlg);
            // If act left the dialog open, the caller's exec would never return and the test would
            // hang.
            if (dlg->isVisible())
                dlg->reject();
        });
    }

    // The container dialog, as the store page's New button opens it, with the folder typed in.
    void add_container(CStoreTab* page, const std::string& folder, const char* name = "")
    {
        on_next_dialog<CContainerDlg>([folder, name](CContainerDlg* dlg) {
            dlg->page()->field(26815)->setText(QString::fromStdString(folder));
            dlg->page()->field(26811)->setText(name);
            // If OnOK refuses the input, it shows its message box and leaves the dialog open.
            // on_next_dialog then rejects the dialog, so the store page's list stays unchanged.
            dlg->OnOK();
        });
        // The act is scheduled before the click, because the click blocks in the container
        // dialog's exec until the scheduled lambda closes the dialog.
        page->button(26820)->click();
    }

    // Returns the first row whose text in the given column matches, or -1 when no row does. The
    // tests look up names in column 1.
    static int row_of(CSelListCtrl* list, int column, const QString& text)
    {
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (list->topLevelItem(i)->text(column) == text)
                return i;
        return -1;
    }

    std::string cached(const std::string& path) { return xml_test::text_of(DataMan::document(), path.c_str()); }
    // Comparing the session's request counter before and after an action shows whether that action
    // sent anything to the server.
    int requests() { return RequestEnvelope::session().request_counter; }
};

TEST_F(StoreDialogTest, ANewStoreWithTwoContainersThenAContainerAddedMadePrimaryAndDeleted)
{
    fs::path a = stores() / "a", b = stores() / "b", c = stores() / "c";
    {
        // Passing a null store document makes this a dialog for a new store.
        CStoreDlg dlg(nullptr, nullptr);
        CStoreTab* page = dlg.page();
        ASSERT_TRUE(page->is_new());
        EXPECT_EQ(dlg.windowTitle(), "Osmundel Store - New");
        EXPECT_TRUE(page->button(26818)->isHidden()) << "no consistency check for a store not yet made";
        page->field(26811)->setText("Second");
        page->field(26813)->setText("abc");
        // The size "abc" is refused before the containers are looked at. Each message box text is
        // recorded in the hooks.
        dlg.OnOK();
        EXPECT_EQ(box_texts(), std::vector<std::u16string>{u"Store size (MB) is mandatory."});
        // With a valid size, the next rule fails instead: the store still has no container.
        page->field(26813)->setText("10");
        clear_hooks();
        dlg.OnOK();
        EXPECT_EQ(box_texts(), std::vector<std::u16string>{u"Container path is mandatory."});
        EXPECT_NE(dlg.result(), QDialog::Accepted);

        // A container without a folder is refused and leaves the list as it was.
        clear_hooks();
        // A container dialog with an empty folder shows its message and stays open, so
        // on_next_dialog rejects it.
        add_container(page, "");
        EXPECT_EQ(box_texts(), std::vector<std::u16string>{u"Container path is mandatory."});
        EXPECT_EQ(page->list()->topLevelItemCount(), 0);
        add_container(page, a.string(), "First");
        add_container(page, b.string());
        ASSERT_EQ(page->list()->topLevelItemCount(), 2);
        EXPECT_EQ(page->list()->topLevelItem(0)->text(1), "First");
        // The unnamed container is listed under its folder, as container_display_name shows it.
        EXPECT_EQ(page->list()->topLevelItem(1)->text(1), QString::fromStdString(b.string()));
        EXPECT_EQ(page->field(26811)->text(), "Second") << "the page kept its edits while containers were added";
        clear_hooks();
        // Now both rules pass, so OK accepts the dialog without any message box.
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_TRUE(box_texts().empty());
    }
    // Creating the store made an OsmundelContainer folder inside each container's folder.
    EXPECT_TRUE(fs::is_directory(a / "OsmundelContainer"));
    EXPECT_TRUE(fs::is_directory(b / "OsmundelContainer"));
    // This is an ASSERT because every check below reads the new store by its index, store[1], in
    // DataMan's cached catalog.
    ASSERT_EQ(cached("DataMan/admin/store_catalog/store[1]/store_id"), "01");
    EXPECT_EQ(cached("DataMan/admin/store_catalog/store[1]/name"), "Second");
    EXPECT_EQ(cached("DataMan/admin/store_catalog/store[1]/store_size"), "10");
    // No container was marked primary, so the first one, "First", became primary by
    // check_new_store's rule.
    EXPECT_EQ(cached("DataMan/admin/store_catalog/store[1]/container[0]/primary"), "yes") << "the first became primary";
    EXPECT_EQ(cached("DataMan/admin/store_catalog/store[1]/container[0]/name"), "First");

    // The existing store: a third container goes to the server at once.
    xml store;
    store.create_h0("store");
    store.set_text_h0("store/store_id", "01");
    // fill_admin_document completes the store document from its store_id alone; the dialog below
    // is built from it.
    ASSERT_EQ(DataMan::fill_admin_document(&store), 0);
    CStoreDlg dlg(nullptr, &store);
    CStoreTab* page = dlg.page();
    EXPECT_EQ(dlg.windowTitle(), "Osmundel Store - 01 - 'Second'");
    EXPECT_FALSE(page->is_new());
    // For an existing store the size can't be edited, and it is shown through mb_text as "10 MB".
    EXPECT_TRUE(page->field(26813)->isReadOnly());
    EXPECT_EQ(page->field(26813)->text(), "10 MB");
    // On an existing store the container reaches the server without OK on the store dialog. The
    // page's list is then filled again from the server's store.
    add_container(page, c.string(), "Third");
    EXPECT_TRUE(fs::is_directory(c / "OsmundelContainer"));
    ASSERT_EQ(page->list()->topLevelItemCount(), 3) << "the list shows the server's store";
    EXPECT_EQ(cached("DataMan/admin/store_catalog/store[1]/container[2]/name"), "Third");

    // Set as primary: the row stays selected and carries the mark.
    int third = row_of(page->list(), 1, "Third");
    page->list()->select_row(third);
    EXPECT_TRUE(page->button(26821)->isEnabled());
    page->button(26821)->click();
    // Third is container[2] of store[1] in the cached catalog.
    EXPECT_EQ(cached("DataMan/admin/store_catalog/store[1]/container[2]/primary"), "yes");
    EXPECT_EQ(page->list()->selected_row(), third);
    EXPECT_EQ(page->list()->topLevelItem(third)->text(0), "*");
    // This matches container_buttons: for a selected primary the first state stays off.
    EXPECT_FALSE(page->button(26821)->isEnabled()) << "the primary cannot be made primary again";

    // Deleting the first container asks; No keeps it, Yes deletes it.
    int first = row_of(page->list(), 1, "First");
    page->list()->select_row(first);
    clear_hooks();
    // Each queued answer is given to the next message box, in order. This one answers the delete
    // question with No.
    hooks_.answers.push_back(id::NO);
    page->button(26822)->click();
    ASSERT_EQ(box_texts().size(), 1u);
    // The question uses delete_question_name's "name (folder)" form, with the container's own
    // folder a rather than its OsmundelContainer subfolder.
    EXPECT_EQ(box_texts()[0], utf8_to_u16("Are you sure you want to delete 'First (" + a.string() + ")' container?"));
    EXPECT_EQ(page->list()->topLevelItemCount(), 3);
    hooks_.answers.push_back(id::YES);
    page->button(26822)->click();
    EXPECT_EQ(page->list()->topLevelItemCount(), 2);
    // Yes removes the container's OsmundelContainer folder on disk as well as its row.
    EXPECT_FALSE(fs::exists(a / "OsmundelContainer"));

    // The consistency check reports its result.
    clear_hooks();
    // The consistency check button, hidden for a new store, works on an existing one.
    page->button(26818)->click();
    EXPECT_EQ(box_texts(), std::vector<std::u16string>{u"Store check OK"});

    // Renaming a container to its own name sends nothing; another name is sent.
    int before = requests();
    // The container dialog is confirmed without changing anything.
    on_next_dialog<CContainerDlg>([](CContainerDlg* c) { c->OnOK(); });
    page->list()->select_row(row_of(page->list(), 1, "Third"));
    page->button(26823)->click();
    EXPECT_EQ(requests(), before);
    on_next_dialog<CContainerDlg>([](CContainerDlg* c) {
        // For an existing container the folder can't be edited; only the name can.
        EXPECT_TRUE(c->page()->field(26815)->isReadOnly());
        c->page()->field(26811)->setText("Main");
        c->OnOK();
    });
    page->button(26823)->click();
    // Deleting First moved Third from container[2] to container[1], so the renamed name is read at
    // index 1.
    EXPECT_EQ(cached("DataMan/admin/store_catalog/store[1]/container[1]/name"), "Main");
    EXPECT_NE(row_of(page->list(), 1, "Main"), -1);

    // The store's name: nothing sent without a change, the new name with one.
    before = requests();
    {
        // A second dialog on the same document, confirmed unchanged, is still accepted but sends
        // no request.
        CStoreDlg same(nullptr, &store);
        same.OnOK();
        EXPECT_EQ(same.result(), QDialog::Accepted);
    }
    EXPECT_EQ(requests(), before);
    // The name is changed in the first dialog, which is still open.
    page->field(26811)->setText("Renamed");
    dlg.OnOK();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(cached("DataMan/admin/store_catalog/store[1]/name"), "Renamed");
    // OnOK also wrote the new name into the document the dialog was given.
    EXPECT_EQ(xml_test::text_of(store, "store/name"), "Renamed") << "the caller's copy took the change";
}

// Checks that deleting a store from the catalog dialog asks first and only removes the store on
// Yes.
TEST_F(StoreDialogTest, AStoreIsDeletedFromTheListOnlyAfterTheUserSaysYes)
{
    fs::path a = stores() / "a", b = stores() / "b";
    xml store;
    store.create_h0("store");
    store.set_text_h0("store/name", "Spare");
    store.set_text_h0("store/store_size", "5");
    // The store has two directory containers at a and b. Each path ends in OsmundelContainer.
    for (const fs::path& p : {a, b}) {
        store.append_h0("store/container");
        store.set_attr_h0("store/container/type", "directory");
        store.set_text_h0("store/container/path", (p / "OsmundelContainer").string().c_str());
    }
    store.set_text_h0("store/container[0]/primary", "yes");
    // The store is made directly through DataMan, not through the dialog, and the test stops here
    // if that fails.
    ASSERT_EQ(DataMan::new_store(&store), 0) << get_error_code();

    CStoreCatalogDlg dlg(nullptr);
    EXPECT_EQ(dlg.windowTitle(), "Stores and containers");
    CStoreCatalogTab* page = dlg.page();
    ASSERT_EQ(page->list()->topLevelItemCount(), 2);
    // Delete and Properties stay disabled until a row is selected.
    EXPECT_FALSE(page->delete_button()->isEnabled());
    EXPECT_FALSE(page->properties_button()->isEnabled());
    int spare = row_of(page->list(), 1, "Spare");
    ASSERT_NE(spare, -1);
    // The size column goes through mb_text, so "5" shows as "5 MB".
    EXPECT_EQ(page->list()->topLevelItem(spare)->text(2), "5 MB");
    page->list()->select_row(spare);
    // Delete is enabled because store_deletable finds the new store's primary container empty.
    EXPECT_TRUE(page->delete_button()->isEnabled()) << "its primary container holds no files";
    EXPECT_TRUE(page->properties_button()->isEnabled());

    hooks_.answers.push_back(id::NO);
    page->delete_button()->click();
    ASSERT_EQ(box_texts().size(), 1u);
    EXPECT_EQ(box_texts()[0],
              u"Are you sure you want to delete the store '01 - Spare'? Its containers are removed from the server.");
    // The masked button bits show that the question offered Yes and No.
    EXPECT_EQ(hooks_.message_boxes[0].type & mb::BUTTON_MASK, unsigned(mb::YESNO));
    EXPECT_EQ(page->list()->topLevelItemCount(), 2) << "No keeps the store";
    EXPECT_TRUE(fs::is_directory(a / "OsmundelContainer"));
    // The No answer still refilled the list, which cleared the selection, so the row is selected
    // again before each later click.
    EXPECT_FALSE(page->delete_button()->isEnabled()) << "the list was filled again";

    // With nobody answering, the default button (No) keeps it too.
    page->list()->select_row(row_of(page->list(), 1, "Spare"));
    page->delete_button()->click();
    EXPECT_EQ(page->list()->topLevelItemCount(), 2);

    page->list()->select_row(row_of(page->list(), 1, "Spare"));
    // The Yes answer deletes the store.
    hooks_.answers.push_back(id::YES);
    page->delete_button()->click();
    EXPECT_EQ(page->list()->topLevelItemCount(), 1);
    // Both container folders are removed from disk with the store.
    EXPECT_FALSE(fs::exists(a / "OsmundelContainer"));
    EXPECT_FALSE(fs::exists(b / "OsmundelContainer"));
}

// Checks that long store names, folder names and dialog titles fit without cutting, in both
// languages.
TEST_F(StoreDialogTest, StoresAndContainersShowTheirTitlesNamesSizesAndDatesWhole)
{
    fit_test::ScopedDisplayName display_name;
    xml store;
    store.create_h0("store");
    store.set_text_h0("store/name", "Archive of the finance department, second building");
    store.set_text_h0("store/store_size", "1048576");
    // The long folder names make the container column wide.
    const fs::path folders[] = {stores() / "primary copy on the first disk", stores() / "mirror"};
    for (const fs::path& p : folders) {
        store.append_h0("store/container");
        store.set_attr_h0("store/container/type", "directory");
        store.set_text_h0("store/container/path", (p / "OsmundelContainer").string().c_str());
    }
    store.set_text_h0("store/container[0]/primary", "yes");
    ASSERT_EQ(DataMan::new_store(&store), 0) << get_error_code();
    // A separate document, filled from the id "01", feeds the store dialog below.
    xml made;
    made.create_h0("store");
    made.set_text_h0("store/store_id", "01");
    ASSERT_EQ(DataMan::fill_admin_document(&made), 0);

    struct Case {
        const char* name;
        unsigned language;
    } cases[] = {{"English", 0}, {"Hungarian", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each dialog is built after the language switch, and inside its own scope, so it is
        // destroyed before the next language is set.
        rc_set_language(c.language);
        {
            CStoreCatalogDlg dlg(nullptr);
            // The dialog is shown so that layout gives the real widths that the fit checks
            // measure.
            dlg.show();
            ASSERT_EQ(dlg.page()->list()->topLevelItemCount(), 2);
            fit_test::expect_columns_fit(dlg.page()->list(), std::string(c.name) + " stores");
            fit_test::expect_title_fits(&dlg, std::string(c.name) + " stores");
        }
        {
            CStoreDlg dlg(nullptr, &made);
            dlg.show();
            ASSERT_EQ(dlg.page()->list()->topLevelItemCount(), 2);
            fit_test::expect_columns_fit(dlg.page()->list(), std::string(c.name) + " containers");
            fit_test::expect_title_fits(&dlg, std::string(c.name) + " containers");
        }
    }
    // The language is set back to 0, so later tests in the same process see English texts.
    rc_set_language(0);
}

// Runs without a server; the chart gets its data from a document the test builds.
class StoreChartTest : public OfflineClientTest {};

TEST_F(StoreChartTest, TheMainWindowsStoreSpaceChartOpensTheStoreDialog)
{
    CMainFrame frame;
    // OnCreate must return 0 before the monitoring bars exist.
    ASSERT_EQ(frame.OnCreate(), 0);
    CContextControlBar* bar = frame.MonitoringBar(20226);
    ASSERT_NE(bar, nullptr);
    // qobject_cast gives null when the bar's widget is not a store-space chart.
    auto* chart = qobject_cast<CStoreSpaceChartDlg*>(bar->widget());
    ASSERT_NE(chart, nullptr);
    // The bar is shown and sized so the pies sit where the test's points hit them. The temporary
    // store is at x 20, "00" at 80 and "01" at 140.
    bar->show();
    bar->resize(260, 220);
    chart->resize(240, 200);
    // The statistics hold two stores, "00" Main and "01" Spare, each with size 100 and free space
    // 40. A temporary store with id "tmp" sits under Stat/tmp.
    xml stat;
    stat.create_h0("Stat");
    for (const char* id : {"00", "01"}) {
        stat.append_h0("Stat/store_catalog/store");
        stat.set_text_h0("Stat/store_catalog/store/store_id", id);
        stat.set_text_h0("Stat/store_catalog/store/name", id[1] == '1' ? "Spare" : "Main");
        stat.set_text_h0("Stat/store_catalog/store/store_size", "100");
        stat.set_text_h0("Stat/store_catalog/store/free_space", "40");
    }
    stat.set_text_h0("Stat/tmp/store/store_id", "tmp");
    stat.set_text_h0("Stat/tmp/store/store_size", "10");
    chart->SetStatistics(&stat);

    // A double click on the second pie (the first real store, "00").
    std::vector<QString> titles;
    // Records the title of the next store dialog, then rejects it so that the modal exec returns.
    auto record_next_store_dialog = [&titles] {
        QTimer::singleShot(0, [&titles] {
            auto* dlg = qobject_cast<CStoreDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            titles.push_back(dlg->windowTitle());
            dlg->reject();
        });
    };
    // The recorder is scheduled before the double click, because the click opens the store dialog
    // modally and blocks until the dialog closes.
    record_next_store_dialog();
    QTest::mouseDClick(chart, Qt::LeftButton, {}, QPoint(80, 20));
    EXPECT_EQ(titles, std::vector<QString>{"Osmundel Store - 00 - 'Main'"});

    // The bar's Properties at the third pie ("01"); at the server's temporary store it is disabled.
    struct Case {
        const char* what;
        QPoint at;
        bool enabled;
        const char* title;
    } cases[] = {
        {"a real store", QPoint(140, 20), true, "Osmundel Store - 01 - 'Spare'"},
        {"the temporary store", QPoint(20, 20), false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        titles.clear();
        // enabled starts as the opposite of the expected value. If the menu has no Properties
        // entry, the check below fails.
        bool enabled = !c.enabled;
        // Scheduled before the event is sent, because the context menu's own loop blocks
        // sendEvent. The lambda then runs inside that loop while the captured locals still exist.
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            ASSERT_NE(menu, nullptr);
            for (QAction* a : menu->actions())
                if (a->text() == frame.action(27828)->text()) {
                    enabled = a->isEnabled();
                    if (enabled) {
                        // Triggering opens the store dialog modally; the recorder scheduled just
                        // before closes it.
                        record_next_store_dialog();
                        a->trigger();
                    }
                }
            // The menu is closed so that sendEvent returns.
            menu->close();
        });
        // The point is given in chart coordinates and mapped into the bar, because the event goes
        // to the bar. The global position is taken from the bar.
        QPoint at = chart->mapTo(bar, c.at);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, bar->mapToGlobal(at));
        QApplication::sendEvent(bar, &event);
        EXPECT_EQ(enabled, c.enabled);
        EXPECT_EQ(titles, c.title ? std::vector<QString>{c.title} : std::vector<QString>{});
    }
}

} // namespace
