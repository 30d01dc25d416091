// The search: its matching rules as a table over catalog entries (titles of directories and
// packs, folder and file names inside ordinary packs only, one result per folder path for the
// whole search, letter case), and the window against the real server over TLS: the result table
// of a real catalog, names shown as plain text, the enabling of its buttons, Go to selecting the
// directory and pack and opening the pack details at the found folder and file, Go to on a pack
// deleted since the search, the main window's Find keeping one window, and long paths and names
// shown whole.
#include "fit_test_support.h"
#include "test_tree_view_fixture.h"

#include "client/ClientApp.h"
#include "client/MainFrame.h"
#include "client/SharedControls.h"
#include "client/VelmoraListView.h"
#include "client/VelmoraTreeView.h"
#include "client/dialogs/FileListDlg.h"
#include "client/dialogs/SearchDlg.h"
#include "Crypt/Pack.h"
#include "Sys/SysFile.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QItemSelectionModel>
#include <QImage>
#include <QPushButton>
#include <QTableWidget>
#include <QStyle>
#include <QTest>
#include <QTreeWidget>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>

namespace {

namespace fs = std::filesystem;

// A result as one line: the four columns, then where it leads.
std::string row(const SearchResult& r)
{
    // Every field is kept even when empty, so the separators show which column is blank. A
    // directory hit reads "V/Plans||| -> D1,,,": no pack name, folder or file, and it leads only
    // to its own id.
    return u16_to_utf8(r.pack_path) + "|" + u16_to_utf8(r.pack_name) + "|" + u16_to_utf8(r.file_path_column) + "|" +
           u16_to_utf8(r.file_name_column) + " -> " + r.pack_dir_id + "," + r.pack_id + "," +
           u16_to_utf8(r.file_path) + "," + u16_to_utf8(r.file_name);
}

// A directory entry has type u"folder", a title and the display path that becomes the first result
// column. No stored path and no files are set, so the case where a directory is never searched
// inside pushes a file onto the returned entry itself.
SearchEntry dir(const char* id, const char16_t* title, const char16_t* display)
{
    SearchEntry e;
    e.id = id;
    e.type = u"folder";
    e.title = title;
    e.display_path = display;
    return e;
}

// A pack entry whose files are given as stored names. The subtype is empty unless a case passes
// u"password_file", whose files the search must not look into.
SearchEntry pack(const char* id, const char16_t* title, const char16_t* path, std::vector<std::u16string> names,
                 const char16_t* subtype = u"")
{
    SearchEntry e;
    e.id = id;
    e.type = u"pack";
    e.title = title;
    e.subtype = subtype;
    e.path = path;
    // The display path comes from the title alone, never from the stored path, so the first column
    // of every pack row in the table is "V/" plus the title.
    e.display_path = u"V/" + e.title;
    for (const std::u16string& n : names) {
        SearchEntry::File f;
        // Each stored name is split at its last slash. "a/b/Notes.md" gives folder "a/b", short
        // name "Notes.md" and folder name "b". "top-notes" has no slash, so its folder and folder
        // name are empty and its short name is the whole name.
        std::size_t at = n.find_last_of(u'/');
        f.folder = at == std::u16string::npos ? u"" : n.substr(0, at);
        f.short_name = at == std::u16string::npos ? n : n.substr(at + 1);
        // The folder name is the last part of the folder only. The search matches this part, so
        // "outer/inner/f" gives the folder name "inner", and a search for "outer" finds nothing.
        std::size_t up = f.folder.find_last_of(u'/');
        f.folder_name = up == std::u16string::npos ? f.folder : f.folder.substr(up + 1);
        e.files.push_back(f);
    }
    return e;
}

// Results are compared as an ordered vector, so their order is part of each expectation. The add
// order also decides which pack gives the single result for a folder path that two packs share.
TEST(SearchRules, ResultRowsOfACatalog)
{
    struct Case {
        const char* what;
        std::u16string text;
        bool match_case;
        std::vector<SearchEntry> catalog;
        std::vector<std::string> rows;
    } cases[] = {
        {"a directory title: its own id, only the path column",
         u"plan", false, {dir("D1", u"Plans", u"V/Plans")}, {"V/Plans||| -> D1,,,"}},
        {"a pack title: the parent directory is the last part of its stored path",
         u"budget", false, {pack("P1", u"Budget 2026", u"/D1/D2", {})}, {"V/Budget 2026|Budget 2026|| -> D2,P1,,"}},
        {"a backslash also separates the stored path",
         u"budget", false, {pack("P1", u"Budget", u"D1\\D3", {})}, {"V/Budget|Budget|| -> D3,P1,,"}},
        {"a pack in the root has no parent id",
         u"budget", false, {pack("P1", u"Budget", u"", {})}, {"V/Budget|Budget|| -> ,P1,,"}},
        {"match case refuses another letter case",
         u"Budget", true, {pack("P1", u"budget", u"D1", {}), pack("P2", u"My Budget", u"D1", {})},
         {"V/My Budget|My Budget|| -> D1,P2,,"}},
        {"without match case the letter case may differ, also beyond ASCII",
         u"ÁRVÍZ", false, {pack("P1", u"árvíztűrő", u"D1", {u"ÁrVíZ.txt"})},
         {"V/árvíztűrő|árvíztűrő|| -> D1,P1,,", "V/árvíztűrő|árvíztűrő||ÁrVíZ.txt -> D1,P1,,ÁrVíZ.txt"}},
        {"a file hit carries its folder and name",
         u"notes", false, {pack("P1", u"Box", u"D1", {u"a/b/Notes.md", u"top-notes"})},
         {"V/Box|Box|a/b|Notes.md -> D1,P1,a/b,Notes.md", "V/Box|Box||top-notes -> D1,P1,,top-notes"}},
        {"two files in a matching folder give one folder result, each matching file its own",
         u"doc", false, {pack("P1", u"Box", u"D1", {u"x/docs/1.txt", u"x/docs/doc2.txt", u"x/docs/3.txt"})},
         {"V/Box|Box|x/docs| -> D1,P1,x/docs,", "V/Box|Box|x/docs|doc2.txt -> D1,P1,x/docs,doc2.txt"}},
        {"a second pack with the same folder path gives no second folder result",
         u"docs", false,
         {pack("P1", u"One", u"D1", {u"docs/a"}), pack("P2", u"Two", u"D2", {u"docs/b", u"more/docs/c"})},
         {"V/One|One|docs| -> D1,P1,docs,", "V/Two|Two|more/docs| -> D2,P2,more/docs,"}},
        {"only the folder that directly holds a file is matched",
         u"outer", false, {pack("P1", u"Box", u"D1", {u"outer/inner/f"})}, {}},
        {"password files are found by their title only",
         u"bank", false,
         {pack("P1", u"Bank logins", u"D1", {u"bank/bank.xml"}, u"password_file"),
          pack("P2", u"Keys", u"D1", {u"bank.xml"}, u"password_file")},
         {"V/Bank logins|Bank logins|| -> D1,P1,,"}},
        {"directories are never searched inside",
         u"x", false, {[] { SearchEntry d = dir("D1", u"Other", u"V/Other"); d.files.push_back({u"x", u"x", u"x"}); return d; }()}, {}},
        {"an empty text finds nothing", u"", false, {dir("D1", u"Plans", u"V/Plans")}, {}},
        {"markup in names stays text",
         u"<b>", false, {pack("P1", u"<b>bold</b>", u"D1", {})}, {"V/<b>bold</b>|<b>bold</b>|| -> D1,P1,,"}},
    };
    // Each case builds a fresh search, so a folder path reported in one case cannot hide a folder
    // result in the next.
    for (const Case& c : cases) {
        CatalogSearch search(c.text, c.match_case);
        // Entries are added in catalog order. In the two-pack case P1 comes first, so P1's "docs"
        // gives the folder row and P2's "docs" gives none.
        for (const SearchEntry& e : c.catalog)
            search.add(e);
        std::vector<std::string> got;
        for (const SearchResult& r : search.results())
            got.push_back(row(r));
        EXPECT_EQ(got, c.rows) << c.what;
    }
}

// ---- The window against the real server ---------------------------------------------------------

class SearchDlgTest : public view_test::FrameServerTest {
protected:
    // Each opener lambda in these tests captures the test's locals by reference. Clearing it here
    // means no later test can call into a finished test's stack. The queued answers are also
    // dropped before the server fixture shuts down.
    void TearDown() override
    {
        CSearchDlg::SetDetailsOpener(nullptr);
        hooks_.answers.clear();
        FrameServerTest::TearDown();
    }

    // A pack of small files under their stored names, uploaded into the directory; its id.
    std::string upload(const std::string& parent, const std::string& title, const std::vector<std::string>& names,
                       const char16_t* subtype = nullptr)
    {
        // Each upload gets its own numbered source folder. Two packs that store the same name,
        // such as "report.xml", then do not overwrite each other's sources.
        fs::path src = dir_.path() / "src" / std::to_string(++uploads_);
        // The pack is first written to a temporary file, whose path is then handed to
        // DataMan::new_pack.
        char16_t pack_path[PATH_BUF_UNITS];
        EXPECT_EQ(make_temp_file_name(pack_path, PATH_BUF_UNITS), 0);
        // The pack is built in three steps: begin with the title and the vault key, add each file
        // under its stored name, then end. Every step is expected to return 0.
        Pack p;
        EXPECT_EQ(p.begin_pack(pack_path, title.c_str(), "Osmundel", client_server_test::kVaultKey), 0);
        for (const std::string& n : names) {
            // Stored names may hold folders, such as "docs/report-q1.txt", so the parent
            // directories are created before the file is written.
            fs::create_directories((src / n).parent_path());
            // The content names the file, so no two files of a pack are identical.
            std::ofstream(src / n) << "content of " << n << "\n";
            EXPECT_EQ(p.add_file(utf8_to_u16((src / n).string()).c_str(), utf8_to_u16(n).c_str(), {}, 2), 0);
        }
        EXPECT_EQ(p.end_pack(2, {}), 0);
        // A null subtype uploads an ordinary pack. On failure the error code is printed with the
        // assertion.
        EXPECT_EQ(DataMan::new_pack(pack_path, parent.c_str(), subtype), 0) << get_error_code();
        // The id is looked up by title, so titles must be unique within a test; the first pack
        // with a matching title wins.
        return id_titled(title);
    }

    // Walks the packs by index. Each one is opened, its title and id are read, and it is closed
    // again before the comparison, so no iterator is left open when the function returns. The walk
    // stops early if a pack cannot be opened. An empty string means no pack has the title, which
    // the deleted-pack test uses to confirm the deletion.
    static std::string id_titled(const std::string& title)
    {
        int count = 0;
        DataMan::get_pack_count(&count);
        for (int i = 0; i < count; ++i) {
            if (DataMan::open_iter_pack(i) != 0)
                break;
            // The zeroed buffers keep the strings terminated even when a read writes nothing.
            char16_t t[256] = {}, id[32] = {};
            DataMan::get_entry_title(DataMan::Entry::ITER_PACK, t, 256);
            DataMan::get_entry_id(DataMan::Entry::ITER_PACK, id, 32);
            DataMan::close_iter_pack();
            if (u16_to_utf8(t) == title)
                return u16_to_utf8(id);
        }
        return "";
    }

    // The window as the main window's Find makes it.
    CSearchDlg* find()
    {
        // Triggering the frame's action, instead of constructing the dialog here, lets the frame
        // own and track the window. SearchDlg() then returns it, and a second call returns the
        // same window.
        frame_->action(20213)->trigger();
        return frame_->SearchDlg();
    }

    // Both the text and the check box are set on every call. A case-sensitive search therefore
    // never carries over into the next call, which defaults to ignoring case.
    void search(CSearchDlg* dlg, const QString& text, bool match_case = false)
    {
        dlg->searchField()->setText(text);
        dlg->matchCase()->setChecked(match_case);
        // Clicking the button, rather than calling the dialog directly, keeps the button's
        // enabling in play: with an empty field the click does nothing.
        QTest::mouseClick(dlg->searchButton(), Qt::LeftButton);
    }

    // Reads the four columns of each top-level row in the order the view shows them. Callers sort
    // the rows wherever the order is not part of what they check.
    static std::vector<QStringList> table(CSearchDlg* dlg)
    {
        std::vector<QStringList> out;
        QTreeWidget* list = dlg->resultList();
        for (int r = 0; r < list->topLevelItemCount(); ++r) {
            QStringList cells;
            for (int c = 0; c < 4; ++c)
                cells << list->topLevelItem(r)->text(c);
            out.push_back(cells);
        }
        return out;
    }

    // Finds a row by its pack name (column 1) and file name (column 3). Returns -1 when no row has
    // both.
    static int row_of(CSearchDlg* dlg, const QString& pack_name, const QString& file_name)
    {
        QTreeWidget* list = dlg->resultList();
        for (int r = 0; r < list->topLevelItemCount(); ++r)
            if (list->topLevelItem(r)->text(1) == pack_name && list->topLevelItem(r)->text(3) == file_name)
                return r;
        return -1;
    }

    // Counts uploads within one test, so each upload gets a distinct source folder.
    int uploads_ = 0;
};

TEST_F(SearchDlgTest, ResultTableOfTheServersCatalog)
{
    // Wrapped so that a server or frame that fails to start stops the test at once.
    ASSERT_NO_FATAL_FAILURE(start_frame());
    std::string reports = make_dir("", u"Reports");
    // A directory title with markup checks that names are shown as plain text, not rendered.
    std::string archive = make_dir(reports, u"Old <i>reports</i>");
    // make_dir reports a failure inside the string it returns. That is checked here, before the
    // string is used as a parent id.
    ASSERT_EQ(reports.find("<failed"), std::string::npos) << reports;
    std::string a = upload(reports, "Quarter", {"docs/report-q1.txt", "docs/report-q2.txt", "docs/index.txt", "top.txt"});
    std::string b = upload(archive, "Year <b>2025</b>", {"docs/summary.txt", "misc/Report.PDF"});
    // The first password file matches "report" by its title. The second holds "report.xml" but is
    // titled "Vault keys", so it must not appear: password files are not searched inside.
    upload(reports, "Report passwords", {"report/report.xml"}, u"password_file");
    upload(reports, "Vault keys", {"report.xml"}, u"password_file");
    // The client is refreshed so that it sees the packs uploaded behind its back.
    frame_->RefreshTree();

    CSearchDlg* dlg = find();
    ASSERT_NE(dlg, nullptr);
    // With the field still empty, the Search button is disabled.
    EXPECT_FALSE(dlg->searchButton()->isEnabled()) << "nothing to search for yet";
    EXPECT_FALSE(dlg->goToButton()->isEnabled());
    search(dlg, "report");
    // Quarter's "docs" folder matches nothing here, so the pack gives only its two report files.
    // index.txt and top.txt are left out. The first column starts with "Osmundel/" where the rule
    // table uses "V/".
    std::vector<QStringList> want = {
        {"Osmundel/Reports", "", "", ""},
        {"Osmundel/Reports/Old <i>reports</i>", "", "", ""},
        {"Osmundel/Reports/Quarter", "Quarter", "docs", "report-q1.txt"},
        {"Osmundel/Reports/Quarter", "Quarter", "docs", "report-q2.txt"},
        {"Osmundel/Reports/Old <i>reports</i>/Year <b>2025</b>", "Year <b>2025</b>", "misc", "Report.PDF"},
        {"Osmundel/Reports/Report passwords", "Report passwords", "", ""},
    };
    std::vector<QStringList> got = table(dlg);
    // Only the set of rows is checked, so both sides are sorted.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // A search that finds something shows no message box.
    EXPECT_TRUE(hooks_.message_boxes.empty());

    // Quarter and Year each have a "docs" folder. One folder row stands for the shared path, and
    // no file name contains "docs".
    search(dlg, "docs");
    got = table(dlg);
    ASSERT_EQ(got.size(), 1u) << "one folder result for the folder path of both packs";
    EXPECT_EQ(got[0][2], "docs");
    EXPECT_EQ(got[0][3], "");

    // With match case on, "Report" rules out "report-q1.txt", "report-q2.txt" and "Old
    // <i>reports</i>". It keeps the directory Reports (empty pack and file, hence "|"), the
    // password file's title and Report.PDF.
    search(dlg, "Report", true);
    got = table(dlg);
    std::vector<QString> names;
    for (const QStringList& r : got)
        names.push_back(r[1] + "|" + r[3]);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<QString>{"Report passwords|", "Year <b>2025</b>|Report.PDF", "|"}))
        << "the directory Reports, the password file by its title, one file";

    // Earlier boxes are cleared, so only the no-match message can be seen below.
    hooks_.message_boxes.clear();
    search(dlg, "no such name");
    EXPECT_TRUE(table(dlg).empty());
    // A search with no results shows exactly one box, with that resource's text.
    EXPECT_EQ(box_texts(), std::vector<std::u16string>{rc_text(27472)});
    // With an empty table there is nothing to go to.
    EXPECT_FALSE(dlg->goToButton()->isEnabled());
    (void)a;
    (void)b;
}

TEST_F(SearchDlgTest, LongPathsAndNamesShowWholeInBothLanguages)
{
    fit_test::ScopedDisplayName display_name;
    ASSERT_NO_FATAL_FAILURE(start_frame());
    std::string projects = make_dir("", u"Customer projects 2026");
    std::string reports = make_dir(projects, u"Quarterly reports and budget drafts");
    upload(reports, "Statements of the finance department",
           {"finance/2026/bank statements/reconciliation of December.xlsx", "finance/2026/summary.txt"});
    upload(projects, "Site plans", {"plans/north wing/ground floor/electrical layout, revision 12.pdf"});
    frame_->RefreshTree();

    CSearchDlg* dlg = find();
    ASSERT_NE(dlg, nullptr);
    struct Case {
        const char* name;
        unsigned language;
        const char* text;
        // The smallest number of rows each case expects; the fit checks run over whatever rows
        // there are.
        int rows;
    } cases[] = {
        {"directories deep in the tree", 0, "projects", 1},
        {"a file in a long folder path", 0, "reconciliation", 1},
        {"a directory and a folder", 0, "2026", 2},
        {"a long file name, in Hungarian", 1, "electrical", 1},
        {"pack titles, in Hungarian", 1, "s", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The language is switched and applied to the frame, so the window's title and headers are
        // in that language before their widths are measured.
        rc_set_language(c.language);
        frame_->ApplyLanguage();
        search(dlg, c.text);
        // At least the expected rows must be present before the columns are checked, so an empty
        // table cannot pass the fit check.
        ASSERT_GE(dlg->resultList()->topLevelItemCount(), c.rows);
        fit_test::expect_columns_fit(dlg->resultList(), c.name);
        fit_test::expect_title_fits(dlg, c.name);
    }
    // Language 0 is restored for the tests that follow.
    rc_set_language(0);
}

// The path of a found pack names each directory by its title: whole when its UTF-8 form takes at
// most DataMan::TITLE_IN_PATH_BYTES bytes, else cut at a character's end and ending in an
// ellipsis, the two within that many bytes.
TEST_F(SearchDlgTest, PathOfPackCutsALongTitleAtACharactersEndWithAnEllipsis)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    // The cases straddle the limit the test expects. 128 ASCII letters are whole and 129 are cut.
    // 64 two-byte Cyrillic letters (128 bytes) are whole, and so are 42 three-byte CJK characters
    // (126 bytes).
    const std::u16string cyrillic = repeated(u"\u0436", 128);
    struct Case {
        const char* name;
        std::u16string title;
        bool cut;
    } cases[] = {
        {"ASCII that fits", repeated(u"a", 128), false},
        {"ASCII one byte too long", repeated(u"b", 129), true},
        {"128 Cyrillic letters", cyrillic, true},
        {"64 Cyrillic letters fit exactly", repeated(u"\u0434", 64), false},
        {"CJK", repeated(u"\u6587\u4ef6", 40), true},
        {"42 CJK characters fit", repeated(u"\u6587", 42), false},
        {"4-byte characters", repeated(u"\U0001F4C1", 40), true},
        {"mixed widths", repeated(u"x\u00e9\u6587\U0001F4C1", 20), true},
        {"a 4-byte character across the limit", repeated(u"a", 122) + u"\U0001F4C1bcd", true},
    };
    // Each marker ends in "z", so no marker is part of another; "marker1z" is not inside
    // "marker10z". Each search therefore finds one pack.
    std::vector<std::string> markers;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each case gets its own top-level directory titled with the title under test.
        std::string dir = make_dir("", cases[i].title.c_str());
        ASSERT_EQ(dir.find("<failed"), std::string::npos) << cases[i].name << ": " << dir;
        markers.push_back("marker" + std::to_string(i) + "z");
        // One pack per directory, so its path has exactly three parts: the display name, the
        // directory title as shown, and the marker.
        upload(dir, markers.back(), {"a.txt"});
    }
    frame_->RefreshTree();
    CSearchDlg* dlg = find();
    ASSERT_NE(dlg, nullptr);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        search(dlg, QString::fromStdString(markers[i]));
        std::vector<QStringList> rows = table(dlg);
        ASSERT_EQ(rows.size(), 1u);
        const QString path = rows[0][0];
        // A title cut between the two halves of a surrogate pair would leave invalid UTF-16 or a
        // replacement character here.
        EXPECT_TRUE(path.isValidUtf16()) << "no half of a character";
        EXPECT_FALSE(path.contains(QChar::ReplacementCharacter));
        const QStringList parts = path.split(u'/');
        ASSERT_EQ(parts.size(), 3) << path.toStdString();
        EXPECT_EQ(parts[0], "Osmundel");
        EXPECT_EQ(parts[2], QString::fromStdString(markers[i]));
        const std::u16string shown = to_u16(parts[1]);
        const std::string bytes = u16_to_utf8(shown);
        // The limit covers the title as shown, ellipsis included.
        EXPECT_LE(bytes.size(), DataMan::TITLE_IN_PATH_BYTES) << bytes;
        // Converting back to UTF-16 must give the same text, so the bytes are whole UTF-8.
        EXPECT_EQ(utf8_to_u16(bytes), shown) << "valid UTF-8";
        if (!c.cut) {
            EXPECT_EQ(shown, c.title) << "whole when it fits";
            continue;
        }
        ASSERT_FALSE(shown.empty());
        // The ellipsis U+2026 takes 3 bytes in UTF-8, which is why the kept part may use at most
        // the limit minus 3.
        EXPECT_EQ(shown.back(), u'\u2026') << "a cut title ends in an ellipsis: " << bytes;
        const std::u16string kept = shown.substr(0, shown.size() - 1);
        // The kept part must be exactly the start of the title.
        EXPECT_EQ(c.title.compare(0, kept.size(), kept), 0) << "the start of the title: " << bytes;
        // A cut keeps fewer units than the title, which also keeps the index below in range.
        ASSERT_LT(kept.size(), c.title.size());
        // If the unit after the cut is a low surrogate (0xDC00 to 0xDFFF), the kept part would end
        // in half a pair. In "a 4-byte character across the limit" the cut falls after the 122
        // a's, and the next unit is the high surrogate of U+1F4C1.
        EXPECT_FALSE(kept.size() < c.title.size() && c.title[kept.size()] >= 0xDC00 && c.title[kept.size()] < 0xE000)
            << "cut at a character's end";
        // No longer start fits: the next character would go beyond the limit.
        std::size_t next = kept.size() + (c.title[kept.size()] >= 0xD800 && c.title[kept.size()] < 0xDC00 ? 2 : 1);
        EXPECT_GT(u16_to_utf8(c.title.substr(0, next)).size() + 3, DataMan::TITLE_IN_PATH_BYTES)
            << "as much of the title as fits";
    }
}

// The test starts from a different directory and pack, so Go to must change both.
TEST_F(SearchDlgTest, GoToSelectsDirectoryAndPackAndOpensTheDetailsAtTheFile)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    std::string projects = make_dir("", u"Projects");
    std::string inner = make_dir(projects, u"Inner");
    std::string other = upload("", "Elsewhere", {"readme.txt"});
    std::string box = upload(inner, "Box", {"plans/site/drawing.svg", "plans/site/list.txt"});
    frame_->RefreshTree();
    // The root directory is selected, with the unrelated pack "Elsewhere" chosen in the list.
    ASSERT_TRUE(list()->SelectPackById("") );
    ASSERT_TRUE(tree()->SelectDirectoryById(""));
    ASSERT_TRUE(list()->SelectPackById(other.c_str()));

    struct Opened {
        QString folder, file, tree_folder, list_file;
        std::string pack;
    };
    // Records, for each time the details were opened, what they were asked for and what they
    // showed.
    std::vector<Opened> opened;
    // The real pack details window, opened modally: what it shows is read, then it is closed.
    CSearchDlg::SetDetailsOpener([&](CMainFrame* frame, const QString& folder, const QString& file) {
        EXPECT_EQ(frame, frame_.get());
        CFileListDlg details(frame);
        details.SetStartFolder(folder);
        details.SetStartFile(file);
        QMetaObject::invokeMethod(&details, [&] {
            // The current pack id is taken while the details are open. This shows that Go to
            // selected the pack before opening them.
            Opened o{folder, file, {}, {}, DataMan::cur_pack_id()};
            if (QTreeWidgetItem* item = details.tree()->currentItem())
                o.tree_folder = item->text(0);
            // selected_row() is negative when no file is selected, so list_file stays empty.
            int r = details.list()->selected_row();
            if (r >= 0)
                o.list_file = details.list()->topLevelItem(r)->text(0);
            opened.push_back(o);
            details.reject();
        }, Qt::QueuedConnection);
        details.exec();
    });

    CSearchDlg* dlg = find();
    // "list" matches only list.txt. No folder, pack title or directory contains it.
    search(dlg, "list");
    ASSERT_EQ(table(dlg).size(), 1u);
    // Selecting a row enables Go to.
    dlg->resultList()->select_row(0);
    ASSERT_TRUE(dlg->goToButton()->isEnabled());
    QTest::mouseClick(dlg->goToButton(), Qt::LeftButton);
    // On failure the first message shown is printed, so its text is visible.
    EXPECT_TRUE(hooks_.message_boxes.empty()) << u16_to_utf8(box_texts().empty() ? u"" : box_texts()[0]);
    EXPECT_EQ(DataMan::cur_dir_id(), inner);
    EXPECT_EQ(DataMan::cur_pack_id(), box);
    ASSERT_EQ(opened.size(), 1u);
    // The details receive the folder as its full stored path and the file by its short name. The
    // folder tree then shows the last part, "site".
    EXPECT_EQ(opened[0].folder, "plans/site");
    EXPECT_EQ(opened[0].file, "list.txt");
    EXPECT_EQ(opened[0].pack, box) << "the details show the pack Go to selected";
    EXPECT_EQ(opened[0].tree_folder, "site");
    EXPECT_EQ(opened[0].list_file, "list.txt");

    // A folder result opens the details at the folder; a directory result only selects.
    search(dlg, "SITE");
    ASSERT_EQ(table(dlg).size(), 1u);
    dlg->resultList()->select_row(0);
    QTest::mouseClick(dlg->goToButton(), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].folder, "plans/site");
    // A folder result opens the details with no start file.
    EXPECT_EQ(opened[1].file, "");
    EXPECT_EQ(opened[1].tree_folder, "site");

    // The directory Projects is the only match. Its result selects the directory, leaves the
    // opener uncalled (opened stays at 2) and clears the pack list's selection.
    search(dlg, "Projects");
    ASSERT_EQ(table(dlg).size(), 1u);
    dlg->resultList()->select_row(0);
    QTest::mouseClick(dlg->goToButton(), Qt::LeftButton);
    EXPECT_EQ(DataMan::cur_dir_id(), projects);
    EXPECT_TRUE(list()->list()->selectedItems().isEmpty()) << "a directory result clears the pack selection";
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_TRUE(hooks_.message_boxes.empty());
}

// The contrast ratio of two colours (relative luminance, sRGB): 1 for equal colours, 21 for
// black on white.
double contrast(QRgb a, QRgb b)
{
    // Relative luminance in sRGB: each channel is linearised, then the three are weighted.
    auto luminance = [](QRgb c) {
        auto linear = [](int v) {
            double x = v / 255.0;
            // Below 0.03928 the curve is a straight line; above it, a 2.4 power. 255 maps to 1 and
            // 0 maps to 0.
            return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        };
        // The weights add up to 1, so white has luminance 1 and black 0.
        return 0.2126 * linear(qRed(c)) + 0.7152 * linear(qGreen(c)) + 0.0722 * linear(qBlue(c));
    };
    double la = luminance(a), lb = luminance(b);
    // Adding 0.05 to both keeps black finite. Black on white gives 1.05 / 0.05 = 21, and equal
    // colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How well the text of a cell reads where the view paints it: the contrast between the cell's
// commonest colour (its background) and the pixel of its text farthest from it (its icon left out).
double painted_contrast(QAbstractItemView* view, const QModelIndex& index, QRgb* background = nullptr)
{
    // Pending repaints, such as those after a theme change or a new selection, are painted before
    // the grab.
    QApplication::processEvents();
    // The viewport is grabbed because visualRect() is given in viewport coordinates.
    const QImage image = view->viewport()->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    // The 3-pixel inset keeps the cell's frame and focus border out of the count.
    QRect cell = view->visualRect(index).adjusted(3, 3, -3, -3);
    if (index.data(Qt::DecorationRole).isValid()) // the text only, right of the icon
        cell.setLeft(cell.left() + std::max(view->iconSize().width(), view->style()->pixelMetric(QStyle::PM_SmallIconSize)) + 4);
    // The rect is in logical pixels and the image in device pixels, so it is scaled. At ratio 2,
    // (10,20) 100x18 becomes (20,40) 200x36. It is then clipped to the image.
    cell = QRect((cell.topLeft() * ratio), (cell.size() * ratio)) & image.rect();
    std::map<QRgb, int> counts;
    for (int y = cell.top(); y <= cell.bottom(); ++y)
        for (int x = cell.left(); x <= cell.right(); ++x)
            ++counts[image.pixel(x, y)];
    // A cell outside the viewport has no pixels and scores 0, which fails the check.
    if (counts.empty())
        return 0;
    // The most frequent colour is taken as the background. On a tie, max_element keeps the first
    // in the map's order.
    QRgb common = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    // Starting at 1 means a cell of one colour, with no text drawn, scores 1 and fails.
    double best = 1;
    // The pixel farthest from the background stands for the text. Antialiased edges lie between
    // the two and never raise the score.
    for (const auto& [colour, n] : counts)
        best = std::max(best, contrast(common, colour));
    if (background)
        *background = common;
    return best;
}

// Every list of the program shows the text of its selected row readably on the highlight (a
// contrast of at least 3, the least that counts as readable for text and controls), in each
// colour theme: Find's results, the directory tree and the pack list of the main window, and
// the folders and files of the pack details.
TEST_F(SearchDlgTest, TheSelectedRowReadsOnItsHighlightInEveryList)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    std::string shelf = make_dir("", u"Shelf of reports");
    std::string box = upload(shelf, "Box of reports", {"plans/site/report list.txt"});
    frame_->RefreshTree();
    ASSERT_TRUE(tree()->SelectDirectoryById(shelf.c_str()));
    ASSERT_TRUE(list()->SelectPackById(box.c_str()));
    CSearchDlg* dlg = find();
    search(dlg, "report list");
    ASSERT_EQ(table(dlg).size(), 1u);
    dlg->resultList()->select_row(0);
    // The details window is shown without exec(), so all three windows stay open through the theme
    // loop.
    CFileListDlg details(frame_.get());
    details.SetStartFolder("plans/site");
    details.SetStartFile("report list.txt");
    details.show();
    // The start file is expected to be the selected row.
    ASSERT_EQ(details.list()->selected_row(), 0);

    struct Case {
        const char* name;
        QWidget* window;
        std::function<QAbstractItemView*()> view;
    };
    // Each view is looked up when it is checked, after the theme has been set.
    const Case cases[] = {
        {"Find's results", dlg, [&] { return dlg->resultList(); }},
        {"the directory tree", frame_.get(), [&] { return static_cast<QAbstractItemView*>(tree()->tree()); }},
        {"the pack list", frame_.get(), [&] { return static_cast<QAbstractItemView*>(list()->list()); }},
        {"the folders of the pack details", &details, [&] { return static_cast<QAbstractItemView*>(details.tree()); }},
        {"the files of the pack details", &details, [&] { return static_cast<QAbstractItemView*>(details.list()); }},
    };
    // Themes 0 to 2 are each applied to the frame in turn.
    for (int theme = 0; theme < 3; ++theme) {
        frame_->SetColorTheme(theme);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", theme " + std::to_string(theme));
            // The window is made active so the selection is painted with the active highlight, not
            // the inactive one.
            c.window->activateWindow();
            QApplication::setActiveWindow(c.window);
            QAbstractItemView* view = c.view();
            const QModelIndexList selected = view->selectionModel()->selectedIndexes();
            ASSERT_FALSE(selected.isEmpty());
            // The leftmost selected column holds the row's name, and it is the cell measured.
            QModelIndex cell = selected.first();
            for (const QModelIndex& i : selected)
                if (i.column() < cell.column())
                    cell = i;
            // An empty cell would have no text pixels to measure.
            ASSERT_FALSE(cell.data().toString().isEmpty());
            QRgb background = 0;
            const double ratio = painted_contrast(view, cell, &background);
            EXPECT_GE(ratio, 3.0) << "\"" << cell.data().toString().toStdString() << "\" on "
                                  << QColor(background).name().toStdString();
        }
    }
}

TEST_F(SearchDlgTest, GoToAPackDeletedSinceTheSearch)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    std::string d = make_dir("", u"Shelf");
    std::string doomed = upload(d, "Doomed pack", {"a.txt"});
    frame_->RefreshTree();
    int opened = 0;
    // Counts openings; the details must never open for a deleted pack.
    CSearchDlg::SetDetailsOpener([&](CMainFrame*, const QString&, const QString&) { ++opened; });
    CSearchDlg* dlg = find();
    search(dlg, "doomed");
    ASSERT_EQ(table(dlg).size(), 1u);
    // The pack is deleted after the search, so the result table still holds its row.
    ASSERT_EQ(DataMan::delete_pack(doomed.c_str()), 0) << get_error_code();
    frame_->RefreshTree();
    // An empty id confirms that the pack is gone from the catalog.
    ASSERT_EQ(id_titled("Doomed pack"), "");
    hooks_.message_boxes.clear();
    dlg->resultList()->select_row(0);
    QTest::mouseClick(dlg->goToButton(), Qt::LeftButton);
    // Go to on the deleted pack shows exactly that one message.
    EXPECT_EQ(box_texts(), std::vector<std::u16string>{rc_text(11442)}) << "go-to button";
    // The pack's directory is still selected.
    EXPECT_EQ(DataMan::cur_dir_id(), d);
    hooks_.message_boxes.clear();
    // A double click on the row as the mouse makes it: a click, then the double click.
    QPoint at = dlg->resultList()->visualItemRect(dlg->resultList()->topLevelItem(0)).center();
    QTest::mouseClick(dlg->resultList()->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(dlg->resultList()->viewport(), Qt::LeftButton, {}, at);
    EXPECT_EQ(box_texts(), std::vector<std::u16string>{rc_text(11442)});
    EXPECT_EQ(opened, 0);

    // A deleted directory: its own message.
    search(dlg, "shelf");
    ASSERT_EQ(table(dlg).size(), 1u);
    // The directory is selected and opened before it can be deleted through DataMan.
    ASSERT_EQ(DataMan::select_dir(d.c_str()), 0);
    ASSERT_EQ(DataMan::open_cur_dir(), 0);
    ASSERT_EQ(DataMan::delete_directory(), 0) << get_error_code();
    frame_->RefreshTree();
    hooks_.message_boxes.clear();
    dlg->resultList()->select_row(0);
    QTest::mouseClick(dlg->goToButton(), Qt::LeftButton);
    // A deleted directory has a different message from a deleted pack.
    EXPECT_EQ(box_texts(), std::vector<std::u16string>{rc_text(11441)});
}

TEST_F(SearchDlgTest, SearchAndGoToWaitWhileTheClientIsBusy)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    std::string shelf = make_dir("", u"Shelf");
    std::string pack = upload(shelf, "Ledger", {"books/ledger.txt"});
    frame_->RefreshTree();
    // The root is selected, so a change to the pack's directory can be seen.
    ASSERT_TRUE(tree()->SelectDirectoryById(""));
    std::vector<std::string> opened;
    // Records the current pack at each opening, to show that Go to selected the pack first.
    CSearchDlg::SetDetailsOpener([&](CMainFrame*, const QString&, const QString&) { opened.push_back(DataMan::cur_pack_id()); });
    CSearchDlg* dlg = find();
    {
        // A job of the main window runs: the search window stays usable, but touches nothing.
        CClientApp::BusyScope busy;
        search(dlg, "ledger");
        // While busy, the click leaves the table empty.
        EXPECT_TRUE(table(dlg).empty()) << "the search waits for the job";
    }
    // The search runs once the job ends. It finds the pack "Ledger" and the file ledger.txt, the
    // two rows waited for (up to 20 seconds).
    QTRY_COMPARE_WITH_TIMEOUT(int(table(dlg).size()), 2, 20000);
    dlg->resultList()->select_row(1);
    {
        CClientApp::BusyScope busy;
        // Go to during a job changes no selection and opens nothing until the scope ends.
        QTest::mouseClick(dlg->goToButton(), Qt::LeftButton);
        QCoreApplication::processEvents();
        EXPECT_EQ(DataMan::cur_dir_id(), std::string()) << "the selection is left alone during the job";
        EXPECT_TRUE(opened.empty());
    }
    // Once the job ends, the waiting Go to runs once. Both rows lead to the same pack.
    QTRY_COMPARE_WITH_TIMEOUT(int(opened.size()), 1, 20000);
    EXPECT_EQ(opened[0], pack);
    EXPECT_EQ(DataMan::cur_dir_id(), shelf);
}

TEST_F(SearchDlgTest, FindKeepsOneWindowThatFollowsTheLanguageAndIsDeletedOnClose)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    EXPECT_TRUE(frame_->action(20213)->isEnabled());
    CSearchDlg* dlg = find();
    ASSERT_NE(dlg, nullptr);
    // The window has no parent and is not modal, so it stays open beside the main window.
    EXPECT_EQ(dlg->parent(), nullptr);
    EXPECT_FALSE(dlg->isModal());
    EXPECT_TRUE(dlg->isVisible());
    // A second Find returns the same window rather than building another.
    EXPECT_EQ(find(), dlg) << "a second Find only raises the window";
    EXPECT_EQ(dlg->windowTitle(), QString::fromStdU16String(rc_text(27460)));

    // The Search button follows the field: enabled with text, disabled when it is cleared.
    dlg->searchField()->setText("x");
    EXPECT_TRUE(dlg->searchButton()->isEnabled());
    dlg->searchField()->clear();
    EXPECT_FALSE(dlg->searchButton()->isEnabled());

    // The language is switched to the other one, and the title, the Go to label and the fourth
    // header are checked, before the original is restored.
    unsigned language = rc_get_language();
    rc_set_language(language == 0 ? 1 : 0);
    frame_->ApplyLanguage();
    EXPECT_EQ(dlg->windowTitle(), QString::fromStdU16String(rc_text(27460)));
    EXPECT_EQ(dlg->goToButton()->text(), QString::fromStdU16String(rc_text(27467)));
    EXPECT_EQ(dlg->resultList()->headerItem()->text(3), QString::fromStdU16String(rc_text(27471)));
    rc_set_language(language);
    frame_->ApplyLanguage();

    // A guarded pointer shows whether the window is later destroyed.
    QPointer<CSearchDlg> watch(dlg);
    dlg->close();
    // The frame forgets the window as soon as it closes.
    EXPECT_EQ(frame_->SearchDlg(), nullptr);
    // The window is deleted later, so pending deferred deletions are run before the check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull()) << "the closed window was deleted";
    // After the close, Find builds a new visible window.
    CSearchDlg* again = find();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->isVisible());
}

// File > Logout chosen with the mouse after a search: the search window closes and its results go
// with it, and the monitoring bars' docked lists keep nothing of the session either.
TEST_F(SearchDlgTest, LogoutClosesTheSearchWindowAndForgetsItsResults)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    std::string headers = make_dir("", u"Headers");
    upload(headers, "C library", {"inc/stdio.h", "inc/stdlib.h"});
    frame_->RefreshTree();
    // The admin bars are shown and that bar's statistics are refreshed, so its list holds the
    // active users.
    frame_->ShowAdminBars();
    frame_->RefreshStatistics(frame_rules::show_mask_of_bar(20228));
    auto* users = frame_->findChild<QTreeWidget*>(QStringLiteral("list20228"));
    ASSERT_NE(users, nullptr);
    // The list must hold entries first, or its emptying at logout would prove nothing.
    ASSERT_GT(users->topLevelItemCount(), 0) << "the active users are listed";

    // Ctrl+F goes to the active window, so the frame is made active before the key is sent.
    QApplication::setActiveWindow(frame_.get());
    QTest::keyClick(frame_.get(), Qt::Key_F, Qt::ControlModifier);
    QPointer<CSearchDlg> dlg = frame_->SearchDlg();
    ASSERT_TRUE(dlg);
    // Typed key by key as a user would, so the Search button is enabled by the text.
    QTest::keyClicks(dlg->searchField(), "stdio.h");
    QTest::mouseClick(dlg->searchButton(), Qt::LeftButton);
    ASSERT_FALSE(table(dlg).empty()) << "the search found the file";

    ASSERT_NO_FATAL_FAILURE(click_file_logout());
    // Logout runs asynchronously; the test waits up to LOGOUT_LIMIT_MS for it.
    ASSERT_TRUE(QTest::qWaitFor([] { return !DataMan::is_logged_in(); }, LOGOUT_LIMIT_MS)) << "the user logged out";
    // The closed window is deleted later; running deferred deletions lets the guarded pointer show
    // it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_EQ(frame_->SearchDlg(), nullptr) << "the search window closed";
    EXPECT_TRUE(dlg.isNull()) << "the search window and its results are gone";
    // Every top-level widget is scanned, so even a hidden search window would be caught.
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<CSearchDlg*>(w), nullptr) << "no search window is left, shown or hidden";
    EXPECT_EQ(users->topLevelItemCount(), 0) << "the docked list of active users was emptied";
}

} // namespace

// A pack deep in directories with long titles: the path names every directory (each title whole
// or cut with an ellipsis) and ends in the pack's title, however long the whole path grows.
TEST_F(SearchDlgTest, PathOfPackDeepInLongTitledDirectoriesNamesEveryLevel)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    struct Case {
        const char* name;
        std::u16string part; // each level's title is this, repeated
        std::size_t repeat;
        int levels;
    } cases[] = {
        {"four levels of 200 ASCII letters", u"d", 200, 4},
        {"six levels of 130 ASCII letters", u"e", 130, 6},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string parent;
        for (int level = 0; level < c.levels; ++level) {
            // Each title has c.repeat - 1 letters followed by the level's digit. With 200 that is
            // 199 "d"s then "0". Each level therefore differs, and every title is longer than the
            // 128 bytes the ASCII cases expect whole.
            std::u16string title = repeated(c.part, c.repeat - 1) + char16_t(u'0' + level);
            // Each directory becomes the parent of the next, chaining the levels.
            parent = make_dir(parent, title.c_str());
            ASSERT_EQ(parent.find("<failed"), std::string::npos) << parent;
        }
        // A distinct marker per case, so the second search does not find the first case's pack.
        const std::string marker = "deepmarker" + std::to_string(i) + "z";
        upload(parent, marker, {"a.txt"});
        frame_->RefreshTree();
        CSearchDlg* dlg = find();
        ASSERT_NE(dlg, nullptr);
        search(dlg, QString::fromStdString(marker));
        std::vector<QStringList> rows = table(dlg);
        ASSERT_EQ(rows.size(), 1u);
        const QString path = rows[0][0];
        const QStringList parts = path.split(u'/');
        // Expected parts: the display name, one per level, then the pack title.
        ASSERT_EQ(parts.size(), c.levels + 2) << "every level is named: " << path.toStdString();
        for (int level = 0; level < c.levels; ++level)
            EXPECT_TRUE(parts[level + 1].endsWith(QChar(0x2026))) << "level " << level << " cut with an ellipsis";
        EXPECT_EQ(parts.back().toStdString(), marker) << "the pack's own title ends the path";
        // The window is closed, so the next case's find() opens a fresh one.
        dlg->close();
    }
}

// A title written with combining marks (decomposed letters, as some systems store names): a cut
// never leaves a letter without the marks that follow it.
TEST_F(SearchDlgTest, PathOfPackNeverCutsALetterFromItsMarks)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    // "e" + U+0301 is 3 bytes; 41 of them are 123 bytes, the 42nd crosses the cut at 125 bytes.
    const std::u16string title = repeated(u"e\u0301", 60);
    std::string dir = make_dir("", title.c_str());
    ASSERT_EQ(dir.find("<failed"), std::string::npos) << dir;
    upload(dir, "markmarker", {"a.txt"});
    frame_->RefreshTree();
    CSearchDlg* dlg = find();
    ASSERT_NE(dlg, nullptr);
    search(dlg, QStringLiteral("markmarker"));
    std::vector<QStringList> rows = table(dlg);
    ASSERT_EQ(rows.size(), 1u);
    const QStringList parts = rows[0][0].split(u'/');
    ASSERT_EQ(parts.size(), 3);
    const std::u16string shown = parts[1].toStdU16String();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), u'\u2026');
    ASSERT_GE(shown.size(), 2u);
    // If the character before the ellipsis is the mark, the last "e" kept its accent; a cut
    // between the two would end in a bare "e".
    EXPECT_EQ(shown[shown.size() - 2], u'\u0301') << "the last letter keeps its mark: "
                                                   << u16_to_utf8(shown.substr(shown.size() - 4));
}
