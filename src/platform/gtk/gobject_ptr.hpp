#pragma once

// Owning handles for GLib and GObject resources. Each holds one reference (or one allocation) and
// gives it back when it goes.

#include <glib-object.h>
#include <glib.h>
#include <utility>

namespace velmara::gtk {

// One strong reference to a GObject. adopt() takes over a reference the caller already owns (a
// "transfer full" return); retain() adds one of its own.
template <typename T> class GObjectPtr {
  public:
    GObjectPtr() = default;
    GObjectPtr(const GObjectPtr& other) : m_object(other.m_object) {
        if (m_object)
            g_object_ref(m_object);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~GObjectPtr() { reset(); }

    static GObjectPtr adopt(T* object) {
        GObjectPtr ptr;
        ptr.m_object = object;
        return ptr;
    }
    static GObjectPtr retain(T* object) {
        GObjectPtr ptr;
        ptr.m_object = object;
        if (object)
            g_object_ref(object);
        return ptr;
    }

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    void reset() {
        if (auto* object = std::exchange(m_object, nullptr))
            g_object_unref(object);
    }
    // Gives up the reference without dropping it.
    T* release() { return std::exchange(m_object, nullptr); }

  private:
    T* m_object = nullptr;
};

// Text allocated by GLib.
class GCharPtr {
  public:
    GCharPtr() = default;
    explicit GCharPtr(gchar* text) : m_text(text) {}
    GCharPtr(const GCharPtr&) = delete;
    GCharPtr& operator=(const GCharPtr&) = delete;
    GCharPtr(GCharPtr&& other) noexcept : m_text(std::exchange(other.m_text, nullptr)) {}
    GCharPtr& operator=(GCharPtr&& other) noexcept {
        std::swap(m_text, other.m_text);
        return *this;
    }
    ~GCharPtr() { g_free(m_text); }

    const gchar* get() const { return m_text; }
    explicit operator bool() const { return m_text != nullptr; }

  private:
    gchar* m_text = nullptr;
};

// An error reported through a GError** out parameter.
class GErrorPtr {
  public:
    GErrorPtr() = default;
    GErrorPtr(const GErrorPtr&) = delete;
    GErrorPtr& operator=(const GErrorPtr&) = delete;
    ~GErrorPtr() {
        if (m_error)
            g_error_free(m_error);
    }

    GError** out() { return &m_error; }
    const GError* get() const { return m_error; }
    explicit operator bool() const { return m_error != nullptr; }
    const char* message() const { return m_error && m_error->message ? m_error->message : "unknown error"; }

  private:
    GError* m_error = nullptr;
};

class GBytesPtr {
  public:
    GBytesPtr() = default;
    explicit GBytesPtr(GBytes* bytes) : m_bytes(bytes) {}
    GBytesPtr(const GBytesPtr&) = delete;
    GBytesPtr& operator=(const GBytesPtr&) = delete;
    GBytesPtr(GBytesPtr&& other) noexcept : m_bytes(std::exchange(other.m_bytes, nullptr)) {}
    ~GBytesPtr() {
        if (m_bytes)
            g_bytes_unref(m_bytes);
    }

    GBytes* get() const { return m_bytes; }

  private:
    GBytes* m_bytes = nullptr;
};

} // namespace velmara::gtk
