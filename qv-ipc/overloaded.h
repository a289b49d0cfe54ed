// std::visit over a set of lambdas; internal to this library.
#pragma once

namespace qv::ipc::detail {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 14 does not deduce aggregate template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace qv::ipc::detail
