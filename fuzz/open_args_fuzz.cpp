// vm_windows_open's argument as the page sends it: any JSON value gives the arguments or an error
// text the page can be sent, and arguments given back in either form read the same. Window labels
// are read alongside.

#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "windows/app_windows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmara;
    std::string_view text = fuzz::as_text(data, size);

    if (auto app = app_of_label(text)) {
        VELMARA_FUZZ_CHECK(text == "main" ? *app == hub_app_id : text.starts_with("app-"));
        VELMARA_FUZZ_CHECK(text == "main" || text.substr(4).starts_with(*app + "-"));
    }

    // The IPC channel reads the page's body this way.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return 0;
    auto args = parse_open_args(value);
    if (!args) {
        VELMARA_FUZZ_CHECK(!args.error().text().empty());
        VELMARA_FUZZ_CHECK(is_valid_utf8(args.error().text()));
        return 0;
    }
    Json object = {{"app", args->app}, {"paths", args->paths}, {"search", args->search}};
    Json array = Json::array({args->app, args->paths, args->search});
    for (const Json& form : {object, array}) {
        auto again = parse_open_args(form);
        VELMARA_FUZZ_CHECK(again.ok());
        VELMARA_FUZZ_CHECK(again->app == args->app && again->paths == args->paths &&
                           again->search == args->search);
    }
    return 0;
}
