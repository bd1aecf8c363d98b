#pragma once

// Native file, folder and message dialogs.

#include "platform/window.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmara {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

enum class FileDialogKind { open_file, open_files, save_file, pick_folder };

struct FileDialogSpec {
    FileDialogKind kind = FileDialogKind::open_file;
    // Modal to this window when set and still open.
    WindowPtr owner;
    std::vector<FileFilter> filters;
    std::optional<std::string> title;
    std::optional<std::filesystem::path> start_folder;
    std::optional<std::string> suggested_name;
};

// One entry per chosen item; nothing for an item that has no local path.
using DialogPicks = std::vector<std::optional<std::filesystem::path>>;

struct MessageDialogSpec {
    std::string title;
    std::string text;
    // Without labels the dialog has a single OK button.
    std::optional<std::string> yes_label;
    std::optional<std::string> no_label;
};

class Dialogs {
  public:
    virtual ~Dialogs() = default;

    // Any thread, the main thread included; blocks until the person closes the dialog. Nothing
    // when it was cancelled or could not be shown. Several may be open at once.
    virtual std::optional<DialogPicks> pick(const FileDialogSpec& spec) = 0;

    // Any thread; does not block. The callback runs once: true for the first button, false for
    // the other one or a dialog closed without a choice. When the dialog cannot be shown the
    // callback is dropped without being called.
    virtual void message(MessageDialogSpec spec, std::function<void(bool)> on_answer) = 0;
};

} // namespace velmara
