#pragma once

// Runs a driver script of tests/js under node: the driver loads the real bridge script into a page
// and prints, as JSON, what the page did with the input it was given.

#include "support.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmara::testing {

// The driver reads `input` from the file named as its argument. Nothing when node fails, which a
// script that throws makes it do, or prints no JSON.
inline std::optional<Json> run_page_driver(std::string_view driver, const Json& input) {
    TempDir dir("page");
    write_text(dir / "input.json", input.dump());
    const auto runner = std::filesystem::path(__FILE__).parent_path().parent_path() / "js" / driver;
    const std::string command = "node '" + runner.string() + "' '" + (dir / "input.json").string() + "'";
    std::FILE* out = ::popen(command.c_str(), "r");
    if (!out)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
        text.append(buffer, n);
    if (::pclose(out) != 0)
        return std::nullopt;
    Json result = Json::parse(text, nullptr, false);
    if (result.is_discarded())
        return std::nullopt;
    return result;
}

} // namespace velmara::testing
