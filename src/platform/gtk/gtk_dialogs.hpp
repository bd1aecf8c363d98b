#pragma once

// File, folder and message dialogs: GtkFileChooserNative (the desktop portal's dialog when there
// is one) and GtkMessageDialog. Callable from any thread; the dialogs themselves live on the main
// thread.

#include "platform/dialogs.hpp"
#include "platform/gtk/main_queue.hpp"

#include <memory>

namespace velmara::gtk {

class GtkDialogs final : public Dialogs {
  public:
    explicit GtkDialogs(std::shared_ptr<MainQueue> queue) : m_queue(std::move(queue)) {}

    // On the main thread the dialog runs in a nested loop; elsewhere the caller waits while the
    // main thread shows it.
    std::optional<DialogPicks> pick(const FileDialogSpec& spec) override;
    void message(MessageDialogSpec spec, std::function<void(bool)> on_answer) override;

  private:
    std::shared_ptr<MainQueue> m_queue;
};

} // namespace velmara::gtk
