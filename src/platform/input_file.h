#pragma once

#include "common/result.h"
#include "platform/file_tree.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace orlo::platform {

// What an open file says about itself, read in one query.
struct FileStamp {
    std::uint64_t length;
    FileTime modified;
};

// A file opened for reading that other processes may go on writing, renaming or deleting.
// Move-only; closed when it goes.
class InputFile {
  public:
    // Opens `path` for reading, sharing read, write and delete access. Fails with the OS
    // error text.
    static Result<InputFile> open(const std::filesystem::path &path);

    InputFile(InputFile &&other) noexcept;
    InputFile &operator=(InputFile &&other) noexcept;
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    ~InputFile();

    // The open file's length and last-write time, or the OS error text.
    Result<FileStamp> stamp() const;

    // Reads up to `size` bytes at `offset`; fewer only at the end of the file (0 there).
    // Fails with the OS error text.
    Result<std::size_t> read_at(std::uint64_t offset, char *buffer, std::size_t size) const;

  private:
    explicit InputFile(std::intptr_t handle) : m_handle(handle) {}
    void close();
    std::intptr_t m_handle;
};

} // namespace orlo::platform
