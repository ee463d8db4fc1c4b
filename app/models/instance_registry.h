// A window's registry of shared objects, found by type and an optional text
// tag: the main window's tab controller, the settings page's controllers, the
// observables that several views of one window follow. One per engine (each
// window keeps its own); touched only on the engine's loop. Header only.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace app::models {

class InstanceRegistry {
 public:
  InstanceRegistry() = default;
  InstanceRegistry(const InstanceRegistry&) = delete;
  InstanceRegistry& operator=(const InstanceRegistry&) = delete;
  // The objects go one at a time, each after it has left the map: a view held
  // by one of them (a page in the tab controller) still looks up or removes
  // its own registrations when it goes.
  ~InstanceRegistry() {
    while (!objects_.empty()) objects_.extract(objects_.begin());
  }
  // Stores `object` under its type and tag, replacing what was there.
  template <class T>
  std::shared_ptr<T> put(std::shared_ptr<T> object, const std::string& tag = {}) {
    objects_[Key{std::type_index(typeid(T)), tag}] = object;
    return object;
  }
  // The object, or null when none is registered.
  template <class T>
  std::shared_ptr<T> tryFind(const std::string& tag = {}) const {
    auto it = objects_.find(Key{std::type_index(typeid(T)), tag});
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // The object; throws std::out_of_range when none is registered.
  template <class T>
  std::shared_ptr<T> find(const std::string& tag = {}) const {
    auto p = tryFind<T>(tag);
    if (!p) throw std::out_of_range(std::string("nothing registered for ") + typeid(T).name() + " '" + tag + "'");
    return p;
  }
  template <class T>
  bool isRegistered(const std::string& tag = {}) const {
    return objects_.count(Key{std::type_index(typeid(T)), tag}) > 0;
  }
  // Answers whether something was removed.
  template <class T>
  bool remove(const std::string& tag = {}) {
    // The object goes after it has left the map (see the destructor).
    return !objects_.extract(Key{std::type_index(typeid(T)), tag}).empty();
  }

 private:
  struct Key {
    std::type_index type;
    std::string tag;
    bool operator<(const Key& o) const { return type != o.type ? type < o.type : tag < o.tag; }
  };
  std::map<Key, std::shared_ptr<void>> objects_;
};

}  // namespace app::models
