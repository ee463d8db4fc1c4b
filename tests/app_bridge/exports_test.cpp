// The operation table against the built core library: every operation the UI
// binds is an export of that name, and every "wire_" export of the library
// is either bound or one the UI is known to leave alone.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "generated_bridge/operation_table.h"

namespace {

using generated_bridge::all_task_meta;

// Operations of the table whose core side is built by later work (the
// account login, the address-book and group caches and trusted devices).
// Once the core exports one, the check below covers it; remove it here then.
const std::set<std::string> kNotYetInCore = {
    "main_account_auth", "main_account_auth_cancel", "main_account_auth_result", "main_load_ab",
    "main_save_ab", "main_clear_ab", "main_load_group", "main_save_group", "main_clear_group",
    "main_get_trusted_devices", "main_renew_trusted_devices", "main_clear_trusted_devices"};

// Exports of the core that the UI does not bind.
const std::set<std::string> kUnbound = {
    "wire_stop_global_event_stream", "wire_send_url_scheme", "wire_session_get_common",
    "wire_session_load_last_transfer_jobs", "wire_is_disable_installation", "wire_is_preset_password_mobile_only",
    "wire_main_clip_cursor", "wire_main_create_shortcut", "wire_main_deploy_device", "wire_main_get_data_dir_ios",
    "wire_main_get_hard_option", "wire_main_get_lan_peers", "wire_main_get_new_version", "wire_main_get_options_sync",
    "wire_main_get_software_update_url", "wire_main_goto_install", "wire_main_is_installed_daemon",
    "wire_main_is_installed_lower_version", "wire_main_is_root", "wire_main_set_options",
    "wire_main_set_peer_option_sync", "wire_main_start_ipc_url_server", "wire_main_stop_service",
    "wire_main_update_me"};

std::set<std::string> dynamic_symbols(const std::string& library) {
  std::set<std::string> out;
  const std::string cmd = "nm -D --defined-only '" + library + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string l(line);
    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.back()))) l.pop_back();
    out.insert(l.substr(l.find_last_of(' ') + 1));
  }
  return out;
}

// The lowerCamel form of an operation name: "_x" becomes "X", and a letter
// after a digit is upper case ("send2fa" is "send2Fa").
std::string lower_camel(const std::string& name) {
  std::string out;
  bool upper = false;
  char prev = 0;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      const bool after_digit = std::isdigit(static_cast<unsigned char>(prev)) && std::isalpha(static_cast<unsigned char>(c));
      out += (upper || after_digit) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
    prev = c;
  }
  return out;
}

TEST(AppBridgeExports, EveryBoundOperationIsExportedByTheCore) {
  void* core = ::dlopen(NORVALIS_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(core, nullptr) << ::dlerror();
  const auto symbols = dynamic_symbols(NORVALIS_CORE_LIBRARY);
  ASSERT_TRUE(symbols.contains("norvalis_core_main")) << "nm -D gave no symbols";
  for (const auto& meta : all_task_meta()) {
    const std::string name = meta.export_name();
    if (kNotYetInCore.contains(std::string(meta.name))) continue;
    EXPECT_NE(::dlsym(core, name.c_str()), nullptr) << name << " is bound by the UI but not exported";
    EXPECT_TRUE(symbols.contains(name)) << name;
  }
  for (const char* support : {"new_uint_8_list_0", "new_int_32_list_0", "new_StringList_0", "free_WireSyncReturn",
                              "norvalis_set_post_function", "session_get_rgba"})
    EXPECT_TRUE(symbols.contains(support)) << support;
}

TEST(AppBridgeExports, EveryCoreOperationIsBoundOrKnownUnbound) {
  std::set<std::string> bound;
  for (const auto& meta : all_task_meta()) bound.insert(meta.export_name());
  for (const auto& symbol : dynamic_symbols(NORVALIS_CORE_LIBRARY)) {
    if (!symbol.starts_with("wire_")) continue;
    EXPECT_TRUE(bound.contains(symbol) || kUnbound.contains(symbol)) << symbol << " is neither bound nor known";
  }
}

TEST(AppBridgeExports, TableRowsAreUniqueAndNamedInLowerCamel) {
  std::set<std::string_view> names, methods;
  for (const auto& meta : all_task_meta()) {
    EXPECT_TRUE(names.insert(meta.name).second) << meta.name;
    EXPECT_TRUE(methods.insert(meta.method).second) << meta.method;
    EXPECT_EQ(meta.method, lower_camel(std::string(meta.name)));
  }
  EXPECT_EQ(lower_camel("session_send2fa"), "sessionSend2Fa");
  EXPECT_EQ(lower_camel("main_has_valid_2fa_sync"), "mainHasValid2FaSync");
}

}  // namespace
