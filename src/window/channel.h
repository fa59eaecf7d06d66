#pragma once

#include "common/result.h"

#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orlo::window {

// One line from the supervisor, understood.
struct Incoming {
    enum class Kind { batch, show, hide, close, choose_save_path };
    Kind kind = Kind::batch;
    // batch: the JSON text of the batch's array, members in the order they came.
    QString batch_json;
    // choose_save_path: the request's id, echoed in the answer, and the file name to suggest.
    std::int64_t id = 0;
    QString suggested_name;
};

// Reads one input line (without its "\n"). Fails with a short reason for anything that is not
// one of the supervisor's messages. Any thread.
Result<Incoming> parse_incoming(std::string_view line);

// The messages this program writes to the supervisor, members in their usual order.
namespace outgoing {
nlohmann::ordered_json call(int id, const QString &command, nlohmann::ordered_json args);
nlohmann::ordered_json ack();
// "connected" or "loaded".
nlohmann::ordered_json page(const char *state);
// "close-requested", "shown" or "hidden".
nlohmann::ordered_json window(const char *state);
nlohmann::ordered_json chosen_save_path(std::int64_t id, const std::optional<QString> &path);
} // namespace outgoing

// This program's end of the JSON lines it shares with the supervisor. A thread of its own reads
// the input and hands each line to the UI thread (`lineReceived`), then says when the input
// has ended or failed (`inputEnded`, once, after the last line). `send` writes whole lines.
class Channel : public QObject {
    Q_OBJECT

  public:
    // Reads up to n bytes: the number read, 0 at the end of input, negative on an error.
    using ReadSome = std::function<std::ptrdiff_t(char *buffer, std::size_t size)>;
    // Writes all the bytes given; false when that failed.
    using WriteAll = std::function<bool(std::string_view data)>;

    Channel(ReadSome read, WriteAll write, QObject *parent = nullptr);
    ~Channel() override;

    // Starts reading. Once; UI thread.
    void start();

    // Writes `message` as one line and flushes it. A failure is left to show as the end of the
    // input. UI thread.
    void send(const nlohmann::ordered_json &message);

  signals:
    void lineReceived(const QByteArray &line);
    void inputEnded();

  private:
    struct Link;
    ReadSome m_read;
    WriteAll m_write;
    std::shared_ptr<Link> m_link;
    bool m_write_failed = false;
};

} // namespace orlo::window
