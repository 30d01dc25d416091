/*
 * Keeps the user's tool bar layout as an xml document under "Customize" (bars, each a list of
 * commands with an order index and a text flag, -1 for a separator), reads it from and writes it
 * to the settings, and builds the main window's tool bars from it. Every ToolbarModel edit reads
 * one bar's list through buttons, changes it in memory and rewrites the whole bar through
 * write_buttons. customize_create_toolbars loads the model and hands it to customize_apply_model,
 * which matches ids to the window's actions; customize_dock_toolbars then lays the bars out in
 * rows.
 */
#include "client/CustomToolBar.h"

#include "client/CommandIcons.h"
#include "client/common/ThemeIcons.h"
#include "client/common/QtUiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "Win/WinSettings.h"

#include <QAction>
#include <QMainWindow>
#include <QToolButton>

#include <algorithm>
#include <set>

// A 0 ends a bar and a second 0 right after it ends the table; -1 is a separator. These rows give
// three bars.
const int default_toolbar_table[] = {
    20206, 20202, 20203, 20204, -1, 20201, 20205, 20215, 20216, -1, 20209, 20210, 20211, -1, 20207, 20208, -1, 20212, 20213, 0,
    27011, -1, 20214, -1, 57667, 57666, 27019, 57664, 0,
    20223, -1, 20219, 20220, -1, 20221, 0,
    0,
};

namespace {

constexpr const char* BARS = "Customize/toolbar";
constexpr const char* COMMANDS = "Customize/toolbar/command";

struct StoredButton {
    int cmd_id = -1;
    int cmd_index = 0;
    bool has_text = false;
};

} // namespace

ToolbarModel::ToolbarModel()
{
    // The root exists from the start, so the edits have a document to work in even before load.
    doc_.create_h0("Customize");
}

void ToolbarModel::build_default(const int* table)
{
    // Any layout read before is dropped; the first bar is appended before the loop.
    doc_.clear();
    doc_.create_h0("Customize");
    doc_.append_h0(BARS);
    int index = 0, new_bars = 0;
    // The loop ends only through the break below, so the table must end in two zeros.
    for (const int* p = table; p; ++p) {
        if (*p != 0) {
            doc_.append_h0(COMMANDS);
            doc_.set_int_h0("Customize/toolbar/command/cmd_id", *p);
            // cmd_index restarts at 0 for each bar.
            doc_.set_int_h0("Customize/toolbar/command/cmd_index", index++);
            doc_.set_bool_h0("Customize/toolbar/command/has_text", false);
            continue;
        }
        // At most four bars: the first one plus three more; a further bar in the table is cut off
        // with everything after it.
        if (p[1] == 0 || ++new_bars >= 4)
            break;
        doc_.append_h0(BARS);
        index = 0;
    }
}

int ToolbarModel::load(const int* table)
{
    // Falls back to the default when the settings can't be read, the document is invalid or it
    // holds no bar; returns 1 then, and 0 for the stored layout.
    if (reg_load_xml(u"Customize", &doc_, "Customize") == 0 && doc_.is_valid_h0() && bar_count() > 0)
        return 0;
    build_default(table);
    return 1;
}

int ToolbarModel::save()
{
    return reg_save_xml(u"Customize", &doc_);
}

int ToolbarModel::bar_count()
{
    int n = 0;
    doc_.count_h0(BARS, &n);
    // Bars beyond MAX_BARS stay in the document but are never shown or edited.
    return std::min(n, MAX_BARS);
}

bool ToolbarModel::select_bar(int bar)
{
    // go_to_h0 makes that bar the current one, so the command paths that follow read and write
    // inside it.
    return bar >= 0 && bar < bar_count() && doc_.go_to_h0(BARS, uint32_t(bar)) == 0;
}

std::vector<ToolbarButton> ToolbarModel::buttons(int bar)
{
    std::vector<StoredButton> stored;
    if (select_bar(bar)) {
        for (int rc = doc_.first_h0(COMMANDS); rc == 0; rc = doc_.next_h0(COMMANDS)) {
            StoredButton b;
            doc_.get_int_h0("Customize/toolbar/command/cmd_id", &b.cmd_id);
            doc_.get_int_h0("Customize/toolbar/command/cmd_index", &b.cmd_index);
            b.has_text = doc_.get_bool_h0("Customize/toolbar/command/has_text");
            stored.push_back(b);
        }
    }
    // The stored order decides only between equal indexes; the result is in cmd_index order, empty
    // for a bar that does not exist.
    std::stable_sort(stored.begin(), stored.end(),
                     [](const StoredButton& a, const StoredButton& b) { return a.cmd_index < b.cmd_index; });
    std::vector<ToolbarButton> out;
    for (const StoredButton& b : stored)
        out.push_back({b.cmd_id, b.has_text});
    return out;
}

void ToolbarModel::write_buttons(int bar, const std::vector<ToolbarButton>& list)
{
    if (!select_bar(bar))
        return;
    // The bar is selected again after each removal so the next exists check looks inside it; a
    // failing removal ends the loop instead of repeating.
    while (doc_.exists_h0(COMMANDS)) {
        if (doc_.remove_h0(COMMANDS) != 0)
            break;
        select_bar(bar);
    }
    // Indexes are renumbered from 0 in list order, so any rewrite also closes gaps or duplicates
    // among the stored indexes.
    int index = 0;
    for (const ToolbarButton& b : list) {
        select_bar(bar);
        doc_.append_h0(COMMANDS);
        doc_.set_int_h0("Customize/toolbar/command/cmd_id", b.cmd_id);
        doc_.set_int_h0("Customize/toolbar/command/cmd_index", index++);
        doc_.set_bool_h0("Customize/toolbar/command/has_text", b.has_text);
    }
}

bool ToolbarModel::add_button(int bar, int cmd_id)
{
    if (bar < 0 || bar >= bar_count())
        return false;
    std::vector<ToolbarButton> list = buttons(bar);
    // The same command may be added twice; only the number of buttons is limited.
    if (int(list.size()) >= MAX_BUTTONS)
        return false;
    list.push_back({cmd_id, false});
    write_buttons(bar, list);
    return true;
}

bool ToolbarModel::remove_button(int bar, int row)
{
    std::vector<ToolbarButton> list = buttons(bar);
    if (row < 0 || row >= int(list.size()))
        return false;
    list.erase(list.begin() + row);
    write_buttons(bar, list);
    return true;
}

bool ToolbarModel::move_up(int bar, int row)
{
    std::vector<ToolbarButton> list = buttons(bar);
    // Row 0 can't move up, and in move_down the last row can't move down.
    if (row < 1 || row >= int(list.size()))
        return false;
    std::swap(list[std::size_t(row)], list[std::size_t(row - 1)]);
    write_buttons(bar, list);
    return true;
}

bool ToolbarModel::move_down(int bar, int row)
{
    std::vector<ToolbarButton> list = buttons(bar);
    if (row < 0 || row + 1 >= int(list.size()))
        return false;
    std::swap(list[std::size_t(row)], list[std::size_t(row + 1)]);
    write_buttons(bar, list);
    return true;
}

bool ToolbarModel::set_has_text(int bar, int row, bool has_text)
{
    std::vector<ToolbarButton> list = buttons(bar);
    // A separator has no text to show, so its style can't be set.
    if (row < 0 || row >= int(list.size()) || list[std::size_t(row)].cmd_id == -1)
        return false;
    list[std::size_t(row)].has_text = has_text;
    write_buttons(bar, list);
    return true;
}

bool ToolbarModel::add_bar()
{
    if (bar_count() >= MAX_BARS)
        return false;
    // The new bar is empty and goes to the end.
    return doc_.append_h0(BARS) == 0;
}

bool ToolbarModel::delete_bar(int bar)
{
    // Bar 0 is never deleted, so at least one bar remains.
    if (bar <= 0 || !select_bar(bar))
        return false;
    return doc_.remove_h0(BARS) == 0;
}

std::vector<int> ToolbarModel::available(int bar, const std::vector<ToolbarCommandInfo>& profile)
{
    // Matching is by label: a command whose label equals that of a shown one counts as shown too;
    // an id missing from the profile adds the empty label.
    std::set<std::u16string> shown;
    for (const ToolbarButton& b : buttons(bar)) {
        if (b.cmd_id == -1)
            continue;
        auto it = std::find_if(profile.begin(), profile.end(),
                               [&](const ToolbarCommandInfo& c) { return c.cmd_id == b.cmd_id; });
        shown.insert(it == profile.end() ? std::u16string() : it->label);
    }
    std::vector<int> out;
    for (const ToolbarCommandInfo& c : profile)
        if (c.has_icon && !shown.count(c.label))
            out.push_back(c.cmd_id);
    // A separator is always offered, at the end, however many the bar already holds.
    out.push_back(-1);
    return out;
}

ToolbarPageState ToolbarModel::page_state(int available_row, int current_row, int current_rows,
                                          bool current_is_separator, int bar, int bar_count)
{
    ToolbarPageState s;
    // Example: with 3 rows and row 2 selected, remove and up are on, down is off.
    bool current = current_row >= 0 && current_row < current_rows;
    s.add = available_row >= 0;
    s.remove = current;
    s.up = current && current_row > 0;
    s.down = current && current_row < current_rows - 1;
    s.style = current && !current_is_separator;
    // The first bar can't be deleted, nor a bar index at or past the count.
    s.delete_bar = bar > 0 && bar < bar_count;
    s.new_bar = bar_count < MAX_BARS;
    return s;
}

// ---- Qt side ------------------------------------------------------------------------------------

QString customize_toolbar_object_name(int index)
{
    // Index 0 gives "toolbar_27680"; the same number picks the bar's icon in
    // customize_apply_model.
    return QStringLiteral("toolbar_%1").arg(27680 + index);
}

QString customize_toolbar_title(int index)
{
    QString title = to_qstring(rc_label(27680));
    // The first bar has the plain label, the later ones the label with 1, 2 or 3 appended.
    if (index > 0)
        title += QString::number(index);
    return title;
}

std::vector<ToolbarCommand> toolbar_commands_from_actions(const std::map<int, QAction*>& actions)
{
    std::vector<ToolbarCommand> out;
    // The map yields the commands in id order; null actions are skipped.
    for (const auto& [id, action] : actions) {
        if (!action)
            continue;
        QString label = action->text();
        // Drops the mnemonic marker, so "&Copy" reads "Copy".
        label.remove(QLatin1Char('&'));
        out.push_back({id, label, action->icon()});
    }
    return out;
}

std::vector<ToolbarCommandInfo> toolbar_command_infos(const std::vector<ToolbarCommand>& commands)
{
    std::vector<ToolbarCommandInfo> out;
    for (const ToolbarCommand& c : commands)
        out.push_back({c.cmd_id, to_u16(c.label), !c.icon.isNull()});
    return out;
}

QIcon command_icon(int cmd_id)
{
    return theme_icon(command_icon_name(cmd_id));
}

CCustomToolBar::CCustomToolBar(const QString& title, QWidget* parent) : QToolBar(title, parent)
{
    setAllowedAreas(Qt::AllToolBarAreas);
}

void customize_apply_model(QMainWindow* window, ToolbarModel& model, const std::map<int, QAction*>& actions,
                           std::vector<QToolBar*>* bars, bool* met_unknown)
{
    if (met_unknown)
        *met_unknown = false;
    if (bars)
        bars->clear();
    if (!window)
        return;
    int count = model.bar_count();
    std::vector<std::vector<ToolbarButton>> layout;
    // Gathered from all bars before any bar is built, so a command on several bars gets the same
    // style on each.
    std::map<int, bool> text_style; // the last bar that names a command decides
    for (int i = 0; i < count; ++i) {
        layout.push_back(model.buttons(i));
        for (const ToolbarButton& b : layout.back())
            if (b.cmd_id != -1 && actions.count(b.cmd_id) && actions.at(b.cmd_id))
                text_style[b.cmd_id] = b.has_text;
    }
    // Runs over every possible index, not only up to count, so bars left over from a layout with
    // more bars are removed.
    for (int i = 0; i < ToolbarModel::MAX_BARS; ++i) {
        auto* bar = window->findChild<QToolBar*>(customize_toolbar_object_name(i), Qt::FindDirectChildrenOnly);
        if (i >= count) {
            if (bar) {
                window->removeToolBar(bar);
                bar->setObjectName(QString()); // never found again while its deletion is pending
                bar->deleteLater();
            }
            continue;
        }
        if (!bar) {
            bar = new CCustomToolBar(customize_toolbar_title(i), window);
            bar->setObjectName(customize_toolbar_object_name(i));
            bar->setWindowIcon(command_icon(27680 + i));
            window->addToolBar(Qt::TopToolBarArea, bar);
        }
        // Updates are off while the bar is emptied and refilled, so it repaints once at the end.
        bar->setUpdatesEnabled(false);
        // An existing bar is reused in its place; only its actions are replaced.
        bar->clear();
        for (const ToolbarButton& b : layout[std::size_t(i)]) {
            if (b.cmd_id == -1) {
                bar->addSeparator();
                continue;
            }
            auto it = actions.find(b.cmd_id);
            // An id without an action is left off the bar but stays in the model, and the flag is
            // raised.
            if (it == actions.end() || !it->second) {
                if (met_unknown)
                    *met_unknown = true;
                continue;
            }
            bar->addAction(it->second);
            if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(it->second)))
                button->setToolButtonStyle(text_style[b.cmd_id] ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
        }
        bar->setUpdatesEnabled(true);
        if (bars)
            bars->push_back(bar);
    }
}

void customize_create_toolbars(QMainWindow* window, const std::map<int, QAction*>& actions,
                               std::vector<QToolBar*>* bars, const int* table)
{
    ToolbarModel model;
    model.load(table);
    bool unknown = false;
    customize_apply_model(window, model, actions, bars, &unknown);
    // The settings are written only when some id had no action.
    if (unknown)
        model.save();
}

void customize_dock_toolbars(QMainWindow* window, const std::vector<QToolBar*>& bars)
{
    if (!window)
        return;
    std::vector<bool> hidden;
    for (QToolBar* bar : bars) {
        // removeToolBar hides the bar, so each bar's hidden state is recorded first and restored
        // once it is added again.
        hidden.push_back(bar->isHidden());
        window->removeToolBar(bar); // also takes away the row breaks between them
    }
    const int limit = window->width();
    int row_width = 0;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        QToolBar* bar = bars[i];
        const int width = bar->sizeHint().width();
        // A bar starts a new row when it would reach the window's width: with a width of 800 and
        // bars of 500 and 350, 501 + 350 = 851 reaches 800, so the second bar starts a row. The
        // first bar never gets a break before it.
        if (i > 0 && row_width + width >= limit) {
            window->addToolBarBreak(Qt::TopToolBarArea);
            row_width = 0;
        }
        window->addToolBar(Qt::TopToolBarArea, bar);
        // One pixel per bar is counted as the gap between bars.
        row_width += width + 1;
        bar->setHidden(hidden[i]);
    }
}
