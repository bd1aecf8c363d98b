#pragma once

// A value or an error. Failures cross module and page boundaries as values; nothing in the shell
// throws across them. An error has a kind, which decides the code a page's failure carries, and a
// message; the text a page or the log sees is made from both in Error::text() alone.

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velmara {

enum class ErrorKind {
    // The message alone, with no code of its own.
    plain,
    // A system call failed for a reason that has no kind below; the message alone.
    io,
    // The file or folder is not there (ENOENT, ENOTDIR).
    not_found,
    // The system refused the access (EACCES, EPERM).
    permission_denied,
    // The caller may not do this: a path that is not granted, a window that is not the hub.
    not_allowed,
    // The feature is not part of this build or edition.
    off,
    // The website or the update feed could not be reached, or answered nothing usable.
    network,
    // A cloud call needs a signed-in account.
    signed_out,
    // The update's package could not be downloaded, verified or started.
    install,
    // The system has no credential store to keep a secret in.
    no_credential_store,
};

// The code before ": " in a page's text for the kind (which the page's bridge hands on as the
// error's code), or nothing for a kind the page sees as its message alone.
constexpr std::string_view error_code(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::not_found:
        return "not_found";
    case ErrorKind::permission_denied:
        return "permission_denied";
    case ErrorKind::not_allowed:
        return "not_allowed";
    case ErrorKind::off:
        return "off";
    case ErrorKind::network:
        return "network";
    case ErrorKind::signed_out:
        return "signed_out";
    case ErrorKind::install:
        return "install";
    case ErrorKind::plain:
    case ErrorKind::io:
    case ErrorKind::no_credential_store:
        break;
    }
    return {};
}

// The kind of a failed system call's errno value.
constexpr ErrorKind error_kind_of_errno(int code) {
    switch (code) {
    case ENOENT:
    case ENOTDIR:
        return ErrorKind::not_found;
    case EACCES:
    case EPERM:
        return ErrorKind::permission_denied;
    default:
        return ErrorKind::io;
    }
}

struct Error {
    ErrorKind kind = ErrorKind::plain;
    std::string message;
    // The errno value of a failed system call; 0 for an error the program makes itself.
    int os_code = 0;

    // "<code>: <message>" for a kind with a code, the message alone for any other.
    std::string text() const {
        std::string_view code = error_code(kind);
        if (code.empty())
            return message;
        std::string out;
        out.reserve(code.size() + 2 + message.size());
        out.append(code).append(": ").append(message);
        return out;
    }

    bool operator==(const Error&) const = default;
};

inline Error make_error(std::string message) {
    return Error{ErrorKind::plain, std::move(message)};
}

inline Error make_error(ErrorKind kind, std::string message) {
    return Error{kind, std::move(message)};
}

template <typename T> class [[nodiscard]] Result {
  public:
    Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_value(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return m_value.index() == 0; }
    bool ok() const { return has_value(); }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_value); }
    const T& value() const& { return std::get<0>(m_value); }
    T&& value() && { return std::get<0>(std::move(m_value)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(m_value); }
    Error take_error() && { return std::get<1>(std::move(m_value)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

    bool operator==(const Result&) const = default;

  private:
    std::variant<T, Error> m_value;
};

template <> class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}

    bool has_value() const { return !m_error.has_value(); }
    bool ok() const { return has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *m_error; }
    Error take_error() && { return std::move(*m_error); }

    bool operator==(const Result&) const = default;

  private:
    std::optional<Error> m_error;
};

using Status = Result<void>;

} // namespace velmara

// Evaluates a Result into `var`, and leaves the enclosing function with its error when it failed;
// the function's own Result type takes the error. `var` stays the Result: `*var` is the value.
#define VELMARA_TRY(var, expr)                                                                               \
    auto var = (expr);                                                                                       \
    if (!var)                                                                                                \
    return std::move(var).take_error()
