#pragma once

#include "common/result.h"
#include "core/settings.h"
#include "core/state.h"
#include "platform/file_tree.h"
#include "platform/input_file.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace orlo {

// One file of the recordings folder, as the listing reports it.
struct RecordingFile {
    std::filesystem::path path;
    platform::FileTime modified;
    std::uint64_t size;
};

// The answer of storage_status.
struct StorageStatus {
    std::uint64_t used_bytes = 0;
    std::uint64_t limit_bytes = 0;
    double recorded_seconds = 0.0;
    // Free space of the recordings folder's disk; empty when it could not be read.
    std::optional<std::uint64_t> free_bytes;
    // Room kept free on that disk for the segment being written and the next one.
    std::uint64_t reserve_bytes = 0;

    // {"usedBytes", "limitBytes", "recordedSeconds", "freeBytes", "reserveBytes"} in that
    // order; a non-finite time and unknown free space are null.
    nlohmann::ordered_json to_json() const;
};

// The least room kept free on the recordings disk: 1 GB.
inline constexpr std::uint64_t minimum_disk_reserve_bytes = 1'000'000'000;

// The folder MediaMTX records the stream into: the output directory joined with "orloms".
std::filesystem::path recordings_folder(const std::filesystem::path &output_directory);

// What storage settings come to: the recordings folder and the limit in bytes. Fails with the
// retention limit's error first, then the output directory's.
struct StorageTarget {
    std::filesystem::path folder;
    std::uint64_t limit_bytes = 0;
};
Result<StorageTarget> resolve_storage_target(const StorageSettings &settings);

// Every file below `folder`, depth first in listing order; links are skipped and never
// descended. Fails with the OS error text of the first folder or entry that cannot be read.
// Any thread.
Result<std::vector<RecordingFile>> collect_recording_files(const std::filesystem::path &folder);

// The room to keep free on the recordings disk: twice the largest file, so the segment being
// written and the next one fit, and never less than minimum_disk_reserve_bytes.
std::uint64_t disk_reserve_bytes(std::span<const RecordingFile> files);

// The free space of the disk that holds `folder` (or would hold it, for a folder not created
// yet); empty when it cannot be read. Any thread.
std::optional<std::uint64_t> recordings_free_bytes(const std::filesystem::path &folder);

// Bytes as decimal gigabytes with one digit after the point, rounded to nearest on the exact
// value with ties to even: 1,000,000,000 gives "1.0", 750,000,000 gives "0.8".
std::string gigabytes_text(std::uint64_t bytes);

// Whether the file name's extension (the text after its last dot, unless that dot starts the
// name) is "mp4" in any letter case.
bool has_mp4_extension(const std::filesystem::path &path);

// The playing time of one MP4 recording in seconds (greater than 0), from its movie header or
// else from its fragments' track runs, or the message for the page. Any thread.
Result<double> recording_duration_seconds(const std::filesystem::path &path);

// Measured playing times, so an unchanged recording is not parsed again. An entry is used
// only while the path, the length and the last-write time read from the opened file all
// still match; failures are never kept, and each query drops the files its listing no
// longer has. Thread-safe.
class DurationCache {
  public:
    void prune(const std::vector<RecordingFile> &listing);
    std::optional<double> find(const std::filesystem::path &path, const platform::FileStamp &stamp);
    void store(const std::filesystem::path &path, const platform::FileStamp &stamp, double seconds);
    std::size_t size();

  private:
    struct Entry {
        platform::FileStamp stamp;
        double seconds;
        std::uint64_t generation;
    };
    std::mutex m_mutex;
    std::unordered_map<std::filesystem::path::string_type, Entry> m_entries;
    std::uint64_t m_generation = 0;
};

// The storage_status command: the limit, the bytes the recordings folder holds and the total
// playing time of its mp4 files; refreshes the tray label on success. Fails with the page's
// message. `cache` may be null (every file is then parsed). Holds no lock while reading files.
Result<StorageStatus> storage_status(const StorageSettings &settings, ProcessState &state,
                                     DurationCache *cache);

// "Storage: 3.4/10.0 GB (34%)": gigabytes with one decimal and a whole percentage capped at
// 100, each rounded to nearest on the exact value with ties to even.
std::string storage_label(std::uint64_t used_bytes, std::uint64_t limit_bytes);

// Recounts the folder and sets the tray storage item's text. A folder that cannot be listed,
// a poisoned slot or an empty slot leave the label as it is. Any thread; the slot's lock is
// not held while the text is handed over.
void refresh_storage_label(ProcessState &state, const std::filesystem::path &folder,
                           std::uint64_t limit_bytes);

// Sets the tray storage item's text from figures already measured. A poisoned or empty slot
// leaves the label as it is. Any thread; the slot's lock is not held while the text is handed
// over.
void show_storage_label(ProcessState &state, std::uint64_t used_bytes, std::uint64_t limit_bytes);

} // namespace orlo
