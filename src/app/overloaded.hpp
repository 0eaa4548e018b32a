#pragma once

namespace app {

// Makes one visitor of several lambdas, for std::visit over a variant with a case per type.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace app
