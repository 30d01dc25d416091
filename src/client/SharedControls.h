// Small controls shared by the client's windows: a list that keeps its selection, the password
// edits that show their text while Ctrl is held, the themed caption label, the edit used for
// renaming in the views, the login-state light of the status bar, the date picker that follows the
// chosen language, and the sizing of windows, columns and fields to their texts.
#pragma once

#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QTreeWidget>

#include <string>
#include <string_view>

// ---- Rules (no widgets) ------------------------------------------------------------------------

// What a password edit keeps of a text after a change: every character a password may not hold
// (password_char_allowed) is removed, so any printable character can be typed or pasted, in the
// same way in every window that makes or types a password.
std::u16string pass_edit_filtered(std::u16string_view text);

// The note a password edit shows when what is typed or pasted goes beyond its maximum length
// (text 27425 with the limit).
std::u16string pass_edit_too_long_note(int max_chars);

// Makes an edit keep login_name_filtered of whatever is typed or pasted into it (lower case, ASCII
// letters, digits, "_" and "-"), the rule the login dialog types names by.
void keep_login_name_rule(QLineEdit* edit);

// ---- CSelListCtrl -------------------------------------------------------------------------------

// A report list whose selection survives clicks into its empty area: a click or double click that
// hits no row keeps the rows selected as they were. A deleted row is simply gone, so after it is
// deleted such a click leaves nothing selected.
class CSelListCtrl : public QTreeWidget {
    Q_OBJECT
public:
    explicit CSelListCtrl(QWidget* parent = nullptr);

    // The index of the first selected row, -1 when none.
    int selected_row() const;
    void select_row(int row);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    // A deleted selected row leaves nothing selected (no neighbour takes its place).
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
};

// Widens a column (dates and times above all) so that neither its header text nor any of its
// texts is cut: its width becomes the widest of these, and never less than min_width.
void fit_column_to_texts(QTreeWidget* list, int column, int min_width);

// Every column of the list fitted to its texts as above, the width it has now as its minimum;
// a column whose width the user set on the header (by dragging or double-clicking its divider)
// keeps that width. When the columns together would not fit on the screen beside the rest of the
// window, the widest ones are narrowed to one width until they do; a list in a docked bar is
// never narrowed that way, it scrolls sideways.
void fit_columns_to_texts(QTreeWidget* list);

// The width the view needs to show its columns without scrolling sideways: its frame, a vertical
// scroll bar and its columns; for a tree of names (one column, no header) its widest shown name.
int columns_width(const QTreeView* view);

// Widens the list's window so that every column shows without scrolling, as far as the screen
// allows (never beyond the screen's available width); a window not yet shown grows when it shows.
void widen_window_to_columns(QTreeWidget* list);

// ---- Windows and fields sized to their texts -----------------------------------------------------

// Keeps the window at least title_bar_width (client/common/WindowWidth.h) wide (within the screen's available width) when it
// shows and whenever its title changes while it is shown.
void keep_title_whole(QWidget* window);

// The field is never narrower than its text (within the screen's available width), so that no
// part of a read-only value is hidden; when it still cannot show it all, the start shows.
void fit_field_to_text(QLineEdit* field);

// ---- CDateEdit ----------------------------------------------------------------------------------

// A date picker in the chosen language: it shows dates in the short date form of the current
// locale forms (the form the program shows its own dates in) and its calendar in the locale of
// the widget. Both are taken again on every locale change (apply_language_locale tells every
// window of a language switch), so a picker open during the switch follows it.
class CDateEdit : public QDateEdit {
    Q_OBJECT
public:
    explicit CDateEdit(QWidget* parent = nullptr);
    CDateEdit(const QDate& date, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void follow_locale();
};

// ---- CPassEdit and CPassExtEdit -----------------------------------------------------------------

// A password field that shows its text while Ctrl is held down and hides it again when Ctrl is
// released or the field loses the focus. While the text shows it can never leave the field: copy
// and cut (by key or menu), dragging, mouse selection and the context menu are refused; the
// field's drag support is always off. A character typed or pasted beyond the maximum length is
// not taken silently: a note under the field says how long a password may be.
class CPassEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CPassEdit(QWidget* parent = nullptr);

    bool is_revealed() const { return echoMode() == QLineEdit::Normal; }
    // Takes the focus with the whole text selected, so that what is typed next replaces it; the
    // first click into the field then selects the whole text again instead of placing the caret.
    void select_for_retyping();

signals:
    // What is typed or pasted went beyond the maximum length; the note has been shown.
    void tooLong();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void reveal(bool on);
    void filter_text();
    void note_too_long();

    bool filtering_ = false;
    bool select_on_click_ = false;
};

// The password field of the password-file editor: the same field (any printable character).
class CPassExtEdit : public CPassEdit {
    Q_OBJECT
public:
    explicit CPassExtEdit(QWidget* parent = nullptr);
};

// ---- CThemedLabel -------------------------------------------------------------------------------

// The caption bar above the vault tree and the pack list, painted in the window's highlight
// colours. Its text is plain and at most 127 characters.
class CThemedLabel : public QLabel {
    Q_OBJECT
public:
    static constexpr int MAX_CHARS = 127;
    explicit CThemedLabel(QWidget* parent = nullptr);
    void SetText(std::u16string_view text);
};

// ---- CLabelEdit ---------------------------------------------------------------------------------

// The edit of label editing in the views. Ctrl+C, Ctrl+V and Ctrl+X act on the edit itself (the
// view would otherwise take them); Enter ends the editing keeping the new label, Escape cancels.
class CLabelEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CLabelEdit(QWidget* parent = nullptr);

signals:
    void editAccepted();
    void editCancelled();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// ---- CStateIndicator ----------------------------------------------------------------------------

// A 15 x 15 light with three states, first_id, first_id + 1 and first_id + 2 (the client uses
// 16113, 16114 and 16115: logged out, logged in, busy).
class CStateIndicator : public QLabel {
    Q_OBJECT
public:
    explicit CStateIndicator(QWidget* parent = nullptr);
    // Keeps first_id and value and shows the first state.
    void Create(int first_id, int value);
    // Selects one of the three states; any other id changes nothing.
    void SetState(int id);
    int state() const { return state_; }
    int value() const { return value_; }

private:
    QPixmap images_[3];
    int first_id_ = 0;
    int state_ = 0;
    int value_ = 0;
};
