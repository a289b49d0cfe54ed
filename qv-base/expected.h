// qv::expected: std::expected where the standard library has it (g++ 12 with -std=c++2b), and a small
// stand-in with the same interface where it does not (clang 14 over libstdc++ 12, used for the fuzzers).
// Code uses qv::expected, qv::unexpected and qv::unexpect only, and not the monadic members (and_then,
// transform), which g++ 12's library lacks.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

namespace qv {
using std::expected;
using std::unexpect;
using std::unexpect_t;
using std::unexpected;
}  // namespace qv

#else
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

// Tag that selects the constructors building the error in place. Its explicit default constructor
// stops a bare `{}` from converting to it, so only the named constant `unexpect` reaches those
// overloads.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Carries an error so that an expected can be built holding it. The constructor's constraint keeps
// an unexpected from being taken as the error of another unexpected, so copying and moving stay
// the implicit ones.
template <class E>
class unexpected {
 public:
  template <class Err = E>
    requires(!std::is_same_v<std::remove_cvref_t<Err>, unexpected> && std::is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) : e_(std::forward<Err>(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }
  friend constexpr bool operator==(const unexpected& a, const unexpected& b) { return a.e_ == b.e_; }

 private:
  E e_;
};
// Deduction guide: unexpected(IoError{...}) gives unexpected<IoError>, the form the refuse lambda
// in data_files_detail.h returns.
template <class E>
unexpected(E) -> unexpected<E>;

// Thrown by value() when an error is held; unlike the standard one it carries no copy of the
// error.
class bad_expected_access_base : public std::exception {
 public:
  const char* what() const noexcept override { return "bad access to qv::expected without expected value"; }
};

// Holds either a T (variant index 0) or an E (index 1), and has_value reads only the index.
// Converting from unexpected<G> builds the E from G's error, so an unexpected<IoError> returns as
// an expected<Handle, IoError>.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // Implicit, so `return h;` with a Handle builds a value. It excludes expected itself and the two
  // tags so that those reach their own overloads.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpect_t> && std::is_constructible_v<T, U>)
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  template <class... Args>
  constexpr explicit expected(std::in_place_t, Args&&... args)
      : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : v_(std::in_place_index<1>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // The comma operator runs check() first, so an error throws bad_expected_access_base before
  // std::get could throw std::bad_variant_access.
  constexpr T& value() & { return check(), std::get<0>(v_); }
  constexpr const T& value() const& { return check(), std::get<0>(v_); }
  constexpr T&& value() && { return check(), std::get<0>(std::move(v_)); }
  // Unchecked: on an error get_if yields null and the dereference is undefined, so callers test
  // operator bool first, as replace() does with `if (!h)`.
  constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }
  constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
  constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }
  // A copy of the value, or `d` converted to T; the && overload moves the value out instead of
  // copying it.
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }
  template <class U>
  constexpr T value_or(U&& d) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(d));
  }
  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    return v_.template emplace<0>(std::forward<Args>(args)...);
  }
  // Compares the whole variants: equal only when both hold the same alternative with equal
  // contents.
  friend constexpr bool operator==(const expected& a, const expected& b) { return a.v_ == b.v_; }

 private:
  constexpr void check() const {
    if (!has_value()) throw bad_expected_access_base();
  }
  std::variant<T, E> v_;
};

// With no value to hold, std::monostate at index 0 marks success, so a default-constructed one is
// a success.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(std::in_place_index<1>, std::move(u).error()) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : e_(std::in_place_index<1>, std::forward<Args>(args)...) {}
  constexpr explicit expected(std::in_place_t) noexcept {}

  constexpr bool has_value() const noexcept { return e_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Throws only when an error is held; on success there is nothing to return.
  constexpr void value() const {
    if (!has_value()) throw bad_expected_access_base();
  }
  constexpr void operator*() const noexcept {}
  constexpr E& error() & noexcept { return *std::get_if<1>(&e_); }
  constexpr const E& error() const& noexcept { return *std::get_if<1>(&e_); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&e_)); }
  constexpr void emplace() noexcept { e_.template emplace<0>(); }
  friend constexpr bool operator==(const expected& a, const expected& b) { return a.e_ == b.e_; }

 private:
  std::variant<std::monostate, E> e_;
};

}  // namespace qv
#endif
