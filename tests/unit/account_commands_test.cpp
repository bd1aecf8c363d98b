/*
 * Checks that each account command body, run the way the dispatcher runs it, resolves with the
 * right kind of answer: a status as JSON, the cloud reply as bytes, or a rejection text. One world
 * with a stored token and scripted replies serves all the calls in turn, so cancel and sign-out
 * see the state the earlier calls left.
 */
#include "account/account_commands.hpp"
#include "account_fake_website.hpp"
#include "main/dispatcher.hpp"

#include <gtest/gtest.h>

using namespace velmara;
using namespace velmara::testing;

namespace {

// Runs a command body the way the dispatcher does and hands back its one answer.
Answer run(App& app, CommandBody body, Invocation invocation = {}) {
    // The resolver stores the single answer in a local and is replaced afterwards. A body that
    // never answers yields the rejection no answer.
    std::optional<Answer> answer;
    invocation.resolver = Resolver([&answer](Answer given) { answer = std::move(given); });
    body(app, invocation);
    invocation.resolver = Resolver();
    return answer ? std::move(*answer) : Answer(Rejection{"no answer"});
}

std::string rejection(const Answer& answer) {
    const auto* rejected = std::get_if<Rejection>(&answer);
    return rejected ? rejected->text : "(answered)";
}

TEST(AccountCommands, AnswerStatusesValuesBytesAndRejections) {
    AccountWorld world;
    world.store_secret("vmu_token");
    world.site.script("/api/v1/me", {{500, ""}});
    world.site.script("/api/v1/device/code", {{429, R"({"message":"Slow down."})"}});
    world.site.script("/api/v1/sync/a", {{201, "made", {}, "text/plain"}});
    auto& app = *world.app;

    auto status = run(app, run_vm_account_status);
    ASSERT_TRUE(std::holds_alternative<Json>(status));
    // The token is stored, so the status reads signed_in even though /api/v1/me answers 500.
    EXPECT_EQ(std::get<Json>(status)["state"], "signed_in");

    // The 429 reply's message becomes the rejection text.
    EXPECT_EQ(rejection(run(app, run_vm_account_sign_in)), "Slow down.");
    EXPECT_EQ(rejection(run(app, run_vm_account_open_device)), "no code is waiting");

    Invocation cloud;
    cloud.headers = {{"x-vm-path", "/api/v1/sync/a"}};
    cloud.payload = Bytes{};
    auto bytes = run(app, run_vm_cloud_request, std::move(cloud));
    ASSERT_TRUE(std::holds_alternative<Bytes>(bytes));
    // Byte 1 is the low byte of the big-endian status. 201 fits in it, so byte 0 is 0.
    EXPECT_EQ(std::get<Bytes>(bytes).at(1), 201);

    auto window = run(app, run_vm_account_window);
    ASSERT_TRUE(std::holds_alternative<Json>(window)) << rejection(window);
    EXPECT_TRUE(std::get<Json>(window).is_null());

    auto cancel = run(app, run_vm_account_cancel);
    ASSERT_TRUE(std::holds_alternative<Json>(cancel));
    EXPECT_EQ(std::get<Json>(cancel)["state"], "signed_in");

    auto sign_out = run(app, run_vm_account_sign_out);
    ASSERT_TRUE(std::holds_alternative<Json>(sign_out));
    EXPECT_EQ(std::get<Json>(sign_out)["state"], "signed_out");
    EXPECT_FALSE(world.stored_secret());
}

} // namespace
