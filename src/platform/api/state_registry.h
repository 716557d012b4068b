#pragma once
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace platform {

// One value per type. Registering a type a second time keeps the first value.
class StateRegistry {
 public:
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value, or null when the type was never registered.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace platform
