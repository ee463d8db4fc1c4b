// A login's rights as one set: each right travels in the field of its own
// name on the channel and comes back as the same right.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipc/data.h"

namespace ipc {
namespace {

using vexo_common::Permission;
using vexo_common::Permissions;

TEST(LoginPermissions, EachRightTravelsInTheFieldOfItsName) {
  for (Permission p : vexo_common::kAllPermissions) {
    const std::string name(vexo_common::permission_name(p));
    SCOPED_TRACE(name);
    EXPECT_EQ(vexo_common::permission_from_name(name), p);
    Permissions one;
    one.set(p);
    data::Login login;
    login.id = 4;
    data::set_permissions(login, one);
    const auto fields = nlohmann::json::parse(Data(login).to_json()).at("c");
    for (Permission q : vexo_common::kAllPermissions)
      EXPECT_EQ(fields.at(std::string(vexo_common::permission_name(q))).get<bool>(), q == p);
    auto back = Data::deserialize(Data(login).to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(data::permissions_of(std::get<data::Login>(*back)), one);
  }
  EXPECT_FALSE(vexo_common::permission_from_name("file_transfer_enabled"));
}

}  // namespace
}  // namespace ipc
