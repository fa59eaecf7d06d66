/*
 * Writes one 64 KiB block of 'r' again and again, cutting the last write to what is left.
 */
#include "support/small_disk.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace orlo::test {

void write_filled_file(const std::filesystem::path &path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    const std::vector<char> block(65536, 'r');
    while (bytes > 0) {
        // 100000 bytes go out as 65536, then 34464.
        const std::uint64_t chunk = std::min<std::uint64_t>(bytes, block.size());
        out.write(block.data(), static_cast<std::streamsize>(chunk));
        bytes -= chunk;
    }
}

} // namespace orlo::test
