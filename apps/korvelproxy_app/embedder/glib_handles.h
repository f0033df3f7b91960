// Owning handles for GLib reference-counted types, so that early returns and
// exceptions never leak a GObject, GError or GVariant.
#pragma once

#include <glib-object.h>

#include <utility>

namespace korvel::embedder {

// Owns one reference to a GObject-derived instance.
template <typename T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller already owns.
  explicit GRef(T* owned) : p_(owned) {}
  GRef(const GRef& o) : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() {
    if (p_) g_object_unref(p_);
  }
  // Adds a reference to a borrowed pointer.
  static GRef Retain(T* borrowed) {
    if (borrowed) g_object_ref(borrowed);
    return GRef(borrowed);
  }
  T* get() const { return p_; }
  T* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Owns a GError.
class GErrorPtr {
 public:
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  GErrorPtr(GErrorPtr&& o) noexcept : e_(std::exchange(o.e_, nullptr)) {}
  ~GErrorPtr() { g_clear_error(&e_); }
  // For GLib's GError** out parameters.
  GError** out() {
    g_clear_error(&e_);
    return &e_;
  }
  GError* get() const { return e_; }
  GError* operator->() const { return e_; }
  explicit operator bool() const { return e_ != nullptr; }

 private:
  GError* e_ = nullptr;
};

// Owns one reference to a GVariant; floating references are sunk.
class VariantRef {
 public:
  VariantRef() = default;
  // Takes a new reference (sinking a floating one).
  explicit VariantRef(GVariant* v) : v_(v ? g_variant_ref_sink(v) : nullptr) {}
  VariantRef(const VariantRef& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
  VariantRef(VariantRef&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  VariantRef& operator=(VariantRef o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~VariantRef() {
    if (v_) g_variant_unref(v_);
  }
  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }

 private:
  GVariant* v_ = nullptr;
};

}  // namespace korvel::embedder
