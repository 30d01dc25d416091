// The main of every test binary: tests run with the recording UI hooks installed, so no library
// call can block on a dialog, and with the trace log in a temporary file.
#include "TestSupport.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return run_tests_with_test_trace();
}
