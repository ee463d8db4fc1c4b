// Forward declarations of the Asio coroutine types, for headers that declare
// coroutine functions without pulling in Asio. Code that awaits them includes
// async_util.h.
#pragma once

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace vexo_common {
// boost::asio::awaitable<T> on the default executor, spelled out so that the
// forward declaration above serves.
template <class T>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;
}  // namespace vexo_common
