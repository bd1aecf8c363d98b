// The file dialogs' `opts` as the page sends them: any JSON value gives the options or an error
// text the page can be sent, options given back in either form read the same, and the filters
// offered to the dialog hold no empty or dotted extension.

#include "common/text.hpp"
#include "files/file_dialogs.hpp"
#include "fuzz_support.hpp"

namespace {

velmara::Json optional_text(const std::optional<std::string>& text) {
    return text ? velmara::Json(*text) : velmara::Json(nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmara;
    std::string_view text = fuzz::as_text(data, size);
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return 0;
    auto opts = parse_dialog_opts(value);
    if (!opts) {
        VELMARA_FUZZ_CHECK(!opts.error().text().empty());
        VELMARA_FUZZ_CHECK(is_valid_utf8(opts.error().text()));
        return 0;
    }

    Json object_filters = Json::array();
    Json array_filters = Json::array();
    for (const auto& filter : opts->filters) {
        object_filters.push_back({{"name", filter.name}, {"extensions", filter.extensions}});
        array_filters.push_back(Json::array({filter.name, filter.extensions}));
    }
    Json object = {{"multiple", opts->multiple},
                   {"filters", object_filters},
                   {"title", optional_text(opts->title)},
                   {"defaultPath", optional_text(opts->default_path)}};
    Json array = Json::array(
        {opts->multiple, array_filters, optional_text(opts->title), optional_text(opts->default_path)});
    for (const Json& form : {object, array}) {
        auto again = parse_dialog_opts(form);
        VELMARA_FUZZ_CHECK(again.ok());
        VELMARA_FUZZ_CHECK(*again == *opts);
    }

    auto offered = dialog_filters(opts->filters);
    VELMARA_FUZZ_CHECK(offered.size() <= opts->filters.size());
    for (const auto& filter : offered) {
        VELMARA_FUZZ_CHECK(!filter.extensions.empty());
        for (const auto& extension : filter.extensions)
            VELMARA_FUZZ_CHECK(!extension.empty() && extension.front() != '.');
    }
    return 0;
}
