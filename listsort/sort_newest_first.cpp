// The newest-first order, by the last-write time of each named file.
#include <algorithm>
#include <cstdint>
#include <mutex>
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
// is read once, on the first name that is not found as written.
class case_folding_lookup {
public:
    explicit case_folding_lookup(file_system& fs) : fs_(fs) {}

    // Sets found to the file of that name as written, or to nothing when
    // there is none. Fails when the system could not tell (a disk error, no
    // memory): the file may well be there. May be called from several
    // threads at once.
    std::optional<error> as_written(const std::string& name, std::optional<file_identity>& found) {
        found.reset();
        // No file name holds a zero byte; the system would see a shorter name.
        if (name.find('\0') != std::string::npos) return std::nullopt;
        file_identity id;
        return query(name, id, found);
    }

    // The same for the name in another case, once load() has read the
    // directory; found_name is set to the name it was found under.
    std::optional<error> in_another_case(const std::string& name, std::optional<file_identity>& found,
                                         std::string& found_name) {
        found.reset();
        if (name.find('\0') != std::string::npos) return std::nullopt;
        auto it = by_folded_name_.find(folded(name));
        if (it == by_folded_name_.end() || it->second == name) return std::nullopt;
        found_name = it->second;
        file_identity id;
        return query(it->second, id, found);
    }

    std::optional<error> load() {
        std::vector<std::string> names;
        if (auto err = fs_.list_directory(names)) return err;
        // Several names may fold alike; the first in byte order is used.
        by_folded_name_.reserve(names.size());
        for (std::string& n : names) {
            auto [it, added] = by_folded_name_.try_emplace(folded(n), n);
            if (!added && n < it->second) it->second = std::move(n);
        }
        return std::nullopt;
    }

private:
    std::optional<error> query(const std::string& name, file_identity& id, std::optional<file_identity>& found) {
        std::optional<error> err = fs_.query_file(name, id);
        if (!err) found = id;
        if (!err || err->not_found) return std::nullopt;
        return err;
    }

    file_system& fs_;
    std::unordered_map<std::string, std::string> by_folded_name_;
};

// Two-second periods, the resolution of a DOS file time, rounded down also
// for times before 1970.
std::int64_t two_second_period(std::int64_t seconds) {
    return seconds >= 0 ? seconds / 2 : -((-seconds + 1) / 2);
}

// Whether the file found under name is the list as it will be once it is
// replaced: the file read as the list, reached by the list's own name (in
// any case) or through a symbolic link. A hard link to the list goes on
// naming the old file, with its old time.
bool names_the_list(file_system& fs, const entry_table& table, const std::string& name, const file_identity& id) {
    if (id.device != table.identity.device || id.inode != table.identity.inode) return false;
    if (folded(name) == folded(table.name)) return true;
    std::string target;
    return !fs.resolve_link(name, target) && !target.empty();
}

struct timed_entry {
    entry e;
    bool has_time;
    std::int64_t period;
};

}  // namespace

std::optional<error> sort_newest_first(file_system& fs, entry_table& table, std::vector<untimed_entry>& untimed) {
    case_folding_lookup lookup(fs);
    const std::size_t count = table.entries.size();
    std::vector<timed_entry> timed(count);
    std::vector<char> found(count, 0);
    untimed.clear();
    // An entry for the list itself is timed as the list will be once it is
    // replaced: written now. (So it was when the list was written in name
    // order before it was timed.)
    const std::int64_t list_time = fs.current_time();
    // A look-up is a system call that walks a directory: as dear as reading
    // a few hundred bytes, so a list of many short entries is split for it.
    // The failure reported is that of the first entry in the list that met
    // one, as if they had been looked up in turn.
    const std::size_t parts = parallel_parts(count > SIZE_MAX / 512 ? SIZE_MAX : count * 512);
    std::mutex failure_mutex;
    std::size_t failed_at = count;
    std::optional<error> failure;
    auto each_entry = [&](auto&& look_up) {
        run_in_parallel(parts, [&](std::size_t k) {
            for (std::size_t i = count * k / parts; i < count * (k + 1) / parts; ++i) {
                if (found[i]) continue;
                std::string name = entry_name(table, table.entries[i]);
                std::optional<file_identity> id;
                std::string found_name = name;
                if (auto err = look_up(name, id, found_name)) {
                    std::lock_guard<std::mutex> lock(failure_mutex);
                    if (i < failed_at) {
                        failed_at = i;
                        failure = std::move(err);
                    }
                    return;
                }
                if (!id) continue;
                found[i] = 1;
                if (names_the_list(fs, table, found_name, *id)) id->modified_seconds = list_time;
                timed[i].has_time = id->regular;
                timed[i].period = id->regular ? two_second_period(id->modified_seconds) : 0;
            }
        });
    };
    for (std::size_t i = 0; i < count; ++i) timed[i] = {table.entries[i], false, 0};
    each_entry([&](const std::string& name, std::optional<file_identity>& id, std::string&) {
        return lookup.as_written(name, id);
    });
    if (failure) return failure;
    if (std::find(found.begin(), found.end(), 0) != found.end()) {
        if (auto err = lookup.load()) return err;
        each_entry([&](const std::string& name, std::optional<file_identity>& id, std::string& found_name) {
            return lookup.in_another_case(name, id, found_name);
        });
        if (failure) return failure;
    }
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
    return std::nullopt;
}

}  // namespace quorvane
