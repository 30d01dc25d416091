#include "client/MainFrame.h"
#include "client/dialogs/StoreDlg.h"

#include "client/ClientApp.h"
#include "client/ColorTheme.h"
#include "client/MonitoringBars.h"
#include "client/SharedControls.h"
#include "client/CustomToolBar.h"
#include "client/MainFrameFindCommand.h"
#include "client/MainFrameClipboardCommands.h"
#include "client/MainFramePackCommands.h"
#include "client/MainFrameSessionCommands.h"
#include "client/ViewerSession.h"
#include "client/dialogs/CreatePackDlg.h"
#include "client/dialogs/CustomizeDlg.h"
#include "client/dialogs/LanguageDlg.h"
#include "client/VelmoraListView.h"
#include "client/VelmoraTreeView.h"
#include "VelmoraCommon/CPUMemoryChart/ChartDialogs.h"
#include "client/common/QtUiHooks.h"
#include "Sys/SysError.h"
#include "Sys/UiHooks.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/KeepErrorCode.h"
#include "Win/WinSettings.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <QAction>
#include <QAbstractSpinBox>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSplitter>
#include <QStatusBar>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

constexpr const char16_t* VALUE_LANGUAGE = u"Language";
constexpr const char16_t* VALUE_COLOR = u"Color";
constexpr const char16_t* VALUE_LAYOUT = u"BarLayout";
constexpr const char16_t* VALUE_ADMIN_LAYOUT = u"MonitoringBarLayout";
constexpr const char16_t* VALUE_PLACEMENT = u"WindowPlacement";
constexpr int LAYOUT_VERSION = 1;

QString qtext(const char16_t* text) { return to_qstring(text ? std::u16string_view(text) : std::u16string_view()); }

// A short setting read as an unsigned number (at most 16 characters); -1 when missing.
long load_number(const char16_t* value)
{
    char16_t buf[17] = {};
    if (reg_load_string(value, buf, 17) != 0 || !buf[0])
        return -1;
    std::string text = u16_to_utf8(buf);
    return std::strtol(text.c_str(), nullptr, 10);
}

void save_number(const char16_t* value, unsigned n)
{
    reg_save_string(value, utf8_to_u16(std::to_string(n)).c_str());
}

bool load_blob(const char16_t* value, QByteArray* out)
{
    std::vector<char16_t> buf(SETTINGS_VALUE_MAX, 0);
    if (reg_load_string(value, buf.data(), buf.size()) != 0 || !buf[0])
        return false;
    *out = QByteArray::fromBase64(to_qstring(buf.data()).toLatin1());
    return !out->isEmpty();
}

void save_blob(const char16_t* value, const QByteArray& data)
{
    reg_save_string(value, to_u16(QString::fromLatin1(data.toBase64())).c_str());
}

// Menus: caption text id and items (0 a separator; negative: a sub-menu by its caption id).
struct MenuLayout {
    int caption;
    std::vector<int> items;
};

const std::vector<MenuLayout>& menu_layouts()
{
    static const std::vector<MenuLayout> layouts = {
        {27002, {20206, 20202, 20203, 20204, 0, 20201, 20205, 20215, 20216, 0, 20232, 57665}},
        {27004, {20209, 20210, 20211, 0, 20207, 20208, 0, 20212, 20213}},
        {27005, {27011, 20217, 0, 20214, 0, 20223, 20219, 20220, 0, 20221}},
        {27006, {-16104, -27010, -27009}},
        {27008, {27016, 20218, 27017}},
        {27007, {57667, 57666, 27019, 0, 57664}},
    };
    return layouts;
}

const std::map<int, std::vector<int>>& submenu_layouts()
{
    static const std::map<int, std::vector<int>> layouts = {
        {16104, {20224, 20225, 20226, 20227, 20228, 20231}},
        {27010, {27680, 27681, 27682, 27683, 0, 27018}},
        {27009, {27013, 27014, 27015}},
    };
    return layouts;
}

bool is_monitoring_bar(int id)
{
    for (const auto& b : frame_rules::monitoring_bars())
        if (b.id == id)
            return true;
    return false;
}

// A copy of a cached part of the statistics; 1 without asking the server when it is not cached.
int copy_cached(unsigned part, int (*get)(xml*), xml* target)
{
    return DataMan::is_admin_cached(part) ? get(target) : 1;
}

// The chart of a chart bar: logins, store space, communication errors, processor and memory.
CChartDlg* make_chart(int bar_id, QWidget* parent)
{
    switch (bar_id) {
    case 20225:
        return new CLoginsChartDlg(parent);
    case 20226: {
        auto* chart = new CStoreSpaceChartDlg(parent);
        chart->setStoreOpener([chart](xml& store) { CStoreDlg::Run(chart->window(), &store); });
        return chart;
    }
    case 20227:
        return new CCommErrorChartDlg(parent);
    default:
        return new CCPUMemoryChartDlg(parent);
    }
}

bool is_child_of(const QWidget* w, const QWidget* parent)
{
    for (; w; w = w->parentWidget())
        if (w == parent)
            return true;
    return false;
}

} // namespace

// Watches every event of the application for the user's keys and clicks, in whichever window of
// the program they go (the main window, Find, a monitoring list, a dialog), and notes when a window
// of the program last became the active one: what the pending re-login waits on.
class CUserPresenceWatch : public QObject {
public:
    explicit CUserPresenceWatch(QObject* parent) : QObject(parent)
    {
        clock_.start();
        qApp->installEventFilter(this);
        connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                active_since_ = clock_.elapsed();
            else
                inactive_at_ = clock_.elapsed();
        });
    }

    frame_rules::UserPresence Presence(bool held) const
    {
        frame_rules::UserPresence p;
        p.held = held || QGuiApplication::mouseButtons() != Qt::NoButton;
        // The application's state, not QApplication::activeWindow(): a window of the program
        // that closes may leave no window active for a moment until the window manager activates
        // the next one, yet no other program has the keyboard.
        p.window_active = QGuiApplication::applicationState() == Qt::ApplicationActive;
        // The toolkit learns late that another program took the keyboard; the display knows now.
        p.has_keyboard = p.window_active && DisplayGivesUsTheKeyboard();
        p.now_ms = clock_.elapsed();
        p.active_since_ms = active_since_;
        p.inactive_at_ms = inactive_at_;
        p.last_key_ms = last_key_;
        p.last_click_ms = last_click_;
        return p;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride: // a key that runs a shortcut reaches no widget as a KeyPress
        case QEvent::InputMethod:      // text composed by an input method
            last_key_ = clock_.elapsed();
            break;
        case QEvent::MouseButtonRelease:
            if (watched->isWidgetType())
                last_click_ = clock_.elapsed();
            break;
        default:
            break;
        }
        return false;
    }

private:
    // Whether the display, asked now and not through the toolkit's delayed reports, has given
    // the keyboard to a window of the program. On X the toolkit reports the loss of the focus
    // only a few hundred ms after another program took it: the server is asked for the focus
    // window, which is walked up to a top-level window of the program. Where the display cannot
    // be asked so, the toolkit's word stands.
    static bool DisplayGivesUsTheKeyboard()
    {
#if QT_CONFIG(xcb)
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* c = x11 ? x11->connection() : nullptr;
        if (!c)
            return true;
        std::vector<xcb_window_t> ours;
        for (QWindow* w : QGuiApplication::allWindows())
            if (w->handle()) // winId() of a window not yet made would make one
                ours.push_back(static_cast<xcb_window_t>(w->winId()));
        xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        if (!focus)
            return false;
        xcb_window_t w = focus->focus;
        free(focus);
        // A focus on a window inside one of ours counts when walking up reaches one of ours; the
        // walk is bounded, and None, PointerRoot, the root and the window manager's frames are no
        // window of ours.
        for (int depth = 0; depth < 32 && w > XCB_INPUT_FOCUS_POINTER_ROOT; ++depth) {
            if (std::find(ours.begin(), ours.end(), w) != ours.end())
                return true;
            xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
            if (!tree)
                return false;
            const xcb_window_t parent = tree->parent, root = tree->root;
            free(tree);
            if (parent == XCB_WINDOW_NONE || parent == root)
                return false;
            w = parent;
        }
        return false;
#else
        return true;
#endif
    }

    QElapsedTimer clock_;
    std::int64_t active_since_ = 0;
    std::optional<std::int64_t> inactive_at_;
    std::optional<std::int64_t> last_key_;
    std::optional<std::int64_t> last_click_;
};

CMainFrame::CMainFrame(CClientApp* app)
    : app_(app), find_(std::make_unique<CMainFrameFindCommand>(this)),
      session_commands_(std::make_unique<CMainFrameSessionCommands>(this))
{
    setObjectName(QStringLiteral("CMainFrame"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &CMainFrame::OnTick);
    idle_timer_ = new QTimer(this);
    idle_timer_->setInterval(50);
    connect(idle_timer_, &QTimer::timeout, this, &CMainFrame::CheckIdle);
    relogin_timer_ = new QTimer(this);
    relogin_timer_->setInterval(50);
    connect(relogin_timer_, &QTimer::timeout, this, &CMainFrame::OfferPendingRelogin);
    presence_ = new CUserPresenceWatch(this);
}

CMainFrame::~CMainFrame()
{
    // The children go after this object's own members; their last signals (focus leaving the
    // views, bars hidden) must not reach it any more.
    for (const auto& c : watches_)
        disconnect(c);
}

int CMainFrame::OnCreate()
{
    // 1. The language of the last session.
    long language = load_number(VALUE_LANGUAGE);
    if (language >= 0) {
        rc_set_language(unsigned(language));
        apply_language_locale(); // its dates and numbers too
    }
    // 2. The help file of that language.
    CClientApp::SetHelpFilePath();

    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setObjectName(QStringLiteral("splitter"));
    splitter_->setContentsMargins(4, 3, 4, 0);
    splitter_->setHandleWidth(7);
    tree_ = CreateTreeView();
    list_ = CreateListView();
    if (!tree_ || !list_)
        return -1;
    pack_commands_ = new CMainFramePackCommands(this);
    pack_commands_->WireViews(qobject_cast<CVelmoraTreeView*>(tree_), qobject_cast<CVelmoraListView*>(list_));
    clipboard_commands_ = new CMainFrameClipboardCommands(this);
    if (auto* list = qobject_cast<CVelmoraListView*>(list_))
        list->setPackDragStarter([this] { clipboard_commands_->StartPackDrag(); });
    splitter_->addWidget(tree_);
    splitter_->addWidget(list_);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({200, 600});
    setCentralWidget(splitter_);
    resize(900, 600);

    CreateActions();
    CreateMenus();
    CreateStatusBar();
    setDockOptions(dockOptions() | QMainWindow::AllowTabbedDocks);
    CreateMonitoringBars();
    SetCommandTexts();
    CreateToolBars();
    LoadLayout();
    HideMonitoringBars();
    long color = load_number(VALUE_COLOR);
    SetColorTheme(color == 1 || color == 2 ? int(color) : 0);

    watches_.push_back(connect(&language_notifier(), &LanguageNotifier::languageChanged, this, [this] { ApplyLanguage(); }));
    // A title set from outside (the login's) is the session's, kept through language changes.
    watches_.push_back(connect(this, &QWidget::windowTitleChanged, this, [this](const QString& title) {
        if (!setting_title_)
            session_title_ = title;
    }));
    // The enabling rules run whenever the focus, the selection of either view or a job changes
    // (the views tell DataMan their selection before these run).
    watches_.push_back(connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (is_child_of(now, tree_))
            last_view_focus_ = frame_rules::Focus::TREE;
        else if (is_child_of(now, list_))
            last_view_focus_ = frame_rules::Focus::LIST;
        UpdateActions();
    }));
    if (auto* list = qobject_cast<CVelmoraListView*>(list_))
        watches_.push_back(connect(list->list(), &QTableWidget::itemSelectionChanged, this, [this] { UpdateActions(); }));
    if (auto* tree = qobject_cast<CVelmoraTreeView*>(tree_))
        watches_.push_back(connect(tree->tree(), &QTreeWidget::currentItemChanged, this, [this] { UpdateActions(); }));
    if (QClipboard* cb = QApplication::clipboard())
        watches_.push_back(connect(cb, &QClipboard::dataChanged, this, [this] { UpdateActions(); }));
    UpdateActions();
    return 0;
}

// The two views: the directory tree selects the directory whose packs the list shows.
QWidget* CMainFrame::CreateTreeView()
{
    auto* tree = new CVelmoraTreeView(this);
    tree->setObjectName(QStringLiteral("treeView"));
    return tree;
}

QWidget* CMainFrame::CreateListView()
{
    auto* list = new CVelmoraListView(this);
    list->setObjectName(QStringLiteral("listView"));
    if (auto* tree = qobject_cast<CVelmoraTreeView*>(tree_))
        tree->setListView(list);
    return list;
}

int CMainFrame::ExportPackToFolder(const std::u16string& folder, bool users_folder)
{
    return pack_commands_ ? pack_commands_->ExportPackToFolder(folder, users_folder) : 1;
}

bool CMainFrame::UploadDroppedFiles(const QMimeData* data, const std::string& directory_id)
{
    return pack_commands_ && pack_commands_->UploadDroppedFiles(data, directory_id);
}

void CMainFrame::RefreshTree()
{
    ++tree_refreshes_;
    if (auto* tree = qobject_cast<CVelmoraTreeView*>(tree_))
        tree->refresh();
}

void CMainFrame::ClearViews()
{
    if (auto* tree = qobject_cast<CVelmoraTreeView*>(tree_))
        tree->Clear();
    if (auto* list = qobject_cast<CVelmoraListView*>(list_))
        list->Clear();
}

void CMainFrame::CreateActions()
{
    for (int id : frame_rules::all_commands()) {
        auto* a = new QAction(this);
        a->setData(id);
        a->setObjectName(QStringLiteral("cmd%1").arg(id));
        a->setIcon(command_icon(id));
        QString keys = QString::fromLatin1(frame_rules::command_shortcut(id));
        if (!keys.isEmpty())
            a->setShortcut(QKeySequence(keys, QKeySequence::PortableText));
        actions_[id] = a;
        if (is_monitoring_bar(id) || (id >= 27680 && id <= 27683)) {
            a->setCheckable(true);
            connect(a, &QAction::triggered, this, [this, id](bool on) { OnCommand(on ? id : -id); });
        } else {
            connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
        }
        addAction(a); // shortcuts work while the menus are closed
    }
    theme_group_ = new QActionGroup(this);
    for (int id : {27013, 27014, 27015}) {
        actions_[id]->setCheckable(true);
        theme_group_->addAction(actions_[id]);
    }
}

void CMainFrame::CreateMenus()
{
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("menuBar"));
    auto fill = [this](QMenu* menu, const std::vector<int>& items, auto& self) -> void {
        for (int item : items) {
            if (item == 0) {
                menu->addSeparator();
            } else if (item < 0) {
                QMenu* sub = menu->addMenu(QString());
                sub->setObjectName(QStringLiteral("menu%1").arg(-item));
                menus_[-item] = sub;
                self(sub, submenu_layouts().at(-item), self);
            } else {
                menu->addAction(actions_.at(item));
            }
        }
        connect(menu, &QMenu::aboutToShow, this, &CMainFrame::UpdateActions);
    };
    for (const MenuLayout& layout : menu_layouts()) {
        QMenu* menu = bar->addMenu(QString());
        menu->setObjectName(QStringLiteral("menu%1").arg(layout.caption));
        menus_[layout.caption] = menu;
        fill(menu, layout.items, fill);
    }
}

void CMainFrame::CreateStatusBar()
{
    QStatusBar* sb = statusBar();
    sb->setObjectName(QStringLiteral("statusBar"));
    progress_ = new CStatusProgressCtrl(sb);
    server_time_ = new QLabel(sb);
    server_time_->setObjectName(QStringLiteral("serverTime"));
    server_time_->setTextFormat(Qt::PlainText);
    server_time_->setAlignment(Qt::AlignCenter);
    server_time_->setMinimumWidth(90);
    login_state_ = new CLoginStateIndicator(sb);
    // A permanent pane: neither a message nor a command's tip hides it.
    session_state_ = new QLabel(sb);
    session_state_->setObjectName(QStringLiteral("sessionState"));
    session_state_->setTextFormat(Qt::PlainText);
    session_state_->setFocusPolicy(Qt::NoFocus);
    session_state_->hide();
    sb->addPermanentWidget(session_state_);
    sb->addPermanentWidget(progress_);
    sb->addPermanentWidget(server_time_);
    sb->addPermanentWidget(login_state_);
}

void CMainFrame::CreateMonitoringBars()
{
    for (const auto& b : frame_rules::monitoring_bars()) {
        auto* bar = new CContextControlBar(b.id, this);
        bar->setWindowIcon(command_icon(b.id));
        if (b.id == 20224 || b.id == 20228) {
            auto* list = new QTreeWidget(bar);
            list->setObjectName(QStringLiteral("list%1").arg(b.id));
            list->setRootIsDecorated(false);
            list->setSelectionMode(QAbstractItemView::SingleSelection);
            list->setSelectionBehavior(QAbstractItemView::SelectRows);
            if (b.id == 20224) {
                list->setColumnCount(3);
                errors_list_ = list;
            } else {
                list->setColumnCount(3);
                list->setColumnWidth(0, 120);
                list->setColumnWidth(1, 150);
                list->setColumnWidth(2, 180);
                users_list_ = list;
            }
            bar->setWidget(list);
        } else {
            CChartDlg* chart = make_chart(b.id, bar);
            chart->setObjectName(QStringLiteral("chart%1").arg(b.id));
            charts_[b.id] = chart;
            bar->setWidget(chart);
        }
        bars_[b.id] = bar;
        addDockWidget(Qt::BottomDockWidgetArea, bar);
        bar->hide();
        watches_.push_back(connect(bar, &QDockWidget::visibilityChanged, this, [this] { UpdateActions(); }));
    }
}

void CMainFrame::CreateToolBars()
{
    // The bars of the stored "Customize" layout, or the default set when none is stored.
    std::vector<QToolBar*> bars;
    customize_create_toolbars(this, actions_, &bars);
    for (int i = 0; i < 4; ++i) {
        QToolBar* tb = i < int(bars.size()) ? bars[std::size_t(i)] : nullptr;
        if (tb && tb != toolbars_[i])
            watches_.push_back(connect(tb, &QToolBar::visibilityChanged, this, [this] { UpdateActions(); }));
        toolbars_[i] = tb;
    }
}

void CMainFrame::OnCustomize()
{
    CCustomizeDlg dlg(this, toolbar_commands_from_actions(actions_));
    if (dlg.exec() != QDialog::Accepted)
        return;
    CreateToolBars();
    DockToolBars();
    UpdateActions();
}

void CMainFrame::DockToolBars()
{
    std::vector<QToolBar*> bars;
    for (QToolBar* tb : toolbars_)
        if (tb)
            bars.push_back(tb);
    customize_dock_toolbars(this, bars);
}

void CMainFrame::LoadLayout()
{
    QByteArray state, geometry;
    if (load_blob(VALUE_PLACEMENT, &geometry))
        restoreGeometry(geometry);
    if (load_blob(VALUE_LAYOUT, &state))
        restoreState(state, LAYOUT_VERSION);
    else
        DockToolBars();
}

void CMainFrame::HideMonitoringBars()
{
    for (auto& [id, bar] : bars_)
        bar->hide();
}

void CMainFrame::SetCommandTexts()
{
    for (auto& [id, a] : actions_) {
        RcCommandTexts t = rc_command_texts(uint32_t(id));
        if (t.menu_text)
            a->setText(to_qstring(*t.menu_text));
        if (t.status_tip)
            a->setStatusTip(to_qstring(*t.status_tip));
        a->setToolTip(t.tooltip ? to_qstring(*t.tooltip) : a->text().remove(QLatin1Char('&')));
    }
    for (auto& [caption, menu] : menus_) {
        std::u16string text = caption == 16104 || caption == 27010 || caption == 27009
                                  ? rc_menu_caption(uint32_t(caption))
                                  : std::u16string(rc_text(uint32_t(caption)));
        menu->setTitle(to_qstring(text));
    }
    for (auto& [id, bar] : bars_)
        bar->setWindowTitle(qtext(rc_label(uint32_t(id))));
    if (errors_list_) {
        errors_list_->setHeaderLabels({qtext(rc_text(16116)), qtext(rc_text(16117)), qtext(rc_text(16118))});
        fit_columns_to_texts(errors_list_);
    }
    if (users_list_) {
        users_list_->setHeaderLabels({qtext(rc_text(16105)), qtext(rc_text(16106)), qtext(rc_text(16107))});
        fit_columns_to_texts(users_list_);
    }
    menuBar()->setWindowTitle(qtext(rc_label(27012)));
    if (!session_state_->isHidden())
        ShowLoginState(); // the word in the new language
    for (int i = 0; i < 4; ++i)
        if (toolbars_[i])
            toolbars_[i]->setWindowTitle(customize_toolbar_title(i));
    ShowTitle();
}

void CMainFrame::ShowTitle()
{
    // The session's title ("Osmundel - holder - user", set at login) holds no translated text.
    setting_title_ = true;
    setWindowTitle(session_title_.isEmpty() ? qtext(rc_text(16101)) : session_title_);
    setting_title_ = false;
}

void CMainFrame::ApplyLanguage()
{
    SetCommandTexts();
    if (auto* list = qobject_cast<CVelmoraListView*>(list_)) {
        list->UpdateColumnTitles();
        list->refresh(); // dates in the new language's form
    }
    if (auto* tree = qobject_cast<CVelmoraTreeView*>(tree_); tree && !tree->statusLine()->text().isEmpty())
        tree->UpdateStatusLine();
    CClientApp::SetHelpFilePath();
    find_->ApplyLanguage();
}

void CMainFrame::OnSearchDlgClosed()
{
    find_->OnSearchDlgClosed();
}

CSearchDlg* CMainFrame::SearchDlg() const
{
    return find_->SearchDlg();
}

QAction* CMainFrame::action(int id) const
{
    auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

CContextControlBar* CMainFrame::MonitoringBar(int id) const
{
    auto it = bars_.find(id);
    return it == bars_.end() ? nullptr : it->second;
}

QToolBar* CMainFrame::ToolBar(int index) const
{
    return index >= 0 && index < 4 ? toolbars_[index] : nullptr;
}

frame_rules::CommandState CMainFrame::CurrentCommandState() const
{
    // The rights questions below may set the error code; a command's failure stays readable.
    KeepErrorCode keep;
    frame_rules::CommandState s;
    const QWidget* focus = QApplication::focusWidget();
    frame_rules::FocusPlace place = frame_rules::FocusPlace::OTHER;
    if (is_child_of(focus, tree_))
        place = frame_rules::FocusPlace::TREE;
    else if (is_child_of(focus, list_))
        place = frame_rules::FocusPlace::LIST;
    else if (!focus || is_child_of(focus, menuBar()) || qobject_cast<const QMenu*>(focus) ||
             qobject_cast<const QToolBar*>(focus) || (focus->parentWidget() && qobject_cast<const QToolBar*>(focus->parentWidget())))
        place = frame_rules::FocusPlace::COMMANDS;
    s.focus = frame_rules::command_focus(place, last_view_focus_);
    const bool logged_in = DataMan::is_logged_in();
    if (logged_in) {
        const char* dir = DataMan::cur_dir_id();
        s.dir_is_root = !dir || !*dir;
        s.dir_writable = DataMan::can_write_dir(dir);
        s.pack_open = DataMan::is_cur_pack_open();
        s.pack_writable = s.pack_open && DataMan::can_write_cur_pack();
        s.admin = DataMan::is_server_admin();
    }
    s.logins_enabled = logins_enabled_;
    s.paste_available = logged_in && clipboard_commands_ && clipboard_commands_->PasteEnabled();
    for (int i = 0; i < 4; ++i)
        s.toolbar_exists[std::size_t(i)] = toolbars_[i] != nullptr;
    return s;
}

void CMainFrame::UpdateActions()
{
    if (actions_.empty())
        return;
    frame_rules::CommandState s = CurrentCommandState();
    for (auto& [id, a] : actions_)
        a->setEnabled(frame_rules::command_enabled(id, s));
    for (auto& [id, bar] : bars_)
        actions_[id]->setChecked(s.admin && bar->isVisible());
    for (int i = 0; i < 4; ++i)
        if (toolbars_[i])
            actions_[27680 + i]->setChecked(toolbars_[i]->isVisible());
    actions_[27013 + theme_]->setChecked(true);
    // The charts sub-menu is unavailable to users who do not administer the server.
    if (auto it = menus_.find(16104); it != menus_.end())
        it->second->menuAction()->setEnabled(s.admin);
}

QMenu* CMainFrame::createPopupMenu()
{
    // The bars' menu: tool bars always, monitoring bars for server administrators only.
    QMenu* menu = QMainWindow::createPopupMenu();
    if (!menu)
        return nullptr;
    KeepErrorCode keep;
    const bool admin = DataMan::is_server_admin();
    if (!admin) {
        for (QAction* a : menu->actions())
            for (auto& [id, bar] : bars_)
                if (a == bar->toggleViewAction())
                    menu->removeAction(a);
    }
    while (!menu->actions().isEmpty() && menu->actions().first()->isSeparator())
        menu->removeAction(menu->actions().first());
    return menu;
}

void CMainFrame::SetStatusText(std::u16string_view text)
{
    if (text.empty())
        statusBar()->clearMessage();
    else
        statusBar()->showMessage(to_qstring(text)); // a status bar message is plain text
}

void CMainFrame::SetStatusProgress(int position)
{
    if (progress_)
        progress_->setValue(std::clamp(position, 0, 100));
}

void CMainFrame::SetColorTheme(int index)
{
    if (index < 0 || index > 2)
        index = 0;
    theme_ = index;
    apply_color_theme(this, index);
    if (QAction* a = action(27013 + index))
        a->setChecked(true);
}

// ---- Commands -----------------------------------------------------------------------------------

void CMainFrame::SetLoginsEnabled(bool enabled)
{
    logins_enabled_ = enabled;
    ShowLoginState();
    UpdateActions();
}

void CMainFrame::OnCommand(int id)
{
    if (id < 0 || is_monitoring_bar(id) || (id >= 27680 && id <= 27683)) {
        int bar_id = std::abs(id);
        bool on = id > 0;
        if (is_monitoring_bar(bar_id)) {
            ToggleMonitoringBar(bar_id, on);
        } else if (QToolBar* tb = ToolBar(bar_id - 27680)) {
            tb->setVisible(on);
        }
        UpdateActions();
        return;
    }
    if (CMainFrameClipboardCommands::Handles(id)) {
        clipboard_commands_->OnCommand(id);
        return;
    }
    if (CMainFramePackCommands::Handles(id)) {
        pack_commands_->OnCommand(id);
        return;
    }
    if (CMainFrameSessionCommands::Handles(id)) {
        session_commands_->OnCommand(id);
        return;
    }
    switch (id) {
    case 57665: // Exit
        close();
        return;
    case 57664:
        if (app_)
            app_->OnAppAbout();
        return;
    case 20232:
        OnLogout();
        return;
    case 27013: case 27014: case 27015:
        SetColorTheme(id - 27013);
        return;
    case 27018:
        OnCustomize();
        return;
    case 20213:
        find_->OnFind();
        return;
    case 27821: case 27824: case 27827: case 27830: case 27833: case 27835:
        for (const auto& b : frame_rules::monitoring_bars())
            if (b.hide_command == id)
                ToggleMonitoringBar(b.id, false);
        UpdateActions();
        return;
    default:
        return;
    }
}

void CMainFrame::ToggleMonitoringBar(int id, bool visible)
{
    CContextControlBar* bar = MonitoringBar(id);
    if (!bar)
        return;
    bar->setVisible(visible);
    unsigned mask = frame_rules::show_mask_of_bar(id);
    QMetaObject::invokeMethod(this, [this, mask] { RefreshStatistics(mask); }, Qt::QueuedConnection);
}

// ---- Monitoring bars and the status timer -------------------------------------------------------

void CMainFrame::ShowAdminBars()
{
    QByteArray state;
    if (load_blob(VALUE_ADMIN_LAYOUT, &state) && restoreState(state, LAYOUT_VERSION)) {
        layout_loaded_ = true;
        return;
    }
    HideMonitoringBars();
    CContextControlBar* first = MonitoringBar(20225);
    addDockWidget(Qt::BottomDockWidgetArea, first);
    for (int id : {20226, 20227, 20224, 20228, 20231})
        tabifyDockWidget(first, MonitoringBar(id));
    for (auto& [id, bar] : bars_)
        bar->show();
    first->raise();
    docked_by_default_ = true;
    UpdateActions();
}

unsigned CMainFrame::GetMonitoringBarsMask() const
{
    unsigned mask = 0;
    for (const auto& b : frame_rules::monitoring_bars()) {
        CContextControlBar* bar = MonitoringBar(b.id);
        // A bar counts as shown while it is open, also behind another tab.
        if (bar && !bar->isHidden())
            mask |= b.bit;
    }
    return mask;
}

void CMainFrame::StartStatusTimer()
{
    timer_->start();
    OnTick();
}

void CMainFrame::StopStatusTimer()
{
    timer_->stop();
    tick_ = 0;
}

bool CMainFrame::StatusTimerRunning() const
{
    return timer_->isActive();
}

void CMainFrame::OnTick()
{
    if (!DataMan::is_logged_in())
        return;
    KeepErrorCode keep;
    unsigned mask = frame_rules::tick_refresh_mask(tick_, DataMan::is_server_admin());
    if (mask) {
        QMetaObject::invokeMethod(
            this,
            [this, mask] {
                // The timer's refresh is nothing the user asked for: it never waits for the
                // user inside its exchanges; a re-login it needs is offered once the user is free.
                {
                    DataMan::UnaskedRequests unasked;
                    RefreshStatistics(mask);
                }
                if (destroyed_ || !DataMan::is_logged_in())
                    return;
                ShowLoginState();
                if (DataMan::relogin_pending())
                    relogin_timer_->start();
                emit refreshEnded(mask);
            },
            Qt::QueuedConnection);
        emit refreshPosted(mask);
    }
    if (tick_ % 10 == 0) {
        char16_t text[64] = {};
        DataMan::get_server_time_text(text, 64);
        server_time_->setText(qtext(text));
    }
    tick_ = frame_rules::next_tick(tick_);
}

int CMainFrame::RefreshStatistics(unsigned mask)
{
    // Skipped, not queued, while a menu is open; also while a refresh runs or the window is gone.
    if (QApplication::activePopupWidget() || in_refresh_ || destroyed_ || !DataMan::is_logged_in())
        return 0;
    in_refresh_ = true;
    unsigned visible = GetMonitoringBarsMask();
    frame_rules::RefreshPlan plan = frame_rules::plan_refresh(
        mask, visible, DataMan::is_admin_cached(DataMan::ADMIN_CACHE_STAT), DataMan::is_admin_cached(DataMan::ADMIN_CACHE_ACTIVE_USERS));
    if (plan.drop_stat)
        DataMan::clear_admin_cache(DataMan::ADMIN_CACHE_STAT);
    if (plan.drop_users)
        DataMan::clear_admin_cache(DataMan::ADMIN_CACHE_ACTIVE_USERS);
    // The status timer and the clock go on while the exchanges pump messages; a refresh posted
    // meanwhile is skipped. A refusal ends the session's server administration: nothing more is
    // asked.
    if (plan.fetch_stat && DataMan::is_server_admin())
        DataMan::get_todays_statistics(nullptr);
    if (plan.fetch_users && DataMan::is_server_admin())
        DataMan::get_active_users(nullptr);
    if (plan.fetch_status)
        DataMan::get_server_status(nullptr);
    if (!destroyed_ && (visible & 0x3F) && !DataMan::is_server_admin()) {
        // The bars are the server administrators'.
        HideMonitoringBars();
        UpdateActions();
        visible = 0;
    }
    if (!destroyed_)
        ShowStatistics(visible);
    in_refresh_ = false;
    return 0;
}

void CMainFrame::ShowStatistics(unsigned visible)
{
    if (visible & DataMan::ADMIN_CACHE_STAT) {
        xml stat;
        if (copy_cached(DataMan::ADMIN_CACHE_STAT, DataMan::get_todays_statistics, &stat) == 0 && stat.is_valid_h0()) {
            if (visible & 0x02) {
                errors_list_->clear();
                stat.sort_h0("Stat/error_list/line", nullptr, xml::SORT_DESCENDING);
                const char* lines = "Stat/error_list/line";
                for (int w = stat.first_h0(lines); w == 0; w = stat.next_h0(lines)) {
                    const char* text = nullptr;
                    stat.get_text_ptr_h0(lines, &text);
                    auto cols = frame_rules::format_error_line(text ? text : "");
                    auto* item = new QTreeWidgetItem(errors_list_);
                    for (int c = 0; c < 3; ++c)
                        item->setText(c, to_qstring(cols[std::size_t(c)]));
                }
                fit_columns_to_texts(errors_list_);
            }
            for (const auto& [id, bit] : {std::pair{20225, 0x01u}, {20226, 0x04u}, {20227, 0x08u}, {20231, 0x10u}})
                if (visible & bit)
                    charts_[id]->SetStatistics(&stat);
        }
    }
    if (visible & DataMan::ADMIN_CACHE_ACTIVE_USERS) {
        xml users;
        if (copy_cached(DataMan::ADMIN_CACHE_ACTIVE_USERS, DataMan::get_active_users, &users) == 0 && users.is_valid_h0()) {
            users_list_->clear();
            xml::handle_t h = 0;
            if (users.open_handle_h0(&h, "ActiveUsers") == 0) {
                for (int w = users.first(h, "ActiveUsers/session"); w == 0; w = users.next(h, "ActiveUsers/session")) {
                    xml::handle_t row = 0;
                    if (users.open_handle(&row, h, "ActiveUsers/session") != 0)
                        continue;
                    auto cols = frame_rules::format_active_user(users, row);
                    users.close_handle(row);
                    auto* item = new QTreeWidgetItem(users_list_);
                    for (int c = 0; c < 3; ++c)
                        item->setText(c, to_qstring(cols[std::size_t(c)]));
                }
                users.close_handle(h);
            }
            fit_columns_to_texts(users_list_);
        }
    }
    xml status;
    if (copy_cached(DataMan::ADMIN_CACHE_SERVER_STATUS, DataMan::get_server_status, &status) == 0 && status.is_valid_h0() &&
        status.exists_h0("server_status/login_enabled")) {
        logins_enabled_ = status.get_bool_h0("server_status/login_enabled");
        ShowLoginState();
        UpdateActions();
    }
}

// ---- Logout, closing and the shut-down -----------------------------------------------------------

void CMainFrame::RunWhenIdle(std::function<void()> fn)
{
    if (!CClientApp::IsBusy() && idle_queue_.empty()) {
        fn();
        return;
    }
    idle_queue_.push_back(std::move(fn));
    idle_timer_->start();
}

void CMainFrame::CheckIdle()
{
    if (CClientApp::IsBusy())
        return;
    idle_timer_->stop();
    auto queue = std::move(idle_queue_);
    idle_queue_.clear();
    for (auto& fn : queue)
        fn();
}

bool CMainFrame::UserIsFree()
{
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget() || CClientApp::IsBusy())
        return false;
    QWidget* focus = QApplication::focusWidget();
    if (auto* edit = qobject_cast<QLineEdit*>(focus))
        return edit->isReadOnly();
    if (auto* edit = qobject_cast<QTextEdit*>(focus))
        return edit->isReadOnly();
    if (auto* edit = qobject_cast<QPlainTextEdit*>(focus))
        return edit->isReadOnly();
    return !qobject_cast<QAbstractSpinBox*>(focus);
}

bool CMainFrame::ReloginMayOpen() const
{
    return frame_rules::offer_relogin_now(presence_->Presence(!UserIsFree()));
}

void CMainFrame::ShowLoginState()
{
    const bool gone = DataMan::relogin_pending();
    const bool unreachable = !gone && DataMan::server_unreachable();
    const QString word = gone ? qtext(rc_text(SESSION_GONE_TEXT)) : unreachable ? to_qstring(DataMan::server_unreachable_text()) : QString();
    if (session_state_->text() != word) {
        // However narrow the window, the pane keeps room for the word's first clause (that the
        // session has ended, that the server cannot be reached); the rest may be cut, and the
        // whole text is its tip.
        session_state_->setText(word);
        session_state_->setToolTip(word);
        qsizetype clause = word.indexOf(u": ");
        const qsizetype sentence = word.indexOf(u". ");
        if (clause < 0 || (sentence >= 0 && sentence < clause))
            clause = sentence;
        session_state_->setMinimumWidth(session_state_->fontMetrics().horizontalAdvance(clause < 0 ? word : word.left(clause + 1)) +
                                        2 * session_state_->margin());
    }
    session_state_->setVisible(!word.isEmpty());
    login_state_->SetState(!word.isEmpty() ? 16113 : logins_enabled_ ? 16114 : 16115);
}

void CMainFrame::OfferPendingRelogin()
{
    if (destroyed_ || !DataMan::relogin_pending()) {
        // Settled (also by a request of the user's own): the status bar shows the session again.
        relogin_timer_->stop();
        if (!destroyed_ && DataMan::is_logged_in())
            ShowLoginState();
        return;
    }
    if (!ReloginMayOpen())
        return;
    // What the user typed so far reaches the windows it was typed in before the dialog opens.
    relogin_timer_->stop();
    QPointer<CMainFrame> self(this);
    QCoreApplication::processEvents();
    if (!self || destroyed_ || !DataMan::relogin_pending())
        return;
    if (!ReloginMayOpen()) {
        relogin_timer_->start();
        return;
    }
    DataMan::ask_relogin();
    if (self && !destroyed_ && DataMan::is_logged_in())
        ShowLoginState();
}

void CMainFrame::SaveLayout(bool save_admin_layout)
{
    QByteArray state = saveState(LAYOUT_VERSION);
    save_blob(VALUE_LAYOUT, state);
    save_blob(VALUE_PLACEMENT, saveGeometry());
    if (save_admin_layout)
        save_blob(VALUE_ADMIN_LAYOUT, state);
}

void CMainFrame::OnLogout()
{
    if (CClientApp::IsBusy()) {
        RunWhenIdle([this] { OnLogout(); });
        return;
    }
    if (destroyed_)
        return;
    // 1. The monitoring bars leave before the login dialog opens; their layout is kept.
    if (layout_loaded_ || docked_by_default_) {
        SaveLayout(true);
        HideMonitoringBars();
        QApplication::processEvents();
        layout_loaded_ = docked_by_default_ = false;
    }
    // 2. No window shows the user's data any more: the search window closes with its results,
    // the clipboard gives up the user's pack, the views, the monitoring lists and the status
    // panes are emptied; the title names no one; the folders chosen to add are forgotten.
    find_->Close();
    clipboard_commands_->DropOwnData();
    forget_added_folders();
    ClearViews();
    errors_list_->clear();
    users_list_->clear();
    session_state_->hide();
    session_title_.clear();
    ShowTitle();
    SetStatusText(u"");
    login_state_->SetState(16113);
    server_time_->clear();
    // 3. Files still open in viewers are finished while the vault can take their changes; the
    // data areas are closed and the user logged out.
    ViewerSession::FinishSessions(this);
    DataMan::close_catalog();
    DataMan::close_admin();
    DataMan::close_cur_ledrin();
    DataMan::close_cur_user();
    DataMan::logout();
    StopStatusTimer();
    UpdateActions();
    // 4. and 5. A new login; cancelled, or the window gone on the way: the program ends.
    if (!app_ || !app_->LoginSequence())
        QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
}

void CMainFrame::DestroyWindowState()
{
    // The monitoring bars' layout is saved only when they were shown in this session, so a
    // session without them keeps the saved one.
    SaveLayout(layout_loaded_ || docked_by_default_);
    save_number(VALUE_LANGUAGE, rc_get_language());
    save_number(VALUE_COLOR, unsigned(theme_));
    StopStatusTimer();
    destroyed_ = true;
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    if (destroyed_) {
        event->accept();
        return;
    }
    // A running handler still uses the window and the DataMan document: the close waits.
    if (CClientApp::IsBusy()) {
        event->ignore();
        if (!close_pending_) {
            close_pending_ = true;
            RunWhenIdle([this] {
                close_pending_ = false;
                close();
            });
        }
        return;
    }
    ViewerSession::FinishSessions(this);
    // The files made for other programs go while the window can still tell what was kept.
    clipboard_commands_->DropOwnData();
    DestroyWindowState();
    event->accept();
    emit windowDestroyed();
}
