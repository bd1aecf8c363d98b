#pragma once

// Libraries the shell needs for some jobs only (the HTTP client, the control server) are opened on
// their first use rather than by the loader: with the TLS stacks they bring, linking them would
// cost the start-up of every run about 20 ms before main() is reached.

#include "platform/result.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace velmara {

// A library opened once and kept for the life of the process: functions taken from it stay valid.
class SharedLibrary {
  public:
    static Result<SharedLibrary> open(const char* soname);

    // Fills the pointer with the named function's address.
    template <typename Function> Status bind(const char* name, Function& function) const {
        auto address = symbol(name);
        if (!address)
            return std::move(address).take_error();
        // POSIX guarantees that a function's address from dlsym can be used through this cast.
        function = reinterpret_cast<Function>(*address);
        return {};
    }

  private:
    explicit SharedLibrary(void* handle, std::string soname)
        : m_handle(handle), m_soname(std::move(soname)) {}
    Result<void*> symbol(const char* name) const;

    void* m_handle = nullptr;
    std::string m_soname;
};

// Loads a table of functions once, on the first call, and keeps the outcome: a library that could
// not be opened is not tried again.
template <typename Table> class LazyTable {
  public:
    using Loader = Result<Table> (*)();
    explicit LazyTable(Loader loader) : m_loader(loader) {}

    Result<const Table*> get() {
        std::call_once(m_once, [this] { m_outcome.emplace(m_loader()); });
        if (!*m_outcome)
            return m_outcome->error();
        return &m_outcome->value();
    }

  private:
    Loader m_loader;
    std::once_flag m_once;
    std::optional<Result<Table>> m_outcome;
};

} // namespace velmara
