/*
 * Serves a small HTTP control API that reports the state of a pretended stream. start_control_api
 * opens the listener, reads the configuration and the FAKE_MEDIAMTX_ environment variables into
 * one ApiConfig, and shares it read-only with a detached accept loop. Each connection gets its own
 * detached thread, which reads one request head, answers it and closes the sending side. Nothing
 * about the stream is updated in the background: byte counts and the online state are worked out
 * from the clocks when a path is asked for.
 */
#include "control_api.h"

#include "core/base64.h"
#include "platform/net.h"
#include "platform/sha256.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace fake_mediamtx {
namespace {

namespace net = orlo::platform::net;
using namespace std::chrono_literals;

struct User {
    std::string user;
    std::string pass;
    // True when at least one of the user's permissions has the action "api"; without it, correct
    // credentials are still refused.
    bool api = false;
};

// The stream a publisher sends while the path is online.
struct Stream {
    // Zero keeps the received byte count at zero for as long as the path is online.
    std::uint64_t bits_per_second = 0;
    // When not zero, the rate swings: the set rate for this many seconds, then half of it for
    // as long, and so on.
    std::uint64_t swing_seconds = 0;
    std::string video_codec;
    // Width and height; when unset, the video track is listed with null codecProps.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> picture;
    std::string audio_codec;
    std::uint64_t frames_in_error = 0;
    // When the publisher came online, on both clocks: the wall clock for the time stamp the
    // answer shows, the steady one for the bytes it has sent since.
    std::chrono::system_clock::time_point online_since;
    std::chrono::steady_clock::time_point online_since_steady;
    // Answer as a release before the byte counters and track details were renamed.
    bool older_shape = false;
};

// Filled once before the accept loop starts and held as const afterwards, so the connection
// threads read it without a lock.
struct ApiConfig {
    std::vector<User> users;
    std::vector<std::string> paths;
    int readers = 0;
    bool online = false;
    // When set, the publisher leaves this long after the server started and stays away.
    std::optional<std::chrono::seconds> offline_after;
    // Start of the span that offline_after is measured against.
    std::chrono::steady_clock::time_point started;
    std::chrono::milliseconds auth_fail_delay{0};
    std::size_t trickled_bytes = 0; // sent one a second at the start of every answer
    Stream stream;
};

void print(const std::string &line) {
    // The line and its newline go out in a single write, which keeps lines from different
    // connection threads whole. The flush matters when stdout is a pipe, where output would
    // otherwise wait in the buffer.
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string scalar_of(const Node *node) {
    return node != nullptr && node->kind == Node::Kind::scalar ? node->scalar : std::string();
}

long environment_number(const char *name) {
    const char *value = std::getenv(name);
    // An unset variable and text that doesn't start with a number both give 0, so callers that
    // must tell unset from 0 look at environment_text as well.
    return value == nullptr ? 0 : std::strtol(value, nullptr, 10);
}

std::string environment_text(const char *name) {
    const char *value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The server's time stamp: UTC with nanoseconds, "2026-01-01T10:00:00.123456789Z".
std::string time_stamp(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto nanos = time_point_cast<nanoseconds>(at);
    // Floor rounds towards the past, so the time of day left after subtracting the day can't be
    // negative, even for a moment before 1970.
    const auto day = floor<days>(nanos);
    const year_month_day date(day);
    const hh_mm_ss<nanoseconds> time(nanos - day);
    char text[48];
    // The padding keeps each field at a fixed width: 5000 nanoseconds print as ".000005000", not
    // ".5000".
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%09lldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()),
                  static_cast<long long>(time.subseconds().count()));
    return text;
}

// Bytes the publisher has sent so far: whole frames, thirty a second, at the set rate (or at
// the swinging one: whole periods at each rate, then the frames of the period under way).
std::uint64_t bytes_sent(const Stream &stream) {
    // The steady clock keeps the count from jumping or running backwards when the wall clock is
    // adjusted.
    const auto elapsed = std::chrono::steady_clock::now() - stream.online_since_steady;
    // Multiplying before dividing keeps the part of a second that has passed: 1.05 seconds make 31
    // whole frames, not 30.
    const auto frames = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() * 30 / 1000000000);
    if (stream.swing_seconds == 0) {
        // Dividing by 240 covers both 8 bits to a byte and 30 frames to a second. At 2400000 bits
        // a second a frame is 10000 bytes, so 31 frames make 310000.
        return frames * stream.bits_per_second / 240;
    }
    const std::uint64_t full = stream.bits_per_second;
    const std::uint64_t half = full / 2;
    const std::uint64_t period = stream.swing_seconds * 30;
    const std::uint64_t periods = frames / period;
    // Periods alternate starting with the full rate, so an odd number of finished periods has one
    // more at the full rate than at half.
    const std::uint64_t high = (periods + 1) / 2;
    const std::uint64_t low = periods / 2;
    const std::uint64_t rest = frames % period;
    // With 2400000 bits a second and a swing of 10 seconds, a period is 300 frames. After 25
    // seconds there are 750 frames: one full period, one half period and 150 frames at the full
    // rate again, because two periods are finished. That comes to 1440000000 bits before the
    // division, or 6000000 bytes.
    const std::uint64_t bits_by_frames =
        (high * full + low * half) * period + rest * (periods % 2 == 0 ? full : half);
    return bits_by_frames / 240;
}

Stream read_stream() {
    Stream stream;
    // Negative settings are raised to 0 before the cast, which would otherwise turn them into huge
    // unsigned values.
    stream.bits_per_second =
        static_cast<std::uint64_t>(std::max(0L, environment_number("FAKE_MEDIAMTX_BITRATE")));
    stream.swing_seconds = static_cast<std::uint64_t>(
        std::max(0L, environment_number("FAKE_MEDIAMTX_BITRATE_SWING_S")));
    const std::string video = environment_text("FAKE_MEDIAMTX_VIDEO");
    const std::size_t colon = video.find(':');
    // "H264:1280x720" gives the codec "H264" and a picture of 1280 by 720. Without a colon the
    // position is npos, and substr then takes the whole text as the codec.
    stream.video_codec = video.substr(0, colon);
    if (colon != std::string::npos) {
        unsigned long width = 0;
        unsigned long height = 0;
        // Both numbers must be read for the picture to be set; otherwise the codec is kept and the
        // picture stays unset.
        if (std::sscanf(video.c_str() + colon + 1, "%lux%lu", &width, &height) == 2) {
            stream.picture = std::make_pair(width, height);
        }
    }
    stream.audio_codec = environment_text("FAKE_MEDIAMTX_AUDIO");
    stream.frames_in_error = static_cast<std::uint64_t>(
        std::max(0L, environment_number("FAKE_MEDIAMTX_FRAMES_IN_ERROR")));
    const std::chrono::seconds online_for(environment_number("FAKE_MEDIAMTX_ONLINE_FOR"));
    // Both clocks are moved back by the same amount, so the time shown and the bytes counted
    // agree. With 60 seconds the count begins at 1800 frames instead of none.
    stream.online_since = std::chrono::system_clock::now() - online_for;
    stream.online_since_steady = std::chrono::steady_clock::now() - online_for;
    stream.older_shape = environment_text("FAKE_MEDIAMTX_API_SHAPE") == "v1.16";
    return stream;
}

// Folds only ASCII letters and so doesn't depend on the locale, which is enough for header names
// and the scheme word.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A configured credential against what the client sent: plain text, or the Base64 of the
// SHA-256 digest after "sha256:". Other hashed forms never match here.
bool credential_matches(const std::string &configured, const std::string &sent) {
    static constexpr std::string_view sha256_prefix = "sha256:";
    // A configured value shorter than the prefix simply compares as unequal here, so no length
    // check is needed.
    if (configured.compare(0, sha256_prefix.size(), sha256_prefix) == 0) {
        const auto digest = orlo::platform::sha256(sent);
        // The digest's raw bytes are encoded, not a hexadecimal rendering of them, to match the
        // configured form.
        const std::string encoded = orlo::encode_base64(
            std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()));
        return configured.substr(sha256_prefix.size()) == encoded;
    }
    if (configured.compare(0, 7, "argon2:") == 0) {
        return false;
    }
    return configured == sent;
}

// Entries that are absent or of another kind are passed over without an error. With no users read,
// each request is answered with 401.
ApiConfig read_api_config(const Node &config) {
    ApiConfig api;
    if (const Node *users = config.find("authInternalUsers");
        users != nullptr && users->kind == Node::Kind::list) {
        for (const Node &entry : users->list) {
            User user{scalar_of(entry.find("user")), scalar_of(entry.find("pass")), false};
            if (const Node *permissions = entry.find("permissions");
                permissions != nullptr && permissions->kind == Node::Kind::list) {
                for (const Node &permission : permissions->list) {
                    // One matching permission is enough, and later ones can't take the right away
                    // again.
                    user.api = user.api || scalar_of(permission.find("action")) == "api";
                }
            }
            api.users.push_back(std::move(user));
        }
    }
    if (const Node *paths = config.find("paths");
        paths != nullptr && paths->kind == Node::Kind::map) {
        for (const auto &entry : paths->map) {
            api.paths.push_back(entry.first);
        }
    }
    api.readers = static_cast<int>(environment_number("FAKE_MEDIAMTX_READERS"));
    api.online = environment_number("FAKE_MEDIAMTX_ONLINE") != 0;
    api.started = std::chrono::steady_clock::now();
    // The text is tested rather than the number, so that "0" differs from unset: it means the
    // publisher is away from the very start.
    if (!environment_text("FAKE_MEDIAMTX_OFFLINE_AFTER_S").empty()) {
        api.offline_after =
            std::chrono::seconds(environment_number("FAKE_MEDIAMTX_OFFLINE_AFTER_S"));
    }
    api.auth_fail_delay =
        std::chrono::milliseconds(environment_number("FAKE_MEDIAMTX_AUTH_FAIL_DELAY_MS"));
    // Raised to 0 before the cast, since a negative number would become an enormous count and
    // trickle the whole answer.
    api.trickled_bytes =
        static_cast<std::size_t>(std::max(0L, environment_number("FAKE_MEDIAMTX_API_TRICKLE_S")));
    api.stream = read_stream();
    return api;
}

bool publisher_online(const ApiConfig &api) {
    // The end is exclusive: with 5 seconds set, the publisher is already gone when exactly 5
    // seconds have passed.
    return api.online && (!api.offline_after ||
                          std::chrono::steady_clock::now() - api.started < *api.offline_after);
}

std::string path_body(const ApiConfig &api_config, const std::string &name) {
    using Json = nlohmann::ordered_json;
    // The answer as of now: a publisher that has left reads as none.
    ApiConfig api = api_config;
    // The state is decided once and stored in the local copy, so all fields of one answer agree
    // even if the publisher's time runs out while the body is being built. The shared
    // configuration stays untouched.
    api.online = publisher_online(api_config);
    const Stream &stream = api.stream;
    const Json online_time = api.online ? Json(time_stamp(stream.online_since)) : Json(nullptr);
    const std::uint64_t received = api.online ? bytes_sent(stream) : 0;
    Json tracks = Json::array();
    Json tracks2 = Json::array();
    if (api.online && !stream.video_codec.empty()) {
        // Stays null when no picture size was given, so the track is still listed but without
        // properties.
        Json props = nullptr;
        if (stream.picture) {
            props = {{"width", stream.picture->first},
                     {"height", stream.picture->second},
                     {"profile", "Constrained Baseline"},
                     {"level", "4.0"}};
        }
        tracks.push_back(stream.video_codec);
        tracks2.push_back({{"codec", stream.video_codec}, {"codecProps", props}});
    }
    if (api.online && !stream.audio_codec.empty()) {
        tracks.push_back(stream.audio_codec);
        tracks2.push_back({{"codec", stream.audio_codec},
                           {"codecProps", {{"channelCount", 2}, {"sampleRate", 48000}}}});
    }

    // The ordered JSON type writes the keys in the order they are added here, so moving these
    // assignments changes the output.
    Json body = Json::object();
    body["name"] = name;
    body["confName"] = name;
    body["ready"] = api.online;
    body["readyTime"] = online_time;
    body["available"] = api.online;
    body["availableTime"] = online_time;
    body["online"] = api.online;
    body["onlineTime"] = online_time;
    body["source"] =
        api.online ? Json{{"type", "webRTCSession"}, {"id", "0f3c2a1e-5b6d-4e7f-8a9b-c0d1e2f3a4b5"}}
                   : Json(nullptr);
    body["tracks"] = tracks;
    // The older shape leaves out tracks2, the inbound and outbound counters and the frames in
    // error. The tracks, bytesReceived and bytesSent fields are present in both shapes.
    if (!stream.older_shape) {
        body["tracks2"] = tracks2;
    }
    // Set before the loop so that a path without readers shows an empty list; a negative reader
    // count ends up the same way.
    body["readers"] = Json::array();
    for (int i = 0; i < api.readers; ++i) {
        char id[40];
        // The index fills the last group, so reader 3 ends in "000000000003" and ids are distinct
        // and the same in each answer. The text is 36 characters plus the terminator, which fits
        // the buffer.
        std::snprintf(id, sizeof id, "6a1f0c2e-3b4d-4c5e-9f60-%012d", i);
        body["readers"].push_back({{"type", "webRTCSession"}, {"id", id}});
    }
    if (!stream.older_shape) {
        body["inboundBytes"] = received;
        body["outboundBytes"] = 0;
        body["inboundFramesInError"] = api.online ? stream.frames_in_error : 0;
    }
    body["bytesReceived"] = received;
    body["bytesSent"] = 0;
    return body.dump();
}

std::string error_body(const std::string &text) {
    return nlohmann::ordered_json{{"status", "error"}, {"error", text}}.dump();
}

// The user and password of a "Basic" Authorization value, or nothing.
std::optional<std::pair<std::string, std::string>> basic_credentials(std::string_view value) {
    // The six characters include the space after the scheme, so a bare "Basic" is turned down here
    // and substr(6) below stays in range.
    if (value.size() < 6 || !same_ignoring_case(value.substr(0, 6), "basic ")) {
        return std::nullopt;
    }
    auto decoded = orlo::decode_base64_strict(value.substr(6));
    if (!decoded) {
        return std::nullopt;
    }
    // Splits at the first colon, so a password may contain colons: "user:a:b" gives "user" and
    // "a:b".
    const std::size_t colon = decoded->find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

// Checks the credentials before the route, so a request without a login gets 401 even for an
// unknown address. The head must still end with the line break of its last header. The string
// views point into it, while the credentials are copies.
std::string answer_request(const ApiConfig &api, const std::string &head) {
    std::string_view rest(head);
    const std::string_view request_line = rest.substr(0, rest.find("\r\n"));
    std::optional<std::string_view> authorization;
    // Each round drops the line at the front together with its break and looks at the next one,
    // which also skips the request line in the first round. After the last header the rest is
    // empty and the search ends the loop. If the header is repeated, the last one counts.
    for (std::size_t end = rest.find("\r\n"); end != std::string_view::npos;
         end = rest.find("\r\n")) {
        rest.remove_prefix(end + 2);
        const std::string_view line = rest.substr(0, rest.find("\r\n"));
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            same_ignoring_case(line.substr(0, colon), "authorization")) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            authorization = value;
        }
    }

    const auto credentials = authorization ? basic_credentials(*authorization)
                                           : std::optional<std::pair<std::string, std::string>>();
    // A missing header, another scheme and undecodable Base64 all end here: they get the challenge
    // header and no delay, unlike wrong credentials further down.
    if (!credentials) {
        return http_answer(401, "Unauthorized", error_body("authentication error"),
                           "Www-Authenticate: Basic realm=\"mediamtx\"\r\n");
    }
    bool allowed = false;
    for (const User &user : api.users) {
        // Name, password and right must all come from the same user; a name from one entry and a
        // password from another don't combine.
        allowed = allowed || (user.api && credential_matches(user.user, credentials->first) &&
                              credential_matches(user.pass, credentials->second));
    }
    if (!allowed) {
        print("WAR [API] [conn 127.0.0.1] failed to authenticate: authentication failed");
        // Only this connection's thread sleeps, so other clients are still served during the
        // delay.
        std::this_thread::sleep_for(api.auth_fail_delay);
        return http_answer(401, "Unauthorized", error_body("authentication error"));
    }

    static constexpr std::string_view route = "GET /v3/paths/get/";
    // The last space separates the target from the protocol version. In "GET /v3/paths/get/cam
    // HTTP/1.1" the route takes 18 characters and that space is at 21, leaving "cam". With no
    // version, the last space is the one after GET, at 3; the test against the route size catches
    // this before the subtraction could wrap around.
    const std::size_t target_end = request_line.rfind(' ');
    if (request_line.compare(0, route.size(), route) != 0 || target_end < route.size()) {
        return http_answer(404, "Not Found", error_body("not found"));
    }
    const std::string name(request_line.substr(route.size(), target_end - route.size()));
    if (name.empty()) {
        return http_answer(400, "Bad Request", error_body("invalid name"));
    }
    // Only names listed under the configured paths are found, compared exactly as they were sent.
    for (const std::string &path : api.paths) {
        if (path == name) {
            return http_answer(200, "OK", path_body(api, name));
        }
    }
    print("ERR [API] path not found");
    return http_answer(404, "Not Found", error_body("path not found"));
}

// Runs on its own thread, owning the connection and a share of the configuration, and handles a
// single request. Nothing after the blank line is looked at.
void serve_connection(std::shared_ptr<const ApiConfig> api, net::TcpConnection peer) {
    (void)peer.set_receive_timeout(10s);
    std::string head;
    char buffer[4096];
    // The whole text is searched again after each read because the blank line may be split between
    // two reads. A failed read or a closed connection ends the exchange without an answer.
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto got = peer.receive_some(buffer, sizeof buffer);
        if (!got || *got == 0) {
            return;
        }
        head.append(buffer, *got);
    }
    // The client may be gone after a long delay; a failed send is its business.
    const std::string answer = answer_request(*api, head.substr(0, head.find("\r\n\r\n") + 2));
    const std::string_view bytes(answer);
    std::size_t sent = 0;
    // The counter outlives the loop and marks where the remaining bytes start. With 5 trickled
    // bytes, the rest follows after about five seconds; a limit larger than the answer stops at
    // its end.
    for (; sent < std::min(api->trickled_bytes, bytes.size()); ++sent) {
        if (!peer.send_all(bytes.substr(sent, 1))) {
            return;
        }
        std::this_thread::sleep_for(1s);
    }
    (void)peer.send_all(bytes.substr(sent));
    peer.shutdown_send();
}

// "127.0.0.1:9997" or ":9997" (every interface).
std::optional<net::Ipv4Endpoint> parse_address(const std::string &text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    const std::string host = colon == 0 ? "0.0.0.0" : text.substr(0, colon);
    const std::string port_text = text.substr(colon + 1);
    char *end = nullptr;
    const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
    // strtoul stops at the first character that isn't part of a number, so anything left over, as
    // in "9997x", is refused. The range test must come before the cast to 16 bits, which would
    // silently cut a larger port down.
    if (port_text.empty() || *end != '\0' || port > 65535) {
        return std::nullopt;
    }
    auto found = net::resolve_numeric(host, static_cast<std::uint16_t>(port));
    if (!found || found->empty()) {
        return std::nullopt;
    }
    return found->front();
}

} // namespace

// The extra headers are inserted as they are, so each must end with its own line break; an empty
// string adds none.
std::string http_answer(int status, const std::string &reason, const std::string &body,
                        const std::string &extra_headers) {
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                         "\r\nContent-Type: application/json; charset=utf-8\r\n" + extra_headers +
                         "Connection: close\r\n";
    // Bodies of up to 2048 bytes carry their length, and longer ones go out chunked, so clients
    // meet both forms.
    if (body.size() <= 2048) {
        return answer + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    char size[24];
    // Chunk sizes are written in hexadecimal: a body of 3000 bytes is announced as "bb8". It
    // travels as one chunk, followed by the zero chunk that ends the body.
    std::snprintf(size, sizeof size, "%zx", body.size());
    return answer + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n";
}

bool start_control_api(const Node &config) {
    // An API that isn't switched on counts as success; false is kept for a bad address or a
    // listener that couldn't be opened.
    if (scalar_of(config.find("api")) != "true") {
        return true;
    }
    // A missing address reads as "", which has no colon and therefore fails as invalid.
    const std::string address_text = scalar_of(config.find("apiAddress"));
    const auto address = parse_address(address_text);
    if (!address) {
        print("ERR invalid API address: " + address_text);
        return false;
    }
    auto listener = net::TcpListener::open(*address, 64);
    if (!listener) {
        print("ERR listen tcp " + address_text + ": bind: " + listener.error());
        return false;
    }
    print("INF [API] started with listener on " + address_text + " (TCP/HTTP)");
    // Built after the listener is open, so the publisher's offline time runs from about the moment
    // the API can be reached.
    auto api = std::make_shared<const ApiConfig>(read_api_config(config));
    // The listener moves into the thread, so it outlives this function. The loop has no way to
    // stop and runs until the process ends.
    std::thread([api, listener = std::move(listener).value()]() mutable {
        for (;;) {
            auto accepted = listener.accept(1s);
            // The two tests tell a failed accept from one that produced no connection; in either
            // case the loop tries again.
            if (accepted && accepted->has_value()) {
                // A thread for each connection keeps a delayed or trickled answer from holding up
                // the accept loop.
                std::thread(serve_connection, api, std::move(**accepted)).detach();
            }
        }
    }).detach();
    return true;
}

} // namespace fake_mediamtx
