/*
 * Gives a store error's text by passing on its I/O failure's message, whichever case holds it.
 */
#include "logic/store/error.hpp"

namespace logic::store {

std::string Error::message() const {
    return std::visit(app::Overloaded{[](const Create& e) { return e.error.message(); },
                                      [](const Write& e) { return e.error.message(); }},
                      value_);
}

}  // namespace logic::store
