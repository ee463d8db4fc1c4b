#include "models/generated_bridge/norvalis_platform.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "models/common/debug_print.h"
#include "host/ports.h"

namespace generated_bridge {
namespace {

int32_t record_length(std::size_t n) {
  if (n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("an argument of " + std::to_string(n) + " elements is too long for the core");
  return static_cast<int32_t>(n);
}

// The receiver of a port: each delivered value is read into a Value and goes
// back to the core's allocator at once.
host::PortRuntime::Receiver reading(std::function<void(const Value&)> on_message) {
  return [on_message = std::move(on_message)](host::WireValuePtr message) {
    if (!message) return;
    const Value value = bridge::from_wire(*message);
    message.reset();
    on_message(value);
  };
}

std::shared_ptr<BridgeError> unexpected(const Value& message) {
  return std::make_shared<BridgeError>(kDecodeError, "unexpected reply " + bridge::describe(message));
}

// The action of a reply or stream message: its first element.
std::optional<int32_t> action_of(const Value& message) {
  if (!message.is<Value::List>() || message.list().empty()) return std::nullopt;
  const Value& first = message.list()[0];
  if (first.is<int32_t>()) return first.as<int32_t>();
  if (first.is<int64_t>()) return static_cast<int32_t>(first.as<int64_t>());
  return std::nullopt;
}

// [1, code, message, details] as an error; none when it has another shape.
std::shared_ptr<BridgeError> error_of(const Value& message) {
  const auto& l = message.list();
  if (l.size() < 3 || !l[1].is<std::string>() || !l[2].is<std::string>()) return nullptr;
  return std::make_shared<BridgeError>(l[1].text(), l[2].text(), l.size() > 3 ? l[3] : Value());
}

}  // namespace

// ---- converters -----------------------------------------------------------------------

wire_uint_8_list* NorvalisPlatform::api2wire_uint_8_list(std::span<const uint8_t> bytes) {
  wire_uint_8_list* record = wire_.new_uint_8_list_0(record_length(bytes.size()));
  if (!bytes.empty()) std::memcpy(record->ptr, bytes.data(), bytes.size());
  return record;
}

wire_uint_8_list* NorvalisPlatform::api2wire_String(std::string_view text) {
  return api2wire_uint_8_list({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

wire_uint_8_list* NorvalisPlatform::api2wire_opt_String(const std::optional<std::string>& text) {
  return text ? api2wire_String(*text) : nullptr;
}

wire_uint_8_list* NorvalisPlatform::api2wire_Uuid(const SessionId& id) { return api2wire_uint_8_list(id.bytes()); }

wire_int_32_list* NorvalisPlatform::api2wire_int_32_list(std::span<const int32_t> ints) {
  wire_int_32_list* record = wire_.new_int_32_list_0(record_length(ints.size()));
  if (!ints.empty()) std::memcpy(record->ptr, ints.data(), ints.size() * sizeof(int32_t));
  return record;
}

wire_StringList* NorvalisPlatform::api2wire_StringList(const std::vector<std::string>& texts) {
  wire_StringList* record = wire_.new_StringList_0(record_length(texts.size()));
  for (std::size_t i = 0; i < texts.size(); ++i) record->ptr[i] = api2wire_String(texts[i]);
  return record;
}

// ---- replies --------------------------------------------------------------------------

NorvalisPlatform::Reply NorvalisPlatform::read_reply(const Value& message) {
  const auto action = action_of(message);
  if (action == 0 && message.list().size() >= 2) return Reply{message.list()[1], nullptr};
  if (action == 1) {
    if (auto error = error_of(message)) return Reply{std::nullopt, std::move(error)};
  }
  return Reply{std::nullopt, unexpected(message)};
}

int64_t NorvalisPlatform::open_reply_port(std::function<void(const Value&)> on_message) {
  return host::PortRuntime::instance().open(reading(std::move(on_message)), /*one_shot=*/true);
}

Value NorvalisPlatform::take_sync_return(Op op, WireSyncReturn* record) {
  if (!record) throw sync_abort(op, "the core returned no result record");
  Value result = bridge::from_wire(*record);
  wire_.free_WireSyncReturn(record);  // the one release of this record
  if (!result.is<Value::List>() || result.list().size() != 2 || !result.list()[1].is<bool>())
    throw sync_abort(op, ("a synchronous result is not [value, ok]: " + bridge::describe(result)).c_str());
  const Value& value = result.list()[0];
  if (!result.list()[1].as<bool>()) {
    if (!value.is<std::string>())
      throw sync_abort(op, ("a failed synchronous call gave no text: " + bridge::describe(value)).c_str());
    throw BridgeError(kExecuteSync, value.text());
  }
  return value;
}

BridgeError NorvalisPlatform::sync_abort(Op op, const char* what) {
  return BridgeError(kExecuteSyncAbort, what, Value("in " + task_meta(op).export_name() + "\n" + app::currentStack()));
}

// ---- streams --------------------------------------------------------------------------

StreamMessage read_stream_message(const Value& message) {
  const auto action = action_of(message);
  if (action == 0 && message.list().size() >= 2) return {StreamMessage::Kind::Item, message.list()[1], nullptr};
  if (action == 1) {
    if (auto error = error_of(message)) return {StreamMessage::Kind::Error, {}, std::move(error)};
  }
  if (action == 2) return {StreamMessage::Kind::End, {}, nullptr};
  return {StreamMessage::Kind::Error, {}, unexpected(message)};
}

namespace detail {

void end_stream(StreamState& state) {
  if (!state.active) return;
  state.active = false;
  close_port(state.port);
}

int64_t open_stream_port(std::function<void(const Value&)> on_message) {
  return host::PortRuntime::instance().open(reading(std::move(on_message)), /*one_shot=*/false);
}

void close_port(int64_t port) { host::PortRuntime::instance().close(port); }

}  // namespace detail

void report_callback_failure(const std::string& operation, const char* what) {
  app::debugPrint("callback of " + operation + " failed: " + what);
}

}  // namespace generated_bridge
