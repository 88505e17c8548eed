#pragma once

// The former name of the tests' log capture, kept for suites written against it: it is the one
// capture of tests/common. New code includes "common/log_capture.h" and uses
// qov::test::LogCapture.

#include "common/log_capture.h"

namespace qov::testing {
using LogRecorder = ::qov::test::LogCapture;
}  // namespace qov::testing
