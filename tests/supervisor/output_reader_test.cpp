/*
 * Plays scripted reads into read_output_lines and checks the log lines that reach a recording
 * host. A script is a list of chunks, each either bytes or an error; chunks_source turns it into a
 * ByteSource, and read_lines runs the reader over it and returns lines such as "notice: a". The
 * kind passed in becomes the prefix, while failed reads and invalid UTF-8 are logged as errors
 * even on a notice stream.
 */
#include "core/output_reader.h"

#include "support/recording_host.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <variant>

namespace orlo {
namespace {

using Chunk = std::variant<std::string, Error>;

// Hands out the chunks one read at a time (split when the buffer is smaller), then the end.
ByteSource chunks_source(std::vector<Chunk> chunks) {
    // The lambda is not mutable, so its queue and position sit behind shared pointers; a copy of
    // the source then goes on from the same place.
    auto queue = std::make_shared<std::vector<Chunk>>(std::move(chunks));
    auto next = std::make_shared<std::size_t>(0);
    return [queue, next](char *buffer, std::size_t size) -> Result<std::size_t> {
        if (*next == queue->size()) {
            return std::size_t{0};
        }
        Chunk &chunk = (*queue)[*next];
        // An error uses up one read and is then passed, so the following read gets the next chunk.
        if (auto *error = std::get_if<Error>(&chunk)) {
            ++*next;
            return *error;
        }
        std::string &bytes = std::get<std::string>(chunk);
        // With a 4-byte buffer, "hello" goes out as "hell" and then "o". An empty chunk would give
        // a count of 0, which reads as the end, so the scripts hold none.
        const std::size_t count = std::min(size, bytes.size());
        std::memcpy(buffer, bytes.data(), count);
        bytes.erase(0, count);
        if (bytes.empty()) {
            ++*next;
        }
        return count;
    };
}

std::vector<std::string> read_lines(std::vector<Chunk> chunks, LogKind kind = LogKind::notice) {
    test::RecordingHost host;
    read_output_lines(host, chunks_source(std::move(chunks)), kind);
    return host.log_lines();
}

const std::string utf8_error = "error: Could not read MediaMTX output: stream did not contain "
                               "valid UTF-8";

TEST(OutputReader, AppliesTheLineRules) {
    struct Case {
        const char *name;
        std::vector<Chunk> chunks;
        std::vector<std::string> lines;
    };
    // Only a carriage return right before a line feed is dropped, and a line left empty is not
    // logged. UTF-8 is judged on whole lines, so "\xC3" and "\xA9" from two reads still make one
    // character.
    const std::vector<Case> cases = {
        {"crlf and an empty line", {"a\r\n\r\nb\r\n"}, {"notice: a", "notice: b"}},
        {"spaces are kept", {"   \n  x \n"}, {"notice:    ", "notice:   x "}},
        {"last line without a line feed", {"one\ntwo"}, {"notice: one", "notice: two"}},
        {"carriage return at the very end stays", {"tail\r"}, {"notice: tail\r"}},
        {"lone carriage return inside a line", {"a\rb\n"}, {"notice: a\rb"}},
        {"lines split across reads",
         {"hel", "lo\nwor", "ld\n"},
         {"notice: hello", "notice: world"}},
        {"a character split across reads", {"caf\xC3", "\xA9\n"}, {"notice: caf\xC3\xA9"}},
        {"invalid UTF-8 loses only its line",
         {"good\n\xFF\xFE bad\nnext\n"},
         {"notice: good", utf8_error, "notice: next"}},
        {"invalid UTF-8 in an unterminated last line", {"ok\n\xC3"}, {"notice: ok", utf8_error}},
        {"only empty lines", {"\n\r\n\n"}, {}},
        {"nothing at all", {}, {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(read_lines(c.chunks), c.lines) << c.name;
    }
}

TEST(OutputReader, StandardErrorLinesHaveKindError) {
    EXPECT_EQ(read_lines({"panic: x\n"}, LogKind::error),
              std::vector<std::string>{"error: panic: x"});
}

TEST(OutputReader, LinesLongerThanTheBufferArriveWhole) {
    const std::string long_line(20000, 'x');
    EXPECT_EQ(read_lines({long_line + "\nshort\n"}),
              (std::vector<std::string>{"notice: " + long_line, "notice: short"}));
}

TEST(OutputReader, ReportsEachFailedReadAndReadsOn) {
    // The failure is logged ahead of the line it interrupts, and the "par" already read is kept
    // until "tial" completes it.
    EXPECT_EQ(read_lines({"par", make_error("Broken (os error 5)"), "tial\n",
                          make_error("Broken (os error 5)"), "next\n"}),
              (std::vector<std::string>{
                  "error: Could not read MediaMTX output: Broken (os error 5)", "notice: partial",
                  "error: Could not read MediaMTX output: Broken (os error 5)", "notice: next"}));
}

TEST(OutputReader, GivesUpOnAPipeThatOnlyEverFails) {
    test::RecordingHost host;
    // This source never reports an end, so the test finishes only because the reader stops by
    // itself; the exact number of tries is left open.
    read_output_lines(
        host, [](char *, std::size_t) -> Result<std::size_t> { return make_error("bad"); },
        LogKind::notice);
    const auto lines = host.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), 1000U);
    EXPECT_EQ(lines.back(), "error: Could not read MediaMTX output: bad");
}

} // namespace
} // namespace orlo
