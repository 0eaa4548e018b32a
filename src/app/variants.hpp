#pragma once

#include <type_traits>

// Helpers for the error types, each a std::variant with a case per kind of failure.
namespace app {

// Makes one visitor of several lambdas, for std::visit with a case per alternative.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// One of the variant's alternatives (or what makes one). An error type's implicit constructor
// from its alternatives is constrained by it, so that asking whether the error can be made from
// anything else (as std::expected's converting constructors do) has a plain answer.
template <typename T, typename Variant>
concept AlternativeOf = std::is_constructible_v<Variant, T>;

}  // namespace app
