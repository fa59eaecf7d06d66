// The configuration rendering with a hostile template and settings. The template is rendered
// twice, with two different segment durations: the results must agree everywhere but on the
// one duration line that was found, which must hold the chosen duration after the line's own
// indentation. Input: one byte picking the two durations, then one line each for the
// recordings directory, the WebRTC port text, the playback port text, the publishing key and
// the read key, then the template.

#include "core/mediamtx_config.h"
#include "common/utf8_path.h"
#include "core/utf8.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

std::string_view take_line(std::string_view &rest) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return line;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            return lines;
        }
        text.remove_prefix(end + 1);
    }
}

// Indentation as the rendering sees it may hold any Unicode white space, but never a visible
// ASCII character.
bool may_be_indentation(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && byte != ' ' && (byte < 0x09 || byte > 0x0d)) {
            return false;
        }
    }
    return true;
}

void check_duration_line(std::string_view a, std::string_view b, std::string_view duration_a,
                         std::string_view duration_b) {
    // A carriage return before the line feed stays where it was.
    if (a.ends_with('\r') && b.ends_with('\r')) {
        a.remove_suffix(1);
        b.remove_suffix(1);
    }
    const std::string tail_a = "recordSegmentDuration: " + std::string(duration_a);
    const std::string tail_b = "recordSegmentDuration: " + std::string(duration_b);
    require(a.ends_with(tail_a) && b.ends_with(tail_b));
    const std::string_view indent = a.substr(0, a.size() - tail_a.size());
    require(indent == b.substr(0, b.size() - tail_b.size()));
    require(may_be_indentation(indent));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    static constexpr std::array<std::string_view, 5> durations = {"5m", "10m", "20m", "30m", "1h"};
    const std::size_t first = data[0] % 5;
    const std::size_t second = (first + 1 + (data[0] / 5) % 4) % 5;

    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    orlo::ValidatedSettings values;
    values.retention_bytes = 10'000'000'000U;
    values.control_api_port = 10097;
    const std::string_view directory = take_line(rest);
    values.recordings_directory = orlo::path_from_utf8(directory);
    values.webrtc_port = {8889, std::string(take_line(rest))};
    values.playback_port = {9996, std::string(take_line(rest))};
    const std::string_view extension_auth = take_line(rest);
    const std::string_view web_auth = take_line(rest);
    const std::string_view template_text = rest;

    values.segment_duration = durations[first];
    const auto a = orlo::render_mediamtx_config(template_text, values, extension_auth, web_auth);
    values.segment_duration = durations[second];
    const auto b = orlo::render_mediamtx_config(template_text, values, extension_auth, web_auth);

    require(a.ok() == b.ok());
    if (!a) {
        require(!a.error().empty() && a.error() == b.error());
        return 0;
    }
    const auto lines_a = lines_of(*a);
    const auto lines_b = lines_of(*b);
    require(lines_a.size() == lines_b.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < lines_a.size(); ++i) {
        if (lines_a[i] != lines_b[i]) {
            ++changed;
            check_duration_line(lines_a[i], lines_b[i], durations[first], durations[second]);
        }
    }
    // None when the user list's replacement swallowed the duration line.
    require(changed <= 1);

    // Replacements and insertions never cut a character apart.
    if (orlo::is_valid_utf8(template_text) && orlo::is_valid_utf8(directory) &&
        orlo::is_valid_utf8(values.webrtc_port.text) &&
        orlo::is_valid_utf8(values.playback_port.text)) {
        require(orlo::is_valid_utf8(*a));
    }
    return 0;
}
