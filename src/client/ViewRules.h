// The rules of the directory tree and the pack list, kept apart from the widgets: what each view
// shows and in which order, which drops it accepts, what a finished label edit sends, and the
// state documents that survive between runs. The views (VelmoraTreeView.h, VelmoraListView.h)
// only bind widgets to these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class xml;

namespace view_rules {

// Longest title a label edit sends (a 128-unit buffer with its terminator).
constexpr std::size_t TITLE_MAX = 127;

// The title a finished label edit sends, or nothing: an empty text or the present title sends
// nothing; a longer text is cut.
std::optional<std::u16string> edited_title(std::u16string_view typed, std::u16string_view current);

enum class DropEffect { NONE, COPY, MOVE };

// The private data type of this program's packs and directories in drags and on the clipboard,
// and the type of file lists.
constexpr const char* PRIVATE_MIME_TYPE = "application/x-osmundel-clipboard";
constexpr const char* FILES_MIME_TYPE = "text/uri-list";

// ---- Directory tree ------------------------------------------------------------------------------

// One directory of "TreeViewMap" (DataMan::build_tree_view_map).
struct TreeNode {
    std::string pack_id, path, pack_long_id;
    std::u16string name;
};
std::vector<TreeNode> read_tree_map(xml& map);

// The insertion parent of each node: the index of the node whose pack_long_id is its path, or -1
// (the root item) for path "/" and for a parent missing from the map.
std::vector<int> tree_parents(const std::vector<TreeNode>& nodes);

// An order of the texts by their text without regard to case; equal texts keep their order.
std::vector<std::size_t> order_by_text(const std::vector<std::u16string>& texts);

// "TreeViewState": expanded_pack_id (repeated, in node order) and selected_pack_id.
struct TreeState {
    std::vector<std::string> expanded;
    std::string selected;
};
TreeState read_tree_state(xml& doc);
// Recreates doc as "TreeViewState".
void write_tree_state(const TreeState& state, xml* doc);
// What restoring a state does: the nodes to expand (node indices, map order; the root is always
// expanded) and the node to select (-1: the root, for an empty id or one that names no node).
struct TreeRestore {
    std::vector<int> expand;
    int select = -1;
};
TreeRestore plan_tree_restore(const TreeState& state, const std::vector<TreeNode>& nodes);

// What is dragged over the tree: a directory of this tree (the private format while a directory
// drag of the tree runs), a pack of this program (the private format otherwise), files from
// outside (a file list only), or nothing acceptable.
enum class TreeDrag { NONE, DIRECTORY, PACK, FILES };
TreeDrag classify_tree_drag(bool has_private_format, bool has_files, bool dragging_directory);

// The effect over a target directory (null: the root item): a directory never goes onto itself,
// below itself or onto the directory that holds it (move otherwise); a pack is copied with Ctrl
// and moved otherwise; outside files are moved with Shift and copied otherwise. dragged is the
// node of the dragged directory (null when it is not in the map).
DropEffect tree_drag_effect(TreeDrag kind, const TreeNode* dragged, const TreeNode* target, bool ctrl, bool shift);

// The status line: " 3 Pack(s), Total size 1.5 MB (12%)" (the percentage only when 0 or more).
std::u16string tree_status_line(int count, double megabytes, int percent);

// ---- Pack list -----------------------------------------------------------------------------------

constexpr int COLUMN_COUNT = 4;
constexpr int COLUMN_WIDTHS[COLUMN_COUNT] = {200, 100, 85, 150};
constexpr unsigned COLUMN_TEXT_IDS[COLUMN_COUNT] = {27302, 27304, 27303, 27305}; // Name, Date, Size, Owner
constexpr bool COLUMN_RIGHT_ALIGNED[COLUMN_COUNT] = {false, false, true, false};

// "ListViewState": sort_by (0..3), sort_down ("yes": ascending), selected_pack_id.
struct ListState {
    int sort_by = 0;
    bool sort_down = true;
    std::string selected_pack_id;
};
// A missing sort_by reads as 0 and a missing sort_down as "yes", and both are then stored in doc.
ListState read_list_state(xml& doc);
void write_list_state(const ListState& state, xml* doc);
// A click on a column header: the sort column turns its direction round; another column becomes
// the sort column, ascending.
void click_column(ListState* state, int column);

// One "ledrin_catalog/pack" entry with what the list shows of it.
struct PackRow {
    int pack_index = 0; // position in the catalog before sorting
    std::string pack_id, path, pack_type, pack_subtype, created_on, size, created_by;
    std::u16string title;
    // As shown:
    int image = 0; // 0 pack, 1 password file, 2 file
    std::u16string date_text, size_text, owner_text;
};
// Every catalog entry in catalog order (root "ledrin_catalog"), numbered from 0.
std::vector<PackRow> read_catalog(xml& catalog);
// The rows of the directory with the given long path ("/" for the root; a pack without a path
// lies in the root), packs only, in the order of the sort column and direction. The sort is
// stable: rows with equal keys keep their catalog order in both directions, so turning the
// direction twice gives the first order back. Titles, dates and owners compare without regard
// to case, sizes as numbers. user_list (root "user_list", may be null) gives the owners' names.
std::vector<PackRow> list_rows(const std::vector<PackRow>& catalog, std::string_view dir_long_path, int sort_by,
                               bool sort_down, xml* user_list);
int image_for_subtype(std::string_view subtype);
// "login (name)" of the user with that id, empty unless both are known.
std::u16string owner_text(xml* user_list, const std::string& user_id);

// Drags over the list: only outside files are taken (move with Shift, copy otherwise), and only
// into a directory the user may write; a pack of this program is refused.
DropEffect list_drag_effect(bool has_data, bool can_write_dir, bool has_files, bool has_private_format, bool shift);

} // namespace view_rules
