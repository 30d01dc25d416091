// The main of the Qt test binaries: a QApplication on the offscreen platform (unless the
// environment names another), the recording UI hooks until a test installs the program's own,
// the trace log in a temporary file, and a configuration folder of the run's own: neither the
// toolkit's settings (its file dialog's folders) nor the programs' settings touch the user's.
#include "TestSupport.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Before the application: the toolkit reads the folder of its settings once per process.
    TempDir config;
    setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return run_tests_with_test_trace();
}
