// The operation table against the built core library: every operation the UI
// binds is an export of that name unless its row says the core does not
// export it yet, and every "wire_" export of the library is bound.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "models/generated_bridge/operation_table.h"

namespace {

using generated_bridge::all_task_meta;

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
    if (!meta.exported) {
      EXPECT_FALSE(symbols.contains(name)) << name << " is exported but its row says it is not";
      continue;
    }
    EXPECT_NE(::dlsym(core, name.c_str()), nullptr) << name << " is bound by the UI but not exported";
    EXPECT_TRUE(symbols.contains(name)) << name;
  }
  for (const char* support : {"new_uint_8_list_0", "new_int_32_list_0", "new_StringList_0", "free_WireSyncReturn",
                              "norvalis_set_post_function", "session_get_rgba"})
    EXPECT_TRUE(symbols.contains(support)) << support;
}

TEST(AppBridgeExports, EveryCoreOperationIsBound) {
  std::set<std::string> bound;
  for (const auto& meta : all_task_meta()) bound.insert(meta.export_name());
  for (const auto& symbol : dynamic_symbols(NORVALIS_CORE_LIBRARY)) {
    if (!symbol.starts_with("wire_")) continue;
    EXPECT_TRUE(bound.contains(symbol)) << symbol << " is not bound";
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
