// Requests a real host server (`norvalis --server`) answers on its main
// channel from its own state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "ipc/channel.h"
#include "real_host.h"
#include "vexo_common/async_util.h"

TEST(HostRequests, RemoteModifyIsNullWithoutControllers) {
  if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
  e2etest::RealHost host("320x240x24");
  ASSERT_TRUE(host.x_ok());
  auto st = host.start("Requests-Pass-5");
  ASSERT_TRUE(st) << st.error();
  boost::asio::io_context io;
  auto answer = vexo_common::async_util::block_on(io, []() -> vexo_common::Task<vexo_common::Result<std::optional<ipc::Data>>> {
    auto conn = co_await ipc::connect(1000, "");
    if (!conn) co_return conn.err();
    if (auto sent = co_await conn->send(ipc::Data(ipc::data::ControlPermissionsRemoteModify{})); !sent)
      co_return sent.err();
    co_return co_await conn->next_timeout(5000);
  }());
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(*answer);
  // No connection carries control permissions: none decides, which is not a
  // refusal.
  EXPECT_EQ(**answer, ipc::Data(ipc::data::ControlPermissionsRemoteModify{std::nullopt})) << (*answer)->debug_text();
}
