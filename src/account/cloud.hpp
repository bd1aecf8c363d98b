#pragma once

// The one way a page reaches the website's sync and user API: the page names a method, a path and
// a body, the shell adds the stored token, and hands back the status, a few response headers and
// the body as one packed answer.

#include "account/account.hpp"
#include "account/website.hpp"
#include "platform/app.hpp"
#include "platform/invoke.hpp"
#include "platform/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace velmara {

// The largest answer body a cloud request hands back.
inline constexpr std::size_t cloud_body_limit = 200 * 1024 * 1024;

// Whether a page may reach the path: the user call or the sync API, nothing that a server could
// read as leaving them.
bool is_allowed_cloud_path(std::string_view path);

// {"content-type", "retry-after", "x-velmara-sha256", "x-velmara-version"} as the answer carries
// them (first value, when its bytes pass the header rule), keys in byte order, compact.
std::string cloud_header_object(const HttpReply& reply);

// Status (u16, big-endian), the header object's length (u32, big-endian), the header object, the
// body.
Bytes pack_cloud_answer(long status, std::string_view header_object, std::string_view body);

// "signed_out: sign in to <host> first".
Error signed_out_error(const Account& account);

// The request's body and its x-vm-method, x-vm-path and x-vm-content-type headers come from the
// invocation.
Result<Bytes> vm_cloud_request(App& app, Account& account, const Invocation& request);

} // namespace velmara
