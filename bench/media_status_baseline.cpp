// media_status as it was before it described the stream's health (three members, no
// memory between calls), kept unchanged as the benchmark's baseline so that the cost of the
// health members is measured against the same server in the same run.

#include "media_status_baseline.h"

#include "core/json_decode.h"
#include "core/settings.h"
#include "core/utf8.h"
#include "platform/net.h"

#include <chrono>
#include <optional>

namespace orlo::baseline {
namespace {

namespace net = platform::net;
using Json = nlohmann::json;

// Opening the connection and reading from it have separate limits, so time spent on one is not
// taken from the other.
constexpr std::chrono::milliseconds connect_timeout{2000};
constexpr std::chrono::milliseconds receive_timeout{2000};

constexpr std::string_view decode_failure = "Could not decode MediaMTX API response: ";

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) {
            return false;
        }
    }
    return true;
}

// Returns a view into the caller's text, which must outlive it. Only spaces and tabs go; a CR or
// LF stays.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Whether a header line of the head says that chunked coding is the last one applied to the
// body. The status line is skipped.
bool declares_chunked(std::string_view head) {
    // Each pass drops everything through the last line end found, so the first pass removes the
    // status line. The final header has no '\n' because the head is cut before the blank line:
    // line_end is then npos, substr() takes the rest, and the loop stops once that line is
    // examined.
    std::size_t line_end = head.find('\n');
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 1);
        line_end = head.find('\n');
        std::string_view line = head.substr(0, line_end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            !equals_ignoring_case(line.substr(0, colon), "transfer-encoding")) {
            continue;
        }
        std::string_view codings = line.substr(colon + 1);
        // Only the last coding counts: "gzip, chunked" leaves "chunked" and gives true, "chunked,
        // gzip" leaves "gzip" and gives false.
        const std::size_t last_comma = codings.rfind(',');
        if (last_comma != std::string_view::npos) {
            codings.remove_prefix(last_comma + 1);
        }
        if (equals_ignoring_case(trim_blanks(codings), "chunked")) {
            return true;
        }
    }
    return false;
}

// Gives -1 for anything but a hex digit, which is how undo_chunked() finds where the size ends.
// 'B' becomes 'b', then 'b' - 'a' + 10 = 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char lower = lower_ascii(c);
    if (lower >= 'a' && lower <= 'f') {
        return lower - 'a' + 10;
    }
    return -1;
}

// Joins the data of a chunked body. Chunk extensions and the trailer section are ignored.
Result<std::string> undo_chunked(std::string_view body) {
    const auto malformed = [](const std::string &what) {
        return make_error("malformed chunked body: " + what);
    };
    std::string data;
    std::size_t at = 0;
    // For "3\r\nabc\r\n0\r\n\r\n" the size line ends at byte 1, so the data starts at 3; "abc" is
    // appended and `at` moves by 3 + 2 to 8, where the size 0 ends the loop. A body without that
    // zero chunk is an error, not a shorter result.
    for (;;) {
        const std::size_t line_end = body.find("\r\n", at);
        if (line_end == std::string_view::npos) {
            return malformed("chunk size line at byte " + std::to_string(at) + " has no line end");
        }
        const std::string_view line = body.substr(at, line_end - at);
        std::size_t digits = 0;
        std::uint64_t size = 0;
        while (digits < line.size() && hex_value(line[digits]) >= 0) {
            // Above this bound the shift by 4 bits would push out the top digit. Sixteen F digits
            // still fit; a seventeenth is refused.
            if (size > (UINT64_MAX >> 4)) {
                return malformed("chunk size at byte " + std::to_string(at) + " is too large");
            }
            size = (size << 4) | static_cast<std::uint64_t>(hex_value(line[digits]));
            ++digits;
        }
        const std::string_view rest = trim_blanks(line.substr(digits));
        // After the digits only blanks or an extension may follow: "5" and "5 ;x=1" pass, while
        // "5g" and an empty line fail.
        if (digits == 0 || (!rest.empty() && rest.front() != ';')) {
            return malformed("invalid chunk size line at byte " + std::to_string(at));
        }
        at = line_end + 2;
        if (size == 0) {
            return data;
        }
        // Compares by subtraction because at + size could overflow for a huge size. `at` is never
        // past the end here, and the first test keeps the second subtraction from wrapping. It
        // also proves that the size fits std::size_t for the cast below.
        if (size > body.size() - at || body.size() - at - size < 2) {
            return malformed("body ends inside the chunk at byte " + std::to_string(at));
        }
        const auto length = static_cast<std::size_t>(size);
        if (body.substr(at + length, 2) != "\r\n") {
            return malformed("chunk data at byte " + std::to_string(at) +
                             " is not followed by CR LF");
        }
        data.append(body.substr(at, length));
        at += length + 2;
    }
}

// Reads the stream path's status object event by event, so that repeated members are seen
// (a tree reader would keep only one of them) and the readers are counted, not stored.
class MediaPathStatusReader : public nlohmann::json_sax<Json> {
  public:
    // Stays empty until the member has been read, which keeps a missing `online` apart from one
    // that is false.
    std::optional<bool> online;
    std::uint64_t readers = 0;
    std::string error;

    bool null() override { return value(Json(nullptr)); }
    bool boolean(bool value_read) override { return value(Json(value_read)); }
    bool number_integer(number_integer_t value_read) override { return value(Json(value_read)); }
    bool number_unsigned(number_unsigned_t value_read) override { return value(Json(value_read)); }
    bool number_float(number_float_t value_read, const string_t &) override {
        return value(Json(value_read));
    }
    bool string(string_t &value_read) override { return value(Json(value_read)); }
    bool binary(binary_t &) override { return value(Json::binary({})); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }

    bool key(string_t &name) override {
        // Only names directly in the outer object matter. An "online" inside a nested object is
        // passed over, and m_member keeps naming the outer member whose value is being read.
        if (m_depth != 1) {
            return true;
        }
        // Without this reset the value of an unknown member would be checked as if it belonged to
        // the previous `online` or `readers`.
        m_member = Member::other;
        if (name == "online" || name == "readers") {
            const bool is_online = name == "online";
            bool &seen = is_online ? m_seen_online : m_seen_readers;
            if (seen) {
                return fail("duplicate field `" + name + "`");
            }
            seen = true;
            m_member = is_online ? Member::online : Member::readers;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &ex) override {
        error = ex.what();
        return false;
    }

  private:
    enum class Member { other, online, readers };

    // The false goes back through the event method to the parser, which stops there, so callers
    // return this result directly.
    bool fail(std::string message) {
        error = std::move(message);
        return false;
    }

    // A scalar, or the start of an object or array (`found` is then empty).
    bool value(const Json &found) {
        if (m_depth == 0) {
            return fail(json_decode::invalid_type(found, "a media path status object"));
        }
        if (m_depth == 1) {
            if (m_member == Member::online) {
                if (!found.is_boolean()) {
                    return fail(json_decode::invalid_type(found, "a boolean"));
                }
                online = found.get<bool>();
            } else if (m_member == Member::readers) {
                // open() has already taken an array, so whatever arrives here for `readers`, null
                // included, has the wrong type.
                return fail(json_decode::invalid_type(found, "a sequence"));
            }
        } else if (m_depth == 2 && m_in_readers) {
            // Counts direct elements only. In {"readers":[{"id":"x"},{"id":"y"}]} the array raises
            // the depth to 2, so each object's start is counted here and then raises it to 3,
            // where its "id" string is not.
            ++readers;
        }
        return true;
    }

    // Lets through the outer object and the `readers` array itself. Other openings go through
    // value(), which refuses them at the top level or for `online`, and counts them when they are
    // elements of `readers`. The depth rises only on success.
    bool open(const Json &empty) {
        if (m_depth == 0 && empty.is_object()) {
            m_depth = 1;
            return true;
        }
        if (m_depth == 1 && m_member == Member::readers && empty.is_array()) {
            m_in_readers = true;
        } else if (!value(empty)) {
            return false;
        }
        ++m_depth;
        return true;
    }

    bool close() {
        --m_depth;
        // Back in the outer object, so a `readers` array, if one was open, has ended and later
        // nested values must not be counted.
        if (m_depth == 1) {
            m_in_readers = false;
        }
        // Tests whether the member was seen, not its value: {"online":false} passes and {} fails.
        // A missing `readers` is accepted and leaves the count at 0.
        if (m_depth == 0 && !online) {
            return fail("missing field `online`");
        }
        return true;
    }

    std::size_t m_depth = 0;
    Member m_member = Member::other;
    bool m_seen_online = false;
    bool m_seen_readers = false;
    bool m_in_readers = false;
};

Result<MediaStatus> decode_media_path_status(std::string_view body) {
    MediaPathStatusReader reader;
    // The `true` makes the parser refuse anything but blanks after the object, and the `false`
    // makes comments in the JSON an error.
    const bool parsed =
        Json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true, false);
    if (!parsed || !reader.online) {
        return make_error(std::string(decode_failure) +
                          (reader.error.empty() ? "missing field `online`" : reader.error));
    }
    return MediaStatus{true, *reader.online, reader.readers};
}

// Opens, uses and closes one connection to the control API on 127.0.0.1:`port`.
Result<MediaStatus> ask_control_api(std::uint16_t port, std::string_view authorization) {
    auto addresses = net::resolve_numeric("127.0.0.1", port);
    if (!addresses) {
        return make_error("Could not resolve MediaMTX API address: " + addresses.error());
    }
    if (addresses->empty()) {
        return make_error("MediaMTX API address did not resolve");
    }
    auto connection = net::tcp_connect(addresses->front(), connect_timeout);
    if (!connection) {
        return make_error("Could not connect to MediaMTX API: " + connection.error());
    }
    if (auto configured = connection->set_receive_timeout(receive_timeout); !configured) {
        return make_error("Could not configure MediaMTX API connection: " + configured.error());
    }
    if (auto sent = connection->send_all(control_api_request(authorization)); !sent) {
        return make_error("Could not query MediaMTX API: " + sent.error());
    }
    std::string answer;
    // Reads until the server ends the connection, which the request asks for with "Connection:
    // close"; the length headers are not consulted.
    if (auto received = connection->receive_to_end(answer); !received) {
        return make_error("Could not read MediaMTX API response: " + received.error());
    }
    connection->close();
    return read_control_api_answer(answer);
}

} // namespace

nlohmann::ordered_json MediaStatus::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["available"] = available;
    out["receiving"] = receiving;
    out["liveViewerCount"] = live_viewer_count;
    return out;
}

// Inserts the authorization as given, so the caller must have refused line breaks beforehand, as
// media_status() does.
std::string control_api_request(std::string_view authorization) {
    std::string request = "GET /v3/paths/get/orloms HTTP/1.1\r\n"
                          "Host: 127.0.0.1\r\n"
                          "Authorization: ";
    request.append(authorization);
    request += "\r\nConnection: close\r\n\r\n";
    return request;
}

Result<MediaStatus> read_control_api_answer(std::string_view answer) {
    // Covers the head as well as the body, because a status line may be copied into an error
    // message below.
    if (auto invalid = describe_invalid_utf8(answer)) {
        return make_error("MediaMTX API returned invalid text: " + *invalid);
    }
    const std::size_t split = answer.find("\r\n\r\n");
    if (split == std::string_view::npos) {
        return make_error("MediaMTX API returned an invalid response");
    }
    const std::string_view head = answer.substr(0, split);
    const std::string_view body = answer.substr(split + 4);

    // Twelve characters reach just past the status code, so the reason phrase does not matter. A
    // 404 is a normal result here: the server answered, but has no such path, hence available
    // without receiving.
    if (head.substr(0, 12) == "HTTP/1.1 404") {
        return MediaStatus{true, false, 0};
    }
    if (head.substr(0, 12) == "HTTP/1.1 200") {
        // Answers above the server's buffer size come in chunks; their data is the body.
        if (declares_chunked(head)) {
            auto joined = undo_chunked(body);
            if (!joined) {
                return make_error(std::string(decode_failure) + joined.error());
            }
            return decode_media_path_status(*joined);
        }
        return decode_media_path_status(body);
    }
    if (head.empty()) {
        return make_error("MediaMTX API returned an error");
    }
    std::string_view first_line = head.substr(0, head.find('\n'));
    if (!first_line.empty() && first_line.back() == '\r') {
        first_line.remove_suffix(1);
    }
    return make_error("MediaMTX API returned " + std::string(first_line));
}

// Checks run from the recorded process to the port to the authorization, and the connection is
// opened only when all pass.
Result<MediaStatus> media_status(ProcessState &state, std::string_view authorization) {
    auto running = server_recorded(state);
    if (!running) {
        return std::move(running).take_error();
    }
    if (!*running) {
        // No running server is not an error: the default status says unavailable, not receiving,
        // no viewers.
        return MediaStatus{};
    }

    std::uint16_t port = 0;
    {
        // The lock lives only in this block. The port is copied out so that the network exchange,
        // which may wait for seconds, does not hold up others who need the settings.
        auto settings = state.running_settings->lock();
        if (!settings) {
            return make_error(process_state_unavailable);
        }
        if (!(*settings)->has_value()) {
            return make_error("MediaMTX control API port is unavailable");
        }
        auto parsed = parse_control_api_port((*settings)->value().controlApiPort);
        if (!parsed) {
            return std::move(parsed).take_error();
        }
        port = *parsed;
    }

    // A line break would let the key add header lines of its own to the request.
    if (authorization.find_first_of("\r\n") != std::string_view::npos) {
        return make_error("MediaMTX API authorization contains invalid characters");
    }
    return ask_control_api(port, authorization);
}

} // namespace orlo::baseline
