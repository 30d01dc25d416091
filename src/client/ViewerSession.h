// Viewing a work copy of a file from the vault with a program of the desktop, and storing what the
// user changed. Viewers often hand the file to an instance that already runs and return at once,
// so the end of the program says nothing about the end of the viewing. The rules kept here:
//  - the work copy stays, and is watched for changes, until its session is finished (the window
//    that opened it closes, the user logs out or the program ends), not when the program returns;
//  - every change (when the program returns, and any later one) is offered with a question
//    before the vault copy is replaced;
//  - a copy whose current content was never stored is not deleted: when the user declines to
//    store a change, the copy as it is then is put into a kept folder at once and the user is
//    told where; when its session ends with content neither stored nor kept, the copy is moved
//    out of the temporary folder into a kept folder and the user is told where.
// A copy is one file, or a work folder with many files (a whole pack, viewed from Pack details):
// then every file of it is compared, the question names the changed ones, and what is kept are
// the files its record (WorkRecord.h) does not show exactly as unpacked, under the same paths,
// each named in the message.
// A copy that cannot be kept (no room, a name the file system refuses) stays in the work folder,
// which no cleanup empties but through its record, and the user is told why and where it is;
// the next start tries again.
#pragma once

#include <QObject>

#include <cstdint>

#include "client/WorkRecord.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QFileSystemWatcher;
class QWidget;

class ViewerSession : public QObject {
    Q_OBJECT
public:
    struct Snapshot {
        bool exists = false;
        long long size = 0, mtime_ns = 0, ctime_ns = 0, inode = 0;
        bool operator==(const Snapshot&) const = default;
    };
    static Snapshot Take(const std::u16string& file);
    // Puts the changed copy into the vault; true when the vault holds it.
    using Store = std::function<bool(const std::u16string& file)>;
    struct Options {
        QWidget* parent = nullptr;  // the dialogs' parent
        QObject* owner = nullptr;   // FinishSessions(owner) ends the session
        std::u16string file;        // the work copy (the file a viewer has open)
        std::u16string work_folder; // deleted with the session when not empty, else the file only
        std::u16string command;     // the viewer command template; empty: the desktop's program
                                    // for the extension, else the user chooses one
        Store store;
        // A copy of many files: every file of work_folder that the vault holds (names relative
        // to it, "/" separated) with its state as the vault holds it. Empty: the copy is file.
        std::map<std::u16string, Snapshot> files;
        // With files: the files viewers have open (watched for saves; file is one of them) and
        // the name the folder is kept under when its content is not stored.
        std::vector<std::u16string> viewed;
        std::u16string kept_name;
        // A copy of one file: its state as the program made it, taken before any other program
        // could reach it (UnpackWorkFolder's made); only that state counts as the program's own.
        // Not given (exists false): the state the file has when the session starts.
        Snapshot unpacked;
    };
    // ENDED: the session was ended (FinishSessions) while the command was chosen or the program
    // ran; its copy was finished as any other's.
    enum class Result { NO_COMMAND, NOT_STARTED, WATCHING, ENDED };

    // Runs the viewer, waits for it (the main window disabled), offers a change for storing and
    // keeps watching the copy. Without a command or when the program cannot start, the work
    // copy is removed at once (nothing was changed).
    static Result Run(Options options);
    // Takes over a copy whose viewers have already run (no program is started): a change is
    // offered now, and the copy is watched as after Run.
    static void Adopt(Options options);
    // Ends the sessions of owner (every session for null): a last check for changes, then the
    // work copy is deleted, or kept and named when its content is not stored.
    static void FinishSessions(QObject* owner = nullptr);
    // Ends the session that holds this work folder or file, if any.
    static void FinishSessionOf(const std::u16string& path);
    // Looks at every watched copy now (the file watcher does the same on its own).
    static void CheckAll();
    static int ActiveCount(QObject* owner = nullptr);
    // The folder that keeps copies whose changes were not stored (tests may replace it; empty
    // restores the default "<home>/Osmundel kept files"; without a home folder the copy stays
    // where it is).
    static void SetKeptFolder(const std::u16string& folder);
    static std::u16string KeptFolder();
    // Moves (or else copies) a work copy, a file or a folder, into a new folder of its own inside
    // the kept folder, under local_name(name) (SysFile.h; empty name, or one the file system still
    // refuses: the copy's own name); the path it now has, empty when it could not be kept (then
    // reason, when given, gets the system's words, and no folder is left behind). With leave the
    // work copy stays where it is and a copy is kept (without the unpacking's record). A folder
    // copied (another file system) leaves its source file by file, each only while it is as
    // copied: the files saved into it meanwhile stay there, and stayed (when given) gets their
    // names ("/" separated).
    static std::u16string KeepCopy(const std::u16string& path, const std::u16string& name = {}, bool leave = false,
                                   std::u16string* reason = nullptr, std::vector<std::u16string>* stayed = nullptr);
    // A copy kept as the user's, or one that could not be kept and stays where it is.
    struct Kept {
        std::u16string title;              // its pack's title; else its folder's name
        std::u16string path;               // where it is now
        std::vector<std::u16string> files; // the files in it that are the user's ("/" separated)
        std::u16string reason;             // empty when kept; else why it could not be
        // Kept, but files saved into the folder while it was being copied stayed behind: where
        // they are and their names ("/" separated).
        std::u16string left_path;
        std::vector<std::u16string> left_files;
        // Under the work folder's name stands something that is not a folder of the program's
        // (a link, a file, a folder it may not open): nothing was done to it, path names it.
        bool in_the_way = false;
    };
    // One paragraph a copy: its pack, where it is and its files (at most KEPT_NAMES), or that it
    // could not be kept, why, and where it stays.
    static std::u16string KeptList(const std::vector<Kept>& kept);
    static constexpr uint32_t KEPT_PACK = 27970;
    static constexpr uint32_t KEPT_MORE = 27971;
    static constexpr uint32_t NOT_KEPT_PACK = 27972;
    static constexpr uint32_t NOT_KEPT_FILE = 27973;
    static constexpr uint32_t NOT_STORED = 27974;
    static constexpr uint32_t LEFT_BEHIND = 27977;
    static constexpr uint32_t IN_THE_WAY = 27980;
    static constexpr std::size_t KEPT_NAMES = 20;
    // Empties a work folder through its record: what it shows exactly as unpacked goes (with the
    // program's partial files and links); the rest, the user's, is moved into the kept folder
    // named after the pack. True when nothing of the user's was there (the folder is gone); else
    // out says where it is. When it cannot be kept it stays, without the record (so it is all
    // kept from then on), under its name, or with free_name under a new name beside it. A file
    // accounted owns goes as well (moved aside and unlinked only while it is still that file).
    // out->files names whatever is left in the folder when it is kept. Files saved into it while
    // it was copied to the kept folder stay where they are (out->left_files), with free_name
    // under the new name beside it (out->left_path). With a null out nothing is moved: the
    // user's files stay where they are, the folder marked as a work folder (WorkRecord.h) for the
    // next start to keep and name.
    static bool ClearWorkFolder(const std::u16string& folder, Kept* out, bool free_name = false,
                                const work_record::Accounted& accounted = {});
    // Before a pack is unpacked again into its work folder: the folder is emptied through its
    // record (ClearWorkFolder, its name freed) and the user told where any files of theirs went,
    // or why they could not be kept and where they are. False when the name is still taken:
    // with untold, what holds it (and where any files of theirs are) is then not shown but given
    // there, for the caller's one message.
    static bool FreeWorkFolder(const std::u16string& folder, std::u16string* untold = nullptr);
    // FreeWorkFolder before an unpacking: when the name stays taken, the user gets one message
    // that the pack was not unpacked, what holds the name, where any files of theirs are and
    // what to do. True when the name is free.
    static bool FreeForUnpack(const std::u16string& folder);
    // Unpacks a pack into its work folder without ever writing into or over a file another
    // program put there: unpack gets a new private folder beside the work folder (made under a
    // random name, given to nobody), the record of what it put there is written, and the folder
    // then takes the work folder's name, only while that name is free. A name taken meanwhile
    // (a program saved into a folder of that name it made again) is freed first (FreeWorkFolder:
    // what is there is kept and named). On any failure what the unpacking made goes through its
    // record (the private folder of a failed unpacking, which the unpacker's own undo has
    // emptied, only while it is empty), and a folder of the work folder's name made meanwhile is
    // kept and named as well.
    // staged (may be null) gets the private folder's path, which the work folder's replaces in
    // the paths unpack gave out. made (may be null) gets the state of every regular file the
    // unpacking made (names relative to the folder, "/" separated), taken in the private folder
    // before it takes the work folder's name: what the program put there, which no other program
    // can have saved over yet (a rename keeps a file's inode and times). NOT_MADE: the folder
    // could not be made, or its name stayed taken; the user has been told in one message.
    enum class Unpacked { DONE, FAILED, NOT_MADE };
    static Unpacked UnpackWorkFolder(const std::u16string& folder, const std::u16string& title,
                                     const std::function<bool(const std::u16string& into)>& unpack,
                                     std::u16string* staged = nullptr,
                                     std::map<std::u16string, Snapshot>* made = nullptr);
    static constexpr uint32_t NAME_TAKEN = 27981;
    // For tests: called with the work folder's path right after an unpacked copy has taken its
    // name (an editor of an earlier copy may save into it just then).
    static void SetPlacedHook(std::function<void(const std::u16string& folder)> hook);
    // The command template for a file: the association of its extension, else the user's choice
    // (CGetViewCommandDlg); empty when there is none.
    static std::u16string CommandFor(QWidget* parent, const std::u16string& file);

    ~ViewerSession() override;

private:
    // The state of every file of the copy, by its full path.
    using State = std::map<std::u16string, Snapshot>;

    explicit ViewerSession(Options options);
    State TakeAll() const;
    static bool AnyExists(const State& state);
    // The names of the files of now that differ from stored_, one a line.
    std::u16string ChangedNames(const State& now) const;
    // Offers a change of the copy; false when the session was ended while its question was open
    // and is deleted now (the caller must not touch it any more).
    [[nodiscard]] bool Check();
    // After a declined change: a copy of the content now is kept, and the user told where.
    void KeepDeclined(const State& now);
    // True when the work folder holds a file of the user's that this session does not account
    // for (one saved beside the viewed copy): the session's end keeps the folder's files then.
    // With own_moved (the session's copy was moved away) a file under the copy's name counts too.
    bool HoldsOthers(bool own_moved = false) const;
    // True for a file (its full path, its status) that this session checked: its path is in
    // stored_ or kept_ and its status is the one held there.
    bool Accounts(const std::u16string& path, const struct stat& st) const;
    void Finish();
    // The end of a finished session: deleted now, or, while a question of Check's is open below
    // (a message box's event loop ran the finish), when that Check returns.
    void End();
    void Watch();

    Options options_;
    bool many_ = false; // a copy of many files
    State stored_;   // the content the vault holds
    State answered_; // the last content the user was asked about
    State kept_;     // the content last kept after the user declined to store it
    State told_;     // the content last told as declined and not kept (no room, no folder)
    bool asking_ = false;
    bool finishing_ = false; // Finish runs (a nested call returns at once)
    bool ended_ = false;     // finished while Check's question was open: Check deletes it
    QFileSystemWatcher* watcher_ = nullptr;
};
