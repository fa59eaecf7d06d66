/*
 * Asks MediaMTX's control API over loopback how the stream is doing and turns the answer into the
 * page's JSON and the tray's status line. media_status takes the port from the running settings,
 * sends one HTTP request and passes the raw bytes to read_control_api_answer. That splits head
 * from body, joins chunks and feeds the JSON to an event-driven reader, which yields a
 * MediaPathStatus. media_status_of then combines this with the clocks and the caller's bitrate
 * meter, which carries the stream's history from call to call. Failures travel back as Result
 * texts, each step putting its own words before the cause.
 */
#include "core/media_status.h"

#include "core/json_decode.h"
#include "core/settings.h"
#include "core/utf8.h"
#include "platform/net.h"

#include <chrono>
#include <optional>

namespace orlo {
namespace {

namespace net = platform::net;
using Json = nlohmann::json;

constexpr std::chrono::milliseconds connect_timeout{2000};
constexpr std::chrono::milliseconds receive_timeout{2000};

constexpr std::string_view decode_failure = "Could not decode MediaMTX API response: ";

// Changes A to Z and leaves other bytes alone, whatever the locale. std::tolower would depend on
// the locale and is undefined for a negative char.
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

// The result is a view into the caller's text, so it must not outlive that text. Line breaks are
// not blanks here.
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
    // Each turn drops the line just ended, which is how the status line is skipped. The head was
    // cut before its blank line, so its last header has no line feed: line_end is then npos,
    // substr takes all that is left, and the loop ends after that line.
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
        // Codings are listed in the order they were applied. "gzip, chunked" leaves " chunked",
        // which matches once trimmed, while "chunked, gzip" leaves " gzip" and does not.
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

// Answers -1 for a character that is not a hexadecimal digit, which undo_chunked takes as the end
// of the chunk size.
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
    // Start of the next chunk's size line, and after that line is read, start of its data. For
    // "4\r\nabcd\r\n0\r\n\r\n" it goes 0, 3, 9, 12 and the result is "abcd". A body that stops
    // without a zero-size chunk finds no further line end and fails, so a cut answer is not taken
    // for a whole one.
    std::size_t at = 0;
    for (;;) {
        const std::size_t line_end = body.find("\r\n", at);
        if (line_end == std::string_view::npos) {
            return malformed("chunk size line at byte " + std::to_string(at) + " has no line end");
        }
        const std::string_view line = body.substr(at, line_end - at);
        std::size_t digits = 0;
        std::uint64_t size = 0;
        while (digits < line.size() && hex_value(line[digits]) >= 0) {
            // The shift below would push out the top four bits, so they must still be clear.
            // Sixteen significant digits fit; a seventeenth is refused, while leading zeros do no
            // harm.
            if (size > (UINT64_MAX >> 4)) {
                return malformed("chunk size at byte " + std::to_string(at) + " is too large");
            }
            size = (size << 4) | static_cast<std::uint64_t>(hex_value(line[digits]));
            ++digits;
        }
        // After the digits only blanks or an extension opened by a semicolon may follow: "1a;x=y"
        // is a chunk of 26 bytes, "1a zz" is refused, and so is a line without digits.
        const std::string_view rest = trim_blanks(line.substr(digits));
        if (digits == 0 || (!rest.empty() && rest.front() != ';')) {
            return malformed("invalid chunk size line at byte " + std::to_string(at));
        }
        at = line_end + 2;
        if (size == 0) {
            return data;
        }
        // Compares by subtraction because at + size could wrap around for a huge size. `at` is at
        // most body.size() here, and the first test ensures that the second subtraction cannot go
        // below zero. The 2 is room for the CR LF after the data.
        if (size > body.size() - at || body.size() - at - size < 2) {
            return malformed("body ends inside the chunk at byte " + std::to_string(at));
        }
        // The size is now known to be no larger than the body, so the narrowing loses nothing.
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
// (a tree reader would keep only one of them) and the readers are counted, not stored. The
// few members the stream's health needs are kept; `tracks2` is copied as a small tree.
class MediaPathStatusReader : public nlohmann::json_sax<Json> {
  public:
    // Partly filled while parsing. The tracks and the byte count are added afterwards by
    // take_tracks and take_counters, so it is complete only once both have run.
    MediaPathStatus status;
    bool seen_online = false;
    // Why the parse stopped, set by fail or parse_error. Both return false, which makes the parser
    // give up at once.
    std::string error;

    // The scalar events all go through value(), which decides by depth and current member what to
    // do with them.
    bool null() override { return value(Json(nullptr)); }
    bool boolean(bool value_read) override { return value(Json(value_read)); }
    bool number_integer(number_integer_t value_read) override { return value(Json(value_read)); }
    bool number_unsigned(number_unsigned_t value_read) override { return value(Json(value_read)); }
    bool number_float(number_float_t value_read, const string_t &) override {
        return value(Json(value_read));
    }
    bool string(string_t &value_read) override { return value(Json(value_read)); }
    bool binary(binary_t &) override { return value(Json::binary({})); }

    // The empty container stands for the one being opened: it tells value() the type for an error
    // text and becomes the node that is filled when the container is copied.
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }

    bool key(string_t &name) override {
        if (!m_copy_path.empty()) {
            m_copy_key = name;
        }
        // Keys of nested objects leave m_member alone, so it goes on naming the top-level member
        // they lie in. A reader's own "online" key is therefore not mistaken for the path's.
        if (m_depth != 1) {
            return true;
        }
        m_member = member_named(name);
        if (m_member == Member::online || m_member == Member::readers) {
            const bool is_online = m_member == Member::online;
            // Only these two members are refused when repeated. For the other recognised members
            // the last occurrence replaces the earlier ones.
            bool &seen = is_online ? seen_online : m_seen_readers;
            if (seen) {
                return fail("duplicate field `" + name + "`");
            }
            seen = true;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &ex) override {
        error = ex.what();
        return false;
    }

    // The first video and audio tracks of the copied `tracks2`.
    void take_tracks() {
        // Also the way out when the answer had no `tracks2`, since m_tracks then is still null.
        if (!m_tracks.is_array()) {
            return;
        }
        for (const Json &track : m_tracks) {
            if (!track.is_object()) {
                continue;
            }
            const auto codec = track.find("codec");
            if (codec == track.end() || !codec->is_string()) {
                continue;
            }
            const auto &name = codec->get_ref<const std::string &>();
            // The first match in list order is kept. Entries without a text codec were passed over
            // above, and an unknown codec matches neither test.
            if (!status.video && is_video_codec(name)) {
                status.video = VideoTrack{name, std::nullopt, std::nullopt};
                // The size is optional: a video track without usable properties is still reported,
                // with width and height empty.
                const auto props = track.find("codecProps");
                if (props != track.end() && props->is_object()) {
                    status.video->width = count_in(*props, "width");
                    status.video->height = count_in(*props, "height");
                }
            } else if (!status.audio && is_audio_codec(name)) {
                status.audio = AudioTrack{name};
            }
        }
    }

    void take_counters() {
        // The two counts are kept apart until the end so that their order in the answer does not
        // matter. The test is for presence, not for zero: an inboundBytes of 0 is used as 0, while
        // a null one with bytesReceived 500 gives 500.
        status.inbound_bytes = m_inbound_bytes ? m_inbound_bytes : m_bytes_received;
    }

  private:
    enum class Member {
        other,
        online,
        readers,
        online_time,
        inbound_bytes,
        bytes_received,
        frames_in_error,
        tracks
    };

    static Member member_named(const std::string &name) {
        static const std::pair<std::string_view, Member> names[] = {
            {"online", Member::online},
            {"readers", Member::readers},
            {"onlineTime", Member::online_time},
            {"inboundBytes", Member::inbound_bytes},
            {"bytesReceived", Member::bytes_received},
            {"inboundFramesInError", Member::frames_in_error},
            {"tracks2", Member::tracks},
        };
        for (const auto &[text, member] : names) {
            if (name == text) {
                return member;
            }
        }
        return Member::other;
    }

    // A count the server wrote as a non-negative integer, or nothing.
    static std::optional<std::uint64_t> count_of(const Json &found) {
        // The parser stores non-negative integers as unsigned, so -1 (a signed integer) and 5.0 (a
        // float) both count as absent.
        if (found.is_number_unsigned()) {
            return found.get<std::uint64_t>();
        }
        return std::nullopt;
    }
    static std::optional<std::uint64_t> count_in(const Json &object, const char *name) {
        const auto it = object.find(name);
        return it == object.end() ? std::nullopt : count_of(*it);
    }

    bool fail(std::string message) {
        error = std::move(message);
        return false;
    }

    // Puts a value into the tree being copied and returns where it went.
    Json &copy(Json found) {
        // Needs an open container, so callers check m_copy_path first. The returned reference is
        // what open() stores as the next parent.
        Json &parent = *m_copy_path.back();
        if (parent.is_array()) {
            parent.push_back(std::move(found));
            return parent.back();
        }
        // A repeated key inside the copied tree overwrites the earlier value.
        Json &slot = parent[m_copy_key];
        slot = std::move(found);
        return slot;
    }

    // A scalar, or the start of an object or array (`found` is then empty).
    bool value(const Json &found) {
        // Nothing is open yet, so the body itself is not an object: a body of 5 fails with
        // "invalid type: integer `5`, expected a media path status object".
        if (m_depth == 0) {
            return fail(json_decode::invalid_type(found, "a media path status object"));
        }
        if (m_depth == 1) {
            switch (m_member) {
            case Member::online:
                if (!found.is_boolean()) {
                    return fail(json_decode::invalid_type(found, "a boolean"));
                }
                status.online = found.get<bool>();
                break;
            case Member::readers:
                // open() takes the array form before it gets here, so whatever arrives is of the
                // wrong type, null included.
                return fail(json_decode::invalid_type(found, "a sequence"));
            case Member::online_time:
                status.online_time = found.is_string()
                                         ? std::optional<std::string>(found.get<std::string>())
                                         : std::nullopt;
                break;
            case Member::inbound_bytes:
                m_inbound_bytes = count_of(found);
                break;
            case Member::bytes_received:
                m_bytes_received = count_of(found);
                break;
            case Member::frames_in_error:
                status.frames_in_error = count_of(found);
                break;
            case Member::tracks:
                // A `tracks2` that is a scalar discards a list copied from an earlier occurrence.
                m_tracks = Json();
                break;
            case Member::other:
                break;
            }
        } else if (m_depth == 2 && m_in_readers) {
            // Counts direct elements of the array, scalar or container alike. For
            // [{"type":"a"},{"type":"b"}] the objects arrive at depth 2 and give 2, while their
            // members are at depth 3 and are not counted.
            ++status.readers;
        } else if (!m_copy_path.empty() && !found.is_structured()) {
            // Containers are left to open(), which copies them itself because it needs their
            // address. Copying them here as well would enter them twice.
            copy(found);
        }
        return true;
    }

    // Enters a container. The root, the readers array and `tracks2` have their own cases; any
    // other one first passes through value(), which may refuse it or count it as a reader, and is
    // then copied if it lies inside `tracks2`. The depth is raised last because value() must judge
    // the container at its parent's depth.
    bool open(const Json &empty) {
        if (m_depth == 0 && empty.is_object()) {
            m_depth = 1;
            return true;
        }
        if (m_depth == 1 && m_member == Member::readers && empty.is_array()) {
            m_in_readers = true;
        } else if (m_depth == 1 && m_member == Member::tracks) {
            m_tracks = empty;
            m_copy_path.push_back(&m_tracks);
        } else if (!value(empty)) {
            return false;
        } else if (!m_copy_path.empty()) {
            m_copy_path.push_back(&copy(empty));
        }
        ++m_depth;
        return true;
    }

    bool close() {
        --m_depth;
        // While `tracks2` is being copied each opened container pushed one entry, so one pop per
        // close keeps the two in step. The path is empty again when `tracks2` itself closes.
        if (!m_copy_path.empty()) {
            m_copy_path.pop_back();
        }
        if (m_depth == 1) {
            m_in_readers = false;
        }
        // The root has just closed, so no later member can supply `online`. A missing `readers` is
        // accepted and leaves the count at 0.
        if (m_depth == 0 && !seen_online) {
            return fail("missing field `online`");
        }
        return true;
    }

    // Number of open containers: 0 before the root, 1 among the root's members, 2 directly inside
    // a member's value.
    std::size_t m_depth = 0;
    // The last key read at depth 1. It stays in force while that member's value is read, however
    // deep it goes.
    Member m_member = Member::other;
    bool m_seen_readers = false;
    bool m_in_readers = false;
    std::optional<std::uint64_t> m_inbound_bytes;
    std::optional<std::uint64_t> m_bytes_received;
    Json m_tracks;
    // The open containers of the tree being copied, outermost first; their addresses stay put
    // because only the innermost one grows.
    std::vector<Json *> m_copy_path;
    // The last key read while copying. One is enough although objects nest, because a new key
    // event comes before each further member of the outer object.
    std::string m_copy_key;
};

Result<MediaPathStatus> decode_media_path_status(std::string_view body) {
    MediaPathStatusReader reader;
    // The last two arguments make text after the object an error and do not allow comments.
    const bool parsed =
        Json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true, false);
    if (!parsed || !reader.seen_online) {
        return make_error(std::string(decode_failure) +
                          (reader.error.empty() ? "missing field `online`" : reader.error));
    }
    // Both need the finished parse and must come before the status is moved out.
    reader.take_tracks();
    reader.take_counters();
    return std::move(reader.status);
}

// Wraps a decoded status so that a 200 answer has a value, which leaves the empty optional to mean
// 404. Errors pass through unchanged.
Result<std::optional<MediaPathStatus>> found(Result<MediaPathStatus> decoded) {
    if (!decoded) {
        return std::move(decoded).take_error();
    }
    return std::optional<MediaPathStatus>(std::move(*decoded));
}

// Opens, uses and closes one connection to the control API on 127.0.0.1:`port`.
Result<std::optional<MediaPathStatus>> ask_control_api(std::uint16_t port,
                                                       std::string_view authorization) {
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
    // Reads until the server ends the connection, which relies on the "Connection: close" header
    // in the request. With a connection kept open this would wait until the receive timeout.
    if (auto received = connection->receive_to_end(answer); !received) {
        return make_error("Could not read MediaMTX API response: " + received.error());
    }
    connection->close();
    return read_control_api_answer(answer);
}

} // namespace

nlohmann::ordered_json MediaStatus::to_json() const {
    using OrderedJson = nlohmann::ordered_json;
    // Keeps zero and unknown apart: a count of 0 is written as 0, an absent one as null.
    const auto count = [](const std::optional<std::uint64_t> &value) {
        return value ? OrderedJson(*value) : OrderedJson(nullptr);
    };
    OrderedJson out = OrderedJson::object();
    out["available"] = available;
    out["receiving"] = receiving;
    out["liveViewerCount"] = live_viewer_count;
    out["bitrate"] = count(bitrate);
    // Written as null first so that the key exists, in its place, even without a track. Filling it
    // in later does not move it, because ordered_json keeps the order of first insertion.
    out["video"] = nullptr;
    if (video) {
        out["video"] = OrderedJson::object();
        out["video"]["codec"] = video->codec;
        out["video"]["width"] = count(video->width);
        out["video"]["height"] = count(video->height);
    }
    out["audio"] = nullptr;
    if (audio) {
        out["audio"] = OrderedJson::object();
        out["audio"]["codec"] = audio->codec;
    }
    out["onlineSeconds"] = count(online_seconds);
    out["framesInError"] = count(frames_in_error);
    return out;
}

std::string control_api_request(std::string_view authorization) {
    std::string request = "GET /v3/paths/get/orloms HTTP/1.1\r\n"
                          "Host: 127.0.0.1\r\n"
                          "Authorization: ";
    // Goes in exactly as given. Line breaks in it would alter the request, so a caller has to rule
    // them out first, as media_status does.
    request.append(authorization);
    request += "\r\nConnection: close\r\n\r\n";
    return request;
}

Result<std::optional<MediaPathStatus>> read_control_api_answer(std::string_view answer) {
    if (auto invalid = describe_invalid_utf8(answer)) {
        return make_error("MediaMTX API returned invalid text: " + *invalid);
    }
    // The first blank line ends the head. The split below skips its four bytes, so the head has no
    // final line break and the body starts at its first byte.
    const std::size_t split = answer.find("\r\n\r\n");
    if (split == std::string_view::npos) {
        return make_error("MediaMTX API returned an invalid response");
    }
    const std::string_view head = answer.substr(0, split);
    const std::string_view body = answer.substr(split + 4);

    // Twelve characters cover the version and the status code, so the reason phrase plays no part.
    // substr shortens itself for a smaller head, which then simply does not match.
    if (head.substr(0, 12) == "HTTP/1.1 404") {
        return std::optional<MediaPathStatus>();
    }
    if (head.substr(0, 12) == "HTTP/1.1 200") {
        // Answers above the server's buffer size come in chunks; their data is the body.
        if (declares_chunked(head)) {
            auto joined = undo_chunked(body);
            if (!joined) {
                return make_error(std::string(decode_failure) + joined.error());
            }
            return found(decode_media_path_status(*joined));
        }
        return found(decode_media_path_status(body));
    }
    if (head.empty()) {
        return make_error("MediaMTX API returned an error");
    }
    // A head of one line has no line feed; find then gives npos and the whole head is taken. A
    // refused key reads, for example, "MediaMTX API returned HTTP/1.1 401 Unauthorized".
    std::string_view first_line = head.substr(0, head.find('\n'));
    if (!first_line.empty() && first_line.back() == '\r') {
        first_line.remove_suffix(1);
    }
    return make_error("MediaMTX API returned " + std::string(first_line));
}

Result<MediaStatus> media_status(ProcessState &state, std::string_view authorization,
                                 Guarded<BitrateMeter> *meter, const StatusClock &clock) {
    auto running = server_recorded(state);
    if (!running) {
        return std::move(running).take_error();
    }
    // No server is a normal outcome: the default status has `available` false and its optional
    // members empty, which status_line shows as "Offline".
    if (!*running) {
        return MediaStatus{};
    }

    // Declared outside the block below so that the settings lock is released at its end, before
    // the network exchange, which can take seconds.
    std::uint16_t port = 0;
    {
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
    auto path = ask_control_api(port, authorization);
    if (!path) {
        return std::move(path).take_error();
    }
    // Both clocks are read after the exchange, so the moments belong to the byte count just
    // received and not to the time before a slow answer.
    const auto now = clock.steady();
    const auto wall_now = clock.wall();
    if (meter == nullptr) {
        return media_status_of(*path, nullptr, now, wall_now);
    }
    // A meter left broken by an earlier failure only costs the figure that needs memory.
    auto held = meter->lock();
    // The guard in `held` lives until the function returns, so the meter stays locked while
    // media_status_of uses it.
    return media_status_of(*path, held ? &**held : nullptr, now, wall_now);
}

MediaStatus media_status_of(const std::optional<MediaPathStatus> &path, BitrateMeter *meter,
                            std::chrono::steady_clock::time_point now,
                            std::chrono::system_clock::time_point wall_now) {
    // A missing path and one that is not online are treated alike: the server is available but
    // nothing arrives. Forgetting the session keeps the next stream's bitrate from being measured
    // against this one's bytes.
    if (!path || !path->online) {
        if (meter != nullptr) {
            meter->forget();
        }
        MediaStatus idle;
        idle.available = true;
        // A path that exists can have readers before or after the stream, so their number is still
        // reported.
        idle.live_viewer_count = path ? path->readers : 0;
        return idle;
    }
    MediaStatus status;
    status.available = true;
    status.receiving = true;
    status.live_viewer_count = path->readers;
    if (path->inbound_bytes) {
        // Stands in when there is no meter. It starts without any history and is dropped after
        // this call, so it can give only what a session's first answer allows.
        BitrateMeter spare;
        status.bitrate = (meter != nullptr ? *meter : spare)
                             .measure({path->online_time, *path->inbound_bytes}, now, wall_now);
    }
    status.video = path->video;
    status.audio = path->audio;
    if (path->online_time) {
        // A time that cannot be parsed leaves the duration empty and does not fail the status. The
        // wall clock is used because the server's text names a calendar time, which the steady
        // clock cannot be compared with.
        if (const auto since = parse_online_time(*path->online_time)) {
            status.online_seconds = whole_seconds_since(*since, wall_now);
        }
    }
    status.frames_in_error = path->frames_in_error;
    return status;
}

std::string status_line(const Result<MediaStatus> &status) {
    // The parts are joined with a middle dot, written as its UTF-8 bytes so that every
    // compiler's source and execution character sets agree on it.
    const std::string dot = " \xc2\xb7 ";
    // Without a server media_status succeeds with `available` false, so a failure is not shown as
    // "Offline".
    if (!status) {
        return "Online" + dot + "status unavailable";
    }
    if (!status->available) {
        return "Offline";
    }
    if (!status->receiving) {
        return "Online" + dot + "not receiving";
    }
    std::string line = "Live" + dot;
    // An unknown bitrate is left out together with its dot, giving "Live · 2 viewers".
    if (status->bitrate) {
        line += bitrate_text(*status->bitrate) + dot;
    }
    // Only exactly one takes the singular; none reads "0 viewers".
    line += std::to_string(status->live_viewer_count) +
            (status->live_viewer_count == 1 ? " viewer" : " viewers");
    return line;
}

} // namespace orlo
