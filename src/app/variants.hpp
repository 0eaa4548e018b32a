#pragma once

#include <type_traits>
#include <utility>
#include <variant>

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

// What every error type of the program shares: it holds one of its cases, is made from a bare
// case (a step returns `std::unexpected(Error::Io{...})`), and gives the case back. `Cases`
// declares the cases (structs named as the failures they stand for) and `Variant`, the
// std::variant of them; the error type derives from VariantError<Cases>, so that the cases are
// named through it (`Error::Io`), and adds its own display and debug forms:
//
//     struct ErrorCases {
//         struct Io { IoError error; };
//         using Variant = std::variant<Io, ...>;
//     };
//     class Error : public app::VariantError<ErrorCases> {
//       public:
//         using VariantError::VariantError;
//         std::string message() const;
//     };
template <typename Cases>
class VariantError : public Cases {
  public:
    using Variant = typename Cases::Variant;

    // From a case only: were anything accepted, an expected holding an error would look like a
    // source of one too, and libc++ finds that conversion defined by itself.
    template <AlternativeOf<Variant> V>
    // NOLINTNEXTLINE(google-explicit-constructor): steps return a bare case as the error
    VariantError(V variant) : value_(std::move(variant)) {}

    const Variant& value() const { return value_; }
    // The case, when it is a V; else nothing.
    template <typename V>
    const V* get_if() const {
        return std::get_if<V>(&value_);
    }

    // The same case with equal payloads; for the error types whose cases can be compared.
    friend bool operator==(const VariantError& a, const VariantError& b) {
        return a.value_ == b.value_;
    }

  protected:
    Variant value_;
};

}  // namespace app
