#include "logic/http/release_answer.hpp"

#include <cstdint>
#include <optional>

#include "logic/http/json.hpp"

namespace logic::http {
namespace {

// Follows a release service answer's events and keeps only what the answer's result depends on:
// the verdict on the last "data" member of the top-level object (a later member of the same name
// replaces an earlier one), made of the first bad element or else the newest build so far; and
// of the element being read, the last "created_at" and "tag" members, undecoded. The checks and
// their order are those of one walk over the whole document after it has been read.
class NewestBuildReader : public json::Events {
  public:
    void begin_array() override { value(Kind::Array); }
    void end_array() override { close(); }
    void begin_object() override { value(Kind::Object); }
    void end_object() override { close(); }
    void string(json::RawString text) override { value(Kind::String, text); }
    void number(double) override { value(Kind::Other); }
    void boolean(bool) override { value(Kind::Other); }
    void null() override { value(Kind::Other); }

    void key(json::RawString key) override {
        if (depth_ == 1 && top_is_object_)
            next_is_data_ = is_key(key, "data");
        else if (depth_ == 3 && in_version_)
            next_member_ = is_key(key, "created_at") ? &created_at_
                           : is_key(key, "tag")      ? &tag_
                                                     : nullptr;
    }

    [[nodiscard]] std::expected<LatestBuild, Error> result() const {
        if (!top_is_object_)
            return std::unexpected(Error::UnexpectedBodyType{});
        if (!data_)
            return std::unexpected(Error::NoDataKey{});
        if (data_->failure)
            return std::unexpected(*data_->failure);
        if (!data_->newest)
            return std::unexpected(Error::EmptyVersionList{});
        return *data_->newest;
    }

  private:
    enum class Kind : std::uint8_t { Object, Array, String, Other };

    // A member of the element being read: absent, or its kind with its text when a string.
    struct Member {
        bool present = false;
        Kind kind = Kind::Other;
        json::RawString text;
    };

    // What the value of one "data" member says so far.
    struct DataVerdict {
        std::optional<Error> failure;       // the first bad element (or not an array at all)
        std::optional<LatestBuild> newest;  // among the good elements so far
    };

    // Keys are compared decoded ("d\u0061ta" is "data"); a key far longer than the wanted one
    // cannot be it, and is not decoded.
    static bool is_key(json::RawString key, std::string_view wanted) {
        constexpr std::size_t kLongestEscape = 6;  // \uXXXX
        if (key.text.size() > 2 + kLongestEscape * wanted.size())
            return false;
        return json::decode(key) == wanted;
    }

    // A value begins at the current depth (the containers open around it).
    void value(Kind kind, json::RawString text = {}) {
        if (depth_ == 0) {
            top_is_object_ = kind == Kind::Object;
        } else if (depth_ == 1 && top_is_object_ && next_is_data_) {
            data_ = DataVerdict{};
            in_data_ = kind == Kind::Array;
            if (!in_data_)
                data_->failure = Error::UnexpectedDataType{};
        } else if (depth_ == 2 && in_data_ && !data_->failure) {
            in_version_ = kind == Kind::Object;
            created_at_ = tag_ = Member{};
            next_member_ = nullptr;
            if (!in_version_)
                data_->failure = Error::UnexpectedVersionType{};
        } else if (depth_ == 3 && in_version_ && next_member_ != nullptr) {
            *next_member_ = Member{true, kind, text};
        }
        if (kind == Kind::Object || kind == Kind::Array)
            ++depth_;
    }

    // The innermost container ends.
    void close() {
        --depth_;
        if (depth_ == 2 && in_version_) {
            in_version_ = false;
            take_version();
        } else if (depth_ == 1 && in_data_) {
            in_data_ = false;
        }
    }

    // The element just read, checked in the order of its keys' meaning.
    void take_version() {
        if (!created_at_.present)
            return fail(Error::MissingCreatedAtKey{});
        if (created_at_.kind != Kind::String)
            return fail(Error::UnexpectedCreatedAtType{});
        auto time = DateTime::parse_rfc3339(json::decode(created_at_.text));
        if (!time)
            return fail(Error::ParseDateTime{time.error()});
        if (!tag_.present)
            return fail(Error::MissingTagKey{});
        if (tag_.kind != Kind::String)
            return fail(Error::UnexpectedTagType{});
        // By instant: a later element with the same instant takes over the tag, but the first
        // one's written time (with its offset) stays.
        std::optional<LatestBuild>& newest = data_->newest;
        if (!newest || *time > newest->created_at)
            newest = LatestBuild{*time, json::decode(tag_.text)};
        else if (*time == newest->created_at)
            newest->tag = json::decode(tag_.text);
    }

    void fail(Error error) { data_->failure = std::move(error); }

    std::size_t depth_ = 0;  // containers open around the next value
    bool top_is_object_ = false;
    bool next_is_data_ = false;  // the top-level member whose value comes next is "data"
    std::optional<DataVerdict> data_;
    bool in_data_ = false;     // inside the array of the last "data" member
    bool in_version_ = false;  // inside one of its elements (an object)
    Member created_at_;
    Member tag_;
    Member* next_member_ = nullptr;  // which of the two the value that comes next is
};

}  // namespace

std::expected<LatestBuild, Error> newest_build(std::string_view answer) {
    NewestBuildReader reader;
    if (auto read = json::read(answer, reader); !read)
        return std::unexpected(Error::ParseJson{read.error()});
    return reader.result();
}

}  // namespace logic::http
