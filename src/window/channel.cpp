/*
 * Turns the supervisor's byte stream into checked messages and this program's messages into lines.
 * A detached thread cuts the input at newlines and posts each line to the channel's own thread,
 * where it comes out as a signal; parsing is a separate step that keeps no state. The thread and
 * the channel share only a small locked link, so either may end first. Writing happens directly on
 * the caller's thread.
 */
#include "window/channel.h"

#include <QMetaObject>

#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orlo::window {

using Json = nlohmann::ordered_json;

Result<Incoming> parse_incoming(std::string_view line) {
    const Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded()) {
        return make_error("not JSON");
    }
    if (!message.is_object()) {
        return make_error("not a JSON object");
    }
    const bool has_batch = message.contains("batch");
    const bool has_order = message.contains("order");
    // Equal flags mean none or both of the keys, and both cases are refused:
    // {"batch":[],"order":"show"} fails here too. Other members are ignored.
    if (has_batch == has_order) {
        return make_error("neither a batch nor an order");
    }
    Incoming incoming;
    if (has_batch) {
        const Json &batch = message.at("batch");
        if (!batch.is_array()) {
            return make_error("the batch is not an array");
        }
        incoming.kind = Incoming::Kind::batch;
        incoming.batch_json = QString::fromStdString(batch.dump());
        return incoming;
    }
    const Json &order = message.at("order");
    if (!order.is_string()) {
        return make_error("the order is not a text");
    }
    const auto &name = order.get_ref<const std::string &>();
    if (name == "show") {
        incoming.kind = Incoming::Kind::show;
    } else if (name == "hide") {
        incoming.kind = Incoming::Kind::hide;
    } else if (name == "close") {
        incoming.kind = Incoming::Kind::close;
    } else if (name == "choose-save-path") {
        const auto id = message.find("id");
        const auto suggested = message.find("suggestedName");
        if (id == message.end() || !id->is_number_integer()) {
            return make_error("choose-save-path without an integer id");
        }
        if (suggested == message.end() || !suggested->is_string()) {
            return make_error("choose-save-path without a suggested name");
        }
        // The parser stores non-negative integers as unsigned, so 9223372036854775808 passes the
        // integer check but would turn negative in the signed id. Negative ids are stored signed
        // and pass.
        if (id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX) {
            return make_error("choose-save-path id out of range");
        }
        incoming.kind = Incoming::Kind::choose_save_path;
        incoming.id = id->get<std::int64_t>();
        incoming.suggested_name = QString::fromStdString(suggested->get_ref<const std::string &>());
    } else {
        return make_error("unknown order");
    }
    return incoming;
}

namespace outgoing {

Json call(int id, const QString &command, Json args) {
    // A braced list of pairs that each begin with a string becomes a JSON object, and ordered_json
    // keeps the members in the order written here.
    return Json{{"call", id}, {"command", command.toStdString()}, {"args", std::move(args)}};
}

Json ack() { return Json{{"ack", true}}; }

Json page(const char *state) { return Json{{"page", state}}; }

Json window(const char *state) { return Json{{"window", state}}; }

Json chosen_save_path(std::int64_t id, const std::optional<QString> &path) {
    // The path stays null when none was chosen, so the answer carries both members either way.
    Json answer{{"id", id}, {"path", nullptr}};
    if (path) {
        answer["path"] = path->toStdString();
    }
    return Json{{"chosen-save-path", std::move(answer)}};
}

} // namespace outgoing

// What the reader thread shares with the channel: the thread may outlive it (it waits in a
// blocking read that only the supervisor can end), so it posts through this link, which the
// channel cuts when it goes.
struct Channel::Link {
    // Held while posting, so the channel cannot finish its destructor between the null check and
    // the use of the pointer.
    std::mutex mutex;
    Channel *channel = nullptr;

    // Runs `work(channel)` on the channel's thread, unless the channel is gone by then.
    template <typename F> void post(F work) {
        std::lock_guard lock(mutex);
        if (channel != nullptr) {
            // The work runs later, without the lock. Qt discards calls still queued for an object
            // that is destroyed, so `target` is valid whenever the work runs.
            QMetaObject::invokeMethod(
                channel, [target = channel, work = std::move(work)] { work(target); },
                Qt::QueuedConnection);
        }
    }
};

Channel::Channel(ReadSome read, WriteAll write, QObject *parent)
    : QObject(parent), m_read(std::move(read)), m_write(std::move(write)),
      m_link(std::make_shared<Link>()) {
    m_link->channel = this;
}

Channel::~Channel() {
    // Waits for a post in progress, then cuts the link while the QObject base is still whole;
    // later posts do nothing.
    std::lock_guard lock(m_link->mutex);
    m_link->channel = nullptr;
}

void Channel::start() {
    // Captures copies of the link and the read function, not `this`, because the detached thread
    // may still be reading after the channel is gone.
    std::thread([link = m_link, read = m_read] {
        std::vector<char> chunk(64 * 1024);
        std::string pending;
        for (;;) {
            const std::ptrdiff_t got = read(chunk.data(), chunk.size());
            if (got <= 0) {
                break;
            }
            pending.append(chunk.data(), static_cast<std::size_t>(got));
            // A read may hold several lines or part of one. With {"a":1}, a newline and {"b"
            // pending, the newline is at 7, the first line is posted, `start` becomes 8, and {"b"
            // waits for the next read.
            std::size_t start = 0;
            for (std::size_t end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n', start)) {
                QByteArray line(pending.data() + start, static_cast<qsizetype>(end - start));
                link->post([line = std::move(line)](Channel *channel) {
                    emit channel->lineReceived(line);
                });
                start = end + 1;
            }
            pending.erase(0, start);
        }
        // A last line the supervisor did not end before going still counts.
        if (!pending.empty()) {
            QByteArray line(pending.data(), static_cast<qsizetype>(pending.size()));
            link->post(
                [line = std::move(line)](Channel *channel) { emit channel->lineReceived(line); });
        }
        // Posted to the same object as the lines, so Qt delivers it after them.
        link->post([](Channel *channel) { emit channel->inputEnded(); });
    }).detach();
}

void Channel::send(const Json &message) {
    // Compact output escapes newlines inside strings, so the only raw one is the terminator added
    // below. Invalid UTF-8 is replaced rather than making the dump throw.
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    line.push_back('\n');
    // Later sends still try to write; the flag only keeps the note from repeating.
    if (!m_write(line) && !m_write_failed) {
        m_write_failed = true;
        std::fprintf(stderr, "orlo-media-server-window: the supervisor no longer reads\n");
    }
}

} // namespace orlo::window
