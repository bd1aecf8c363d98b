/*
 * Stores, reads and removes one secret per service and user pair in the desktop's Secret Service
 * through libsecret's synchronous calls, all under one schema with two string attributes. In every
 * call, an error meaning the bus or the service cannot be reached is turned into the platform's
 * no-credential-store error, and any other error is reported by its message. A lookup that finds
 * nothing gives an empty optional, not an error.
 */
#include "platform/gtk/secret_store.hpp"

#include "platform/gtk/gobject_ptr.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <string>

namespace velmara::gtk {

namespace {

const SecretSchema& token_schema() {
    // Built once and kept for the process, since every libsecret call takes its address; the
    // null-named entry ends the attribute list.
    static const SecretSchema schema = {
        "app.velmara.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return schema;
}

// A password libsecret handed out; it is wiped from memory when it goes.
using SecretText = Handle<gchar, nullptr, secret_password_free>;

// A session bus that cannot be reached, or no Secret Service on it, means the desktop has no
// credential store; errors the service itself reports are its own.
bool is_unreachable(const GError* error) {
    // Every D-Bus error except access denied or failed authentication counts as unreachable; among
    // I/O errors, every one except a forwarded D-Bus error or a cancellation does.
    if (error->domain == G_DBUS_ERROR)
        return error->code != G_DBUS_ERROR_ACCESS_DENIED && error->code != G_DBUS_ERROR_AUTH_FAILED;
    if (error->domain == G_IO_ERROR)
        return error->code != G_IO_ERROR_DBUS_ERROR && error->code != G_IO_ERROR_CANCELLED;
    return false;
}

Error store_error(const GErrorPtr& error) {
    if (is_unreachable(error.get()))
        return no_credential_store_error();
    return make_error(message_of(error));
}

// libsecret takes NUL-terminated UTF-8, so a value with an embedded NUL would be cut short; such
// values are refused before anything is stored.
bool is_text(const std::string& value) {
    return value.find('\0') == std::string::npos &&
           g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr);
}

class SecretServiceStore final : public CredentialStore {
  public:
    Result<std::optional<std::string>> read(const std::string& service, const std::string& user) override {
        GErrorPtr error;
        auto secret =
            SecretText::adopt(secret_password_lookup_sync(&token_schema(), nullptr, error.out(), "service",
                                                          service.c_str(), "user", user.c_str(), nullptr));
        // The error is checked before the result, so a failure is never taken for a missing
        // secret.
        if (error)
            return store_error(error);
        if (!secret.get())
            return std::optional<std::string>();
        // The text is copied out before the wiping handle frees the password at the end of the
        // call.
        return std::optional<std::string>(std::string(secret.get()));
    }

    Status store(const std::string& service, const std::string& user, const std::string& secret) override {
        if (!is_text(service) || !is_text(user) || !is_text(secret))
            return make_error("the secret is not UTF-8 text");
        // The label is the name a keyring viewer shows, with the user name put in as given.
        std::string label = "Velmara desktop sign-in (" + user + ")";
        GErrorPtr error;
        gboolean stored = secret_password_store_sync(
            &token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, error.out(),
            "service", service.c_str(), "user", user.c_str(), nullptr);
        if (error)
            return store_error(error);
        // A false result with no error set still counts as a failure.
        if (!stored)
            return make_error("the secret was not stored");
        return {};
    }

    Status remove(const std::string& service, const std::string& user) override {
        GErrorPtr error;
        // False without an error means there was nothing to remove.
        (void)secret_password_clear_sync(&token_schema(), nullptr, error.out(), "service", service.c_str(),
                                         "user", user.c_str(), nullptr);
        if (error)
            return store_error(error);
        return {};
    }
};

} // namespace

// The store holds no state, so every store made here reaches the same entries.
std::shared_ptr<CredentialStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

} // namespace velmara::gtk
