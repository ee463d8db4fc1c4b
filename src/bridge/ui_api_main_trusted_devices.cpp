// The settings page's list of remembered devices: list, clear and renew (remove
// is in ui_api_main_ids.cpp), each asked of the host server, which alone reads
// the grants.
#include <boost/asio/io_context.hpp>

#include <string>

#include "bridge/ui_api_main_ids.h"
#include "ipc/client_requests.h"
#include "trusted_devices/management.h"
#include "vexo_common/async_util.h"

namespace ui_api {

namespace {

vexo_common::Result<std::string> ask_host(ipc::TrustedDeviceAction action) {
  boost::asio::io_context io;
  auto r = vexo_common::async_util::block_on(io, ipc::trusted_device_request(std::move(action)));
  if (!r) return r.err();
  return std::move(*r);
}

// The ids of a record-id list JSON (arrays of 32 bytes).
vexo_common::Result<std::vector<ipc::TrustedDeviceId>> ids_of(const std::string& json) {
  auto ids = trusted_devices::parse_record_ids(json);
  if (!ids) return ids.err();
  return std::vector<ipc::TrustedDeviceId>(ids->begin(), ids->end());
}

}  // namespace

vexo_common::Result<std::string> main_get_trusted_devices() { return ask_host(ipc::trusted_device::List{}); }

vexo_common::Status main_clear_trusted_devices() {
  auto r = ask_host(ipc::trusted_device::Clear{});
  if (!r) return r.err();
  return vexo_common::Ok();
}

vexo_common::Status main_renew_trusted_devices(const std::string& json) {
  auto ids = ids_of(json);
  if (!ids) return ids.err();
  auto r = ask_host(ipc::trusted_device::Renew{std::move(*ids)});
  if (!r) return r.err();
  return vexo_common::Ok();
}

}  // namespace ui_api
