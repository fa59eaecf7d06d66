/*
 * Measures the recordings folder and turns the result into a status, JSON and a tray label. A
 * status query resolves the settings, lists the folder once, opens each mp4 file and takes its
 * playing time from the cache or else from parsing it; the first failure among these steps ends
 * the query. Sizes come from the listing, while playing times are tied to the stamp of the opened
 * file. Refreshing the label alone takes a shorter path that lists the folder but opens no
 * recording.
 */
#include "core/recordings.h"

#include "common/utf8_path.h"
#include "core/mp4.h"
#include "platform/disk_space.h"
#include "platform/paths.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace orlo {
namespace {

using platform::FileStamp;
using platform::InputFile;

// Lets the MP4 reader read from an open file. It keeps only a reference, so the InputFile must
// outlive it.
class FileSource : public mp4::ByteSource {
  public:
    explicit FileSource(const InputFile &file) : m_file(file) {}
    Result<std::size_t> read_at(std::uint64_t offset, char *buffer, std::size_t size) override {
        return m_file.read_at(offset, buffer, size);
    }

  private:
    const InputFile &m_file;
};

std::string display(const std::filesystem::path &path) { return path_to_utf8(path); }

// Whole milliseconds of the movie header's duration, as seconds; 0 when the header gives no
// time (a timescale of 0 included: such a file is measured by its fragments).
double movie_seconds(const mp4::MovieSummary &movie) {
    const std::uint64_t scale = movie.movie_timescale;
    if (scale == 0) {
        return 0.0;
    }
    // duration * 1000 / scale rounded down, split so the product cannot overflow.
    const std::uint64_t whole = movie.movie_duration / scale;
    // The remainder is below a 32-bit timescale, so multiplying it by 1000 fits easily in 64 bits.
    // Example: duration 1000 at timescale 600 gives 1 whole second, remainder 400, and 400 * 1000
    // / 600 = 666 ms, so 1.666 seconds. A duration under one millisecond comes out as 0 and sends
    // the caller on to the fragments.
    const std::uint64_t millis = (movie.movie_duration % scale) * 1000 / scale;
    return static_cast<double>(whole) + static_cast<double>(millis * 1'000'000) / 1e9;
}

// Tracks play side by side, so the longest one gives the playing time, not their sum. Samples
// without a duration of their own are counted at the track's movie-extends default, or at the
// file's first one if the track has none. Example: 180000 units plus 30 samples at 3000 make
// 270000, which at timescale 90000 is 3 seconds.
double fragment_seconds(const mp4::MovieSummary &movie) {
    double longest = 0.0;
    for (const auto &track : movie.tracks) {
        const std::uint64_t movie_default =
            track.movie_extends_default.value_or(movie.movie_extends_default);
        const std::uint64_t total =
            track.fragment_duration + track.samples_at_movie_default * movie_default;
        // The timescale test prevents a division by zero. If no track passes, the result stays 0,
        // which the caller treats as no time found.
        if (total > 0 && track.timescale != 0) {
            longest = std::max(longest,
                               static_cast<double>(total) / static_cast<double>(track.timescale));
        }
    }
    return longest;
}

Result<double> measure_open_recording(const InputFile &file, std::uint64_t length,
                                      const std::filesystem::path &path) {
    FileSource source(file);
    auto movie = mp4::read_movie_summary(source, length);
    if (!movie) {
        return make_error("Could not parse recording " + display(path) + ": " + movie.error());
    }
    // The movie header is preferred; a fragmented file may carry a duration of 0 there, and then
    // its fragments are added up. When both give 0 the result is an error, so a successful
    // measurement is always above 0.
    if (const double seconds = movie_seconds(*movie); seconds > 0.0) {
        return seconds;
    }
    if (const double seconds = fragment_seconds(*movie); seconds > 0.0) {
        return seconds;
    }
    return make_error("Recording " + display(path) + " has no usable duration metadata");
}

// Keeps a file together with the stamp read from that same open handle, so the length given to the
// parser and the stamp used as cache key describe the file actually being read, even if the path
// is replaced meanwhile.
struct OpenedRecording {
    InputFile file;
    FileStamp stamp;
};

Result<OpenedRecording> open_recording(const std::filesystem::path &path) {
    auto file = InputFile::open(path);
    if (!file) {
        return make_error("Could not open recording " + display(path) + ": " + file.error());
    }
    auto stamp = file->stamp();
    if (!stamp) {
        return make_error("Could not inspect recording " + display(path) + ": " + stamp.error());
    }
    return OpenedRecording{std::move(*file), *stamp};
}

// A template because the native path string holds wide characters on Windows and plain ones
// elsewhere. "a.MP4" matches: its dot is at 1 and 5 - 1 = 4. ".mp4" does not, since a leading dot
// starts a name and not an extension. Only ASCII letters are folded, so the locale plays no part.
template <typename Char> bool is_mp4_name(const std::basic_string<Char> &name) {
    const auto dot = name.rfind(Char('.'));
    if (dot == std::basic_string<Char>::npos || dot == 0 || name.size() - dot != 4) {
        return false;
    }
    const auto lower = [](Char c) {
        return (c >= Char('A') && c <= Char('Z')) ? static_cast<Char>(c - Char('A') + Char('a'))
                                                  : c;
    };
    return lower(name[dot + 1]) == Char('m') && lower(name[dot + 2]) == Char('p') &&
           name[dot + 3] == Char('4');
}

std::uint64_t total_size(const std::vector<RecordingFile> &files) {
    std::uint64_t total = 0;
    for (const auto &file : files) {
        total += file.size;
    }
    return total;
}

// std::to_chars ignores the locale, so the decimal separator is a point everywhere. The buffer is
// ample for the callers here: the largest 64-bit byte count is about 18446744073.7 gigabytes.
void append_fixed(std::string &out, double value, int decimals) {
    char buffer[64];
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    out.append(buffer, written.ptr);
}

} // namespace

nlohmann::ordered_json StorageStatus::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["usedBytes"] = used_bytes;
    out["limitBytes"] = limit_bytes;
    // JSON has no number for infinity or NaN, so such a time is written as an explicit null and
    // the key stays present.
    if (std::isfinite(recorded_seconds)) {
        out["recordedSeconds"] = recorded_seconds;
    } else {
        out["recordedSeconds"] = nullptr;
    }
    if (free_bytes) {
        out["freeBytes"] = *free_bytes;
    } else {
        out["freeBytes"] = nullptr;
    }
    out["reserveBytes"] = reserve_bytes;
    return out;
}

std::uint64_t disk_reserve_bytes(std::span<const RecordingFile> files) {
    std::uint64_t largest = 0;
    for (const auto &file : files) {
        largest = std::max(largest, file.size);
    }
    // Doubling stops at the largest 64-bit value instead of wrapping to a small reserve. Examples:
    // a largest file of 700 MB reserves 1.4 GB; one of 300 MB would give 600 MB and is raised to
    // the 1 GB minimum, which also applies to an empty list.
    const std::uint64_t twice = largest > UINT64_MAX / 2 ? UINT64_MAX : largest * 2;
    return std::max(minimum_disk_reserve_bytes, twice);
}

std::optional<std::uint64_t> recordings_free_bytes(const std::filesystem::path &folder) {
    auto free = platform::free_disk_bytes(folder);
    if (!free) {
        return std::nullopt;
    }
    return *free;
}

std::string gigabytes_text(std::uint64_t bytes) {
    std::string text;
    append_fixed(text, static_cast<double>(bytes) / 1'000'000'000.0, 1);
    return text;
}

std::filesystem::path recordings_folder(const std::filesystem::path &output_directory) {
    return platform::join_path(output_directory, "orloms");
}

Result<StorageTarget> resolve_storage_target(const StorageSettings &settings) {
    auto limit = parse_retention_bytes(settings.retentionGigabytes);
    if (!limit) {
        return std::move(limit).take_error();
    }
    auto output = resolve_output_directory(settings.outputDirectory);
    if (!output) {
        return std::move(output).take_error();
    }
    return StorageTarget{recordings_folder(*output), *limit};
}

Result<std::vector<RecordingFile>> collect_recording_files(const std::filesystem::path &folder) {
    auto entries = platform::list_tree(folder);
    if (!entries) {
        return std::move(entries).take_error();
    }
    std::vector<RecordingFile> files;
    files.reserve(entries->size());
    for (auto &entry : *entries) {
        if (entry.kind == platform::EntryKind::link) {
            continue;
        }
        files.push_back(RecordingFile{std::move(entry.path), entry.modified, entry.size});
    }
    return files;
}

bool has_mp4_extension(const std::filesystem::path &path) {
    return is_mp4_name(path.filename().native());
}

Result<double> recording_duration_seconds(const std::filesystem::path &path) {
    auto opened = open_recording(path);
    if (!opened) {
        return std::move(opened).take_error();
    }
    return measure_open_recording(opened->file, opened->stamp.length, path);
}

// Marks and sweeps: each call opens a new generation, moves the listed paths into it and erases
// what stayed behind. When the generation goes from 4 to 5, a listed entry becomes 5 and an entry
// still at 4 is removed. Only paths are compared here; a changed file keeps its entry until find
// rejects the stamp and store replaces it.
void DurationCache::prune(const std::vector<RecordingFile> &listing) {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_generation;
    for (const auto &file : listing) {
        if (auto found = m_entries.find(file.path.native()); found != m_entries.end()) {
            found->second.generation = m_generation;
        }
    }
    std::erase_if(m_entries,
                  [&](const auto &item) { return item.second.generation != m_generation; });
}

std::optional<double> DurationCache::find(const std::filesystem::path &path,
                                          const FileStamp &stamp) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_entries.find(path.native());
    if (found == m_entries.end() || found->second.stamp.length != stamp.length ||
        found->second.stamp.modified != stamp.modified) {
        return std::nullopt;
    }
    return found->second.seconds;
}

void DurationCache::store(const std::filesystem::path &path, const FileStamp &stamp,
                          double seconds) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The current generation is recorded, so a new entry lasts at least until the next prune,
    // which keeps it only if its path is still listed.
    m_entries.insert_or_assign(path.native(), Entry{stamp, seconds, m_generation});
}

std::size_t DurationCache::size() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_entries.size();
}

Result<StorageStatus> storage_status(const StorageSettings &settings, ProcessState &state,
                                     DurationCache *cache) {
    auto target = resolve_storage_target(settings);
    if (!target) {
        return std::move(target).take_error();
    }
    const std::filesystem::path &folder = target->folder;
    const std::uint64_t limit = target->limit_bytes;

    // These starting values are the full answer for a folder that does not exist yet: nothing
    // used, nothing recorded, and the minimum reserve.
    StorageStatus status;
    status.limit_bytes = limit;
    status.reserve_bytes = minimum_disk_reserve_bytes;
    if (platform::path_exists(folder)) {
        auto files = collect_recording_files(folder);
        if (!files) {
            return make_error("Could not inspect recordings: " + files.error());
        }
        if (cache != nullptr) {
            // Pruning comes before any recording is opened, so entries of deleted files go even if
            // a later file makes the query fail.
            cache->prune(*files);
        }
        for (const auto &file : *files) {
            if (!has_mp4_extension(file.path)) {
                continue;
            }
            // The file is opened even when its time is cached, because the lookup needs the stamp
            // of the open file. A hit saves the parsing, not the opening.
            auto opened = open_recording(file.path);
            if (!opened) {
                return std::move(opened).take_error();
            }
            std::optional<double> seconds;
            if (cache != nullptr) {
                seconds = cache->find(file.path, opened->stamp);
            }
            if (!seconds) {
                auto measured =
                    measure_open_recording(opened->file, opened->stamp.length, file.path);
                if (!measured) {
                    return std::move(measured).take_error();
                }
                seconds = *measured;
                if (cache != nullptr) {
                    cache->store(file.path, opened->stamp, *seconds);
                }
            }
            status.recorded_seconds += *seconds;
        }
        // Used bytes and the reserve cover every listed file, whatever its extension; only the
        // playing time is limited to mp4 files.
        status.used_bytes = total_size(*files);
        status.reserve_bytes = disk_reserve_bytes(*files);
    }
    // A folder not created yet is measured on the disk it will be created on.
    status.free_bytes = recordings_free_bytes(folder);
    // The tray shows every measurement, a folder not created yet included (it holds nothing):
    // the figures just taken, with no second listing.
    show_storage_label(state, status.used_bytes, limit);
    return status;
}

std::string storage_label(std::uint64_t used_bytes, std::uint64_t limit_bytes) {
    constexpr double bytes_per_gigabyte = 1'000'000'000.0;
    const double used = static_cast<double>(used_bytes);
    const double limit = static_cast<double>(limit_bytes);
    // A limit of 0 shows 0% instead of dividing by zero. With 12 GB used of 10 the label reads
    // "Storage: 12.0/10.0 GB (100%)": the percentage is capped, the amount is not.
    const double percent = limit_bytes == 0 ? 0.0 : std::min(used / limit * 100.0, 100.0);
    std::string label = "Storage: ";
    append_fixed(label, used / bytes_per_gigabyte, 1);
    label += '/';
    append_fixed(label, limit / bytes_per_gigabyte, 1);
    label += " GB (";
    append_fixed(label, percent, 0);
    label += "%)";
    return label;
}

void refresh_storage_label(ProcessState &state, const std::filesystem::path &folder,
                           std::uint64_t limit_bytes) {
    // MediaMTX makes the folder at its first segment; until then nothing is recorded, and the
    // tray says so rather than calculating for ever.
    if (!platform::path_exists(folder)) {
        show_storage_label(state, 0, limit_bytes);
        return;
    }
    auto files = collect_recording_files(folder);
    if (!files) {
        return;
    }
    show_storage_label(state, total_size(*files), limit_bytes);
}

void show_storage_label(ProcessState &state, std::uint64_t used_bytes, std::uint64_t limit_bytes) {
    const std::string label = storage_label(used_bytes, limit_bytes);
    std::shared_ptr<TrayItem> item;
    {
        auto slot = state.tray_storage_item->lock();
        if (!slot) {
            return;
        }
        // Copying the shared pointer keeps the item alive after the lock is released, even if the
        // slot is changed before set_text runs. Calling set_text outside the lock also means that
        // it cannot block other users of the slot.
        item = **slot;
    }
    if (item) {
        item->set_text(label);
    }
}

} // namespace orlo
