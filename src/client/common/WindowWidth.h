// How wide a window must be so that the window system shows its title whole, bounded by the
// screen: shared by the client's dialogs and every message box of the Qt programs.
#pragma once

#include <QtGlobal>

#include <vector>

class QFontMetrics;
class QMessageBox;
class QString;
class QWidget;

// The width of the screen's available area the widget is on (no bound without a screen).
int available_width(const QWidget* widget);

// The width a window needs so that its title shows whole in its title bar: the title as the
// system shows it (followed by " \u2014 " and the application's display name when the
// application has one and the title does not end with it) in the bold title font, with room for the window
// icon, three title-bar buttons and the spaces between them.
int title_bar_width(const QWidget* window);

// A message box sizes itself from its layout when it shows: call this once its title, text,
// icon and buttons are set, and it shows at least title_bar_width wide (within the screen).
void keep_message_box_title_whole(QMessageBox* box);

// The text as a message shows it: a piece between two line-break opportunities (a long word, a
// path without spaces, a title in letters without spaces) wider than max_width in metrics gets a
// zero-width space after every BREAKABLE_RUN whole characters (never inside a character or
// between a letter and its marks, unless that character is more than BREAKABLE_RUN units long and
// alone wider than max_width: then its code points count one by one, a surrogate pair never split), so that word wrapping breaks it
// too. Every other character stays as it is. added, when given, receives the positions in the
// result of the breaks added, in order.
inline constexpr int BREAKABLE_RUN = 12;
QString breakable_text(const QString& text, const QFontMetrics& metrics, int max_width,
                       std::vector<qsizetype>* added = nullptr);
// The length units of shown from from on, without the breaks breakable_text added at added.
QString without_added_breaks(const QString& shown, const std::vector<qsizetype>& added, qsizetype from,
                             qsizetype length);

// Sets the text of a message box (plain text, wrapped) so that every character of it shows: the
// label wraps a word wider than a message line (half the screen, at most 400 pixels) at
// breakable_text's breaks, and what the box copies to the clipboard
// (Ctrl+C, or a selection of the text) is the text as given, without those breaks.
void set_message_box_text(QMessageBox* box, const QString& text);
