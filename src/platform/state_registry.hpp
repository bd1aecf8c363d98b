#pragma once

// State objects registered once at setup and looked up by type from every thread.

#include "platform/fail_fast.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace velmara {

class StateRegistry {
  public:
    template <typename T> void manage(std::shared_ptr<T> state) {
        std::lock_guard lock(m_mutex);
        m_states.emplace(std::type_index(typeid(T)), std::move(state));
    }

    template <typename T> std::shared_ptr<T> try_get() const {
        std::lock_guard lock(m_mutex);
        auto it = m_states.find(std::type_index(typeid(T)));
        if (it == m_states.end())
            return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // A state that was never registered is a broken invariant: setup registers them all before
    // any page can call.
    template <typename T> T& get() const {
        auto state = try_get<T>();
        if (!state)
            fail_fast(std::string("state not managed: ") + typeid(T).name());
        return *state;
    }

  private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

} // namespace velmara
