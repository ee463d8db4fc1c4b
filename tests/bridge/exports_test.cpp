// The exports of the built libnorvalis.so, called as the UI calls them:
// through the dlopen-only test client.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "bridge_client.h"

namespace {

using bridge::Value;
using bridge_test::BridgeClient;
using List = Value::List;

std::set<std::string> operation_table() {
  std::ifstream in(NORVALIS_OPERATIONS_DEF);
  std::set<std::string> names;
  const std::regex op(R"(^\s*WIRE_OP\((\w+)\))");
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, m, op)) {
      EXPECT_TRUE(names.insert(m[1]).second) << "listed twice: " << m[1];
    }
  return names;
}

std::set<std::string> dynamic_symbols() {
  std::set<std::string> names;
  FILE* nm = popen("nm -D --defined-only " NORVALIS_CORE_LIBRARY, "r");
  if (!nm) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, nm)) {
    char kind = 0;
    char name[1000];
    if (std::sscanf(line, "%*s %c %999s", &kind, name) == 2 && kind != 'A') names.insert(name);
  }
  EXPECT_EQ(pclose(nm), 0);
  return names;
}

TEST(BridgeExports, DynamicSymbolsAreTheOperationTable) {
  const auto table = operation_table();
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(dynamic_symbols(), table);
}

TEST(BridgeExports, AllocatorsGiveZeroFilledRecordsAndNoneForNegativeLengths) {
  auto& core = BridgeClient::get();
  auto* bytes = core.fn<wire_uint_8_list* (*)(int32_t)>("new_uint_8_list_0")(4);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes->len, 4);
  EXPECT_EQ(std::vector<uint8_t>(bytes->ptr, bytes->ptr + 4), std::vector<uint8_t>(4, 0));
  std::free(bytes->ptr);
  std::free(bytes);
  auto* ints = core.fn<wire_int_32_list* (*)(int32_t)>("new_int_32_list_0")(0);
  ASSERT_NE(ints, nullptr);
  EXPECT_NE(ints->ptr, nullptr);
  EXPECT_EQ(ints->len, 0);
  std::free(ints);
  EXPECT_EQ(core.fn<wire_StringList* (*)(int32_t)>("new_StringList_0")(-1), nullptr);
  core.call("free_WireSyncReturn", static_cast<WireSyncReturn*>(nullptr));
}

}  // namespace
