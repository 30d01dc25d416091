// Cut, copy and paste of packs and directories, the drag of a pack from the list, and the
// clipboard viewer command. Inside the program the object itself moves or is copied on the
// server; other programs see a pack as its files, which are made only when a receiver asks for
// them (downloaded and unpacked into a private 0700 folder below the program's temporary folder,
// cleared with the data through its record: what another program saved there is kept and
// named). A pack leaves the vault only after a receiver confirmed a move: this program's own
// paste, or a drag whose target reported a move and the user agreed.
#pragma once

#include <QMimeData>
#include <QObject>

#include <functional>
#include <memory>
#include <string>

class CMainFrame;

namespace clip_rules {

constexpr const char* GNOME_COPIED_FILES = "x-special/gnome-copied-files";
constexpr const char* KDE_CUT_SELECTION = "application/x-kde-cutselection";

// What the clipboard or a drag holds: a pack of this program (private type with files), a
// directory of this program (private type alone), files from outside, or nothing usable.
enum class ClipKind { NONE, PACK, DIRECTORY, FILES };
ClipKind classify(bool has_private, bool has_files);

// Paste and Show Clipboard: a writable current directory and usable content; a directory only
// while the current directory's long path (ids from the root, "/a/b") does not hold it.
bool paste_enabled(bool dir_writable, ClipKind kind, const std::string& dir_long_path, const std::string& clip_id);

// Whether the directory with long path dir_long_path is the directory id or lies below it.
bool path_holds(const std::string& dir_long_path, const std::string& id);

// The file managers' cut markers: "cut" as the first line of the copied-files text, or "1".
bool is_cut_selection(const QByteArray& gnome_copied_files, const QByteArray& kde_cut_selection);

// What a finished drag of a pack asks for: delete it (after the question) only when the target
// reported a move, did not move it on the server itself, and the files really were handed out.
bool drag_deletes_source(bool result_is_move, bool target_did_it, bool files_rendered);

} // namespace clip_rules

// A pack or directory of this program as clipboard or drag data. The private type says "an
// object of this program" (which one stays with the main window); a pack also offers its files
// as text/uri-list and in the file managers' cut/copy forms, made on the first request for them.
class CPackMimeData : public QMimeData {
    Q_OBJECT
public:
    // Downloads and unpacks the pack into folder; true when its files are there.
    using Renderer = std::function<bool(const std::u16string& folder)>;

    CPackMimeData(std::string object_id, bool folder, bool cut, Renderer renderer);
    // Clears the private folder with the files made for receivers through its record (another
    // program may have saved into it): what the record does not account for is moved to the kept
    // folder, or stays with its reason, and the user is told from the event loop (TellKept).
    ~CPackMimeData() override;
    // Tells the user (one message box) of the files of released data that were kept, and where,
    // or why they could not be and where they stay; nothing when there are none.
    static void TellKept();

    QStringList formats() const override;

    const std::string& objectId() const { return object_id_; }
    bool isFolder() const { return folder_; }
    bool isCut() const { return cut_; }
    // How often the files were made, and whether they are there now.
    int renders() const { return state_->renders; }
    bool rendered() const { return state_->rendered; }
    // The private folder holding the files ("" until they are made).
    QString renderFolder() const { return state_->folder; }
    // A target of this program moved the object itself (it wrote the private type).
    bool targetDidIt() const;

protected:
    QVariant retrieveData(const QString& mime_type, QMetaType type) const override;

private:
    bool render() const;
    QList<QUrl> renderedUrls() const;

    // What the making of the files works on. Another program may take the clipboard inside the
    // export's event loop, and Qt then deletes this object while render() runs: the running
    // render holds the state too, and clears the folder itself when it returns.
    struct RenderState {
        std::string object_id;
        Renderer renderer;
        bool rendered = false;
        bool rendering = false;
        bool failed = false;
        bool released = false; // the data was let go while its files were being made
        int renders = 0;
        QString folder;
        QString base;
    };

    std::string object_id_;
    bool folder_;
    bool cut_;
    std::shared_ptr<RenderState> state_;
};

class CMainFrameClipboardCommands : public QObject {
    Q_OBJECT
public:
    explicit CMainFrameClipboardCommands(CMainFrame* frame);
    // Gives the clipboard up when it still holds this program's data (its files are removed).
    ~CMainFrameClipboardCommands() override;
    // The user logs out or closes the main window: the clipboard gives up this program's data
    // when it still holds it (never another program's), the object put there is forgotten, and
    // the user is told of the files kept from it (CPackMimeData::TellKept).
    void DropOwnData();

    // True for the ids this group handles (the main window forwards them).
    static bool Handles(int id);
    void OnCommand(int id);

    // 20209 and 20210: the focused view's object onto the clipboard; false when nothing went.
    bool OnCut() { return PutSelectionOnClipboard(true); }
    bool OnCopy() { return PutSelectionOnClipboard(false); }
    // 20211: the clipboard into the current directory; true when something arrived.
    bool OnPaste();
    void OnShowClipboard();
    // Whether Paste and Show Clipboard are enabled now (the current directory and the clipboard).
    bool PasteEnabled() const;

    // The data of a drag of the current pack (the caller owns it), and what its end does: a move
    // to a target that did not move it itself deletes the pack after the question 16102.
    CPackMimeData* NewPackDragData();
    void FinishPackDrag(CPackMimeData* data, Qt::DropAction result);
    // The drag of the current pack from the list (runs the platform's drag).
    void StartPackDrag();

private:
    bool PutSelectionOnClipboard(bool cut);
    CPackMimeData::Renderer RendererFor(const std::string& pack_id);
    bool PasteObject(const CPackMimeData* own, bool cut);
    void EmptyClipboard();

    CMainFrame* frame_;
};
