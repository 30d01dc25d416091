/*
 * Holds the state-free rules behind the two views, working on xml documents and plain structs. It
 * reads the directory map into TreeNode records and derives each node's parent, orders names,
 * reads and writes the saved tree and list states, classifies tree and list drags and their
 * effects, and turns the catalog into the sorted rows of the pack list. The views gather the facts
 * and Qt values; these functions only decide, so they can be called with plain values.
 */
#include "client/ViewRules.h"

#include "Sys/SysTime.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <QString>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace view_rules {

namespace {

// A missing element and an empty one both give an empty string.
std::string text_or_empty(xml& doc, const char* path)
{
    const char* t = nullptr;
    return doc.get_text_ptr_h0(path, &t) == 0 && t ? std::string(t) : std::string();
}

std::u16string wide_or_empty(xml& doc, const char* path) { return utf8_to_u16(text_or_empty(doc, path)); }

// Case-insensitive through QString::compare: negative, zero or positive like strcmp.
int compare_nocase(std::u16string_view a, std::u16string_view b)
{
    return QString::compare(QString::fromUtf16(a.data(), qsizetype(a.size())),
                            QString::fromUtf16(b.data(), qsizetype(b.size())), Qt::CaseInsensitive);
}

// A decimal size; text that is not a number counts as 0.
unsigned long long size_value(const std::string& text)
{
    // Leading spaces are skipped; strtoull stops at the first non-digit, so "12kB" gives 12, and
    // an overflowing number gives ULLONG_MAX.
    const char* p = text.c_str();
    while (*p == ' ')
        ++p;
    return *p >= '0' && *p <= '9' ? std::strtoull(p, nullptr, 10) : 0;
}

// Whether id equals a whole slash-separated component: in "/a/bc" the components are "", "a" and
// "bc", so "bc" matches but "b" does not.
bool has_component(const std::string& long_path, const std::string& id)
{
    std::size_t start = 0;
    // The loop also runs when start equals the size, so an empty last component after a final
    // slash is checked.
    while (start <= long_path.size()) {
        std::size_t slash = long_path.find('/', start);
        std::size_t end = slash == std::string::npos ? long_path.size() : slash;
        if (long_path.compare(start, end - start, id) == 0)
            return true;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return false;
}

} // namespace

// Both strings are cut to TITLE_MAX before comparing, and the comparison is case-sensitive, so
// changing only the case counts as a new title.
std::optional<std::u16string> edited_title(std::u16string_view typed, std::u16string_view current)
{
    if (typed.empty())
        return std::nullopt;
    std::u16string title(typed.substr(0, TITLE_MAX));
    if (title == current.substr(0, TITLE_MAX))
        return std::nullopt;
    return title;
}

// ---- Directory tree ------------------------------------------------------------------------------

std::vector<TreeNode> read_tree_map(xml& map)
{
    // Nodes come in the map's order; names are cut to TITLE_MAX.
    std::vector<TreeNode> out;
    const char* list = "TreeViewMap/Node";
    for (int w = map.first_h0(list); w == 0; w = map.next_h0(list)) {
        TreeNode n;
        n.pack_id = text_or_empty(map, "TreeViewMap/Node/pack_id");
        n.path = text_or_empty(map, "TreeViewMap/Node/path");
        n.pack_long_id = text_or_empty(map, "TreeViewMap/Node/pack_long_id");
        n.name = wide_or_empty(map, "TreeViewMap/Node/name").substr(0, TITLE_MAX);
        out.push_back(std::move(n));
    }
    return out;
}

std::vector<int> tree_parents(const std::vector<TreeNode>& nodes)
{
    // The first two nodes of each long id: a node is never its own parent, so when the first
    // holder of its path is the node itself, the next one is.
    std::unordered_map<std::string_view, std::pair<int, int>> holders;
    // The string_view keys point into nodes, which outlives the map.
    holders.reserve(nodes.size());
    for (std::size_t j = 0; j < nodes.size(); ++j) {
        auto [at, added] = holders.try_emplace(nodes[j].pack_long_id, int(j), -1);
        if (!added && at->second.second < 0)
            at->second.second = int(j);
    }
    // A node's parent is the node whose pack_long_id equals its path. With A (long id "/a", path
    // "/") and B (long id "/a/b", path "/a") the result is [-1, 0]; top-level and unmatched paths
    // give -1.
    std::vector<int> out(nodes.size(), -1);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].path == "/" || nodes[i].path.empty())
            continue;
        auto at = holders.find(nodes[i].path);
        if (at != holders.end())
            out[i] = at->second.first != int(i) ? at->second.first : at->second.second;
    }
    return out;
}

// A stable sort, so names equal apart from case keep their input order: "b", "A", "a" gives [1, 2,
// 0].
std::vector<std::size_t> order_by_text(const std::vector<std::u16string>& texts)
{
    std::vector<std::size_t> order(texts.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return compare_nocase(texts[a], texts[b]) < 0; });
    return order;
}

TreeState read_tree_state(xml& doc)
{
    TreeState s;
    // An invalid document gives nothing expanded and an empty selection, which selects the root.
    if (!doc.is_valid_h0())
        return s;
    const char* list = "TreeViewState/expanded_pack_id";
    for (int w = doc.first_h0(list); w == 0; w = doc.next_h0(list))
        s.expanded.push_back(text_or_empty(doc, list));
    s.selected = text_or_empty(doc, "TreeViewState/selected_pack_id");
    return s;
}

void write_tree_state(const TreeState& state, xml* doc)
{
    // The whole document is rebuilt, so ids of directories no longer expanded do not linger.
    doc->clear();
    doc->create_h0("TreeViewState");
    for (const std::string& id : state.expanded) {
        doc->append_h0("TreeViewState/expanded_pack_id");
        doc->set_text_h0("TreeViewState/expanded_pack_id", id.c_str());
    }
    doc->set_text_h0("TreeViewState/selected_pack_id", state.selected.c_str());
}

// Duplicate ids select the first node; an empty or unknown selection gives -1, for which the
// caller picks the root.
TreeRestore plan_tree_restore(const TreeState& state, const std::vector<TreeNode>& nodes)
{
    TreeRestore r;
    auto index_of = [&](const std::string& id) {
        if (id.empty())
            return -1;
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].pack_id == id)
                return int(i);
        return -1;
    };
    const std::unordered_set<std::string_view> expanded(state.expanded.begin(), state.expanded.end());
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (expanded.count(nodes[i].pack_id))
            r.expand.push_back(int(i));
    r.select = index_of(state.selected);
    return r;
}

TreeDrag classify_tree_drag(bool has_private_format, bool has_files, bool dragging_directory)
{
    // Private data carrying files as well counts as a pack drag, even while a directory drag runs.
    if (has_private_format && dragging_directory && !has_files)
        return TreeDrag::DIRECTORY;
    if (has_private_format)
        return TreeDrag::PACK;
    if (has_files)
        return TreeDrag::FILES;
    return TreeDrag::NONE;
}

DropEffect tree_drag_effect(TreeDrag kind, const TreeNode* dragged, const TreeNode* target, bool ctrl, bool shift)
{
    switch (kind) {
    case TreeDrag::NONE:
        return DropEffect::NONE;
    case TreeDrag::PACK:
        // Ctrl turns a pack move into a copy, while Shift turns a file copy into a move.
        return ctrl ? DropEffect::COPY : DropEffect::MOVE;
    case TreeDrag::FILES:
        return shift ? DropEffect::MOVE : DropEffect::COPY;
    case TreeDrag::DIRECTORY:
        break;
    }
    if (!dragged)
        return DropEffect::NONE;
    std::string target_long = target ? target->pack_long_id : "/";
    std::string dragged_parent = dragged->path.empty() ? "/" : dragged->path;
    // A directory cannot go onto itself or onto a node whose long id has its id as a component:
    // dragging "b" onto long id "/a/b/c" is refused.
    if (target && (target->pack_id == dragged->pack_id || has_component(target->pack_long_id, dragged->pack_id)))
        return DropEffect::NONE;
    // Dropping onto its present parent is refused as a move that would change nothing; a null
    // target stands for "/", so top-level directories cannot be dropped on the root.
    if (target_long == dragged_parent)
        return DropEffect::NONE;
    return DropEffect::MOVE;
}

std::u16string tree_status_line(int count, double megabytes, int percent)
{
    // Leading space; a percentage is added only when it is 0 or more, for example " (42%)".
    std::u16string line = u" " + std::u16string(rc_format_args(27310, {count, megabytes}));
    if (percent >= 0)
        line += rc_format_text(" (%d%%)", {percent});
    return line;
}

// ---- Pack list -----------------------------------------------------------------------------------

ListState read_list_state(xml& doc)
{
    ListState s;
    // Missing values are filled in the document too (sort_by 0, sort_down "yes"), so a later write
    // keeps them.
    if (!doc.is_valid_h0())
        doc.create_h0("ListViewState");
    if (doc.get_int_h0("ListViewState/sort_by", &s.sort_by) != 0) {
        s.sort_by = 0;
        doc.set_int_h0("ListViewState/sort_by", 0);
    }
    if (!doc.exists_h0("ListViewState/sort_down")) {
        s.sort_down = true;
        doc.set_text_h0("ListViewState/sort_down", "yes");
    } else {
        s.sort_down = doc.get_bool_h0("ListViewState/sort_down");
    }
    s.selected_pack_id = text_or_empty(doc, "ListViewState/selected_pack_id");
    return s;
}

void write_list_state(const ListState& state, xml* doc)
{
    if (!doc->is_valid_h0())
        doc->create_h0("ListViewState");
    doc->set_int_h0("ListViewState/sort_by", state.sort_by);
    doc->set_text_h0("ListViewState/sort_down", state.sort_down ? "yes" : "no");
    // An empty selection leaves the id stored earlier in place.
    if (!state.selected_pack_id.empty())
        doc->set_text_h0("ListViewState/selected_pack_id", state.selected_pack_id.c_str());
}

void click_column(ListState* state, int column)
{
    // The same column flips the direction; another column starts sorted down. From column 2 down,
    // clicking 2 gives up, clicking 0 gives column 0 down.
    if (column == state->sort_by) {
        state->sort_down = !state->sort_down;
    } else {
        state->sort_by = column;
        state->sort_down = true;
    }
}

std::vector<PackRow> read_catalog(xml& catalog)
{
    std::vector<PackRow> out;
    const char* list = "ledrin_catalog/pack";
    int index = 0;
    for (int w = catalog.first_h0(list); w == 0; w = catalog.next_h0(list)) {
        PackRow r;
        // Counts every pack element before any filtering, so pack_index stays the position in the
        // catalog.
        r.pack_index = index++;
        r.pack_id = text_or_empty(catalog, "ledrin_catalog/pack/pack_id");
        r.path = text_or_empty(catalog, "ledrin_catalog/pack/path");
        r.pack_type = text_or_empty(catalog, "ledrin_catalog/pack/pack_type");
        r.pack_subtype = text_or_empty(catalog, "ledrin_catalog/pack/pack_subtype");
        r.created_on = text_or_empty(catalog, "ledrin_catalog/pack/created_on");
        r.size = text_or_empty(catalog, "ledrin_catalog/pack/size");
        r.created_by = text_or_empty(catalog, "ledrin_catalog/pack/created_by");
        r.title = wide_or_empty(catalog, "ledrin_catalog/pack/pack_info/title").substr(0, TITLE_MAX);
        out.push_back(std::move(r));
    }
    return out;
}

int image_for_subtype(std::string_view subtype)
{
    // Subtype images: 1 for password files, 2 for files, 0 for anything else.
    if (subtype == "password_file")
        return 1;
    if (subtype == "file")
        return 2;
    return 0;
}

std::u16string owner_text(xml* user_list, const std::string& user_id)
{
    if (!user_list || !user_list->is_valid_h0() || user_id.empty())
        return {};
    if (user_list->find_h0("user_list/user", "user_id", user_id.c_str()) != 0)
        return {};
    // The login is cut to 15 and the name to 39 characters; both must be present, giving "login
    // (name)".
    std::u16string login = wide_or_empty(*user_list, "user_list/user/user_login_name").substr(0, 15);
    std::u16string name = wide_or_empty(*user_list, "user_list/user/user_name").substr(0, 39);
    if (login.empty() || name.empty())
        return {};
    return login + u" (" + name + u")";
}

std::vector<PackRow> list_rows(const std::vector<PackRow>& catalog, std::string_view dir_long_path, int sort_by,
                               bool sort_down, xml* user_list)
{
    std::vector<PackRow> rows;
    for (const PackRow& r : catalog) {
        std::string_view path = r.path.empty() ? std::string_view("/") : std::string_view(r.path);
        // Only packs of the given directory are kept; an empty path means the top level "/".
        if (r.pack_type != "pack" || path != dir_long_path)
            continue;
        PackRow row = r;
        row.image = image_for_subtype(r.pack_subtype);
        SysTime t{};
        // The date text is set only when the stored time parses and is set; it is shown in local
        // time.
        if (!r.created_on.empty() && time_parse(r.created_on.c_str(), &t) && t.is_set()) {
            time_to_local(&t);
            char buf[64] = "";
            time_format(&t, buf, "date shorttime");
            row.date_text = utf8_to_u16(buf);
        }
        char number[64] = "";
        if (!r.size.empty() && format_number(r.size.c_str(), number, sizeof number) && number[0])
            row.size_text = utf8_to_u16(number);
        row.owner_text = owner_text(user_list, r.created_by);
        rows.push_back(std::move(row));
    }
    // Column 1 compares the raw created_on text, 2 the numeric size, 3 the creator id rather than
    // the owner text, and any other value the title.
    auto less = [sort_by](const PackRow& a, const PackRow& b) {
        switch (sort_by) {
        case 1:
            return compare_nocase(utf8_to_u16(a.created_on), utf8_to_u16(b.created_on)) < 0;
        case 2:
            return size_value(a.size) < size_value(b.size);
        case 3:
            return compare_nocase(utf8_to_u16(a.created_by), utf8_to_u16(b.created_by)) < 0;
        default:
            return compare_nocase(a.title, b.title) < 0;
        }
    };
    // sort_down keeps the order of less, smallest first; the other direction swaps the arguments,
    // so equal rows keep catalog order both ways.
    if (sort_down)
        std::stable_sort(rows.begin(), rows.end(), less);
    else
        std::stable_sort(rows.begin(), rows.end(), [&](const PackRow& a, const PackRow& b) { return less(b, a); });
    return rows;
}

DropEffect list_drag_effect(bool has_data, bool can_write_dir, bool has_files, bool has_private_format, bool shift)
{
    // Only outside files dropped into a writable directory are taken; any private data refuses the
    // drop, and Shift turns the copy into a move.
    if (!has_data || !can_write_dir || !has_files || has_private_format)
        return DropEffect::NONE;
    return shift ? DropEffect::MOVE : DropEffect::COPY;
}

} // namespace view_rules
