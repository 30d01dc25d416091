// The main of every test binary: tests run with the recording UI hooks installed, so no library
// call can block on a dialog, and with the trace log in a temporary file.
#include "RecordingUiHooks.h"
#include "TestSupport.h"
#include "Sys/SysError.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

int main(int argc, char** argv)
{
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
