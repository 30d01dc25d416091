// Crash recovery of work folders by their record: a folder unpacked as the program does (files
// with the older time their pack recorded, then the record) and touched in one way each, then
// the next start's recovery. Only copies exactly as unpacked are deleted; every other file, and
// every file of a folder whose record is missing or not to be trusted, reaches the kept-files
// folder with its content.
#include "TestSupport.h"
#include "client/ClientApp.h"
#include "client/ViewerSession.h"
#include "client/WorkRecord.h"
#include "xml/StrUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Contents given to the unpacked copies; each case checks what was kept against these or against
// an edited version of them.
const char* const LETTER = "the pack's letter";
const char* const DEEP = "deep in a folder";

// Gives a file the same fixed past second as both access and modification time, standing for the
// time its pack recorded; AT_SYMLINK_NOFOLLOW sets the times of a link itself rather than of its
// target.
void set_pack_time(const fs::path& file)
{
    struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    // A failed ASSERT here returns only from this helper, so callers wrap the helpers in
    // ASSERT_NO_FATAL_FAILURE to stop the case as well.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A work folder as unpacking leaves it, with its record.
void unpack(const fs::path& work)
{
    // The files get their pack time before Write runs, so the record takes those stamps; writing a
    // file after this would change its modification time and make the copy no longer as unpacked.
    fs::create_directories(work / "sub");
    write_file_text(work / "letter.txt", LETTER);
    write_file_text(work / "sub" / "deep.txt", DEEP);
    set_pack_time(work / "letter.txt");
    set_pack_time(work / "sub" / "deep.txt");
    // Write returns 0 here; when a file already has the record's name it returns 1 and leaves that
    // file alone (see the test below).
    ASSERT_EQ(work_record::Write(utf8_to_u16(work.string())), 0);
}

fs::path record_of(const fs::path& work) { return work / work_record::FILE_NAME; }

// Rewrites the record in place (the same file, still private): text -> edit(text).
void edit_record(const fs::path& work, const std::function<std::string(std::string)>& edit)
{
    // Opening the existing record with O_TRUNC, without O_CREAT, keeps the same file and its
    // permissions, so the only change recovery can see is the text.
    std::string text = edit(read_file_text(record_of(work)));
    int fd = ::open(record_of(work).c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // A short write fails the case rather than leaving a record that is cut short by accident.
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
}

// Adds a file of the pack to an unpacked folder: its record written again with it.
void add_pack_file(const fs::path& work, const std::string& name)
{
    // The old record goes first because Write refuses to replace a file of the record's name; the
    // new record then lists the added file with its pack time.
    fs::remove(record_of(work));
    write_file_text(work / name, "a file of the pack");
    set_pack_time(work / name);
    ASSERT_EQ(work_record::Write(utf8_to_u16(work.string())), 0);
}

// Regular files below folder: relative name -> content; a record that was not trusted is kept
// as any other file, and left out here when without_record.
std::map<std::string, std::string> files_below(const fs::path& folder, bool without_record = false)
{
    std::map<std::string, std::string> out;
    // The error_code overloads let a kept folder that was never created give an empty map instead
    // of throwing, which is how the "nothing was kept" cases are checked.
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file(ec) && !e.is_symlink(ec) &&
            !(without_record && e.path() == folder / work_record::FILE_NAME))
            out[fs::relative(e.path(), folder).string()] = read_file_text(e.path());
    return out;
}

} // namespace

TEST(CrashRecovery, OnlyCopiesExactlyAsUnpackedAreDeleted)
{
    struct Case {
        const char* what;
        // Done to the unpacked folder work; outside is a folder of the same user elsewhere.
        std::function<void(const fs::path& work, const fs::path& outside)> touch;
        // What the kept-files folder then holds of the work folder; empty: nothing was kept.
        std::map<std::string, std::string> kept;
    };
    // The content an edit leaves; it differs from LETTER in both size and bytes.
    const std::string edited = std::string(LETTER) + " and the user's edit";
    // What the kept folder holds when recovery cannot trust the record: every file of the pack
    // with its unpacked content.
    const std::map<std::string, std::string> whole = {{"letter.txt", LETTER}, {"sub/deep.txt", DEEP}};
    const Case cases[] = {
        {"untouched", [](const fs::path&, const fs::path&) {}, {}},
        {"partial files and links beside untouched copies",
         [](const fs::path& w, const fs::path&) {
             // Names shaped like the program's own partial files, plus a link; since nothing is
             // expected to be kept, recovery removes these along with the untouched copies.
             write_file_text(w / "letter.txt.~77_1.part", "half");
             write_file_text(w / "sub" / ".osm-77-2.part", "half");
             fs::create_symlink("letter.txt", w / "link");
         },
         {}},
        {"edited", [&](const fs::path& w, const fs::path&) { write_file_text(w / "letter.txt", edited); },
         {{"letter.txt", edited}}},
        {"chmod-ed", [](const fs::path& w, const fs::path&) { ::chmod((w / "letter.txt").c_str(), 0600); },
         {{"letter.txt", LETTER}}},
        {"renamed",
         [](const fs::path& w, const fs::path&) { fs::rename(w / "letter.txt", w / "renamed.txt"); },
         {{"renamed.txt", LETTER}}},
        {"renamed and back",
         [](const fs::path& w, const fs::path&) {
             // The name, content and times end as unpacked, yet the file is expected to be kept,
             // so the round trip alone must make recovery distrust the copy.
             fs::rename(w / "letter.txt", w / "renamed.txt");
             fs::rename(w / "renamed.txt", w / "letter.txt");
         },
         {{"letter.txt", LETTER}}},
        {"hard-linked from elsewhere",
         [](const fs::path& w, const fs::path& o) { fs::create_hard_link(w / "letter.txt", o / "mine.txt"); },
         {{"letter.txt", LETTER}}},
        {"saved in place keeping the size and the modification time",
         [](const fs::path& w, const fs::path&) {
             // Bytes of the same length written into the same file, then the pack time restored:
             // size, name and modification time all match the record, yet the new bytes must be
             // kept.
             std::string same_size(std::string(LETTER).size(), 'X');
             int fd = ::open((w / "letter.txt").c_str(), O_WRONLY);
             ASSERT_EQ(::write(fd, same_size.data(), same_size.size()), ssize_t(same_size.size()));
             ::close(fd);
             set_pack_time(w / "letter.txt");
         },
         {{"letter.txt", std::string(std::string(LETTER).size(), 'X')}}},
        {"replaced by a new file of the same content and time",
         [](const fs::path& w, const fs::path&) {
             // A new file with the same content and time is renamed over the name, as an editor's
             // atomic save would do; it is still expected to be kept, so matching content and time
             // are not enough once the file was replaced.
             write_file_text(w / "new.tmp", LETTER);
             set_pack_time(w / "new.tmp");
             fs::rename(w / "new.tmp", w / "letter.txt");
         },
         {{"letter.txt", LETTER}}},
        {"every stamp as recorded but another content (an edit within one tick of the clock)",
         [](const fs::path& w, const fs::path&) {
             edit_record(w, [](std::string t) {
                 // Zeroes the 40 characters just before " letter.txt" on its record line; the file
                 // itself is untouched, so only what the record holds for it differs, and recovery
                 // must keep the file rather than delete it.
                 std::size_t line = t.find(" letter.txt\n");
                 t.replace(line - 40, 40, std::string(40, '0'));
                 return t;
             });
         },
         {{"letter.txt", LETTER}}},
        {"a pack file named as a partial file would be, edited",
         [&](const fs::path& w, const fs::path&) {
             // A file of the pack whose name only resembles a partial file; once it is edited it
             // must be kept like any other edited pack file.
             add_pack_file(w, "draft.~2.part");
             write_file_text(w / "draft.~2.part", edited);
         },
         {{"draft.~2.part", edited}}},
        {"a pack file named exactly as the program's partial files, edited",
         [&](const fs::path& w, const fs::path&) {
             // Even a name exactly like the program's partial files is judged by the record when
             // the pack lists it, so the edit is kept; the untouched case below is deleted.
             add_pack_file(w, "sub/report.~31_4.part");
             write_file_text(w / "sub" / "report.~31_4.part", edited);
         },
         {{"sub/report.~31_4.part", edited}}},
        {"a pack file named exactly as the program's partial files, untouched",
         [](const fs::path& w, const fs::path&) { add_pack_file(w, ".osm-31-4.part"); }, {}},
        {"a new file of the user's that only looks like a partial file",
         [](const fs::path& w, const fs::path&) { write_file_text(w / "notes.~draft.part", "mine"); },
         {{"notes.~draft.part", "mine"}}},
        {"edited, with a record of the earlier version (no title line)",
         [&](const fs::path& w, const fs::path&) {
             edit_record(w, [](std::string t) {
                 // Turns the record into the earlier version: "record 2\n" (9 characters) becomes
                 // "record 1\n", and the title line is erased through its newline, e.g. 12
                 // characters for "title Notes\n".
                 t.replace(t.find("record 2\n"), 9, "record 1\n");
                 std::size_t title = t.find("title ");
                 return t.erase(title, t.find('\n', title) + 1 - title);
             });
             // The edit comes after the record is rewritten, so an earlier-version record must
             // still tell this edit apart from the unpacked copy.
             write_file_text(w / "letter.txt", edited);
         },
         {{"letter.txt", edited}}},
        {"record missing", [](const fs::path& w, const fs::path&) { fs::remove(record_of(w)); }, whole},
        {"record cut short",
         [](const fs::path& w, const fs::path&) {
             // Cutting at the last "end " drops the closing line, leaving a record that is not to
             // be trusted.
             edit_record(w, [](std::string t) { return t.substr(0, t.rfind("end ")); });
         },
         whole},
        {"record writable by others",
         [](const fs::path& w, const fs::path&) { ::chmod(record_of(w).c_str(), 0666); }, whole},
        {"record a link to a sound record",
         [](const fs::path& w, const fs::path& o) {
             // The sound record moves outside and a link takes its place, so the only fault is
             // that the record is a link.
             fs::rename(record_of(w), o / "record");
             fs::create_symlink(o / "record", record_of(w));
         },
         whole},
        {"record of another folder",
         [](const fs::path& w, const fs::path& o) {
             // A sound record of another folder with the same file names; the chmod to 0600 means
             // its mode cannot be why it is rejected, only the folder it belongs to.
             unpack(o / "other");
             fs::remove(record_of(w));
             fs::copy_file(record_of(o / "other"), record_of(w));
             ::chmod(record_of(w).c_str(), 0600);
         },
         whole},
        {"record naming a file outside the folder",
         [](const fs::path& w, const fs::path&) {
             edit_record(w, [](std::string t) {
                 // Copies the first "file " line, swaps its last word (the name) for
                 // ../letter.txt, and appends it before a closing "end 3", one more than the two
                 // files unpack records.
                 std::size_t at = t.find("file ");
                 std::string line = t.substr(at, t.find('\n', at) + 1 - at);
                 line.replace(line.rfind(' ') + 1, std::string::npos, "../letter.txt\n");
                 std::size_t end = t.rfind("end ");
                 return t.substr(0, end) + line + "end 3\n";
             });
         },
         whole},
        {"record over the size limit",
         [](const fs::path& w, const fs::path&) {
             // Growing the record with zero bytes to one past MAX_BYTES makes size the only reason
             // to reject it.
             ASSERT_EQ(::truncate(record_of(w).c_str(), off_t(work_record::MAX_BYTES + 1)), 0);
         },
         whole},
        {"record a fifo",
         [](const fs::path& w, const fs::path&) {
             fs::remove(record_of(w));
             // A fifo in the record's place; recovery must treat it as untrusted, keep the whole
             // folder, and return 0.
             ASSERT_EQ(::mkfifo(record_of(w).c_str(), 0600), 0);
         },
         whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own temporary folder, so no kept copy or record carries over between
        // cases.
        TempDir dir;
        const fs::path temp = dir / "Temp", work = temp / "P1", kept = dir / "kept", outside = dir / "outside";
        fs::create_directories(outside);
        ASSERT_NO_FATAL_FAILURE(unpack(work));
        ASSERT_NO_FATAL_FAILURE(c.touch(work, outside));
        // The kept folder is set for the recovery call and cleared right after, so later tests do
        // not inherit it.
        ViewerSession::SetKeptFolder(utf8_to_u16(kept.string()));
        std::vector<CClientApp::KeptCopy> kept_paths;
        EXPECT_EQ(CClientApp::RecoverTempFolder(utf8_to_u16(temp.string()), &kept_paths), 0);
        ViewerSession::SetKeptFolder(u"");
        // symlink_status also catches a work folder left behind as a dangling link.
        EXPECT_FALSE(fs::exists(fs::symlink_status(work))) << "nothing stays in the temporary folder";
        if (c.kept.empty()) {
            EXPECT_TRUE(kept_paths.empty());
            EXPECT_TRUE(files_below(kept).empty());
            continue;
        }
        const std::map<std::string, std::string> all = files_below(kept);
        // Looks for each expected file by its last name component and content anywhere below the
        // kept folder, so a lost file is reported by name before the exact comparison below.
        for (const auto& [name, content] : c.kept) {
            // Structured bindings are bound through init-captures because C++17 lambdas cannot
            // capture them directly.
            bool found = std::any_of(all.begin(), all.end(), [&, &name = name, &content = content](const auto& f) {
                return fs::path(f.first).filename() == fs::path(name).filename() && f.second == content;
            });
            EXPECT_TRUE(found) << name << " is lost";
        }
        EXPECT_EQ(kept_paths.size(), 1u) << "the folder is kept as a whole";
        if (kept_paths.size() != 1)
            continue;
        const fs::path copy(u16_to_utf8(kept_paths[0].path));
        EXPECT_EQ(copy.filename(), "P1");
        // An untrusted record is kept like any other file; leaving it out lets this compare
        // against c.kept, which lists only pack and user files.
        EXPECT_EQ(files_below(copy, true), c.kept) << "the user's files with their content";
        std::vector<std::u16string> names; // a record not trusted is one of them
        // The map iterates in name order, so the names the recovery reports must come back sorted,
        // the untrusted record included.
        for (const auto& file : files_below(copy))
            names.push_back(utf8_to_u16(file.first));
        EXPECT_EQ(kept_paths[0].files, names) << "the user's files are named";
        // Only the whole cases had an untrusted record; in every other case a trusted record must
        // not reach the kept copy.
        if (c.kept != whole)
            EXPECT_FALSE(fs::exists(fs::symlink_status(copy / work_record::FILE_NAME))) << "a trusted record goes";
    }
}

// Write returns 1 and leaves the pack's own file with the record's name; recovery then has no
// record to trust and keeps both files with their content.
TEST(CrashRecovery, AFileOfThePackNamedAsTheRecordIsNeitherOverwrittenNorDeleted)
{
    TempDir dir;
    const fs::path temp = dir / "Temp", work = temp / "P1", kept = dir / "kept";
    fs::create_directories(work);
    write_file_text(work / "letter.txt", LETTER);
    write_file_text(record_of(work), "a file of the pack");
    EXPECT_EQ(work_record::Write(utf8_to_u16(work.string())), 1) << "no record over the pack's own file";
    EXPECT_EQ(read_file_text(record_of(work)), "a file of the pack");
    ViewerSession::SetKeptFolder(utf8_to_u16(kept.string()));
    std::vector<CClientApp::KeptCopy> kept_paths;
    EXPECT_EQ(CClientApp::RecoverTempFolder(utf8_to_u16(temp.string()), &kept_paths), 0);
    ViewerSession::SetKeptFolder(u"");
    ASSERT_EQ(kept_paths.size(), 1u);
    std::map<std::string, std::string> want = {{"letter.txt", LETTER}, {work_record::FILE_NAME, "a file of the pack"}};
    EXPECT_EQ(files_below(fs::path(u16_to_utf8(kept_paths[0].path))), want);
}

// An editor still running from the crashed session saves by writing a new file and renaming it
// over the name, just after recovery checked that name and before it removes it: the new file is
// the user's and is kept.
TEST(CrashRecovery, AFileSavedOverANameAfterItsCheckIsKept)
{
    struct Case {
        const char* what;
        std::string name; // what recovery would remove, and the editor saves over
    } cases[] = {
        {"a copy exactly as unpacked", "letter.txt"},
        {"a copy in a sub-folder", "sub/deep.txt"},
        {"a partial file of the program's own", "letter.txt.~77_1.part"},
        {"a link", "link"},
        {"the record", work_record::FILE_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path temp = dir / "Temp", work = temp / "P1", kept = dir / "kept";
        ASSERT_NO_FATAL_FAILURE(unpack(work));
        // A partial file and a link are added so that they, too, are names recovery would remove.
        write_file_text(work / "letter.txt.~77_1.part", "half");
        fs::create_symlink("letter.txt", work / "link");
        // The hook gets names relative to dir_fd, so it matches on the last component;
        // "sub/deep.txt" matches "deep.txt".
        const std::string leaf = fs::path(c.name).filename().string();
        int saves = 0;
        // The hook runs after recovery checks a name and before it removes it; counting saves
        // shows it fired exactly once for the chosen name.
        work_record::SetCheckedHook([&](int dir_fd, const char* name) {
            if (leaf != name)
                return;
            ++saves;
            // The new file is written inside a private folder and renamed over the name, then the
            // folder is removed, so only the replaced name remains for recovery to meet.
            ASSERT_EQ(::mkdirat(dir_fd, "editor", 0700), 0);
            int fd = ::openat(dir_fd, "editor/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "saved after the check", 21), 21);
            ::close(fd);
            ASSERT_EQ(::renameat(dir_fd, "editor/new", dir_fd, name), 0);
            ASSERT_EQ(::unlinkat(dir_fd, "editor", AT_REMOVEDIR), 0);
        });
        ViewerSession::SetKeptFolder(utf8_to_u16(kept.string()));
        std::vector<CClientApp::KeptCopy> kept_paths;
        EXPECT_EQ(CClientApp::RecoverTempFolder(utf8_to_u16(temp.string()), &kept_paths), 0);
        ViewerSession::SetKeptFolder(u"");
        // The hook is cleared before the asserts, so a failing ASSERT cannot leave it set for
        // later tests.
        work_record::SetCheckedHook(nullptr);
        EXPECT_EQ(saves, 1);
        ASSERT_EQ(kept_paths.size(), 1u);
        // Every other candidate was deleted as planned; only the file saved after the check
        // survives, and for the record case that file bears the record's name.
        const std::map<std::string, std::string> want = {{c.name, "saved after the check"}};
        EXPECT_EQ(files_below(fs::path(u16_to_utf8(kept_paths[0].path))), want)
            << "the saved file kept, nothing else (no private folder left in it)";
        EXPECT_EQ(kept_paths[0].files, std::vector<std::u16string>{utf8_to_u16(c.name)});
        EXPECT_FALSE(fs::exists(fs::symlink_status(work)));
    }
}

// The kept folder is named after the pack as the record names it, and recovery says which pack
// and which files; a record of the earlier version, without title, and no record at all give the
// work folder's own name.
TEST(CrashRecovery, TheKeptFolderIsNamedAfterItsPack)
{
    struct Case {
        const char* what;
        std::u16string title;
        std::function<void(const fs::path& work)> touch;
        std::string folder;   // the kept folder's name
        std::u16string named; // the pack as the message names it
    } cases[] = {
        {"a titled record", u"Notes", [](const fs::path&) {}, "Notes", u"Notes"},
        {"a title with separators, blanks and more", u"Q3 / 100% \u00e9 a\\b",
         [](const fs::path&) {}, "Q3 _ 100% \u00e9 a_b", u"Q3 / 100% \u00e9 a\\b"},
        {"a title that is no name", u"..", [](const fs::path&) {}, "jkk55934-00", u".."},
        {"a record of the earlier version", u"Notes",
         [](const fs::path& w) {
             edit_record(w, [](std::string t) {
                 t.replace(t.find("record 2\n"), 9, "record 1\n");
                 std::size_t title = t.find("title ");
                 return t.erase(title, t.find('\n', title) + 1 - title);
             });
         },
         "jkk55934-00", u"jkk55934-00"},
        {"no record", u"Notes", [](const fs::path& w) { fs::remove(record_of(w)); }, "jkk55934-00", u"jkk55934-00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path temp = dir / "Temp", work = temp / "jkk55934-00", kept = dir / "kept";
        fs::create_directories(work);
        write_file_text(work / "letter.txt", LETTER);
        set_pack_time(work / "letter.txt");
        // Write takes the title here; touch then alters the record, and the edit and added file
        // below make sure something is kept.
        ASSERT_EQ(work_record::Write(utf8_to_u16(work.string()), c.title), 0);
        c.touch(work);
        write_file_text(work / "letter.txt", "edited");
        write_file_text(work / "added.txt", "new");
        ViewerSession::SetKeptFolder(utf8_to_u16(kept.string()));
        std::vector<CClientApp::KeptCopy> copies;
        EXPECT_EQ(CClientApp::RecoverTempFolder(utf8_to_u16(temp.string()), &copies), 0);
        ViewerSession::SetKeptFolder(u"");
        ASSERT_EQ(copies.size(), 1u);
        const fs::path copy(u16_to_utf8(copies[0].path));
        EXPECT_EQ(copy.filename(), c.folder);
        // One folder level lies between the kept folder and the copy.
        EXPECT_EQ(copy.parent_path().parent_path(), kept);
        EXPECT_EQ(copies[0].title, c.named);
        // The reported files are sorted by name, added.txt before letter.txt.
        EXPECT_EQ(copies[0].files, (std::vector<std::u16string>{u"added.txt", u"letter.txt"}));
        EXPECT_EQ(read_file_text(copy / "letter.txt"), "edited");
    }
}

TEST(WorkRecord, ATitleIsReadBackAsWritten)
{
    // Titles covering empty, blanks, a tab, a percent sign followed by digits, a newline and
    // non-ASCII characters must all come back unchanged.
    for (const std::u16string& title : {std::u16string(), std::u16string(u"Notes"),
                                        std::u16string(u"a b\tc%20\n\u00e9\u4e2d 100%")}) {
        TempDir dir;
        write_file_text(dir / "a.txt", "x");
        ASSERT_EQ(work_record::Write(utf8_to_u16(dir.str()), title), 0);
        int fd = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY);
        work_record::Entries entries;
        // Starting from a non-empty value shows that Read also writes an empty title rather than
        // leaving the old text.
        std::u16string read = u"before";
        EXPECT_TRUE(work_record::Read(fd, &entries, &read));
        ::close(fd);
        EXPECT_EQ(read, title);
        // Only a.txt is listed; the record does not list itself.
        EXPECT_EQ(entries.size(), 1u);
    }
}
