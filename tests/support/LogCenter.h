#pragma once

#include <gtest/gtest.h>

#include "common/Logger.h"

namespace rv::test {

// The fixture of every test that touches the process-wide log center, directly or through a
// unit that logs there: the center is as program start leaves it when the test begins, and
// again when it ends, so that no test sees another's levels, directory or open files.
class TLogCenterTest : public ::testing::Test {
 protected:
  TLogCenterTest() { GlobalLoggerCenter().ResetForTesting(); }
  ~TLogCenterTest() override { GlobalLoggerCenter().ResetForTesting(); }
};

}  // namespace rv::test
