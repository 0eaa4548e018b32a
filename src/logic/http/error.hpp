#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "app/debug_tree.hpp"
#include "app/variants.hpp"
#include "logic/base/datetime.hpp"
#include "logic/base/io_error.hpp"
#include "logic/http/json.hpp"

namespace logic::http {

// Why a request got no usable answer from the HTTP layer, sorted into the kinds a user can tell
// apart, with the layer's own detail (e.g. the host that did not resolve).
class TransportError {
  public:
    enum class Kind : std::uint8_t {
        LocalCertificate,
        ServerCertificate,
        ClientInit,
        Connect,
        Decode,
        Credentials,
        InvalidRequest,
        Resolve,
        Protocol,
        NotRewindable,
        Timeout,
        SecureSocket,
        TooManyRedirects,
        Unknown,
    };

    TransportError(Kind kind, std::string detail, int curl_code = 0)
        : kind_(kind), detail_(std::move(detail)), curl_code_(curl_code) {}

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // libcurl's result code, 0 when the failure did not come from a transfer.
    int curl_code() const { return curl_code_; }

    // The kind's text, then ": " and the detail when there is one.
    std::string message() const;
    app::DebugTree debug_tree() const;

  private:
    Kind kind_;
    std::string detail_;
    int curl_code_;
};

// The cases of Error, one per kind of failure.
struct ErrorCases {
    struct GetRequest {
        std::string url;
        TransportError error;
    };
    struct ParseJson {
        json::Error error;
    };
    struct UnexpectedBodyType {};
    struct NoDataKey {};
    struct UnexpectedDataType {};
    struct UnexpectedVersionType {};
    struct MissingCreatedAtKey {};
    struct ParseDateTime {
        DateTimeError error;
    };
    struct UnexpectedCreatedAtType {};
    struct MissingTagKey {};
    struct UnexpectedTagType {};
    struct EmptyVersionList {};
    struct ReadBody {
        IoError error;
    };
    // The release service's answer went on past `limit` bytes (after content decoding); it was
    // abandoned there and not parsed.
    struct BodyTooLarge {
        std::uint64_t limit;
    };
    using Variant = std::variant<GetRequest, ParseJson, UnexpectedBodyType, NoDataKey,
                                 UnexpectedDataType, UnexpectedVersionType, MissingCreatedAtKey,
                                 ParseDateTime, UnexpectedCreatedAtType, MissingTagKey,
                                 UnexpectedTagType, EmptyVersionList, ReadBody, BodyTooLarge>;
};

// The failure of the release service request and of the package download.
class Error : public app::VariantError<ErrorCases> {
  public:
    using VariantError::VariantError;

    // The display form: the text the user reads.
    std::string message() const;
    // The debug form: variant name and payloads.
    app::DebugTree debug_tree() const;
};

}  // namespace logic::http
