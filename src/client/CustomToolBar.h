// The main window's tool bars: up to four, their buttons chosen by the user. The layout lives in
// the document "Customize" (setting "Customize"):
//   Customize/toolbar                 1 to 4 bars, in order
//   Customize/toolbar/command         one button: cmd_id (-1 = separator), cmd_index (position on
//                                     the bar, ordered numerically), has_text ("yes": the button
//                                     shows its command's label beside the image)
// A built-in table gives the first layout. ToolbarModel holds the document and every operation
// of the customisation page; customize_create_toolbars applies it to a QMainWindow.
#pragma once

#include "xml/xml.h"

#include <QIcon>
#include <QString>
#include <QToolBar>

#include <map>
#include <string>
#include <vector>

class QAction;
class QMainWindow;

// The default layout: ids in order, -1 a separator, 0 ends a bar, two zeros end the table.
extern const int default_toolbar_table[];

// A command as the customisation sees it (plain form, for the model).
struct ToolbarCommandInfo {
    int cmd_id = 0;
    std::u16string label;
    bool has_icon = false;
};

struct ToolbarButton {
    int cmd_id = -1;
    bool has_text = false;
};

// What the page's controls allow, from the selections.
struct ToolbarPageState {
    bool add = false, remove = false, up = false, down = false, style = false, delete_bar = false, new_bar = false;
};

class ToolbarModel {
public:
    static constexpr int MAX_BARS = 4;
    // Buttons per bar: keeps the stored document well inside what the settings store reads back.
    static constexpr int MAX_BUTTONS = 100;

    ToolbarModel();

    // The document becomes the layout of the table (walked as the table describes).
    void build_default(const int* table = default_toolbar_table);
    // Reads the setting "Customize"; when it is missing, unreadable or has no bar, the default is
    // built. 0 when the stored layout was read, 1 when the default was built.
    int load(const int* table = default_toolbar_table);
    // Writes the setting "Customize".
    int save();

    xml& document() { return doc_; }
    int bar_count();
    // The bar's buttons ordered by cmd_index (an empty list for a bar that does not exist).
    std::vector<ToolbarButton> buttons(int bar);

    // The page's operations; false when the operation is not possible (nothing changes then).
    // ">>": a button for cmd_id at the end of the bar, without text.
    bool add_button(int bar, int cmd_id);
    // "<<": the button in the row; the later ones move up.
    bool remove_button(int bar, int row);
    bool move_up(int bar, int row);
    bool move_down(int bar, int row);
    // The text style of the button in the row (a separator has none).
    bool set_has_text(int bar, int row, bool has_text);
    // "New": an empty bar at the end (at most four bars); "Delete": any bar but the first.
    bool add_bar();
    bool delete_bar(int bar);

    // The rows of the available list for a bar: every command of the profile that has an icon and
    // whose label is not already a row of the bar, then always a separator (-1).
    std::vector<int> available(int bar, const std::vector<ToolbarCommandInfo>& profile);

    static ToolbarPageState page_state(int available_row, int current_row, int current_rows, bool current_is_separator,
                                       int bar, int bar_count);

private:
    bool select_bar(int bar);
    void write_buttons(int bar, const std::vector<ToolbarButton>& buttons);

    xml doc_;
};

// The object name of tool bar i (0 to 3) in the main window: "toolbar_27680" + i.
QString customize_toolbar_object_name(int index);
// The window text of tool bar i: "Toolbar", then "Toolbar1", ...
QString customize_toolbar_title(int index);

// The icon of a command, a tool bar (27680 + i) or a monitoring bar from the desktop icon theme
// (the name of command_icon_name); a null icon when the id has none or no theme holds it.
QIcon command_icon(int cmd_id);

// The commands of the main window for the customisation: the label is the action's text
// without '&'; only actions with an icon are offered as available.
struct ToolbarCommand {
    int cmd_id = 0;
    QString label;
    QIcon icon;
};
std::vector<ToolbarCommand> toolbar_commands_from_actions(const std::map<int, QAction*>& actions);
std::vector<ToolbarCommandInfo> toolbar_command_infos(const std::vector<ToolbarCommand>& commands);

// A tool bar of the main window built from the layout.
class CCustomToolBar : public QToolBar {
    Q_OBJECT
public:
    explicit CCustomToolBar(const QString& title, QWidget* parent = nullptr);
};

// Builds or rebuilds the main window's tool bars from the stored layout (the default when there
// is none): bar i is the window's QToolBar named customize_toolbar_object_name(i) (created as a
// CCustomToolBar when missing), emptied and filled in cmd_index order with the actions of the
// map (-1: a separator; a command the map does not know gets no button). A command shows its text
// beside the image when its has_text is set; like a command's text, that style is the command's
// own, so the last bar that names it decides for every bar. Bars beyond the layout are removed.
// When the layout named an unknown command, it is stored again. The bars, in order, go to *bars.
void customize_create_toolbars(QMainWindow* window, const std::map<int, QAction*>& actions,
                               std::vector<QToolBar*>* bars = nullptr,
                               const int* table = default_toolbar_table);
// The same from a given model (nothing is stored).
void customize_apply_model(QMainWindow* window, ToolbarModel& model, const std::map<int, QAction*>& actions,
                           std::vector<QToolBar*>* bars = nullptr, bool* met_unknown = nullptr);

// Docks bars at the top of window in order: each beside the previous one while the row's summed
// widths stay below the window's width, otherwise on a new row (a tool bar break before it).
// Visible bars stay visible, hidden ones hidden.
void customize_dock_toolbars(QMainWindow* window, const std::vector<QToolBar*>& bars);
