// The newest-first order, by the last-write time of each named file.
#include <algorithm>
#include <map>

#include "listsort/entry_table.h"

namespace quorvane {

namespace {

char fold_case(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string folded(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = fold_case(c);
    return out;
}

// Only a file of the list's directory is timed: a name holding a separator
// could reach outside it (../outside.zip, /etc/shadow), and no file name
// holds a zero byte (the system would see a shorter name). "." and ".." name
// directories.
bool names_a_file_here(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('\0') != std::string_view::npos) return false;
    return name.find_first_of(path_separators) == std::string_view::npos;
}

// Lists written on DOS name A.ZIP where the disk holds a.zip. The name as
// written is tried first, then the names that match it without regard to
// case, in byte order; only a regular file gives a time, so a directory A.Zip
// does not stand in for the file a.zip. The directory is read once, on the
// first name that does not name a regular file as written.
class case_folding_lookup {
public:
    explicit case_folding_lookup(file_system& fs) : fs_(fs) {}

    // Sets found to the regular file of that name, or of that name in
    // another case, or to nothing when there is none, and found_name to the
    // name it was found under. Fails when the system could not tell (a disk
    // error, no memory): the file may well be there.
    std::optional<error> find(const std::string& name, std::optional<file_identity>& found, std::string& found_name) {
        found.reset();
        found_name = name;
        if (!names_a_file_here(name)) return std::nullopt;
        file_identity id;
        if (auto err = query(name, id, found)) return err;
        if (found && found->regular) return std::nullopt;
        found.reset();
        if (!loaded_)
            if (auto err = load()) return err;
        // The answer for one folded name is worked out once: the area's files
        // could hold thousands of case variants that are no regular files,
        // and the list as many entries naming them.
        const std::string key = folded(name);
        if (auto known = found_.find(key); known != found_.end()) {
            found = known->second.first;
            if (found) found_name = known->second.second;
            return std::nullopt;
        }
        std::optional<file_identity> answer;
        std::string answer_name;
        auto [first, last] = by_folded_name_.equal_range(key);
        for (auto it = first; it != last && !answer; ++it) {
            std::optional<file_identity> candidate;
            if (auto err = query(it->second, id, candidate)) return err;
            if (candidate && candidate->regular) {
                answer = candidate;
                answer_name = it->second;
            }
        }
        found_[key] = {answer, answer_name};
        found = answer;
        if (found) found_name = answer_name;
        return std::nullopt;
    }

private:
    std::optional<error> query(const std::string& name, file_identity& id, std::optional<file_identity>& found) {
        std::optional<error> err = fs_.query_file(name, id);
        if (!err) found = id;
        if (!err || err->not_found) return std::nullopt;
        return err;
    }

    std::optional<error> load() {
        loaded_ = true;
        std::vector<std::string> names;
        if (auto err = fs_.list_directory(names)) return err;
        // Names that fold alike stay in byte order, the order they are tried in.
        std::sort(names.begin(), names.end());
        for (std::string& n : names) by_folded_name_.emplace(folded(n), std::move(n));
        return std::nullopt;
    }

    file_system& fs_;
    bool loaded_ = false;
    std::multimap<std::string, std::string> by_folded_name_;
    std::map<std::string, std::pair<std::optional<file_identity>, std::string>> found_;  // by folded name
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
bool names_the_list(const entry_table& table, const std::string& name, const file_identity& id) {
    if (id.device != table.identity.device || id.inode != table.identity.inode) return false;
    return id.through_link || folded(name) == folded(table.name);
}

struct timed_entry {
    entry e;
    bool has_time;
    std::int64_t period;
};

}  // namespace

std::optional<error> sort_newest_first(file_system& fs, entry_table& table, std::vector<untimed_entry>& untimed) {
    case_folding_lookup lookup(fs);
    std::vector<timed_entry> timed;
    timed.reserve(table.entries.size());
    untimed.clear();
    // An entry for the list itself is timed as the list will be once it is
    // replaced: written now. (So it was when the list was written in name
    // order before it was timed.)
    const std::int64_t list_time = fs.current_time();
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        entry e = table.entries[i];
        std::string name = entry_name(table, e);
        std::optional<file_identity> id;
        std::string found_name;
        if (auto err = lookup.find(name, id, found_name)) return err;
        if (id && names_the_list(table, found_name, *id)) id->modified_seconds = list_time;
        bool has_time = id && id->regular;
        if (!has_time) untimed.push_back({i, name});
        timed.push_back({e, has_time, has_time ? two_second_period(id->modified_seconds) : 0});
    }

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
