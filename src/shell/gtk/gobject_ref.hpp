#pragma once
// Ownership of GLib objects in the GTK layer: one holder that drops its reference when it goes,
// and signal handlers whose data lives exactly as long as the handler does.
#include <glib-object.h>

#include <memory>
#include <utility>

namespace shell::gtk {

// How a type is referenced; GObjects by default, boxed types specialise it.
template <class T>
struct RefTraits {
    static void ref(T* p) { g_object_ref(p); }
    static void unref(T* p) { g_object_unref(p); }
};

// For a boxed type with its own ref and unref functions:
//   template <> struct RefTraits<GBytes> : BoxedRefTraits<GBytes, g_bytes_ref, g_bytes_unref> {};
template <class T, auto Ref, auto Unref>
struct BoxedRefTraits {
    static void ref(T* p) { Ref(p); }
    static void unref(T* p) { Unref(p); }
};

template <>
struct RefTraits<GBytes> : BoxedRefTraits<GBytes, g_bytes_ref, g_bytes_unref> {};

// One reference to `T`. `adopt` takes over a reference the caller already has (what a `_new`
// function returns); `ref` adds one of its own (for objects somebody else owns).
template <class T>
class GRef {
public:
    GRef() = default;
    static GRef adopt(T* p) { return GRef(p); }
    static GRef ref(T* p) {
        if (p) RefTraits<T>::ref(p);
        return GRef(p);
    }
    GRef(GRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    GRef& operator=(GRef&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    ~GRef() { reset(); }

    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference to the caller (a function that takes ownership of it).
    T* release() { return std::exchange(p_, nullptr); }
    void reset() {
        if (auto* p = std::exchange(p_, nullptr)) RefTraits<T>::unref(p);
    }

private:
    explicit GRef(T* p) : p_(p) {}
    T* p_ = nullptr;
};

// Connects `callback` with `data` as its user data; the data is freed when the handler is
// disconnected or its object is destroyed, whether or not the signal ever fired.
template <class Data>
gulong connect_owned(gpointer instance, const char* signal, GCallback callback, std::unique_ptr<Data> data,
                     GConnectFlags flags = GConnectFlags{}) {
    return g_signal_connect_data(
        instance, signal, callback, data.release(), [](gpointer p, GClosure*) { delete static_cast<Data*>(p); }, flags);
}

}  // namespace shell::gtk
