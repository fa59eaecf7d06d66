/*
 * Works out from the notes and the log what the launches printed, then walks the kept lines along
 * that list and counts the losses. Both steps rely on the map's order, lowest launch number first.
 */
#include "support/soak_lines.h"

#include <algorithm>
#include <fstream>

namespace orlo::test::soak {

std::map<std::uint64_t, LaunchNote> read_notes(const std::filesystem::path &dir) {
    std::map<std::uint64_t, LaunchNote> notes;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("launch-", 0) != 0 || entry.path().extension() == ".part") {
            continue;
        }
        std::ifstream in(entry.path());
        LaunchNote note;
        in >> note.lines >> note.segments;
        // Reading the numbers stops before the line end; left there, it would make getline return
        // an empty path.
        in.ignore(1);
        std::getline(in, note.newest);
        // Cuts off "launch-". As numbers, 9 sorts before 20; as text it would not. A name without
        // digits there makes stoull throw.
        notes[std::stoull(name.substr(7))] = note;
    }
    return notes;
}

LineCheck check_lines(const std::vector<std::string> &kept, std::uint64_t dropped,
                      std::map<std::uint64_t, LaunchNote> notes) {
    LineCheck check;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (const std::string &message : kept) {
        if (const auto line = read_numbered_line(message)) {
            seen.push_back(*line);
            // A note of 3 lines and a kept line number 4 make 5. A launch without a note gets an
            // entry here, so a kept line is sure to be among the printed.
            auto &note = notes[line->first];
            note.lines = std::max(note.lines, line->second + 1);
        }
    }
    check.numbered = seen.size();
    // Every line printed, in the order printed.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> printed;
    for (const auto &[launch, note] : notes) {
        for (std::uint64_t i = 0; i < note.lines; ++i) {
            printed.emplace_back(launch, i);
        }
    }
    check.printed = printed.size();
    if (seen.empty()) {
        check.lost = check.printed;
        return check;
    }
    // The kept lines start somewhere among the printed ones: at the first unless the log
    // dropped lines before them. From there each must follow the one before.
    std::size_t at = static_cast<std::size_t>(
        std::find(printed.begin(), printed.end(), seen.front()) - printed.begin());
    if (dropped == 0) {
        check.lost += at;
    }
    // Printed 0 1 2 3 and kept 0 2 1 3 lose two: 2 skips over 1, then 1 is not found from 3
    // onwards. A line not found leaves `at` alone, so 3 still matches.
    for (const auto &line : seen) {
        std::size_t found = at;
        while (found < printed.size() && printed[found] != line) {
            ++found;
        }
        if (found == printed.size()) {
            ++check.lost; // out of order, or kept twice
            continue;
        }
        check.lost += found - at;
        at = found + 1;
    }
    check.lost += printed.size() - at;
    return check;
}

} // namespace orlo::test::soak
