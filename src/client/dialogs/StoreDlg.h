// The administrator's stores and containers: the store list (CStoreCatalogDlg), one store with
// its containers (CStoreDlg) and one container (CContainerDlg), each a tab dialog with one page.
// Changes to an existing store's containers (add, set primary, delete) go to the server at once;
// a store's name waits for the store dialog's OK and is sent only when it changed. A new store
// collects its containers locally and is sent whole at OK. Deleting a store or a container asks
// first. Names and paths from the server are shown as plain text.
//
// Entry points: CStoreCatalogDlg::Run(parent) fetches the store catalog and runs the store list
// modally (nothing when the fetch fails); CStoreDlg::Run(parent, store) runs the store dialog on
// a document with root "store" (a copy of one "store_catalog/store"), or on a new store when
// store is null.
#pragma once

#include "client/TabDlg.h"
#include "client/WorkingDocument.h"

#include <string>

class CSelListCtrl;
class QLabel;
class QLineEdit;
class QPushButton;

// ---- Rules (no widgets) -------------------------------------------------------------------------

namespace store_rules {

// (free_space - undersize / 1 MB) x 100 / store_size truncated, as "%d%%"; empty for a store
// of size 0 (the share of nothing has no value).
std::string free_percent_text(double free_space, double undersize, double store_size);
// The folder a container was made in: its path up to the last '\' or '/' (a path without either
// is shown whole).
std::string container_folder(const std::string& path);
// A container is shown by its name, or by its folder when it has no name.
std::string container_display_name(const std::string& name, const std::string& path);
// "%.1f MB" of used MB plus undersize bytes, so that a few bytes never read as 0.0 MB; empty when
// both are 0.
std::string used_size_text(double used_mb, double undersize);
// How the delete question names a container: "name (folder)", or whichever of them is set.
std::string delete_question_name(const std::string& name, const std::string& folder);
// A size typed by the user as a whole number; text that is not a number reads as 0.
int size_from_text(const std::string& text);
// "%d MB", empty for 0.
std::string mb_text(int mb);

// A store of the list can be deleted only when its primary container holds no files.
bool store_deletable(xml& catalog, int index);

struct ContainerButtons {
    bool set_primary = false, remove = false, properties = false;
    bool operator==(const ContainerButtons&) const = default;
};
// The container buttons for a selected row (index -1: none) of a store with count containers.
ContainerButtons container_buttons(int selected, bool selected_is_primary, int count);

// What a new store lacks at OK: 26850 (no size), 26851 (no container), or 0. Without a primary
// container the first one becomes primary.
int check_new_store(xml& store);

} // namespace store_rules

// ---- Store list ---------------------------------------------------------------------------------

class CStoreCatalogTab : public CTabPage {
    Q_OBJECT
public:
    explicit CStoreCatalogTab(QWidget* parent = nullptr);
    void SavePage() override {}
    void LoadPage() override {}

    CSelListCtrl* list() const { return list_; }
    QPushButton* new_button() const { return new_; }
    QPushButton* delete_button() const { return delete_; }
    QPushButton* properties_button() const { return properties_; }
    xml& catalog() { return catalog_; }

    void OnNew();
    void OnDelete();
    void OnProperties();

private:
    void fill();
    void refresh();
    void on_selection_changed();

    xml catalog_;
    CSelListCtrl* list_ = nullptr;
    QPushButton* new_ = nullptr;
    QPushButton* delete_ = nullptr;
    QPushButton* properties_ = nullptr;
};

class CStoreCatalogDlg : public CTabDlg {
    Q_OBJECT
public:
    explicit CStoreCatalogDlg(QWidget* parent = nullptr);
    static int Run(QWidget* parent);
    CStoreCatalogTab* page() const { return page_; }

private:
    CStoreCatalogTab* page_ = nullptr;
};

// ---- One store ----------------------------------------------------------------------------------

class CStoreTab : public CTabPage {
    Q_OBJECT
public:
    CStoreTab(WorkingDocument* doc, QWidget* parent = nullptr);
    void SavePage() override;
    void LoadPage() override {}

    bool is_new() const { return is_new_; }
    QLineEdit* field(int id) const;
    CSelListCtrl* list() const { return list_; }
    QPushButton* button(int id) const;

    void OnConsistencyCheck();
    void OnNewContainer();
    void OnContainerProperties();
    void OnSetAsPrimary();
    void OnDeleteContainer();

    void fill();

private:
    void refresh_store();
    void on_selection_changed();
    std::string selected_container_id();

    WorkingDocument* doc_;
    bool is_new_ = false;
    CSelListCtrl* list_ = nullptr;
};

class CStoreDlg : public CTabDlg {
    Q_OBJECT
public:
    CStoreDlg(QWidget* parent, xml* store);
    static int Run(QWidget* parent, xml* store);

    void OnOK() override;
    CStoreTab* page() const { return page_; }
    WorkingDocument& working() { return doc_; }

private:
    WorkingDocument doc_;
    CStoreTab* page_ = nullptr;
};

// ---- One container ------------------------------------------------------------------------------

class CContainerTab : public CTabPage {
    Q_OBJECT
public:
    CContainerTab(WorkingDocument* doc, int index, QWidget* parent = nullptr);
    void SavePage() override;
    void LoadPage() override {}
    QLineEdit* field(int id) const;
    QLabel* note(int id) const;

private:
    WorkingDocument* doc_;
    int index_;
};

class CContainerDlg : public CTabDlg {
    Q_OBJECT
public:
    // store: the store page's working store; index -1 adds a container.
    CContainerDlg(QWidget* parent, xml* store, int index);
    void OnOK() override;
    CContainerTab* page() const { return page_; }

private:
    xml* store_;
    WorkingDocument doc_;
    int index_;
    CContainerTab* page_ = nullptr;
};
