// std::visit over a set of lambdas; internal to this library.
#pragma once

namespace qv::ipc::detail {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace qv::ipc::detail
