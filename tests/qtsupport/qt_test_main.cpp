// The main of the Qt test binaries: a QApplication on the offscreen platform (unless the
// environment names another), the recording UI hooks until a test installs the program's own,
// and the trace log in a temporary file.
#include "RecordingUiHooks.h"
#include "TestSupport.h"
#include "Sys/SysError.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    RecordingUiHooks hooks;
    install_ui_hooks(&hooks);
    auto trace_path = test_trace_path();
    trace_open(trace_path.c_str(), "w");
    int result = RUN_ALL_TESTS();
    trace_open(nullptr);
    std::filesystem::remove(trace_path);
    install_ui_hooks(nullptr);
    return result;
}
