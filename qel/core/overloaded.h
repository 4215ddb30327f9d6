// `Overloaded{lambda...}`: one visitor out of several lambdas, for `std::visit` over a variant whose
// alternatives are handled by type rather than by index.
#pragma once

namespace qel {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace qel
