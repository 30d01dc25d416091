// The main of the Qt test binaries: a QApplication on the offscreen platform (unless the
// environment names another), the recording UI hooks until a test installs the program's own,
// and the trace log in a temporary file.
#include "TestSupport.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return run_tests_with_test_trace();
}
