// The newest-first order, by the last-write time of each named file.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "listsort/entry_table.h"
#include "listsort/parallel.h"

namespace quorvane {

namespace {

char fold_case(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string folded(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = fold_case(c);
    return out;
}

// Lists written on DOS name A.ZIP where the disk holds a.zip. The directory
// is read once, when a name is not found as written, and then serves names
// looked up from several threads.
class case_folding_lookup {
public:
    explicit case_folding_lookup(file_system& fs) : fs_(fs) {}

    std::optional<file_identity> as_written(const std::string& name) {
        // No file name holds a zero byte; the system would see a shorter name.
        if (name.find('\0') != std::string::npos) return std::nullopt;
        file_identity id;
        if (!fs_.query_file(name, id)) return id;
        return std::nullopt;
    }

    // Only after load().
    std::optional<file_identity> in_another_case(const std::string& name) {
        if (name.find('\0') != std::string::npos) return std::nullopt;
        auto it = by_folded_name_.find(folded(name));
        if (it == by_folded_name_.end() || it->second == name) return std::nullopt;
        file_identity id;
        if (!fs_.query_file(it->second, id)) return id;
        return std::nullopt;
    }

    void load() {
        std::vector<std::string> names;
        if (fs_.list_directory(names)) return;
        // Several names may fold alike; the first in byte order is used.
        by_folded_name_.reserve(names.size());
        for (std::string& n : names) {
            auto [it, added] = by_folded_name_.try_emplace(folded(n), n);
            if (!added && n < it->second) it->second = std::move(n);
        }
    }

private:
    file_system& fs_;
    std::unordered_map<std::string, std::string> by_folded_name_;
};

// Two-second periods, the resolution of a DOS file time, rounded down also
// for times before 1970.
std::int64_t two_second_period(std::int64_t seconds) {
    return seconds >= 0 ? seconds / 2 : -((-seconds + 1) / 2);
}

struct timed_entry {
    entry e;
    bool has_time;
    std::int64_t period;
};

}  // namespace

std::vector<untimed_entry> sort_newest_first(file_system& fs, entry_table& table) {
    case_folding_lookup lookup(fs);
    const std::size_t count = table.entries.size();
    std::vector<timed_entry> timed(count);
    std::vector<char> found(count, 0);
    // A look-up is a system call that walks a directory: as dear as reading
    // a few hundred bytes, so a list of many short entries is split for it.
    const std::size_t parts = parallel_parts(count * 512);
    auto each_entry = [&](auto&& look_up) {
        run_in_parallel(parts, [&](std::size_t k) {
            for (std::size_t i = count * k / parts; i < count * (k + 1) / parts; ++i) {
                if (found[i]) continue;
                std::optional<file_identity> id = look_up(entry_name(table, table.entries[i]));
                if (!id) continue;
                found[i] = 1;
                timed[i].has_time = id->regular;
                timed[i].period = id->regular ? two_second_period(id->modified_seconds) : 0;
            }
        });
    };
    for (std::size_t i = 0; i < count; ++i) timed[i] = {table.entries[i], false, 0};
    each_entry([&](const std::string& name) { return lookup.as_written(name); });
    if (std::find(found.begin(), found.end(), 0) != found.end()) {
        lookup.load();
        each_entry([&](const std::string& name) { return lookup.in_another_case(name); });
    }
    std::vector<untimed_entry> untimed;
    for (std::size_t i = 0; i < count; ++i)
        if (!timed[i].has_time) untimed.push_back({i, entry_name(table, table.entries[i])});

    std::stable_sort(timed.begin(), timed.end(), [&](const timed_entry& a, const timed_entry& b) {
        if (a.has_time != b.has_time) return a.has_time;
        if (!a.has_time) return false;  // keep their present order
        if (a.period != b.period) return a.period > b.period;
        if (a.e.key != b.e.key) return a.e.key > b.e.key;
        return compare_names(entry_name(table, a.e), entry_name(table, b.e)) > 0;
    });
    for (std::size_t i = 0; i < timed.size(); ++i) table.entries[i] = timed[i].e;
    return untimed;
}

}  // namespace quorvane
