/*
 * Builds GTK file choosers and message dialogs and runs them from the main thread or from any
 * other thread. On the main thread, pick runs the chooser in a nested loop. Elsewhere it posts the
 * chooser to the main queue and blocks on a PickWaiter until the response handler answers. A
 * shared PickAnswer answers "nothing" when its last reference goes, so the waiter wakes even if
 * the task or the chooser is dropped. Message dialogs never block: the answer callback travels
 * with the dialog's response signal.
 */
#include "platform/gtk/gtk_dialogs.hpp"

#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/gtk/guarded.hpp"

#include <condition_variable>
#include <gtk/gtk.h>
#include <mutex>

namespace velmara::gtk {

namespace {

// "png" becomes "*.[pP][nN][gG]": GTK's patterns are case-sensitive, and a filter for pictures
// should still show PHOTO.JPG.
std::string extension_pattern(std::string_view extension) {
    // A leading dot is stripped, so ".png" and "png" give the same pattern.
    if (!extension.empty() && extension.front() == '.')
        extension.remove_prefix(1);
    std::string pattern = "*.";
    for (char c : extension) {
        // Only ASCII letters get a bracket pair: 'g' gives "[gG]", while '4' has the same lower
        // and upper form and is copied as is.
        char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        if (lower != upper) {
            pattern += '[';
            pattern += lower;
            pattern += upper;
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            // Wildcard characters inside an extension are escaped, so they match only themselves.
            pattern += '\\';
            pattern += c;
        } else {
            pattern += c;
        }
    }
    return pattern;
}

// open_files shares OPEN with open_file; make_chooser turns on multiple selection separately. Any
// other kind also falls back to OPEN.
GtkFileChooserAction action_of(FileDialogKind kind) {
    switch (kind) {
    case FileDialogKind::save_file:
        return GTK_FILE_CHOOSER_ACTION_SAVE;
    case FileDialogKind::pick_folder:
        return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case FileDialogKind::open_file:
    case FileDialogKind::open_files:
    default:
        return GTK_FILE_CHOOSER_ACTION_OPEN;
    }
}

GObjectPtr<GtkFileChooserNative> make_chooser(const FileDialogSpec& spec) {
    GtkWindow* parent = nullptr;
    // A parent is used only while the owner is an open GtkAppWindow. Without one, the chooser is
    // not modal.
    if (auto* owner = dynamic_cast<GtkAppWindow*>(spec.owner.get()); owner && !owner->is_closed())
        parent = owner->gtk_window();
    auto chooser = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
        spec.title ? spec.title->c_str() : nullptr, parent, action_of(spec.kind), nullptr, nullptr));
    auto* native = GTK_NATIVE_DIALOG(chooser.get());
    auto* file_chooser = GTK_FILE_CHOOSER(chooser.get());
    gtk_native_dialog_set_modal(native, parent ? TRUE : FALSE);
    gtk_file_chooser_set_select_multiple(file_chooser,
                                         spec.kind == FileDialogKind::open_files ? TRUE : FALSE);
    if (spec.kind == FileDialogKind::save_file)
        gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
    for (const auto& filter : spec.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
        gtk_file_chooser_add_filter(file_chooser, gtk_filter);
    }
    if (spec.start_folder && !spec.start_folder->empty())
        gtk_file_chooser_set_current_folder(file_chooser, spec.start_folder->c_str());
    // A suggested name is applied only when saving and is ignored for other kinds.
    if (spec.suggested_name && spec.kind == FileDialogKind::save_file)
        gtk_file_chooser_set_current_name(file_chooser, spec.suggested_name->c_str());
    return chooser;
}

// Cancel or close gives nullopt. Accepting gives one entry per chosen file, with nullopt for a
// file that has no local path.
std::optional<DialogPicks> picks_of(GtkFileChooserNative* chooser, gint response) {
    if (response != GTK_RESPONSE_ACCEPT)
        return std::nullopt;
    DialogPicks picks;
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(chooser));
    for (GSList* item = files; item; item = item->next) {
        auto* file = G_FILE(item->data);
        auto path = GCharPtr::adopt(g_file_get_path(file));
        if (path)
            picks.emplace_back(std::filesystem::path(path.get()));
        else
            picks.emplace_back(std::nullopt);
    }
    // The list and every GFile in it belong to the caller and are released here.
    g_slist_free_full(files, g_object_unref);
    return picks;
}

// The answer a waiting thread gets. Whoever holds the last reference without having answered
// (work dropped because the application ended) answers "nothing", so the waiter never hangs.
class PickWaiter {
  public:
    // Only the first answer counts. This keeps the PickAnswer destructor's later nullopt from
    // overwriting the real picks.
    void answer(std::optional<DialogPicks> picks) {
        {
            std::lock_guard lock(m_mutex);
            if (m_done)
                return;
            m_done = true;
            m_picks = std::move(picks);
        }
        m_wake.notify_all();
    }
    // Blocks until answered and moves the picks out, so it can return them only once.
    std::optional<DialogPicks> wait() {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_done; });
        return std::move(m_picks);
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::optional<DialogPicks> m_picks;
};

// Non-copyable and held through shared_ptr, so "nothing" is answered once, when the last owner
// lets go.
struct PickAnswer {
    std::shared_ptr<PickWaiter> waiter;
    PickAnswer(const PickAnswer&) = delete;
    PickAnswer& operator=(const PickAnswer&) = delete;
    explicit PickAnswer(std::shared_ptr<PickWaiter> w) : waiter(std::move(w)) {}
    ~PickAnswer() { waiter->answer(std::nullopt); }
};

// Heap-allocated when the chooser is shown and deleted by the response handler. It holds the
// chooser's reference and keeps the answer alive until then.
struct OpenChooser {
    GObjectPtr<GtkFileChooserNative> chooser;
    std::shared_ptr<PickAnswer> answer;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* open = static_cast<OpenChooser*>(data);
    open->answer->waiter->answer(picks_of(GTK_FILE_CHOOSER_NATIVE(dialog), response));
    // Disconnecting before destroying keeps any later signal from reaching the OpenChooser deleted
    // below.
    g_signal_handlers_disconnect_by_data(dialog, data);
    gtk_native_dialog_destroy(dialog);
    delete open;
}

struct MessageAnswer {
    std::function<void(bool)> on_answer;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* message = static_cast<MessageAnswer*>(data);
    // Moved to a local before the widget is destroyed, since destroying it can free the
    // MessageAnswer through the connection's destroy notify.
    auto on_answer = std::move(message->on_answer);
    message->on_answer = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (on_answer) {
        // Only Yes or OK count as true; No and closing the dialog give false.
        bool first = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
        guarded("a message dialog callback", [&] { on_answer(first); });
    }
}

void show_message(const MessageDialogSpec& spec, std::function<void(bool)> on_answer) {
    // Either label switches to two buttons, and a missing label falls back to "No" or "Yes". With
    // no labels there is a single OK button, and OK answers true.
    bool custom = spec.yes_label || spec.no_label;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO,
                               custom ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", spec.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    if (custom) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), spec.no_label.value_or("No").c_str(), GTK_RESPONSE_NO);
        gtk_dialog_add_button(GTK_DIALOG(dialog), spec.yes_label.value_or("Yes").c_str(), GTK_RESPONSE_YES);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    }
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_message_response), new MessageAnswer{std::move(on_answer)},
        [](gpointer data, GClosure*) { delete static_cast<MessageAnswer*>(data); }, GConnectFlags(0));
    gtk_widget_show(dialog);
}

} // namespace

std::optional<DialogPicks> GtkDialogs::pick(const FileDialogSpec& spec) {
    if (is_main_thread()) {
        auto chooser = make_chooser(spec);
        // Runs a nested main loop and returns the response id.
        gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get()));
        auto picks = picks_of(chooser.get(), response);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser.get()));
        return picks;
    }
    auto waiter = std::make_shared<PickWaiter>();
    auto answer = std::make_shared<PickAnswer>(waiter);
    // The task holds the only other reference to the answer, which is passed on to the OpenChooser
    // when the task runs.
    m_queue->post([spec, answer] {
        auto* open = new OpenChooser{make_chooser(spec), answer};
        g_signal_connect(open->chooser.get(), "response", G_CALLBACK(on_chooser_response), open);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(open->chooser.get()));
    });
    // Dropping this reference leaves the task and the OpenChooser as the only owners. If the queue
    // discards the task, its last reference answers nullopt and wait returns.
    answer.reset();
    return waiter->wait();
}

void GtkDialogs::message(MessageDialogSpec spec, std::function<void(bool)> on_answer) {
    if (is_main_thread()) {
        show_message(spec, std::move(on_answer));
        return;
    }
    // Off the main thread this only posts and returns at once; on_answer later runs on the main
    // thread.
    m_queue->post([spec = std::move(spec), on_answer = std::move(on_answer)]() mutable {
        show_message(spec, std::move(on_answer));
    });
}

} // namespace velmara::gtk
