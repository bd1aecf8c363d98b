/*
 * Keeps the sign-in token in the platform credential store, keyed by the account's service and
 * host.
 */
#include "account/token_store.hpp"

namespace velmara {

std::optional<std::string> load_token(CredentialStore& store, const Account& account) {
    auto secret = store.read(account.service(), account.host());
    // A failed read and an absent entry both give no token, and so does a value without the user
    // token prefix.
    if (!secret || !secret->has_value())
        return std::nullopt;
    const std::string& value = **secret;
    if (value.size() < user_token_prefix.size() ||
        value.compare(0, user_token_prefix.size(), user_token_prefix) != 0)
        return std::nullopt;
    return value;
}

Status store_token(CredentialStore& store, const Account& account, const std::string& token) {
    auto stored = store.store(account.service(), account.host(), token);
    if (stored)
        return {};
    // A missing credential store keeps its own error kind; any other failure is wrapped with a
    // "credential store:" prefix.
    if (stored.error().kind == ErrorKind::no_credential_store)
        return stored;
    return make_error("credential store: " + stored.error().text());
}

void delete_token(CredentialStore& store, const Account& account) {
    (void)store.remove(account.service(), account.host());
}

} // namespace velmara
