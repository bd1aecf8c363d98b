// The website's JSON answers to the sign-in calls: the device code, each poll of the device token
// and the user. Input: the status, a 0x1F byte, then the body. Nothing here throws, every decision
// keeps the polling interval within its bounds, and every status made from an answer can be sent to
// the pages as JSON.

#include "account/sign_in.hpp"
#include "account/website.hpp"
#include "fuzz_support.hpp"
#include "protocol/url_policy.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace {

using namespace velmara;

void check_sendable(const AccountStatus& status) {
    std::string written = write_account_status(status);
    Json again = Json::parse(written, nullptr, false);
    VELMARA_FUZZ_CHECK(!again.is_discarded() && again.is_object() && again.size() == 7);
    VELMARA_FUZZ_CHECK(again["state"] == std::string(account_state_text(status.state)));
    VELMARA_FUZZ_CHECK(again["code"] == (status.code ? Json(*status.code) : Json(nullptr)));
    VELMARA_FUZZ_CHECK(again["message"] == (status.message ? Json(*status.message) : Json(nullptr)));
    VELMARA_FUZZ_CHECK(account_push_script(status).find(written) != std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Fields fields(fuzz::as_text(data, size));
    std::string_view status_text = fields.next();
    long status = 200;
    std::from_chars(status_text.data(), status_text.data() + status_text.size(), status);

    HttpReply reply;
    reply.status = status;
    reply.body = std::string(fields.rest());
    Json body = read_json_body(reply);
    Json direct = parse_website_json(reply.body);
    VELMARA_FUZZ_CHECK(body == direct);
    reply.body_error = "cut off";
    VELMARA_FUZZ_CHECK(read_json_body(reply).is_null());

    // The device-code answer.
    const Json& code_data = json_member(body, "data");
    std::uint64_t lifetime = sign_in_code_lifetime(code_data);
    std::uint64_t first = sign_in_first_interval(code_data);
    VELMARA_FUZZ_CHECK(first >= 1 && first <= max_sign_in_seconds);
    if (auto given = non_negative_integer(json_member(code_data, "expires_in")))
        VELMARA_FUZZ_CHECK(lifetime == *given);
    else
        VELMARA_FUZZ_CHECK(lifetime == 600);
    const Json& complete = json_member(code_data, "verification_uri_complete");
    if (complete.is_string()) {
        const std::string base = "https://velmara.app";
        const auto& address = complete.get_ref<const std::string&>();
        if (is_website_address(base, address) && is_openable_external_url(address)) {
            std::string_view after = std::string_view(address).substr(base.size());
            VELMARA_FUZZ_CHECK(after.empty() || after.front() == '/' || after.front() == '?' ||
                               after.front() == '#');
        }
    }

    // One poll of the device token, at intervals from the least to the largest.
    for (std::uint64_t interval : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5}, max_sign_in_seconds,
                                   std::numeric_limits<std::uint64_t>::max()}) {
        PollDecision decision = decide_poll(status, body, interval);
        switch (decision.kind) {
        case PollDecision::Kind::poll_again:
            // Never faster than before, never beyond the bound.
            VELMARA_FUZZ_CHECK(decision.interval <= max_sign_in_seconds);
            VELMARA_FUZZ_CHECK(decision.interval >= std::min(interval, max_sign_in_seconds));
            VELMARA_FUZZ_CHECK(status != 200);
            break;
        case PollDecision::Kind::token:
            VELMARA_FUZZ_CHECK(status == 200);
            VELMARA_FUZZ_CHECK(decision.token == json_member(json_member(body, "data"), "access_token"));
            break;
        case PollDecision::Kind::finished:
            VELMARA_FUZZ_CHECK(decision.outcome.state == AccountState::signed_out);
            check_sendable(decision.outcome);
            break;
        }
    }

    // The user, as the status after a sign-in shows it.
    const Json& user = json_member(json_member(body, "data"), "user");
    AccountStatus signed_in;
    signed_in.state = AccountState::signed_in;
    signed_in.user = Json{{"email", json_member(user, "email")}, {"name", json_member(user, "name")}};
    check_sendable(signed_in);

    // The waiting status shows the code and address as the website gave them.
    AccountStatus waiting;
    waiting.state = AccountState::waiting;
    if (const Json& code = json_member(code_data, "user_code"); code.is_string())
        waiting.code = code.get<std::string>();
    if (const Json& uri = json_member(code_data, "verification_uri"); uri.is_string())
        waiting.verification_uri = uri.get<std::string>();
    waiting.expires_at = lifetime;
    check_sendable(waiting);
    return 0;
}
