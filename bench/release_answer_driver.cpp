// Asks one URL for a release service answer as the default run does (check_latest: the answer
// read up to the build's limit, then read in one pass for its newest build) and prints the
// outcome. With --tree it reads the same answer into a whole tree instead (json::parse), the way
// the answer was read before, for comparison. The bench/release_answer script measures both.
#include <cstdio>
#include <string>
#include <string_view>

#include "logic/http/check_latest.hpp"
#include "logic/http/json.hpp"

namespace {

class Collector : public logic::http::ResponseHandler {
  public:
    std::expected<void, logic::http::Refusal> on_response(
        const logic::http::ResponseHead&) override {
        return {};
    }
    std::expected<void, logic::http::Refusal> on_body(
        std::span<const std::uint8_t> bytes) override {
        body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    }
    std::string body;
};

int read_as_tree(logic::http::Transport& transport, const std::string& url) {
    Collector collector;
    if (auto got = transport.get({url, {}}, collector); !got) {
        // The collector refuses nothing: only the transfer can fail.
        std::fprintf(stderr, "%s\n",
                     std::get<logic::http::GetFailure>(got.error()).error.message().c_str());
        return 1;
    }
    const auto document = logic::http::json::parse(collector.body);
    if (!document) {
        std::printf("%s\n", document.error().message().c_str());
        return 0;
    }
    const auto* data = document->find("data");
    std::printf("%zu elements\n",
                data != nullptr && data->as_array() != nullptr ? data->as_array()->size() : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool tree = argc == 3 && std::string_view(argv[1]) == "--tree";
    if (argc != 2 && !tree) {
        std::fprintf(stderr, "usage: %s [--tree] URL\n", argv[0]);
        return 2;
    }
    const std::string url = argv[argc - 1];
    logic::http::CurlTransport transport;
    if (tree)
        return read_as_tree(transport, url);
    const auto latest = logic::http::check_latest(transport, url);
    if (!latest) {
        std::printf("%s\n", latest.error().message().c_str());
        return 0;
    }
    std::printf("%s %s\n", latest->tag.c_str(), latest->created_at.to_rfc3339().c_str());
    return 0;
}
