#pragma once

// The token's one place of rest: an entry in the credential store.

#include "account/account.hpp"
#include "platform/credentials.hpp"
#include "platform/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmara {

// A stored value counts as a token only when it begins so.
inline constexpr std::string_view user_token_prefix = "vmu_";

// The stored token, or nothing when none is stored, the store fails, or the value lacks the
// user-token prefix.
std::optional<std::string> load_token(CredentialStore& store, const Account& account);
// Replaces the stored token. The error is the detail a sign-in shows: "no credential store", or
// "credential store: " and the store's text.
Status store_token(CredentialStore& store, const Account& account, const std::string& token);
// Removes the stored token; every failure is ignored.
void delete_token(CredentialStore& store, const Account& account);

} // namespace velmara
