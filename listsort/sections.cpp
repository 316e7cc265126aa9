// Rulers, their titles and the sections between them: the shapes of a
// hand-kept list that a sort keeps in their places.
#include <algorithm>

#include "listsort/entry_table.h"

namespace quorvane {

namespace {

// A gap of more entry lines than this above a ruler is entries, not a
// heading: a CD-ROM's header holds a title, the area's name, its path and a
// column header.
constexpr std::size_t most_heading_lines = 4;

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view without_trailing_blanks(std::string_view line) {
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    return line;
}

// Whether a ruler holds nothing but ruler bytes and blanks.
bool plain_ruler(std::string_view ruler) {
    return std::all_of(ruler.begin(), ruler.end(),
                       [](char c) { return blank(c) || ruler_byte(static_cast<unsigned char>(c)); });
}

}  // namespace

bool is_ruler(std::string_view line) {
    line = without_trailing_blanks(line);
    if (line.empty() || !ruler_byte(static_cast<unsigned char>(line[0]))) return false;
    if (plain_ruler(line))
        return std::count_if(line.begin(), line.end(), [](char c) { return !blank(c); }) >= 3;
    std::size_t run = line.find_first_not_of(line[0]);
    return run >= 3 && blank(line[run]);
}

bool underlines(std::string_view ruler, std::string_view line) {
    ruler = without_trailing_blanks(ruler);
    line = without_trailing_blanks(line);
    if (ruler.empty() || line.empty() || !plain_ruler(ruler)) return false;
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < ruler.size(); ++i)
        if (!blank(ruler[i]) && (i == 0 || blank(ruler[i - 1]))) runs.push_back(i);
    if (runs.size() == 1) return ruler.size() == line.size();
    if (ruler.size() > line.size() + 2) return false;
    return std::all_of(runs.begin(), runs.end(), [&](std::size_t at) {
        return at < line.size() && !blank(line[at]) && (at == 0 || blank(line[at - 1]));
    });
}

namespace {

// The line at offset begin, without its line feed and carriage returns.
std::string line_at(const entry_table& table, std::size_t begin) {
    std::string line(std::string_view(table.text).substr(begin, line_end(table, begin) - begin));
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

}  // namespace

void find_rulers(entry_table& table, const std::vector<std::size_t>& found) {
    std::vector<entry>& entries = table.entries;
    // Looked at again: the text may have changed under the parse (a list's
    // pages let go to a writer, when the run is turned back anyway).
    std::vector<std::size_t> rulers;
    std::vector<std::string> ruler_lines;
    for (std::size_t i : found) {
        if (i >= entries.size()) break;
        std::string line = line_at(table, entries[i].begin);
        if (!is_ruler(line)) continue;
        rulers.push_back(i);
        ruler_lines.push_back(std::move(line));
    }
    table.fixed.clear();
    if (rulers.empty()) return;

    // The gaps between the rulers, from the top; a gap above the first ruler
    // has no ruler above it, and the one below the last none below.
    std::vector<char> title(entries.size(), 0);
    std::vector<char> gap_of_titles(rulers.size(), 0);  // the gap above ruler k
    for (std::size_t k = 0; k < rulers.size(); ++k) {
        const std::size_t first = k == 0 ? 0 : rulers[k - 1] + 1, below = rulers[k];
        const std::size_t lines = below - first;
        if (lines == 0) {
            gap_of_titles[k] = 1;
            continue;
        }
        const bool plain_above = k == 0 || plain_ruler(ruler_lines[k - 1]);
        const bool plain_below = plain_ruler(ruler_lines[k]);
        // The last line of the gap, right above the ruler, with no
        // continuation lines in between.
        const entry& last = entries[below - 1];
        // A ruler that opens a box (one line, then the same ruler again)
        // belongs to the title below it.
        const bool opens_box = plain_below && k + 1 < rulers.size() && rulers[k + 1] == below + 2 &&
                               ruler_lines[k + 1] == ruler_lines[k];
        const bool underlined = !opens_box && line_end(table, last.begin) == entries[below].begin &&
                                underlines(ruler_lines[k], line_at(table, last.begin));
        // Above the first ruler, only the line it underlines: the entries
        // above a list's first ruler are sorted.
        const bool heading = underlined && (k == 0 ? lines == 1 : lines <= most_heading_lines && plain_above);
        const bool boxed = k > 0 && lines == 1 && plain_above && plain_below;
        if (heading || boxed) {
            std::fill(title.begin() + static_cast<std::ptrdiff_t>(first), title.begin() + static_cast<std::ptrdiff_t>(below), 1);
            gap_of_titles[k] = 1;
        } else if (underlined) {
            title[below - 1] = 1;
        }
    }

    // The opening block: rulers from the top while each gap above one holds
    // titles only.
    std::size_t opening = 0;  // rulers in it
    while (opening < rulers.size() && gap_of_titles[opening]) ++opening;
    std::size_t dropped = 0;  // entries that join the header
    if (opening > 0) {
        dropped = rulers[opening - 1] + 1;
        table.header_end = entry_end(table, entries[dropped - 1]);
    }
    for (std::size_t k = opening; k < rulers.size(); ++k) title[rulers[k]] = 1;
    for (std::size_t i = dropped; i < entries.size(); ++i)
        if (title[i]) table.fixed.push_back(i - dropped);
    if (dropped > 0) entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(dropped));
}

std::vector<std::pair<std::size_t, std::size_t>> sections_of(const entry_table& table) {
    std::vector<std::pair<std::size_t, std::size_t>> sections;
    std::size_t first = 0;
    for (std::size_t f : table.fixed) {
        sections.emplace_back(first, f);
        first = f + 1;
    }
    sections.emplace_back(first, table.entries.size());
    return sections;
}

}  // namespace quorvane
