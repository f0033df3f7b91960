// The main of a test binary whose every test runs in a private network
// namespace (netns.h): entered before any test, or any thread, starts.
#include <gtest/gtest.h>

#include <cstdio>

#include "internal/testing/netns.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (auto err = korvel::testing::EnterPrivateNetwork()) {
    std::fprintf(stderr, "cannot create a private network namespace: %s\n", err->c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
