// GTK for the host-layer tests: one Xvfb per test process, started on first
// use, with GTK opened on it (X11 backend) and both closed when the process's
// tests end.
#pragma once

#include <gtest/gtest.h>

#include <functional>

namespace hosttest {

// True once GTK runs on the test's own X server.
bool gtk_on_xvfb();

// Runs the default main context until `done` holds, at most `max_iterations`
// non-blocking iterations apart from the ones that block for X events.
// Answers whether `done` came true.
bool iterate_until(const std::function<bool()>& done, int max_iterations = 10000);

}  // namespace hosttest

#define REQUIRE_GTK() \
  if (!hosttest::gtk_on_xvfb()) GTEST_SKIP() << "no X server for GTK"
