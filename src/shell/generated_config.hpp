#pragma once

// The fixed record the application is built from.

#include "platform/config.hpp"

namespace velmara {

inline constexpr std::string_view product_name = "Strandel";
inline constexpr std::string_view product_version = VELMARA_VERSION;
inline constexpr std::string_view application_identifier = "app.velmara.desktop";

// The table of embedded files the platform serves on its own origin: "/index.html", the fallback
// page, brotli-compressed.
std::map<std::string, Bytes> embedded_files();

// Builds the record. Start-up calls it on a thread of its own with a fixed 8 MiB stack, whatever
// default stack size the environment sets.
GeneratedConfig generated_context(std::map<std::string, Bytes> embedded);

} // namespace velmara
