/*
 * Turns an error in the install record into a message for people and a tree for debugging. Both
 * forms visit the same variant with one lambda for each alternative, so a new alternative does not
 * compile until both have a lambda for it.
 */
#include "logic/config/error.hpp"

#include "app/text.hpp"
#include "app/variants.hpp"

namespace logic::config {
namespace {

// The ending shared by the two created_at messages: "for update r5 on channel release".
std::string update_on_channel(const std::string& tag, const std::string& channel) {
    return "for update " + tag + " on channel " + channel;
}

}  // namespace

std::string Error::message() const {
    return std::visit(
        app::Overloaded{
            [](const MissingCreatedAtKey& e) {
                return "Missing created_at key " + update_on_channel(e.tag, e.channel);
            },
            [](const ParseDateTime& e) {
                // The cause, in the date error's own words, goes on a line of its own.
                return "Failed to parse created_at DateTime " +
                       update_on_channel(e.tag, e.channel) + ":\n" + e.error.message();
            },
            [](const UnrecognizedChannel& e) { return "Unrecognized update channel " + e.channel; },
            [](const InvalidActiveSection&) { return std::string("Invalid active section"); },
            [](const InvalidActiveTag& e) {
                // Quoted, so that an empty value or stray spaces can be seen.
                return "Invalid active section: the tag value " + app::quoted(e.value) +
                       " is not a channel, \".\" and a tag";
            },
        },
        value_);
}

app::DebugTree Error::debug_tree() const {
    using app::DebugTree;
    // Each node bears its alternative's type name, with the fields as children in declared order;
    // a nested date error adds its whole tree as the last child.
    return std::visit(
        app::Overloaded{
            [](const MissingCreatedAtKey& e) {
                return DebugTree{"MissingCreatedAtKey",
                                 {DebugTree::text(e.tag), DebugTree::text(e.channel)}};
            },
            [](const ParseDateTime& e) {
                return DebugTree{
                    "ParseDateTime",
                    {DebugTree::text(e.tag), DebugTree::text(e.channel), e.error.debug_tree()}};
            },
            [](const UnrecognizedChannel& e) {
                return DebugTree{"UnrecognizedChannel", {DebugTree::text(e.channel)}};
            },
            [](const InvalidActiveSection&) { return DebugTree::leaf("InvalidActiveSection"); },
            [](const InvalidActiveTag& e) {
                return DebugTree{"InvalidActiveTag", {DebugTree::text(e.value)}};
            },
        },
        value_);
}

}  // namespace logic::config
