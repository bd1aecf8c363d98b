#pragma once

// Owning handles for GLib, GObject and WebKit resources: one template, told the type and how a
// reference is taken and given back. A type with a ref function copies by taking a reference of
// its own; one without (an allocation, an error) only moves.
//
// GTK and WebKit objects belong to the main thread, and a handle to one may still be dropped
// elsewhere (a responder answered from a worker, work dropped at shutdown). Such a handle gives
// its reference back on the main loop rather than finalising the object on the wrong thread.

#include "platform/gtk/main_thread.hpp"

#include <cstddef>
#include <glib-object.h>
#include <glib.h>
#include <type_traits>
#include <utility>

namespace velmara::gtk {

// Where a handle may give its reference back.
enum class Release { anywhere, on_main_thread };

template <typename T, auto Ref, auto Unref, Release Where = Release::anywhere> class Handle {
    static constexpr bool counted = !std::is_same_v<decltype(Ref), std::nullptr_t>;

  public:
    Handle() = default;
    Handle(const Handle& other) requires counted : m_object(take(other.m_object)) {}
    Handle(Handle&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    Handle& operator=(const Handle& other) requires counted {
        if (this != &other)
            reset_to(take(other.m_object));
        return *this;
    }
    Handle& operator=(Handle&& other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~Handle() { give_back(m_object); }

    // Takes over a reference the caller owns (a "transfer full" return).
    static Handle adopt(T* object) {
        Handle handle;
        handle.m_object = object;
        return handle;
    }
    // Takes a reference of its own (a "transfer none" return, a callback's argument).
    static Handle ref(T* object) requires counted { return adopt(take(object)); }

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    void reset() { reset_to(nullptr); }
    // Gives up the reference without dropping it.
    [[nodiscard]] T* release() { return std::exchange(m_object, nullptr); }
    // For a T** out parameter; drops what the handle held.
    T** out() {
        reset();
        return &m_object;
    }

  private:
    static T* take(T* object) {
        if constexpr (counted)
            if (object)
                Ref(object);
        return object;
    }
    static void give_back(T* object) {
        if (!object)
            return;
        if constexpr (Where == Release::on_main_thread) {
            if (!is_main_thread()) {
                g_idle_add_full(
                    G_PRIORITY_DEFAULT,
                    [](gpointer data) -> gboolean {
                        Unref(static_cast<T*>(data));
                        return G_SOURCE_REMOVE;
                    },
                    object, nullptr);
                return;
            }
        }
        Unref(object);
    }
    void reset_to(T* object) { give_back(std::exchange(m_object, object)); }

    T* m_object = nullptr;
};

// A GTK or WebKit object of the UI process.
template <typename T> using GObjectPtr = Handle<T, g_object_ref, g_object_unref, Release::on_main_thread>;
// An object of the web process extension, which WebKit calls on that process's one thread only.
template <typename T> using WebProcessObject = Handle<T, g_object_ref, g_object_unref>;
// GLib's own reference counts are safe on any thread.
using GVariantPtr = Handle<GVariant, g_variant_ref, g_variant_unref>;
using GBytesPtr = Handle<GBytes, g_bytes_ref, g_bytes_unref>;
using GSourcePtr = Handle<GSource, g_source_ref, g_source_unref>;
using GMainContextPtr = Handle<GMainContext, g_main_context_ref, g_main_context_unref>;
// Text allocated by GLib.
using GCharPtr = Handle<gchar, nullptr, g_free>;
// An error reported through a GError** out parameter.
using GErrorPtr = Handle<GError, nullptr, g_error_free>;

inline const char* message_of(const GErrorPtr& error) {
    return error && error.get()->message ? error.get()->message : "unknown error";
}

} // namespace velmara::gtk
