// Per-peer session state that several parts of one window read and write
// without sharing an owner (toolbar, page, tab bar, event dispatcher, models).
// Each value is an Observable kept in the window's registry, addressed by its
// value type and a tag made of a fixed prefix and the peer ID. One registry per
// engine (window); touched only on the engine's loop. Header only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>

#include "models/common/observable.h"

namespace app {

// `find` of a value that is not registered.
class SharedStateMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The window's registry of observable values, keyed by type and tag.
class SharedStates {
 public:
  // Registers a new observable holding `initial` under (T, tag); an existing
  // one is kept and answered (its value untouched).
  template <class T>
  Observable<T>& put(const std::string& tag, T initial) {
    auto key = std::make_pair(std::type_index(typeid(T)), tag);
    auto it = values_.find(key);
    if (it == values_.end()) {
      it = values_.emplace(key, std::shared_ptr<void>(std::make_shared<Observable<T>>(std::move(initial)))).first;
    }
    return *static_cast<Observable<T>*>(it->second.get());
  }
  // The registered observable; throws SharedStateMissing when there is none.
  template <class T>
  Observable<T>& find(const std::string& tag) {
    auto* p = tryFind<T>(tag);
    if (!p) throw SharedStateMissing("no shared state registered under '" + tag + "'");
    return *p;
  }
  template <class T>
  Observable<T>* tryFind(const std::string& tag) {
    auto it = values_.find(std::make_pair(std::type_index(typeid(T)), tag));
    return it == values_.end() ? nullptr : static_cast<Observable<T>*>(it->second.get());
  }
  template <class T>
  bool contains(const std::string& tag) const {
    return values_.count(std::make_pair(std::type_index(typeid(T)), tag)) != 0;
  }
  // Removes the entry when there is one. Listeners keep their (inert)
  // subscriptions.
  template <class T>
  void remove(const std::string& tag) {
    values_.erase(std::make_pair(std::type_index(typeid(T)), tag));
  }
  std::size_t size() const { return values_.size(); }

 private:
  std::map<std::pair<std::type_index, std::string>, std::shared_ptr<void>> values_;
};

namespace shared_state {

// One per-peer holder kind: its tag prefix and initial value. `keepOnInit`
// keeps the value of an existing holder when the set is created again.
template <class T>
struct Holder {
  const char* prefix;
  T initial;
  bool keepOnInit = false;

  std::string tag(const std::string& peerId) const { return prefix + peerId; }
  // Creates the holder (an existing one is reset to the initial value unless
  // keepOnInit).
  Observable<T>& init(SharedStates& s, const std::string& peerId) const {
    const bool existed = s.contains<T>(tag(peerId));
    Observable<T>& o = s.put<T>(tag(peerId), initial);
    if (existed && !keepOnInit) o.set(initial);
    return o;
  }
  // Throws SharedStateMissing when the peer has none.
  Observable<T>& find(SharedStates& s, const std::string& peerId) const { return s.find<T>(tag(peerId)); }
  Observable<T>* tryFind(SharedStates& s, const std::string& peerId) const { return s.tryFind<T>(tag(peerId)); }
  // Sets the value when the holder exists; answers whether it did.
  bool trySet(SharedStates& s, const std::string& peerId, T v) const {
    if (auto* o = tryFind(s, peerId)) {
      o->set(std::move(v));
      return true;
    }
    return false;
  }
  void remove(SharedStates& s, const std::string& peerId) const { s.remove<T>(tag(peerId)); }
};

// The holders of one peer's session view. The privacy-mode text is the
// implementation in force on the peer, empty when off.
inline const Holder<std::string> PrivacyModeState{"privacy_mode_", "", true};
inline const Holder<bool> BlockInputState{"block_input_", false};
inline const Holder<std::int64_t> CurrentDisplayState{"current_display_", 0};
inline const Holder<bool> KeyboardEnabledState{"keyboard_enabled_", true};
inline const Holder<bool> ShowRemoteCursorState{"show_remote_cursor_", false};
inline const Holder<bool> ShowRemoteCursorLockState{"show_remote_cursor_lock_", false};
inline const Holder<bool> RemoteCursorMovedState{"remote_cursor_moved_", false};
inline const Holder<std::string> FingerprintState{"fingerprint_", ""};
inline const Holder<bool> ZoomCursorOption{"peer_{zoom-cursor}_", false};
inline const Holder<std::int64_t> UnreadChatCountState{"unread_chat_count_", 0};

// A per-peer toggle option kept as a holder ("peer_{<option>}_<peer ID>").
inline std::string peerBoolOptionTag(const std::string& option, const std::string& peerId) {
  return "peer_{" + option + "}_" + peerId;
}

// Creates the set of one peer's holders (in the order the page expects).
void initSharedStates(SharedStates& s, const std::string& peerId);
// Deletes the peer's holders; nothing happens for those that do not exist.
void removeSharedStates(SharedStates& s, const std::string& peerId);

// The number of remote sessions open in the window (one per window).
inline constexpr const char* kRemoteCountTag = "remote_count_";
// Sets the count to 1, registering it when needed.
void initRemoteCount(SharedStates& s);

}  // namespace shared_state

// The security and path of a session's connection, as three texts that read
// "InvalidValueStr" until set. Registered per peer under
// "connection_type_<peer ID>".
struct ConnectionType {
  static constexpr const char* kInvalid = "InvalidValueStr";
  Observable<std::string> secure{kInvalid};
  Observable<std::string> direct{kInvalid};
  Observable<std::string> streamType{kInvalid};

  void setSecure(bool v) { secure.set(v ? "secure" : "insecure"); }
  void setDirect(bool v) { direct.set(v ? "" : "_relay"); }
  void setStreamType(std::string v) { streamType.set(std::move(v)); }
  bool isValid() const {
    return secure.get() != kInvalid && direct.get() != kInvalid && streamType.get() != kInvalid;
  }
};

// The per-peer ConnectionType registrations of a window.
class ConnectionTypeStates {
 public:
  static std::string tag(const std::string& peerId) { return "connection_type_" + peerId; }
  // Creates (or resets) the peer's record.
  ConnectionType& init(const std::string& peerId) {
    auto& p = map_[tag(peerId)];
    p = std::make_unique<ConnectionType>();
    return *p;
  }
  // Throws SharedStateMissing when none is registered.
  ConnectionType& find(const std::string& peerId) {
    auto* p = tryFind(peerId);
    if (!p) throw SharedStateMissing("no connection type registered for '" + peerId + "'");
    return *p;
  }
  ConnectionType* tryFind(const std::string& peerId) {
    auto it = map_.find(tag(peerId));
    return it == map_.end() ? nullptr : it->second.get();
  }
  void remove(const std::string& peerId) { map_.erase(tag(peerId)); }

 private:
  std::map<std::string, std::unique_ptr<ConnectionType>> map_;
};

}  // namespace app
