// A second process for the configuration-store tests. Its HOME is set by the
// test; the first argument is the machine-ID file to use.
//   identity <machine-id>                 prints "id=<id> pk=<base64 public key>"
//   options <machine-id> <n> <tag>       n whole-map option stores (and main-file stores)
//   grants <machine-id> <n> <tag>        n changes of the trusted-device grants
//   option <machine-id> <n> <tag>        n single options "<tag>-<i>" set one by one
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vexo_common/config.h"

using namespace vexo_common::config;
namespace ps = vexo_common::password_security;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  ps::set_machine_id_files_for_tests({argv[2]});
  if (mode == "identity") {
    std::string id = Config::get_id();
    KeyPair kp = Config::get_key_pair();
    std::printf("id=%s pk=%s\n", id.c_str(), ps::base64_encode(kp.public_key).c_str());
    return 0;
  }
  if (argc < 5) return 2;
  int n = std::atoi(argv[3]);
  std::string tag = argv[4];
  if (mode == "options") {
    for (int i = 0; i < n; ++i) {
      std::string v = tag + "-" + std::to_string(i);
      // Two keys that must always agree, and padding whose length varies, so a
      // torn or mixed file would show.
      Config::set_options({{"writer", v}, {"check", v}, {"pad", std::string(static_cast<size_t>(i % 7) * 300, 'p')}});
      Config::set_host_key_confirmed("host-" + tag, i % 2 == 0);
    }
    std::printf("done\n");
    return 0;
  }
  if (mode == "option") {
    for (int i = 0; i < n; ++i) Config::set_option(tag + "-" + std::to_string(i), "v");
    std::printf("done\n");
    return 0;
  }
  if (mode == "grants") {
    for (int i = 0; i < n; ++i) {
      Config2 trust;
      trust.trusted_devices_v2 = TomlValue::from_string(tag + "-" + std::to_string(i));
      auto st = Config2::set_trusted_devices(trust);
      if (!st) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 1;
      }
    }
    std::printf("done\n");
    return 0;
  }
  return 2;
}
