// Viewing files of the vault: the viewer-command dialogs (the desktop's associations with their
// names, the user's own entries in "Commands", an emptied list that stays empty) and viewer
// sessions run with scripted viewers: one that edits the file and returns, one that returns at
// once and whose change comes later, declined and failed stores, names that a shell would
// misread, and programs that cannot start.
#include "RecordingUiHooks.h"
#include "TestSupport.h"
#include "message_box_test_support.h"
#include "client/Progress.h"
#include "client/ViewerSession.h"
#include "client/WorkRecord.h"
#include "client/common/QtUiHooks.h"
#include "client/dialogs/ViewCommandDlg.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "Sys/SysFile.h"
#include "Win/WinProcess.h"
#include "xml/StrUtil.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

class ViewerEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = rc_installed_table();
        rc_install_table(client_rc_rows, client_rc_row_count);
        rc_set_language(0);
        for (const char* d : {"config", "data/mime", "data/applications", "etc", "tmp", "work", "kept", "bin"})
            fs::create_directories(dir_ / d);
        env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
        env_.set("XDG_DATA_HOME", (dir_ / "data").string());
        env_.set("XDG_DATA_DIRS", (dir_ / "data").string());
        env_.set("XDG_CONFIG_DIRS", (dir_ / "etc").string());
        env_.set("TMPDIR", (dir_ / "tmp").string());
        ViewerSession::SetKeptFolder(utf8_to_u16((dir_ / "kept").string()));
    }
    void TearDown() override
    {
        hooks_.answers.clear();
        ViewerSession::FinishSessions();
        ViewerSession::SetKeptFolder({});
        rc_install_table(saved_.rows, saved_.count);
    }

    // An executable script in bin/.
    std::string script(const std::string& name, const std::string& body)
    {
        fs::path p = dir_ / "bin" / name;
        write_file_text(p, "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), 0755);
        return p.string();
    }

    // A work folder with one file in the private temporary folder, as an opened pack gives it.
    std::u16string work_copy(const std::string& name, const std::string& text)
    {
        char16_t temp[1024] = {};
        EXPECT_EQ(get_temp_dir(temp, 1024), 0);
        fs::path folder = fs::path(u16_to_utf8(temp)) / ("pack" + std::to_string(++packs_));
        fs::create_directories(folder);
        write_file_text(folder / name, text);
        folder_ = folder;
        return utf8_to_u16((folder / name).string());
    }

    // A session on the work copy of work_copy() with the program as its viewer.
    ViewerSession::Options options(const std::string& program, const std::u16string& file,
                                   const std::string& arguments = "")
    {
        ViewerSession::Options o;
        o.file = file;
        o.work_folder = utf8_to_u16(folder_.string());
        o.command = utf8_to_u16(command_template_quote(program) + arguments + " \"%s\"");
        return o;
    }

    // The kept-files folder, emptied.
    void empty_kept()
    {
        fs::remove_all(dir_ / "kept");
        fs::create_directories(dir_ / "kept");
    }

    // Files beside the viewed one in the work copy of work_copy(), as a pack's copy holds them
    // and in the session's files: other.txt, then the rest spread over `folders` folders.
    void add_pack_files(ViewerSession::Options& o, int count, int folders)
    {
        for (int i = 0; i < count; ++i) {
            const std::string name = i == 0 ? "other.txt" : "inc/sub" + std::to_string(i % folders) + "/f" + std::to_string(i) + ".h";
            fs::create_directories((folder_ / name).parent_path());
            write_file_text(folder_ / name, "other");
            o.files[utf8_to_u16(name)] = ViewerSession::Take(utf8_to_u16((folder_ / name).string()));
        }
    }

    // A session watching the work copy report.txt ("text") of a pack named Notes, whose stores
    // the vault takes. With an answer, its viewer appended " edited" and the answer goes to the
    // question whether to store it; without, the viewer left the file alone. With others, the
    // copy is of a whole pack with that many files beside the viewed one (in 3 folders).
    void run_report_session(int answer, int others)
    {
        hooks_.message_boxes.clear();
        std::string program = script("viewer", answer ? "printf ' edited' >> \"$1\"\n" : "exit 0\n");
        std::u16string file = work_copy("report.txt", "text");
        ViewerSession::Options o = options(program, file);
        if (others) {
            add_pack_files(o, others, 3);
            o.files[u"report.txt"] = ViewerSession::Take(file);
            o.viewed = {file};
            o.kept_name = u"Notes";
        }
        ASSERT_EQ(work_record::Write(o.work_folder, u"Notes"), 0);
        o.store = [](const std::u16string&) { return true; };
        if (answer)
            hooks_.answers = {answer};
        ASSERT_EQ(ViewerSession::Run(o), ViewerSession::Result::WATCHING);
    }

    // A session on the work copy a.txt ("text") whose viewer hands it on and returns at once; the
    // vault takes its every store, counted in stores.
    ViewerSession::Options counted_session(int& stores)
    {
        const std::string program = script("viewer", "exit 0\n");
        const std::u16string file = work_copy("a.txt", "text");
        ViewerSession::Options o = options(program, file);
        o.store = [&stores](const std::u16string&) { return ++stores, true; };
        return o;
    }

    std::vector<fs::path> kept_files()
    {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_ / "kept"))
            if (e.is_regular_file())
                out.push_back(e.path());
        return out;
    }

    TempDir dir_;
    ScopedEnv env_;
    RcTableView saved_{};
    ScopedRecordingHooks hooks_;
    fs::path folder_;
    int packs_ = 0;
};

// A case of a session on report.txt (ViewerEnv::run_report_session).
struct ReportCase {
    const char* name;
    bool many;  // a copy of a whole pack, else one file
    int answer; // to the question about the viewed file; 0: the viewed file is left alone
};

// ---- The command list and the dialogs -------------------------------------------------------------

TEST_F(ViewerEnv, UserEntriesAreStoredAndAnEmptiedListStaysEmpty)
{
    {
        ViewCommandList list;
        EXPECT_EQ(list.Count(), 0);
        EXPECT_TRUE(list.AddUser(u"\"/bin/a\" \"%s\"", u"a", 0));
        EXPECT_FALSE(list.AddUser(u"\"/bin/a\" \"%s\"", u"again", 0)) << "a listed command is not added twice";
        EXPECT_TRUE(list.AddDerived(u"\"/bin/b\" \"%s\"", u"b", 1));
        EXPECT_TRUE(list.AddUser(u"\"/bin/c\" \"%s\"", u"c", 0));
        list.Edit(2, u"\"/bin/c\" --view \"%s\"");
        EXPECT_EQ(list.Save(), 0);
    }
    {
        ViewCommandList list;
        ASSERT_EQ(list.Count(), 2) << "derived entries are never stored";
        EXPECT_EQ(list.Command(0), u"\"/bin/a\" \"%s\"");
        EXPECT_EQ(list.Command(1), u"\"/bin/c\" --view \"%s\"");
        EXPECT_FALSE(list.IsDerived(0));
        list.Remove(0);
        list.Remove(0);
        EXPECT_EQ(list.Save(), 0);
    }
    ViewCommandList list;
    EXPECT_EQ(list.Count(), 0) << "removing the last entry lasts";
}

TEST_F(ViewerEnv, TheDialogListsTheDesktopsProgramsWithTheirNames)
{
    write_file_text(dir_ / "data/mime/globs2", "50:text/plain:*.txt\n50:image/jpeg:*.jpg\n");
    write_file_text(dir_ / "config/mimeapps.list",
                    "[Default Applications]\ntext/plain=textview.desktop\nimage/jpeg=textview.desktop\n");
    write_file_text(dir_ / "data/applications/textview.desktop",
                    "[Desktop Entry]\nType=Application\nName=Text View\nIcon=text-x-generic\nExec=/opt/tv %f\n");
    {
        ViewCommandList stored;
        stored.AddUser(u"\"/bin/mine\" \"%s\"", u"mine", 0);
        stored.Save();
    }
    CGetViewCommandDlg dlg;
    ASSERT_EQ(dlg.list()->count(), 2) << "two extensions of one program give one entry";
    EXPECT_EQ(dlg.list()->item(0)->text(), QStringLiteral("mine"));
    EXPECT_EQ(dlg.list()->item(1)->text(), QStringLiteral("Text View"));
    EXPECT_EQ(dlg.GetCommand(), u"\"/bin/mine\" \"%s\"");
    dlg.list()->setCurrentRow(1);
    EXPECT_EQ(dlg.GetCommand(), utf8_to_u16(associated_program(".txt")));
    QTimer::singleShot(0, dlg.ok_button(), &QPushButton::click);
    EXPECT_EQ(dlg.DoModal(), CGetViewCommandDlg::IDOK);
    ViewCommandList after;
    EXPECT_EQ(after.Count(), 1);
}

TEST_F(ViewerEnv, WithNothingListedOkGivesNoCommand)
{
    CGetViewCommandDlg dlg;
    EXPECT_EQ(dlg.list()->count(), 0);
    // The chooser speaks of this desktop, in both languages.
    for (unsigned language : {0u, 1u}) {
        rc_set_language(language);
        CGetViewCommandDlg shown;
        QStringList texts;
        for (QLabel* l : shown.findChildren<QLabel*>())
            texts << l->text();
        EXPECT_FALSE(texts.join('\n').contains("Windows")) << language << ": " << texts.join('|').toStdString();
    }
    rc_set_language(0);
    bool says_desktop = false;
    for (QLabel* l : dlg.findChildren<QLabel*>())
        says_desktop |= l->text().contains("desktop");
    EXPECT_TRUE(says_desktop);
    QTimer::singleShot(0, dlg.ok_button(), &QPushButton::click);
    EXPECT_EQ(dlg.DoModal(), CGetViewCommandDlg::IDOK);
    EXPECT_TRUE(dlg.GetCommand().empty());
}

TEST_F(ViewerEnv, AddTakesOnlyProgramsAndEditChangesTheCommandLine)
{
    std::string program = script("my viewer", "exit 0\n");
    write_file_text(dir_ / "notes.txt", "x");
    CGetViewCommandDlg dlg;
    hooks_.files_to_choose = {utf8_to_u16((dir_ / "notes.txt").string())};
    dlg.OnAdd();
    EXPECT_EQ(dlg.list()->count(), 0);
    ASSERT_EQ(hooks_.message_boxes.size(), 1u);
    EXPECT_NE(hooks_.message_boxes[0].text.find(u"is not a program"), std::u16string::npos);
    hooks_.files_to_choose = {utf8_to_u16(program)};
    dlg.OnAdd();
    hooks_.files_to_choose = {utf8_to_u16(program)};
    dlg.OnAdd();
    ASSERT_EQ(dlg.list()->count(), 1);
    std::u16string command = dlg.commands().Command(0);
    EXPECT_EQ(command_template_to_argv(command, u"/f"), (std::vector<std::u16string>{utf8_to_u16(program), u"/f"}));
    dlg.list()->setCurrentRow(0);
    QTimer::singleShot(0, [] {
        auto* edit = qobject_cast<CEditViewCommandDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(edit, nullptr);
        edit->edit()->setText(QStringLiteral("/bin/cat \"%s\""));
        edit->ok_button()->click();
    });
    dlg.OnEdit();
    EXPECT_EQ(dlg.commands().Command(0), u"/bin/cat \"%s\"");
    dlg.OnOK();
    ViewCommandList after;
    ASSERT_EQ(after.Count(), 1);
    EXPECT_EQ(after.Command(0), u"/bin/cat \"%s\"");
}

// ---- Viewer sessions ------------------------------------------------------------------------------

TEST_F(ViewerEnv, ChangesAreOfferedAndOnlyStoredContentIsDeleted)
{
    struct Case {
        const char* name;
        const char* viewer;       // the script's body ($1 is the file)
        const char* later;        // appended by "the viewer" after it returned ("" none)
        std::vector<int> answers; // the user's answers to the store questions
        bool store_ok;
        int questions;
        int stores;
        bool kept;
    } cases[] = {
        {"edited in the viewer and stored", "printf ' edited' >> \"$1\"\n", "", {id::YES}, true, 1, 1, false},
        {"edited and declined", "printf ' edited' >> \"$1\"\n", "", {id::NO}, true, 1, 0, true},
        {"returned at once, edited later, stored", "exit 0\n", " later", {id::YES}, true, 1, 1, false},
        {"returned at once, edited later, declined", "exit 0\n", " later", {id::NO}, true, 1, 0, true},
        {"looked at only", "cat \"$1\" > /dev/null\n", "", {}, true, 0, 0, false},
        {"the store failed", "printf ' edited' >> \"$1\"\n", "", {id::YES}, false, 1, 1, true},
        {"stored, then edited again and stored", "printf ' edited' >> \"$1\"\n", " again", {id::YES, id::YES},
         true, 2, 2, false},
    };
    for (const Case& c : cases) {
        hooks_.clear();
        empty_kept();
        std::string program = script("viewer", c.viewer);
        std::u16string file = work_copy("report.txt", "text");
        std::vector<std::string> stored;
        ViewerSession::Options o = options(program, file);
        o.store = [&](const std::u16string& f) {
            stored.push_back(read_file_text(u16_to_utf8(f)));
            return c.store_ok;
        };
        hooks_.answers.assign(c.answers.begin(), c.answers.end());
        EXPECT_EQ(ViewerSession::Run(o), ViewerSession::Result::WATCHING) << c.name;
        EXPECT_TRUE(fs::exists(folder_)) << c.name << ": the copy stays while the viewer may have it";
        if (*c.later) {
            std::string text = read_file_text(u16_to_utf8(file));
            write_file_text(u16_to_utf8(file), text + c.later);
            ViewerSession::CheckAll();
        }
        ViewerSession::FinishSessions();
        int questions = 0;
        for (const auto& b : hooks_.message_boxes)
            questions += b.text.find(u"was changed") != std::u16string::npos;
        EXPECT_EQ(questions, c.questions) << c.name;
        EXPECT_EQ(int(stored.size()), c.stores) << c.name;
        EXPECT_FALSE(fs::exists(folder_)) << c.name;
        auto kept = kept_files();
        EXPECT_EQ(!kept.empty(), c.kept) << c.name;
        if (c.kept && !kept.empty()) {
            EXPECT_NE(read_file_text(kept[0]), "text") << c.name << ": the user's changes are kept";
            EXPECT_EQ(kept[0].filename(), "report.txt") << c.name;
            ASSERT_FALSE(hooks_.message_boxes.empty());
            EXPECT_NE(hooks_.message_boxes.back().text.find(utf8_to_u16(kept[0].string())), std::u16string::npos)
                << c.name;
        }
        if (c.stores > 0)
            EXPECT_NE(stored[0], "text") << c.name;
        EXPECT_EQ(ViewerSession::ActiveCount(), 0) << c.name;
    }
}

// Declining to store a change says at once where the changed copy is kept, in the question's
// own message boxes (No clicked, or pressed as a key); the viewer keeps its copy meanwhile, and
// the end of the session keeps nothing a second time.
TEST_F(ViewerEnv, DecliningAChangeSaysAtOnceWhereItIsKept)
{
    struct Case {
        const char* name;
        bool many;   // a copy of a whole pack (its record beside the files), else one file
        bool by_key; // No by its key, else by a click
        int unchanged = 1; // with many: the files beside the viewed one, in folders of their own
    } cases[] = {
        {"one file, No clicked", false, false},
        {"one file, No by its key", false, true},
        {"a whole pack, No clicked", true, false},
        {"a pack of 40 files, No clicked: only the changed one is kept", true, false, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        empty_kept();
        // The real message boxes while this case runs.
        struct RealBoxes {
            QtUiHooks qt;
            UiHooks* previous = install_ui_hooks(&qt);
            ~RealBoxes() { install_ui_hooks(previous); }
        } real_boxes;
        std::string program = script("viewer", "printf ' edited' >> \"$1\"\n");
        std::u16string file = work_copy("report.txt", "text");
        ViewerSession::Options o = options(program, file);
        if (c.many) {
            o.files = {{u"report.txt", ViewerSession::Take(file)}};
            add_pack_files(o, c.unchanged, 4);
            ASSERT_EQ(work_record::Write(o.work_folder, u"Notes"), 0);
            o.viewed = {file};
            o.kept_name = u"Notes";
        }
        int stores = 0;
        o.store = [&](const std::u16string&) { return ++stores, true; };
        QStringList texts;
        std::vector<std::vector<fs::path>> kept_when_shown;
        AnswerShownBoxes driver([&](QMessageBox* box) {
            texts << box->text();
            kept_when_shown.push_back(kept_files());
            if (QAbstractButton* no = box->button(QMessageBox::No)) {
                if (c.by_key)
                    QTest::keyClick(box, Qt::Key_Escape);
                else
                    QTest::mouseClick(no, Qt::LeftButton);
            } else {
                QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
            }
        });
        driver.start();
        EXPECT_EQ(ViewerSession::Run(o), ViewerSession::Result::WATCHING);
        driver.stop();
        EXPECT_EQ(stores, 0);
        ASSERT_EQ(texts.size(), 2) << "the question, then where the copy is kept";
        EXPECT_TRUE(texts[0].contains(QStringLiteral("was changed")));
        auto kept = kept_files();
        ASSERT_EQ(kept.size(), 1u) << "the changed file, kept before the session ends, without the record";
        EXPECT_EQ(kept_when_shown[1], kept) << "kept when the message says so";
        const fs::path copy = c.many ? kept[0].parent_path() : kept[0];
        EXPECT_EQ(copy.filename(), c.many ? "Notes" : "report.txt");
        EXPECT_TRUE(texts[1].contains(QString::fromStdString(copy.string()))) << texts[1].toStdString();
        if (c.many) {
            EXPECT_TRUE(texts[1].contains(QStringLiteral("\nreport.txt"))) << "the kept file is named";
            EXPECT_FALSE(texts[1].contains(QStringLiteral("other.txt")));
        }
        EXPECT_EQ(read_file_text(c.many ? copy / "report.txt" : copy), "text edited");
        EXPECT_EQ(read_file_text(u16_to_utf8(file)), "text edited") << "the viewer's copy stays";

        // The session's end: the same content is not kept again, nor told again.
        ViewerSession::FinishSessions();
        EXPECT_EQ(texts.size(), 2);
        EXPECT_EQ(kept_files(), kept);
        EXPECT_FALSE(fs::exists(folder_));
    }
}

// A file the user saved beside the viewed one in the work copy (an editor's "Save as") is no
// file of the vault's: the session's end keeps it and names it, whether the viewed file was left
// alone, stored or declined.
TEST_F(ViewerEnv, AFileSavedBesideTheCopyIsKeptWhenTheSessionEnds)
{
    const ReportCase cases[] = {
        {"one file left alone", false, 0},
        {"one file stored", false, id::YES},
        {"a whole pack left alone", true, 0},
        {"a whole pack, the change declined", true, id::NO},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        empty_kept();
        ASSERT_NO_FATAL_FAILURE(run_report_session(c.answer, c.many ? 1 : 0));
        write_file_text(folder_ / "report v2.txt", "saved as a new file");
        ViewerSession::FinishSessions();

        std::vector<fs::path> found;
        for (const fs::path& kept : kept_files())
            if (kept.filename() == "report v2.txt")
                found.push_back(kept);
        ASSERT_EQ(found.size(), 1u) << "the new file is kept";
        EXPECT_EQ(read_file_text(found[0]), "saved as a new file");
        ASSERT_FALSE(hooks_.message_boxes.empty());
        const std::u16string& told = hooks_.message_boxes.back().text;
        EXPECT_NE(told.find(u"report v2.txt"), std::u16string::npos) << u16_to_utf8(told);
        EXPECT_NE(told.find(utf8_to_u16(found[0].parent_path().string())), std::u16string::npos) << u16_to_utf8(told);
        EXPECT_FALSE(fs::exists(folder_));
    }
}

// A file the still running viewer saves beside the copy while the session's end tells where
// the copy went is kept and named as well, never deleted with the work folder.
TEST_F(ViewerEnv, AFileSavedWhileTheSessionsEndTellsIsKept)
{
    struct SavingHooks : ScopedRecordingHooks {
        std::function<void()> during;
        int message_box(std::u16string_view text, std::u16string_view caption, unsigned type, int timeout_ms,
                        const int* keep_open) override
        {
            if (during)
                std::exchange(during, nullptr)();
            return ScopedRecordingHooks::message_box(text, caption, type, timeout_ms, keep_open);
        }
    };
    struct Case {
        const char* name;
        const char* saved; // the name the viewer saves under while the message is open
    } cases[] = {
        {"a new file beside the copy", "report v2.txt"},
        {"the copy's own name again, after it was moved away", "report.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        empty_kept();
        SavingHooks hooks;
        std::string program = script("viewer", "printf ' edited' >> \"$1\"\n");
        std::u16string file = work_copy("report.txt", "text");
        ViewerSession::Options o = options(program, file);
        ASSERT_EQ(work_record::Write(o.work_folder, u"Notes"), 0);
        o.store = [](const std::u16string&) { return false; }; // the vault refused it: kept at the end
        hooks.answers = {id::YES};
        ASSERT_EQ(ViewerSession::Run(o), ViewerSession::Result::WATCHING);
        const fs::path folder = folder_;
        hooks.message_boxes.clear();
        hooks.during = [&] { write_file_text(folder / c.saved, "saved while told"); };
        ViewerSession::FinishSessions();

        std::vector<std::string> texts;
        for (const fs::path& kept : kept_files())
            texts.push_back(read_file_text(kept));
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(texts, (std::vector<std::string>{"saved while told", "text edited"}))
            << "the edit and the file saved meanwhile are both kept";
        std::u16string told;
        for (const auto& box : hooks.message_boxes)
            told += box.text + u"\n";
        EXPECT_NE(told.find(utf8_to_u16(c.saved)), std::u16string::npos) << u16_to_utf8(told);
        EXPECT_FALSE(fs::exists(folder));
    }
}

// A file the still running viewer saves exactly between the session's end checking the work
// folder and removing it (over the copy's name by a rename, or new beside it) is kept and
// named, never deleted: only a file the end checked goes, and only while it is still that file.
TEST_F(ViewerEnv, AFileSavedBetweenTheEndsCheckAndTheRemovalIsKept)
{
    const ReportCase cases[] = {
        {"one viewed file, stored", false, id::YES},
        {"one viewed file, unchanged", false, 0},
        {"a pack's copy of many files, unchanged", true, 0},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        empty_kept();
        ASSERT_NO_FATAL_FAILURE(run_report_session(c.answer, c.many ? 12 : 0));

        // The viewer saves once the copy's name has been checked, before it is removed.
        const fs::path folder = folder_;
        int saves = 0;
        work_record::SetCheckedHook([&](int, const char* name) {
            if (saves || std::string(name) != "report.txt")
                return;
            ++saves;
            write_file_text(dir_ / "tmp" / "report.txt.new", "saved by a rename");
            fs::rename(dir_ / "tmp" / "report.txt.new", folder / "report.txt");
            write_file_text(folder / "report v2.txt", "saved beside");
        });
        struct Unhook {
            ~Unhook() { work_record::SetCheckedHook(nullptr); }
        } unhook;
        ViewerSession::FinishSessions();

        EXPECT_EQ(saves, 1) << "the copy's name was checked before it was removed";
        std::map<std::string, std::string> kept;
        for (const fs::path& path : kept_files())
            kept[path.filename().string()] = read_file_text(path);
        EXPECT_EQ(kept["report.txt"], "saved by a rename");
        EXPECT_EQ(kept["report v2.txt"], "saved beside");
        ASSERT_FALSE(hooks_.message_boxes.empty());
        const std::u16string& told = hooks_.message_boxes.back().text;
        EXPECT_NE(told.find(u"report.txt"), std::u16string::npos) << u16_to_utf8(told);
        EXPECT_NE(told.find(u"report v2.txt"), std::u16string::npos) << u16_to_utf8(told);
        EXPECT_FALSE(fs::exists(folder)) << "the work folder is gone, its files kept";
    }
}

TEST_F(ViewerEnv, TheFileWatcherNoticesALaterSaveByItself)
{
    int stores = 0;
    ViewerSession::Options o = counted_session(stores);
    hooks_.answers = {id::YES};
    ASSERT_EQ(ViewerSession::Run(o), ViewerSession::Result::WATCHING);
    // An editor's save: a new file renamed over the old one.
    write_file_text(folder_ / "a.txt.new", "changed text");
    fs::rename(folder_ / "a.txt.new", folder_ / "a.txt");
    QTRY_VERIFY_WITH_TIMEOUT(stores == 1, 20000);
    ViewerSession::FinishSessions();
    EXPECT_TRUE(kept_files().empty());
}

TEST_F(ViewerEnv, AChangeNoticedDuringAJobWaitsUntilTheJobHasEnded)
{
    int stores = 0;
    ViewerSession::Options o = counted_session(stores);
    ASSERT_EQ(ViewerSession::Run(o), ViewerSession::Result::WATCHING);
    QWidget owner;
    BeginProgress(&owner, 2);
    write_file_text(folder_ / "a.txt", "changed during an export");
    ViewerSession::CheckAll();
    EXPECT_TRUE(hooks_.message_boxes.empty()) << "no question (and no upload) inside a running job";
    EndProgress();
    hooks_.answers = {id::YES};
    ViewerSession::CheckAll();
    ASSERT_EQ(hooks_.message_boxes.size(), 1u);
    EXPECT_EQ(stores, 1);
}

TEST_F(ViewerEnv, ASessionWhoseWindowIsGoneKeepsItsChange)
{
    auto owner = std::make_unique<QObject>();
    int stores = 0;
    ViewerSession::Options o = counted_session(stores);
    o.owner = owner.get();
    ASSERT_EQ(ViewerSession::Run(o), ViewerSession::Result::WATCHING);
    owner.reset();
    write_file_text(folder_ / "a.txt", "changed");
    hooks_.answers = {id::YES};
    ViewerSession::FinishSessions();
    EXPECT_EQ(stores, 0);
    ASSERT_EQ(kept_files().size(), 1u);
    EXPECT_EQ(read_file_text(kept_files()[0]), "changed");
}

// The session ends (a logout, the window closed) while its question about a change is open: the
// change is kept and named by the end, the late answer stores nothing, and the session is gone
// once the question returns (the sanitizer build sees any use of it after that). The question
// comes from a later check, from Run once its program has returned, or from Adopt; or the session
// ends while Run still waits for its program, under the question its end asks. Run says the
// session ended; nothing touches it after.
TEST_F(ViewerEnv, ASessionThatEndsWhileItsQuestionIsOpenKeepsItsChange)
{
    enum class Via { CHECK, RUN, ADOPT, PROGRAM_RUNS };
    struct Case {
        const char* what;
        Via via;
        int answer;
    };
    const Case cases[] = {
        {"a later check's question, Yes given after the end", Via::CHECK, id::YES},
        {"a later check's question, No given after the end", Via::CHECK, id::NO},
        {"Run's first question, Yes given after the end", Via::RUN, id::YES},
        {"Run's first question, No given after the end", Via::RUN, id::NO},
        {"Adopt's first question, Yes given after the end", Via::ADOPT, id::YES},
        {"ended while Run waits for its program, No to the end's question", Via::PROGRAM_RUNS, id::NO},
    };
    // Ends every session once, at a wait's pump, when the copy holds the program's edit.
    struct EndingHooks : ScopedRecordingHooks {
        std::function<void()> at_pump;
        void pump_messages() override
        {
            ScopedRecordingHooks::pump_messages();
            if (at_pump)
                at_pump();
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        empty_kept();
        EndingHooks hooks;
        std::string program = script("viewer", c.via == Via::RUN ? "printf ' changed' >> \"$1\"\n"
                                               : c.via == Via::PROGRAM_RUNS ? "printf ' changed' >> \"$1\"\nsleep 1\n"
                                                                            : "exit 0\n");
        std::u16string file = work_copy("a.txt", "text");
        int stores = 0;
        ViewerSession::Options o = options(program, file);
        o.unpacked = ViewerSession::Take(file);
        o.store = [&](const std::u16string&) { return ++stores, true; };
        bool ended = false;
        auto end_all = [&] {
            if (ended)
                return;
            ended = true;
            ViewerSession::FinishSessions();
        };
        hooks.answers = {c.answer};
        const fs::path folder = folder_;
        if (c.via == Via::PROGRAM_RUNS) {
            hooks.at_pump = [&] {
                if (read_file_text(folder / "a.txt") == "text changed")
                    end_all();
            };
            EXPECT_EQ(ViewerSession::Run(o), ViewerSession::Result::ENDED);
        } else {
            // The first box is the question: the session ends under it.
            hooks.on_message_box = [&](const std::u16string&) { end_all(); };
            if (c.via == Via::CHECK) {
                hooks.on_message_box = nullptr;
                ASSERT_EQ(ViewerSession::Run(o), ViewerSession::Result::WATCHING);
                write_file_text(folder / "a.txt", "text changed");
                hooks.on_message_box = [&](const std::u16string&) { end_all(); };
                ViewerSession::CheckAll();
            } else if (c.via == Via::RUN) {
                EXPECT_EQ(ViewerSession::Run(o), ViewerSession::Result::ENDED);
            } else {
                write_file_text(folder / "a.txt", "text changed");
                ViewerSession::Adopt(o);
            }
        }
        hooks.on_message_box = nullptr;
        hooks.at_pump = nullptr;
        EXPECT_TRUE(ended);
        EXPECT_EQ(ViewerSession::ActiveCount(nullptr), 0);
        EXPECT_EQ(stores, c.via == Via::PROGRAM_RUNS && c.answer == id::YES ? 1 : 0);
        const auto kept = kept_files();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_file_text(kept[0]), "text changed");
        EXPECT_TRUE(std::any_of(hooks.message_boxes.begin(), hooks.message_boxes.end(), [&](const auto& b) {
            return b.text.find(utf8_to_u16(kept[0].parent_path().string())) != std::u16string::npos;
        })) << "a message names where it is kept";
    }
}

// What the program made is the copy as it unpacked it, before any other program could reach it:
// a save that lands before the session starts (the editor of an earlier copy, right after the new
// one took the work folder's name) is the user's. It is offered, and declined it is kept and named;
// it is never deleted as the program's own.
TEST_F(ViewerEnv, ASaveBeforeTheSessionStartsIsTheUsersNotTheProgramsCopy)
{
    const ReportCase cases[] = {
        {"one file", false, id::NO},
        {"a pack's copy of many files", true, id::NO},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        empty_kept();
        hooks_.message_boxes.clear();
        std::string program = script("viewer", "exit 0\n");
        std::u16string file = work_copy("report.txt", "text");
        ViewerSession::Options o = options(program, file);
        ASSERT_EQ(work_record::Write(o.work_folder, u"Notes"), 0);
        if (c.many) {
            add_pack_files(o, 4, 2);
            o.files[u"report.txt"] = ViewerSession::Take(file);
            o.viewed = {file};
            o.kept_name = u"Notes";
        } else {
            o.unpacked = ViewerSession::Take(file);
        }
        write_file_text(folder_ / "report.txt", "another program's save");
        o.store = [](const std::u16string&) { return true; };
        hooks_.answers = {c.answer};
        ASSERT_EQ(ViewerSession::Run(o), ViewerSession::Result::WATCHING);
        ViewerSession::FinishSessions();

        const auto kept = kept_files();
        auto it = std::find_if(kept.begin(), kept.end(),
                               [](const fs::path& p) { return read_file_text(p) == "another program's save"; });
        ASSERT_NE(it, kept.end()) << "the save is kept";
        EXPECT_TRUE(std::any_of(hooks_.message_boxes.begin(), hooks_.message_boxes.end(), [&](const auto& b) {
            return b.text.find(utf8_to_u16(it->parent_path().string())) != std::u16string::npos ||
                   b.text.find(utf8_to_u16(it->string())) != std::u16string::npos;
        })) << "a message names where it is kept";
    }
}

// An unpacking that fails: what its private folder still holds is the unpacking's own (no other
// program knows that folder, and the unpacker takes away what it made), never the user's; the
// folder goes only while it is empty, and nothing of it is kept or told as a change. A folder
// another program made under the work folder's name meanwhile holds its save, which is kept and
// named.
TEST_F(ViewerEnv, AFailedUnpackingTellsNothingOfItsOwnAsTheUsers)
{
    enum class Left { NOTHING, A_FILE_OF_ITS_OWN, A_SAVE_UNDER_THE_NAME };
    struct Case {
        const char* what;
        Left left;
    };
    const Case cases[] = {
        {"its undo took away everything it made", Left::NOTHING},
        {"a file of its own is still in its private folder", Left::A_FILE_OF_ITS_OWN},
        {"another program saved into a folder of the work folder's name", Left::A_SAVE_UNDER_THE_NAME},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        empty_kept();
        hooks_.message_boxes.clear();
        const fs::path folder = dir_ / "work" / ("pack" + std::to_string(++n));
        ViewerSession::Unpacked result = ViewerSession::UnpackWorkFolder(
            utf8_to_u16(folder.string()), u"Notes", [&](const std::u16string& into) {
                if (c.left == Left::A_FILE_OF_ITS_OWN)
                    write_file_text(fs::path(u16_to_utf8(into)) / "decrypted.txt", "the pack's text");
                if (c.left == Left::A_SAVE_UNDER_THE_NAME) {
                    fs::create_directories(folder);
                    write_file_text(folder / "saved.txt", "another program's save");
                }
                return false;
            });
        EXPECT_EQ(result, ViewerSession::Unpacked::FAILED);
        std::vector<fs::path> private_folders;
        for (const auto& e : fs::directory_iterator(dir_ / "work"))
            if (e.path().filename().string().rfind(folder.filename().string() + ".unpack-", 0) == 0)
                private_folders.push_back(e.path());
        const auto kept = kept_files();
        if (c.left == Left::A_SAVE_UNDER_THE_NAME) {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(read_file_text(kept[0]), "another program's save");
            ASSERT_EQ(hooks_.message_boxes.size(), 1u);
            EXPECT_NE(hooks_.message_boxes[0].text.find(utf8_to_u16(kept[0].parent_path().string())),
                      std::u16string::npos);
        } else {
            EXPECT_TRUE(kept.empty()) << "nothing of the unpacking's is kept as the user's";
            EXPECT_TRUE(hooks_.message_boxes.empty()) << "nothing is told as a change of the user's";
        }
        if (c.left == Left::A_FILE_OF_ITS_OWN) {
            ASSERT_EQ(private_folders.size(), 1u) << "not emptied: it stays for the next start";
            EXPECT_EQ(read_file_text(private_folders[0] / "decrypted.txt"), "the pack's text");
            fs::remove_all(private_folders[0]);
        } else {
            EXPECT_TRUE(private_folders.empty()) << "the emptied private folder is gone";
        }
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST_F(ViewerEnv, NamesReachTheViewerAsOneLiteralArgument)
{
    fs::path log = dir_ / "argv.log";
    std::string program = script("viewer", "printf '%s|' \"$@\" > '" + log.string() + "'\n");
    std::u16string file = work_copy("a \"b\" $HOME %s; `x`.txt", "text");
    ViewerSession::Options o = options(program, file, " --view");
    ASSERT_EQ(ViewerSession::Run(o), ViewerSession::Result::WATCHING);
    EXPECT_EQ(read_file_text(log), "--view|" + u16_to_utf8(file) + "|");
}

TEST_F(ViewerEnv, AProgramThatCannotStartRemovesTheUnchangedCopy)
{
    std::u16string file = work_copy("a.txt", "text");
    ViewerSession::Options o;
    o.file = file;
    o.work_folder = utf8_to_u16(folder_.string());
    o.command = u"\"/nonexistent/viewer\" \"%s\"";
    EXPECT_EQ(ViewerSession::Run(o), ViewerSession::Result::NOT_STARTED);
    EXPECT_FALSE(fs::exists(folder_));
    ASSERT_EQ(hooks_.message_boxes.size(), 1u);
    EXPECT_NE(hooks_.message_boxes[0].text.find(u"could not be started"), std::u16string::npos);
    EXPECT_EQ(ViewerSession::ActiveCount(), 0);
}

TEST_F(ViewerEnv, ViewingTheSameCopyAgainFinishesTheEarlierSessionFirst)
{
    std::string program = script("viewer", "exit 0\n");
    std::u16string file = work_copy("a.txt", "text");
    ViewerSession::Options o = options(program, file);
    ASSERT_EQ(ViewerSession::Run(o), ViewerSession::Result::WATCHING);
    EXPECT_EQ(ViewerSession::ActiveCount(), 1);
    fs::create_directories(folder_);
    write_file_text(folder_ / "a.txt", "text");
    ASSERT_EQ(ViewerSession::Run(o), ViewerSession::Result::WATCHING);
    EXPECT_EQ(ViewerSession::ActiveCount(), 1);
}

} // namespace
