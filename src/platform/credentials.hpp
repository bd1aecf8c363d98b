#pragma once

// The operating system's credential store: one secret per service and user. On Linux it is the
// Secret Service; tests use an in-memory store behind the same interface.

#include "platform/result.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace velmara {

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // Any thread; may block. Nothing when no secret is stored.
    virtual Result<std::optional<std::string>> read(const std::string& service, const std::string& user) = 0;
    virtual Status store(const std::string& service, const std::string& user, const std::string& secret) = 0;
    virtual Status remove(const std::string& service, const std::string& user) = 0;
};

inline Error no_credential_store_error() {
    return make_error(ErrorKind::no_credential_store, "no credential store");
}

// The store of a system without one: every call fails with "no credential store".
class NoCredentialStore final : public CredentialStore {
  public:
    Result<std::optional<std::string>> read(const std::string&, const std::string&) override {
        return no_credential_store_error();
    }
    Status store(const std::string&, const std::string&, const std::string&) override {
        return no_credential_store_error();
    }
    Status remove(const std::string&, const std::string&) override { return no_credential_store_error(); }
};

class MemoryCredentialStore final : public CredentialStore {
  public:
    Result<std::optional<std::string>> read(const std::string& service, const std::string& user) override {
        std::lock_guard lock(m_mutex);
        if (m_fail)
            return make_error(*m_fail);
        auto it = m_secrets.find({service, user});
        if (it == m_secrets.end())
            return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    Status store(const std::string& service, const std::string& user, const std::string& secret) override {
        std::lock_guard lock(m_mutex);
        if (m_fail)
            return make_error(*m_fail);
        m_secrets[{service, user}] = secret;
        return {};
    }
    Status remove(const std::string& service, const std::string& user) override {
        std::lock_guard lock(m_mutex);
        if (m_fail)
            return make_error(*m_fail);
        m_secrets.erase({service, user});
        return {};
    }
    // Every later call fails with the text; nothing to work again.
    void set_failure(std::optional<std::string> text) {
        std::lock_guard lock(m_mutex);
        m_fail = std::move(text);
    }

  private:
    std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::string> m_secrets;
    std::optional<std::string> m_fail;
};

} // namespace velmara
