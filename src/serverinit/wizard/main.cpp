// osmundel-serverinit: the server initialisation wizard.
#include "client/common/QtUiHooks.h"
#include "client/common/ThemeIcons.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "Win/WinSettings.h"
#include "serverinit/wizard/InitWizard.h"
#include "xml/StrUtil.h"

#include <QApplication>

namespace {

// The wizard's hooks: the fatal path ends the program with its exit code.
class WizardUiHooks : public QtUiHooks {
public:
    void close_main_window(int exit_code) override { QCoreApplication::exit(exit_code); }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QString::fromUtf16(wizard::CAPTION));
    QApplication::setWindowIcon(app_icon()); // every window of the wizard

    // Temporary files and the trace log (emptied at every start) in the wizard's own folder.
    char16_t temp[PATH_BUF_UNITS] = {};
    if (get_temp_dir(temp, PATH_BUF_UNITS) == 0) {
        char16_t work[PATH_BUF_UNITS] = {};
        char16_t log[PATH_BUF_UNITS] = {};
        if (path_join(work, temp, u"OsmundelServerInit", u"Temp")) {
            if (!dir_exists(work))
                dir_create(work);
            set_work_dir(work);
        }
        if (path_join(log, temp, u"OsmundelServerInit", u"OsmundelServerInit.log"))
            trace_open(u16_to_utf8(log).c_str(), "w");
    }
    settings_load_builtin_key();
    rc_install_table(serverinit_rc_rows, serverinit_rc_row_count);
    rc_set_language(rc_user_language_is_hungarian() ? 1 : 0);
    WizardUiHooks hooks;
    install_ui_hooks(&hooks);

    int code = 0;
    {
        CServerInitApp wizard_app;
        code = wizard_app.InitInstance();
    }
    install_ui_hooks(nullptr);
    trace_open(nullptr);
    return code;
}
