/*
 * Checks both directions of the line protocol between the window program and its supervisor.
 * parse_incoming is tried on single lines first; after that a Channel is built from a read
 * function and a write function supplied by each test, so no standard stream is involved. start()
 * sets the reading going, and the signals lineReceived and inputEnded then bring the input to the
 * test, which waits for them with wait_until. Output needs no start(): send() hands its line
 * straight to the write function.
 */
#include "window/channel.h"

#include "window_test_support.h"

#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace orlo::window {
namespace {

using Kind = Incoming::Kind;

TEST(ChannelInput, EachSupervisorMessageIsUnderstoodAndAnythingElseRefused) {
    const struct {
        const char *line;
        Kind kind;
        const char *batch;
        // Kinds that carry no id are expected to leave it at 0, just as the texts they do not
        // carry stay empty.
        std::int64_t id;
        const char *suggested;
    } good[] = {
        {R"({"batch":[]})", Kind::batch, "[]", 0, ""},
        // Members keep their order, texts their characters, numbers their value.
        {R"({"batch": [{"event":"mediamtx-log","payload":{"text":"é ✓ \"q\"","z":1,"a":2}},)"
         R"( {"answer":7,"ok":false,"value":"Server is not running"}]})",
         Kind::batch,
         R"([{"event":"mediamtx-log","payload":{"text":"é ✓ \"q\"","z":1,"a":2}},)"
         R"({"answer":7,"ok":false,"value":"Server is not running"}])",
         0, ""},
        {"{\"order\":\"show\"}\r", Kind::show, "", 0, ""},
        {R"(  {"order":"hide"}  )", Kind::hide, "", 0, ""},
        {R"({"order":"close"})", Kind::close, "", 0, ""},
        {R"({"order":"choose-save-path","id":12,"suggestedName":"clip.mp4"})",
         Kind::choose_save_path, "", 12, "clip.mp4"},
        {R"({"order":"choose-save-path","id":-3,"suggestedName":""})", Kind::choose_save_path, "",
         -3, ""},
    };
    for (const auto &c : good) {
        const auto incoming = parse_incoming(c.line);
        // Must stop the test on failure, since the checks below dereference the result.
        ASSERT_TRUE(incoming) << c.line << ": " << incoming.error();
        EXPECT_EQ(incoming->kind, c.kind) << c.line;
        EXPECT_EQ(incoming->batch_json.toStdString(), c.batch) << c.line;
        EXPECT_EQ(incoming->id, c.id) << c.line;
        EXPECT_EQ(incoming->suggested_name.toStdString(), c.suggested) << c.line;
    }

    // Each line breaks one rule: blank or cut-off JSON, a top level that is not an object, both or
    // neither of batch and order, a wrong type, a missing member, or a second value after the
    // first. Order names are case-sensitive. The id 18446744073709551615 is 2^64 - 1, beyond the
    // int64 maximum of 9223372036854775807, so it must be refused and not wrapped to -1. The byte
    // 0xff cannot occur in UTF-8.
    const char *malformed[] = {
        "",
        "   ",
        "not json",
        R"({"batch":[])",
        R"([{"order":"show"}])",
        R"("show")",
        "null",
        "{}",
        R"({"batch":{"event":"x"}})",
        R"({"batch":"[]"})",
        R"({"batch":[],"order":"show"})",
        R"({"order":"Show"})",
        R"({"order":"quit"})",
        R"({"order":1})",
        R"({"order":"choose-save-path","suggestedName":"a.mp4"})",
        R"({"order":"choose-save-path","id":"1","suggestedName":"a.mp4"})",
        R"({"order":"choose-save-path","id":1.5,"suggestedName":"a.mp4"})",
        R"({"order":"choose-save-path","id":18446744073709551615,"suggestedName":"a.mp4"})",
        R"({"order":"choose-save-path","id":1})",
        R"({"order":"choose-save-path","id":1,"suggestedName":null})",
        "{\"batch\":[\"\xff\"]}",
        R"({"order":"show"} {"order":"hide"})",
    };
    for (const char *line : malformed) {
        EXPECT_FALSE(parse_incoming(line)) << line;
    }
}

// Reads that come as a test scripts them: the given chunks, then the end or an error.
struct ScriptedInput {
    // Used up from the front as reads are served, so one object can be played only once.
    std::vector<std::string> chunks;
    // Returned by every read after the chunks are used up: 0 for the end of input, negative for an
    // error.
    std::ptrdiff_t last = 0;
    std::size_t next = 0;

    // Serves at most one chunk per call, and a chunk larger than the buffer over several: 10 bytes
    // read 4 at a time come as 4, 4 and 2, and only then does next advance. A script must not hold
    // an empty chunk, because its 0 would read as the end of input.
    std::ptrdiff_t operator()(char *buffer, std::size_t size) {
        if (next == chunks.size()) {
            return last;
        }
        std::string &chunk = chunks[next];
        const std::size_t n = std::min(size, chunk.size());
        std::copy_n(chunk.data(), n, buffer);
        chunk.erase(0, n);
        if (chunk.empty()) {
            ++next;
        }
        return static_cast<std::ptrdiff_t>(n);
    }
};

TEST(ChannelInput, LinesReachTheUiThreadWholeAndInOrderThenTheEnd) {
    // 200014 bytes in all: 11 before the filler and 3 after it. The first chunk below ends 89
    // characters into the filler, so the line has to be put together from several reads.
    const std::string long_line = R"({"batch":[")" + std::string(200000, 'x') + R"("]})";
    const struct {
        const char *name;
        std::vector<std::string> chunks;
        std::ptrdiff_t last;
        // The expected lines come without their newline. In "split lines", "tw" and "o\n" join to
        // "two", and the newline that opens the next chunk ends an empty line, which is delivered
        // too.
        std::vector<std::string> lines;
    } cases[] = {
        {"nothing", {}, 0, {}},
        {"split lines",
         {"one\ntw", "o\n", "\nthree\nfo", "ur\n"},
         0,
         {"one", "two", "", "three", "four"}},
        {"a line longer than any read",
         {long_line.substr(0, 100), long_line.substr(100) + "\nnext\n"},
         0,
         {long_line, "next"}},
        {"a last line without its end", {"one\nlast"}, 0, {"one", "last"}},
        {"a read error", {"one\ntw"}, -1, {"one", "tw"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> lines;
        bool ended = false;
        bool off_thread = false;
        // The script is copied into the channel's input because reading erases the chunks, while
        // the case's own data stays constant.
        Channel channel(ScriptedInput{c.chunks, c.last}, [](std::string_view) { return true; });
        QObject::connect(&channel, &Channel::lineReceived, &channel, [&](const QByteArray &line) {
            // Accumulated with |=, so a single line delivered on another thread is remembered
            // until the case is judged.
            off_thread |= QThread::currentThread() != qApp->thread();
            EXPECT_FALSE(ended) << c.name << ": a line after the end";
            lines.push_back(line.toStdString());
        });
        QObject::connect(&channel, &Channel::inputEnded, &channel, [&] { ended = true; });
        channel.start();
        ASSERT_TRUE(test::wait_until([&] { return ended; }, 10000)) << c.name;
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_FALSE(off_thread) << c.name;
    }
}

TEST(ChannelInput, AReaderStillWaitingWhenTheChannelGoesPostsNothing) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // Declared outside the block below because the read function still sets it after the channel
    // is destroyed.
    std::atomic<bool> read_ended{false};
    {
        Channel channel(
            [&, fd = pipe_ends[0]](char *buffer, std::size_t size) {
                const auto got = ::read(fd, buffer, size);
                read_ended = got <= 0;
                return static_cast<std::ptrdiff_t>(got);
            },
            [](std::string_view) { return true; });
        // The pipe is still empty and its write end open, so the read blocks while the channel is
        // destroyed. A destructor that waited for that read would hang here, as the bytes that
        // release it are written only afterwards.
        channel.start();
    }
    ASSERT_EQ(::write(pipe_ends[1], "{\"order\":\"show\"}\n", 17), 17);
    ::close(pipe_ends[1]);
    // The reader must be past its last read before its descriptor is closed at the end of the
    // test.
    EXPECT_TRUE(test::wait_until([&] { return read_ended.load(); }, 10000));
    // Whatever the reader posted would run now, against a channel that is gone.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    ::close(pipe_ends[0]);
}

TEST(ChannelOutput, EachMessageIsOneWholeLineAndAFailedWriteIsNotFatal) {
    std::vector<std::string> writes;
    bool fail = false;
    Channel channel([](char *, std::size_t) -> std::ptrdiff_t { return 0; },
                    [&](std::string_view data) {
                        writes.emplace_back(data);
                        return !fail;
                    });
    channel.send(outgoing::chosen_save_path(5, QStringLiteral("/home/a/Documents/é.mp4")));
    channel.send(outgoing::chosen_save_path(-1, std::nullopt));
    channel.send(outgoing::window("close-requested"));
    // From here on the write function still records what it is given but reports failure. Both
    // later messages must reach it all the same, so one failed write does not stop the next.
    fail = true;
    channel.send(outgoing::page("loaded"));
    channel.send(outgoing::window("hidden"));
    const std::vector<std::string> expected = {
        "{\"chosen-save-path\":{\"id\":5,\"path\":\"/home/a/Documents/é.mp4\"}}\n",
        "{\"chosen-save-path\":{\"id\":-1,\"path\":null}}\n",
        "{\"window\":\"close-requested\"}\n",
        "{\"page\":\"loaded\"}\n",
        "{\"window\":\"hidden\"}\n",
    };
    // Compared without waiting, which holds only because send() calls the write function before it
    // returns.
    EXPECT_EQ(writes, expected);
}

} // namespace
} // namespace orlo::window
