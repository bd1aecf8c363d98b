#pragma once

// The credential store of the Linux desktop: the Secret Service, through libsecret. One item per
// service and user, the secret kept as UTF-8 text.

#include "platform/credentials.hpp"

#include <memory>

namespace velmara::gtk {

// Calls block their thread (D-Bus round trips, and an unlock prompt when the keyring is locked), so
// they belong on worker threads. Without a reachable Secret Service every call fails with "no
// credential store"; any other failure carries libsecret's text.
std::shared_ptr<CredentialStore> make_secret_service_store();

} // namespace velmara::gtk
