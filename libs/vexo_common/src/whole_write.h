// A completion condition for asio::async_write that offers the kernel all
// that is left of the buffers at each try. Asio's own transfer_all offers at
// most 64 KiB a time, which splits every larger block into 64 KiB writes
// plus a small tail that crosses as a segment (and a wake-up of the reader)
// of its own. Included only by sources that already use Asio's writes.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <limits>

namespace vexo_common {

struct WholeRest {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

}  // namespace vexo_common
