#include "logic/http/client.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <optional>

#include "logic/base/settings.hpp"
#include "logic/http/ca_certificates.hpp"

namespace logic::http {
namespace {

// libcurl's global state, set up once for the whole process, by the program's entry before it
// has other threads (or else, in tests, on the first request), and never torn down: the
// process's end releases it, and a fatal stop ends the process without running static
// destructors anyway.
struct SharedClient {
    CURLcode init_result;
    std::string user_agent;
    // Where the certificates of HTTPS are, looked for once: the portable build runs on
    // distributions that keep them elsewhere than the one libcurl was built on.
    CaCertificates certificates;
    std::string no_certificates_message;  // what an HTTPS request says when there are none

    SharedClient() : init_result(curl_global_init(CURL_GLOBAL_DEFAULT)) {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        user_agent = std::string("curl/") + (info != nullptr ? info->version : LIBCURL_VERSION) +
                     " korvane-updater/" KORVANE_VERSION;
        const CaSearch search = CaSearch::from_system();
        certificates = find_ca_certificates(search);
        if (!certificates.found())
            no_certificates_message = no_ca_certificates_message(search);
    }
};

const SharedClient& shared_client() {
    static const SharedClient client;  // thread-safe initialisation
    return client;
}

TransportError::Kind classify(CURLcode code) {
    using Kind = TransportError::Kind;
    switch (code) {
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CLIENTCERT:
            return Kind::LocalCertificate;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return Kind::ServerCertificate;
        case CURLE_FAILED_INIT:
        case CURLE_NOT_BUILT_IN:
            return Kind::ClientInit;
        case CURLE_COULDNT_CONNECT:
            return Kind::Connect;
        case CURLE_BAD_CONTENT_ENCODING:
            return Kind::Decode;
        case CURLE_LOGIN_DENIED:
        case CURLE_AUTH_ERROR:
        case CURLE_REMOTE_ACCESS_DENIED:
            return Kind::Credentials;
        case CURLE_URL_MALFORMAT:
            return Kind::InvalidRequest;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Kind::Resolve;
        // The URL's scheme is checked before the transfer, so this is the server's answer
        // (HTTP/0.9, which libcurl refuses).
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:  // the connection closed before the announced end of the body
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_RANGE_ERROR:
            return Kind::Protocol;
        case CURLE_SEND_FAIL_REWIND:
            return Kind::NotRewindable;
        case CURLE_OPERATION_TIMEDOUT:
            return Kind::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return Kind::SecureSocket;
        case CURLE_TOO_MANY_REDIRECTS:
            return Kind::TooManyRedirects;
        default:
            return Kind::Unknown;
    }
}

// libcurl's detail for a failed transfer: its error buffer when it wrote one, else the generic
// text of the result code.
std::string detail_of(CURLcode code, const char* error_buffer) {
    std::string detail = error_buffer;
    if (detail.empty())
        detail = curl_easy_strerror(code);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
        detail.pop_back();
    return detail;
}

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The sockets that libcurl opened for an easy handle's connections and has not closed yet,
// learnt through its socket callbacks: libcurl does not tell a transfer's socket while it runs.
// It must outlive every connection made with it (libcurl closes them through it).
struct Sockets {
    std::vector<curl_socket_t> open;
};

int on_socket_opened(void* user, curl_socket_t socket, curlsocktype /*purpose*/) {
    static_cast<Sockets*>(user)->open.push_back(socket);
    return CURL_SOCKOPT_OK;
}

int on_socket_closing(void* user, curl_socket_t socket) {
    std::erase(static_cast<Sockets*>(user)->open, socket);
    return ::close(socket);
}

// Acknowledges at once what the connections of a transfer received. On a connection kept open
// from one request to the next, Linux delays its acknowledgements (it expects to send them with
// the next request), and a server that writes an answer's head and its body apart with Nagle's
// algorithm on (as Python's http.server does) holds a short body back until the acknowledgement
// of the head comes: 40 ms for every small range otherwise.
void acknowledge_now(const Sockets& sockets) {
    const int on = 1;
    for (const curl_socket_t socket : sockets.open)
        (void)::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);  // only a help
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
    CURL* easy;
    const Sockets& sockets;
    ResponseHandler& handler;
    ResponseHead head;  // of the response whose header lines are coming in
    bool response_arrived = false;
    // Carried across libcurl's C frames, which can only be told to stop: what the handler threw,
    // and the handler's refusal, which `get` then fails with.
    std::exception_ptr exception;
    std::optional<Refusal> refusal;

    void header_line(std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            head = ResponseHead{};  // a status line: a new head begins
            return;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string value(trimmed(line.substr(colon + 1)));
        if (same_letters(name, "etag"))
            head.etag = value;
        else if (same_letters(name, "last-modified"))
            head.last_modified = value;
        else if (same_letters(name, "content-range"))
            head.content_range = value;
        else if (same_letters(name, "content-encoding"))
            head.content_encoding += (head.content_encoding.empty() ? "" : ", ") + value;
        else if (same_letters(name, "retry-after"))
            head.retry_after = value;
    }

    // Hands the head to the handler; false (with `refusal` set) when it refused the answer.
    [[nodiscard]] bool start_response() {
        response_arrived = true;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
            length = -1;
        }
        if (length >= 0)
            head.announced_length = static_cast<std::uint64_t>(length);
        auto taken = handler.on_response(head);
        if (!taken)
            refusal = std::move(taken.error());
        return taken.has_value();
    }

    [[nodiscard]] bool take_body(std::span<const std::uint8_t> bytes) {
        auto taken = handler.on_body(bytes);
        if (!taken)
            refusal = std::move(taken.error());
        return taken.has_value();
    }
};

// Sees every header line; the empty line ends a response head. Interim (1xx) heads are skipped,
// so the response "arrives" with the head of the final answer, whatever its status.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (transfer->response_arrived)
        return length;
    if (line != "\r\n" && line != "\n") {
        transfer->header_line(line);
        return length;
    }
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200)
        return length;
    acknowledge_now(transfer->sockets);
    try {
        if (!transfer->start_response())
            return 0;
    } catch (...) {
        transfer->exception = std::current_exception();
        return 0;
    }
    return length;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    try {
        if (!transfer->response_arrived && !transfer->start_response())
            return 0;
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(data), length);
        if (!transfer->take_body(bytes))
            return 0;  // anything but `length` aborts
    } catch (...) {
        transfer->exception = std::current_exception();
        return 0;
    }
    return length;
}

constexpr long kReceiveBufferSize = 512L * 1024;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Refuses a URL that cannot be parsed or that is not HTTP(S) before anything is sent. The URL may
// come from the command line, and libcurl speaks many protocols (file, ftp, gopher...): only
// HTTP(S) is ever fetched. Gives the scheme, "http" or "https".
[[nodiscard]] std::expected<std::string, TransportError> check_url(const std::string& url) {
    using Kind = TransportError::Kind;
    const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed)
        return std::unexpected(
            TransportError(Kind::ClientInit, "curl_url failed", CURLE_OUT_OF_MEMORY));
    const CURLUcode result = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (result != CURLUE_OK) {
        return std::unexpected(
            TransportError(Kind::InvalidRequest, curl_url_strerror(result), CURLE_URL_MALFORMAT));
    }
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        return std::unexpected(
            TransportError(Kind::InvalidRequest, "URL without a scheme", CURLE_URL_MALFORMAT));
    }
    const std::string name = scheme;
    curl_free(scheme);
    if (name == "http" || name == "https")
        return name;
    return std::unexpected(TransportError(Kind::InvalidRequest,
                                          "Protocol \"" + name + "\" not supported",
                                          CURLE_UNSUPPORTED_PROTOCOL));
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// How often the loop below looks at the transfer when nothing wakes it (libcurl's own timers,
// the socket or a stop do).
constexpr int kPollMilliseconds = 1000;

// Runs the transfer of `easy` in `multi` as curl_easy_perform does, but gives way at once when
// `cancellation` is cancelled, from whatever thread: a wait for a silent server or a slow connect
// would otherwise hold the thread for as long as the time limits allow. Gives libcurl's result
// of the transfer, or CURLE_ABORTED_BY_CALLBACK when it was abandoned. The connection stays in
// `multi`'s cache when the server keeps it open.
[[nodiscard]] CURLcode perform_in(CURLM* multi, CURL* easy, Cancellation& cancellation) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    {
        // Gone (with any call of it) before the handle leaves the multi handle.
        const Cancellation::Waker waker(cancellation, [multi] { curl_multi_wakeup(multi); });
        int running = 1;
        while (!cancellation.cancelled()) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                result = CURLE_OUT_OF_MEMORY;
                break;
            }
            if (running == 0) {
                int left = 0;
                const CURLMsg* message = curl_multi_info_read(multi, &left);
                result = (message != nullptr && message->msg == CURLMSG_DONE) ? message->data.result
                                                                              : CURLE_GOT_NOTHING;
                break;
            }
            if (curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr) != CURLM_OK) {
                result = CURLE_OUT_OF_MEMORY;
                break;
            }
        }
    }
    curl_multi_remove_handle(multi, easy);
    return result;
}

// The same in a multi handle of its own, made and cleaned up for this transfer.
[[nodiscard]] CURLcode perform_unless_cancelled(CURL* easy, Cancellation& cancellation) {
    const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    return perform_in(multi.get(), easy, cancellation);
}

// Where a transfer runs: the easy handle it is set up on, new or reset, and the multi handle
// whose connections it may reuse (none: a connection of its own, closed at the end).
struct Handles {
    CURL* easy;
    CURLM* multi;
    Sockets& sockets;  // of the easy handle's connections
};

[[nodiscard]] std::expected<void, GetError> perform_get(const Handles& handles,
                                                        const Request& request,
                                                        ResponseHandler& handler,
                                                        const TimeLimits& limits);

}  // namespace

Transport::~Transport() = default;

namespace {

// Requests to another transport, which makes them all.
class SameTransport : public Transport {
  public:
    explicit SameTransport(Transport& transport) : transport_(transport) {}
    [[nodiscard]] std::expected<void, GetError> get(const Request& request,
                                                    ResponseHandler& handler) override {
        return transport_.get(request, handler);
    }

  private:
    Transport& transport_;
};

}  // namespace

std::unique_ptr<Transport> Transport::connection() {
    return std::make_unique<SameTransport>(*this);
}

TimeLimits TimeLimits::from_settings() {
    return TimeLimits{settings::connect_timeout_seconds(), settings::stall_timeout_seconds()};
}

void set_up_shared_client() {
    (void)shared_client();  // only made here: the requests read it
}

std::string user_agent() {
    return shared_client().user_agent;
}

std::expected<void, GetError> get(const Request& request, ResponseHandler& handler,
                                  const TimeLimits& limits) {
    (void)shared_client();  // libcurl's global state comes before any handle
    Sockets sockets;        // outlives the handle, which closes its connection through it
    const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    return perform_get(Handles{easy.get(), nullptr, sockets}, request, handler, limits);
}

namespace {

// Checks the request's URL, sets `handles.easy` up for it and runs the transfer.
std::expected<void, GetError> perform_get(const Handles& handles, const Request& request,
                                          ResponseHandler& handler, const TimeLimits& limits) {
    const std::string& url = request.url;
    using Kind = TransportError::Kind;
    const SharedClient& client = shared_client();
    if (client.init_result != CURLE_OK) {
        return std::unexpected(
            GetFailure{GetFailure::Phase::Request,
                       TransportError(Kind::ClientInit, curl_easy_strerror(client.init_result),
                                      client.init_result)});
    }
    const auto scheme = check_url(url);
    if (!scheme)
        return std::unexpected(GetFailure{GetFailure::Phase::Request, scheme.error()});
    // Without certificates no server can be checked: say so plainly rather than let the
    // handshake fail with the TLS library's "unable to get local issuer certificate".
    if (*scheme == "https" && !client.certificates.found()) {
        return std::unexpected(
            GetFailure{GetFailure::Phase::Request,
                       TransportError(Kind::ServerCertificate, client.no_certificates_message,
                                      CURLE_SSL_CACERT_BADFILE)});
    }
    if (handles.easy == nullptr) {
        return std::unexpected(GetFailure{
            GetFailure::Phase::Request,
            TransportError(Kind::ClientInit, "curl_easy_init failed", CURLE_FAILED_INIT)});
    }
    Transfer transfer{handles.easy, handles.sockets, handler, {}, false, nullptr, std::nullopt};
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    for (const std::string& line : request.headers) {
        curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
        if (longer == nullptr) {
            return std::unexpected(GetFailure{
                GetFailure::Phase::Request,
                TransportError(Kind::ClientInit, "curl_slist_append failed", CURLE_OUT_OF_MEMORY)});
        }
        (void)headers.release();  // not freed: the list goes on in `longer`
        headers.reset(longer);
    }
    char error_buffer[CURL_ERROR_SIZE] = {};

    CURL* e = handles.easy;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // Checked above; kept here too so that no other protocol can ever be used.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "deflate, gzip");
    curl_easy_setopt(e, CURLOPT_USERAGENT, client.user_agent.c_str());
    // The certificates found, in place of libcurl's built-in places (which may not exist here).
    const CaCertificates& certificates = client.certificates;
    curl_easy_setopt(e, CURLOPT_CAINFO,
                     certificates.bundle.empty() ? nullptr : certificates.bundle.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH,
                     certificates.folder.empty() ? nullptr : certificates.folder.c_str());
    // Requests run on the update run's thread and on the one that asks the release service
    // ahead, but the process has others (the window, the decoding threads), and the alarm signal
    // that libcurl would time name lookups with can be delivered to any of them: its time-outs
    // must not rely on signals.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(kSlowestWorkingPace));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
    // Larger reads than libcurl's 16 KiB default, as the curl tool does: far fewer system calls
    // for a package of hundreds of megabytes. The progress is still reported in 4096-byte steps.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_socket_opened);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &handles.sockets);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, on_socket_closing);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &handles.sockets);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    if (headers)
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    // A request that nobody can abandon runs the plain way, unless it reuses connections.
    CURLcode result = CURLE_OK;
    if (handles.multi != nullptr) {
        Cancellation never;
        result = perform_in(handles.multi, e,
                            request.cancellation != nullptr ? *request.cancellation : never);
    } else if (request.cancellation != nullptr) {
        result = perform_unless_cancelled(e, *request.cancellation);
    } else {
        result = curl_easy_perform(e);
    }
    if (transfer.exception)
        std::rethrow_exception(transfer.exception);
    // The transfer stopped because the handler said so: its reason is the failure, not the
    // write error that libcurl makes of it.
    if (transfer.refusal)
        return std::unexpected(std::move(*transfer.refusal));
    if (result == CURLE_OK) {
        // An answer without a body still has a head, which the handler may refuse.
        if (!transfer.response_arrived && !transfer.start_response())
            return std::unexpected(std::move(*transfer.refusal));
        return {};
    }
    const GetFailure::Phase phase =
        transfer.response_arrived ? GetFailure::Phase::Body : GetFailure::Phase::Request;
    return std::unexpected(GetFailure{
        phase, TransportError(classify(result), detail_of(result, error_buffer), result)});
}

// One easy handle and the multi handle it runs in, kept from one request to the next: the multi
// handle's cache keeps the connection that the server left open, and a reset easy handle
// forgets the last request's settings but not the connection.
class CurlConnection : public Transport {
  public:
    CurlConnection(const TimeLimits& limits, CURLM* multi, CURL* easy)
        : limits_(limits), multi_(multi), easy_(easy) {}

    [[nodiscard]] std::expected<void, GetError> get(const Request& request,
                                                    ResponseHandler& handler) override {
        if (!multi_)
            return http::get(request, handler, limits_);  // as any request, on its own
        if (easy_)
            curl_easy_reset(easy_.get());
        return perform_get(Handles{easy_.get(), multi_.get(), sockets_}, request, handler, limits_);
    }

  private:
    TimeLimits limits_;
    Sockets sockets_;  // goes last: the handles close their connections through it
    // The easy handle goes first: it must have left the multi handle before that is cleaned up
    // (perform_in takes it out after every transfer).
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    std::unique_ptr<CURL, EasyDeleter> easy_;
};

}  // namespace

std::unique_ptr<Transport> CurlTransport::connection() {
    (void)shared_client();  // libcurl's global state comes before any handle
    return std::make_unique<CurlConnection>(limits_, curl_multi_init(), curl_easy_init());
}

}  // namespace logic::http
