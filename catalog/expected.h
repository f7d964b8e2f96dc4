// What a call that may fail gives back: its value, or the failure that
// kept it from one (a catalog::terror), never both. expected<void> is the
// same for a call without a value: nothing, or the failure.
//
//     expected<uint32_t> r = store.readblock(o, buf, sizeof buf);
//     if (!r)
//         return r.error();
//     use(*r);
//
// True means it worked (unlike terror, which is true when it failed). The
// value of a failed result must not be taken.
#pragma once

#include "catalog/error.h"

#include <memory>
#include <utility>
#include <variant>

namespace catalog {

// A failure kept out of line, so that a call that worked hands back no more
// than a null pointer: the block store's reads and writes give one for every
// node of a walk.
class tfailure {
  public:
    tfailure() = default;
    explicit tfailure(terror e) : held(std::make_unique<terror>(std::move(e))) {}
    tfailure(const tfailure& o) : held(o.held ? std::make_unique<terror>(*o.held) : nullptr) {}
    tfailure(tfailure&&) noexcept = default;
    tfailure& operator=(tfailure o) noexcept {
        held = std::move(o.held);
        return *this;
    }
    ~tfailure() = default;

    bool failed() const { return held != nullptr; }
    // The failure: none when there is none.
    const terror& get() const {
        static const terror none;
        return held ? *held : none;
    }

  private:
    std::unique_ptr<terror> held;
};

template <class T> class [[nodiscard]] expected {
  public:
    expected(T v) : held(std::in_place_index<0>, std::move(v)) {}
    // e must have failed.
    expected(terror e) : held(std::in_place_index<1>, std::move(e)) {}

    explicit operator bool() const { return held.index() == 0; }
    T& operator*() { return *std::get_if<0>(&held); }
    const T& operator*() const { return *std::get_if<0>(&held); }
    T* operator->() { return std::get_if<0>(&held); }
    const T* operator->() const { return std::get_if<0>(&held); }
    // The failure: none when it worked.
    const terror& error() const {
        const tfailure* f = std::get_if<1>(&held);
        return f ? f->get() : tfailure().get();
    }

  private:
    std::variant<T, tfailure> held;
};

template <> class [[nodiscard]] expected<void> {
  public:
    expected() = default;
    // e must have failed.
    expected(terror e) : failure(std::move(e)) {}

    explicit operator bool() const { return !failure.failed(); }
    // The failure: none when it worked.
    const terror& error() const { return failure.get(); }

  private:
    tfailure failure;
};

} // namespace catalog
