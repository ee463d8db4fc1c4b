// A UI process that ends while its wallpaper test still has the wallpaper
// removed: it asks the core (loaded with dlopen only) to remove the
// wallpaper for ten minutes, waits until the settings file given as its
// argument shows it removed, says "removed" and returns from main.
#include <chrono>
#include <cstdio>
#include <string>

#include "bridge_client.h"
#include "test_support.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  auto& core = bridge_test::BridgeClient::get();
  core.await("wire_main_test_wallpaper", std::uint64_t{600});
  const bool removed = testsupport::wait_until(
      [&] { return testsupport::read_file(argv[1]).find("picture-options='none'") != std::string::npos; },
      std::chrono::seconds(20));
  if (!removed) return 2;
  std::puts("removed");
  std::fflush(stdout);
  return 0;
}
