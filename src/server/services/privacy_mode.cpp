#include "server/services/privacy_mode.h"

#include <utility>


namespace privacy_mode {

namespace {

// The active implementation (PRIVACY_MODE_IMPLS); built on first use from
// the default key's creator.
struct Active {
  bool created = false;
  std::unique_ptr<PrivacyMode> impl;
};

std::unique_ptr<PrivacyMode> create(const std::string& key) {
  PrivacyModeCreator creator = PRIVACY_MODE_CREATOR().with([&](const auto& creators) {
    auto it = creators.find(key);
    return it == creators.end() ? PrivacyModeCreator() : it->second;
  });
  if (!creator) return nullptr;
  return creator(key);
}

vexo_common::Locked<Active>& PRIVACY_MODE_IMPLS() {
  static vexo_common::Locked<Active> active;
  return active;
}

// Runs `f(impl)` with the active implementation (null for none) under the
// privacy-mode lock.
template <class F>
decltype(auto) with_active(F&& f) {
  return PRIVACY_MODE_IMPLS().with([&](Active& a) -> decltype(auto) {
    if (!a.created) {
      a.created = true;
      a.impl = create(DEFAULT_PRIVACY_MODE_IMPL());
    }
    return std::forward<F>(f)(a.impl);
  });
}

}  // namespace

PrivacyMode::~PrivacyMode() = default;

vexo_common::Locked<std::map<std::string, PrivacyModeCreator>>& PRIVACY_MODE_CREATOR() {
  static vexo_common::Locked<std::map<std::string, PrivacyModeCreator>> creators;
  return creators;
}

std::string DEFAULT_PRIVACY_MODE_IMPL() { return std::string(); }

void switch_impl(const std::string& impl_key) {
  with_active([&](std::unique_ptr<PrivacyMode>& impl) {
    if (impl && impl->get_impl_key() == impl_key) return;
    auto next = create(impl_key);
    if (!next) return;
    impl = std::move(next);
  });
}

vexo_common::Result<std::optional<bool>> turn_on_privacy(std::int32_t conn_id) {
  using Answer = vexo_common::Result<std::optional<bool>>;
  auto lift = [](const vexo_common::Result<bool>& r) -> Answer {
    if (!r) return r.err();
    return std::optional<bool>(*r);
  };
  return with_active([&](std::unique_ptr<PrivacyMode>& impl) -> Answer {
    const std::string key = DEFAULT_PRIVACY_MODE_IMPL();
    if (impl) {
      auto on = impl->check_on_conn_id(conn_id);
      if (!on) return on.err();
      if (*on && impl->get_impl_key() == key) return std::optional<bool>(true);
    }
    const std::string active = impl ? impl->get_impl_key() : std::string();
    if (active != key) {
      auto next = create(key);
      if (!next) return vexo_common::Err("Unsupported privacy mode: " + key);
      if (impl) impl->clear();
      impl = std::move(next);
      return lift(impl->turn_on_privacy(conn_id));
    }
    if (!impl) return std::optional<bool>();
    return lift(impl->turn_on_privacy(conn_id));
  });
}

std::optional<vexo_common::Status> turn_off_privacy(std::int32_t conn_id, std::optional<ipc::PrivacyModeState> state) {
  return with_active([&](std::unique_ptr<PrivacyMode>& impl) -> std::optional<vexo_common::Status> {
    if (!impl) return std::nullopt;
    return impl->turn_off_privacy(conn_id, state);
  });
}

void close_other_connections(std::int32_t conn_id, const CloseOtherConnections& close) {
  with_active([&](const std::unique_ptr<PrivacyMode>& impl) {
    if (!impl || impl->pre_conn_id() != conn_id) return;
    close(conn_id);
  });
}

std::optional<std::string> get_privacy_mode_impl_key() {
  return with_active([](const std::unique_ptr<PrivacyMode>& impl) -> std::optional<std::string> {
    if (!impl) return std::nullopt;
    return impl->get_impl_key();
  });
}

bool is_current_privacy_mode_impl(const std::string& impl_key) {
  return with_active(
      [&](const std::unique_ptr<PrivacyMode>& impl) { return impl && impl->get_impl_key() == impl_key; });
}

std::optional<std::int32_t> get_privacy_mode_conn_id() {
  return with_active([](const std::unique_ptr<PrivacyMode>& impl) -> std::optional<std::int32_t> {
    if (!impl) return std::nullopt;
    return impl->pre_conn_id();
  });
}

bool is_in_privacy_mode() {
  return with_active([](const std::unique_ptr<PrivacyMode>& impl) { return impl && impl->pre_conn_id() != 0; });
}

void reset_for_tests() {
  with_active([](std::unique_ptr<PrivacyMode>& impl) { impl.reset(); });
}

}  // namespace privacy_mode
