// The newest-first order, by the last-write time of each named file.
#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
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

// Only a file of the list's directory is timed: a name holding a separator
// could reach outside it (../outside.zip, /etc/shadow), and no file name
// holds a zero byte (the system would see a shorter name). "." and ".." name
// directories.
bool names_a_file_here(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('\0') != std::string_view::npos) return false;
    return name.find_first_of(path_separators) == std::string_view::npos;
}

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

// The period of an entry that has no time.
constexpr std::int64_t no_time = std::numeric_limits<std::int64_t>::min();

struct timed_entry {
    entry e;
    std::int64_t period;
};

// Sorts v by less, as std::stable_sort does. A long vector is sorted in
// pieces side by side, merged in rounds; fill(from, to), when given, first
// puts in place the elements of one piece.
template <class T, class Less>
void sort_in_parts(std::vector<T>& v, Less less, bool side_by_side,
                   const std::function<void(std::size_t, std::size_t)>& fill = {}) {
    constexpr std::size_t most_pieces = 16, per_piece = 4096;
    const std::size_t pieces = side_by_side ? std::max<std::size_t>(1, std::min(most_pieces, v.size() / per_piece)) : 1;
    auto at = [&](std::size_t k) { return v.size() * k / pieces; };
    auto bound = [&](std::size_t k) { return v.begin() + static_cast<std::ptrdiff_t>(at(k)); };
    auto sort_piece = [&](std::size_t k) {
        if (fill) fill(at(k), at(k + 1));
        std::stable_sort(bound(k), bound(k + 1), less);
    };
    if (pieces == 1) {
        sort_piece(0);
        return;
    }
    run_in_parallel(pieces, sort_piece);
    for (std::size_t width = 1; width < pieces; width *= 2) {
        run_in_parallel((pieces + 2 * width - 1) / (2 * width), [&](std::size_t m) {
            const std::size_t from = 2 * width * m, middle = std::min(from + width, pieces),
                              to = std::min(from + 2 * width, pieces);
            if (middle < to) std::inplace_merge(bound(from), bound(middle), bound(to), less);
        });
    }
}

// Looks the named files up for their times. Lists written on DOS name A.ZIP
// where the disk holds a.zip: the name as written is tried first, then the
// names that match it without regard to case, in byte order; only a regular
// file gives a time, so a directory A.Zip does not stand in for the file
// a.zip. The directory is read once, when a name does not name a regular
// file as written.
//
// Where the file system takes queries side by side, a long list is looked up
// on the pool, in parts of consecutive entries. The outcome is the one of
// looking the entries up one after another: the first entry, in the order of
// the list, whose time the system could not tell decides the error, and the
// entries after it are of no account.
//
// A list of a million entries may name a million missing files, so only
// the entries without a time as written keep their names, each part's in a
// vector of its own: they are the ones reported, and the ones matched in
// another case.
class time_lookup {
public:
    time_lookup(file_system& fs, const entry_table& table, std::int64_t list_time)
        : fs_(fs), table_(table), list_time_(list_time) {
        if (table.fixed.empty()) return;
        fixed_.assign(table.entries.size(), 0);
        for (std::size_t i : table.fixed) fixed_[i] = 1;
    }

    // Whether entry i is a ruler or a title: no file's name.
    bool fixed(std::size_t i) const { return !fixed_.empty() && fixed_[i]; }

    // Gives every entry its period in periods, by the entry's index, or
    // no_time; untimed is set to the entries without one that are no rulers
    // or titles, by their index in the table, in table order, with their
    // names. Fails with the failure of the first entry whose time the
    // system could not tell (a disk error, no memory): the file may well be
    // there.
    std::optional<error> look_up(std::vector<std::int64_t>& periods, untimed_entries& untimed) {
        const std::size_t count = table_.entries.size();
        untimed.clear();
        periods.assign(count, no_time);
        other_case_.assign(count, 0);
        failed_at_ = count;
        std::vector<untimed_entries::block> unfound(part_count(count));
        each_part(count, [&](std::size_t part, std::size_t from, std::size_t to) {
            untimed_entries::block& mine = unfound[part];
            for (std::size_t i = from; i < to && i < failed_at_.load(); ++i) {
                if (fixed(i)) continue;
                std::string name = entry_name(table_, table_.entries[i]);
                if (!names_a_file_here(name)) {
                    mine.add(i, name);
                    continue;
                }
                std::optional<file_identity> found;
                if (auto err = query(name, found)) {
                    fail(i, *err);
                    return;
                }
                if (found && found->regular) {
                    periods[i] = period_of(name, *found);
                    continue;
                }
                other_case_[i] = 1;
                mine.add(i, name);
                // Read while the other parts go on querying: it is as dear
                // as a good share of the queries.
                if (!listing_begun_.exchange(true) && !read_directory()) {
                    fail(i, *listing_failure_);
                    return;
                }
            }
        });
        // Entries from the first failure on were not all looked at, nor need
        // they be.
        const std::size_t looked_at = failed_at_.load();
        if (std::find(other_case_.begin(), other_case_.begin() + looked_at, 1) != other_case_.begin() + looked_at)
            if (auto err = in_another_case(looked_at, periods, unfound)) return err;
        if (looked_at < count) return std::move(failure_);
        // What is left of each part once the other cases gave some a time.
        for (untimed_entries::block& part : unfound) {
            bool all_untimed = true;
            for (std::size_t k = 0; k < part.size() && all_untimed; ++k) all_untimed = periods[part[k].index] == no_time;
            if (!all_untimed) {
                untimed_entries::block left;
                for (std::size_t k = 0; k < part.size(); ++k)
                    if (periods[part[k].index] == no_time) left.add(part[k].index, part[k].name);
                part = std::move(left);
            }
            untimed.append(std::move(part));
        }
        return std::nullopt;
    }

private:
    // Times the entries before end that name no regular file as written by
    // the names that match them in another case.
    std::optional<error> in_another_case(std::size_t end, std::vector<std::int64_t>& periods,
                                         const std::vector<untimed_entries::block>& unfound) {
        if (listing_failure_) return std::move(listing_failure_);  // the first such entry needed it
        // (folded name, name): names that fold alike stand together, in
        // byte order, the order they are tried in.
        std::vector<std::pair<std::string, std::string>> by_folded_name(listed_.size());
        sort_in_parts(by_folded_name, std::less<>(), fs_.concurrent_queries(), [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                by_folded_name[i].first = folded(listed_[i]);
                by_folded_name[i].second = std::move(listed_[i]);
            }
        });
        std::vector<std::string>().swap(listed_);

        // The answer for one folded name is worked out once: the area's
        // files could hold thousands of case variants that are no regular
        // files, and the list as many entries naming them. A folded name is
        // known by where its names begin in by_folded_name. Each part keeps
        // (entry, beginning) for its entries that some name matches.
        std::vector<std::vector<std::pair<std::size_t, std::size_t>>> matched(unfound.size());
        run_parts(unfound.size(), [&](std::size_t part) {
            std::string key;
            for (std::size_t k = 0; k < unfound[part].size(); ++k) {
                const untimed_entry u = unfound[part][k];
                if (u.index >= end || !other_case_[u.index]) continue;
                key = folded(u.name);
                auto at = std::lower_bound(by_folded_name.begin(), by_folded_name.end(), key,
                                           [](const auto& pair, const std::string& k) { return pair.first < k; });
                if (at != by_folded_name.end() && at->first == key)
                    matched[part].emplace_back(u.index, static_cast<std::size_t>(at - by_folded_name.begin()));
            }
        });
        // The folded names needed, each once, by where their names begin;
        // key_at gives a beginning's index among them.
        const std::size_t none = by_folded_name.size();
        std::vector<std::size_t> key_at(by_folded_name.size(), none), keys;
        for (const auto& part : matched)
            for (const auto& [i, first] : part) key_at[first] = 0;
        for (std::size_t at = 0; at < key_at.size(); ++at)
            if (key_at[at] != none) {
                key_at[at] = keys.size();
                keys.push_back(at);
            }

        // A folded name's answer: the period of the first of its names in
        // byte order that is a regular file, or no_time; or, in failures,
        // the failure of the query that could not tell.
        std::vector<std::int64_t> answers(keys.size(), no_time);
        std::map<std::size_t, error> failures;  // by index in keys
        std::mutex failures_mutex;
        each_part(keys.size(), [&](std::size_t, std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to; ++k) {
                const std::string& key = by_folded_name[keys[k]].first;
                for (std::size_t at = keys[k]; at < by_folded_name.size() && by_folded_name[at].first == key; ++at) {
                    const std::string& candidate = by_folded_name[at].second;
                    std::optional<file_identity> found;
                    if (auto err = query(candidate, found)) {
                        std::lock_guard<std::mutex> lock(failures_mutex);
                        failures.emplace(k, std::move(*err));
                        break;
                    }
                    if (found && found->regular) {
                        answers[k] = period_of(candidate, *found);
                        break;
                    }
                }
            }
        });

        // In the order of the list, so the first entry that meets a failure
        // reports it.
        for (const auto& part : matched)
            for (const auto& [i, first] : part) {
                const std::size_t k = key_at[first];
                if (!failures.empty())
                    if (auto failed = failures.find(k); failed != failures.end()) return std::move(failed->second);
                periods[i] = answers[k];
            }
        return std::nullopt;
    }

    // The directory's names; or, returning false, the failure to read
    // them. That is the failure of every entry that needs them: the one
    // reading them stops its part there, and the others are met in the
    // order of the list by in_another_case.
    bool read_directory() {
        if (auto err = fs_.list_directory(listed_)) {
            listing_failure_ = std::move(err);
            return false;
        }
        return true;
    }

    std::int64_t period_of(const std::string& found_name, file_identity id) const {
        // An entry for the list itself is timed as the list will be once it
        // is replaced: written now. (So it was when the list was written in
        // name order before it was timed.)
        if (names_the_list(table_, found_name, id)) id.modified_seconds = list_time_;
        return two_second_period(id.modified_seconds);
    }

    // found: the file of that name, or nothing when there is none.
    std::optional<error> query(const std::string& name, std::optional<file_identity>& found) {
        file_identity id;
        std::optional<error> err = fs_.query_file(name, id);
        if (!err) found = id;
        if (!err || err->not_found) return std::nullopt;
        return err;
    }

    // Keeps the failure of the lowest entry: a part stops at its first one,
    // and parts after it need not go on.
    void fail(std::size_t i, const error& err) {
        std::lock_guard<std::mutex> lock(failure_mutex_);
        if (i >= failed_at_.load()) return;
        failure_ = err;
        failed_at_ = i;
    }

    // A query is a system call that walks the directory, as dear as
    // thousands of plain steps: parts of a few hundred are worth a thread
    // and small enough to share the work out evenly.
    static constexpr std::size_t per_part = 512;

    // How many parts each_part cuts count into: one where the file system
    // does not take queries side by side or there are too few to be worth it.
    std::size_t part_count(std::size_t count) const {
        if (!fs_.concurrent_queries() || count < 2 * per_part) return 1;
        return (count + per_part - 1) / per_part;
    }

    // Runs work(part, from, to) over all of 0 to count, in part_count parts
    // of consecutive indexes: on the pool when there are several, else in
    // one go here.
    void each_part(std::size_t count, const std::function<void(std::size_t, std::size_t, std::size_t)>& work) {
        const std::size_t parts = part_count(count);
        if (parts == 1) {
            work(0, 0, count);
            return;
        }
        run_in_parallel(parts, [&](std::size_t k) { work(k, k * per_part, std::min(count, (k + 1) * per_part)); });
    }

    // Runs work(part) for each of parts, on the pool where queries may go
    // side by side.
    void run_parts(std::size_t parts, const std::function<void(std::size_t)>& work) {
        if (parts == 1 || !fs_.concurrent_queries()) {
            for (std::size_t k = 0; k < parts; ++k) work(k);
            return;
        }
        run_in_parallel(parts, work);
    }

    file_system& fs_;
    const entry_table& table_;
    const std::int64_t list_time_;
    std::vector<char> fixed_;       // by entry, where the table has fixed entries
    std::vector<char> other_case_;  // by entry: named no regular file as written
    std::atomic<bool> listing_begun_{false};
    std::optional<error> listing_failure_;
    std::vector<std::string> listed_;  // the directory's names
    std::atomic<std::size_t> failed_at_{0};
    std::mutex failure_mutex_;
    std::optional<error> failure_;  // of the entry failed_at_
};

}  // namespace

std::optional<error> find_untimed(file_system& fs, const entry_table& table, untimed_entries& untimed) {
    std::vector<std::int64_t> periods;
    time_lookup lookup(fs, table, fs.current_time());
    return lookup.look_up(periods, untimed);
}

namespace {

// The files quorvane itself makes in a list's directory, in any case: the
// temporary copy, the lock, the replaced list of a Windows run, and the
// files kept aside (fls-k001.bbs to fls-k999.bbs, fls-<16 hex digits>.bbs).
bool is_own_file(std::string_view name) {
    const std::string f = folded(name);
    if (f == "FLS.BBS" || f == "FLS.LCK" || f == "FLS.OLD") return true;
    if (f.size() < 9 || f.compare(0, 4, "FLS-") != 0 || f.compare(f.size() - 4, 4, ".BBS") != 0) return false;
    const std::string_view middle = std::string_view(f).substr(4, f.size() - 8);
    auto all_of = [&](std::string_view digits, std::string_view set) {
        return !digits.empty() && digits.find_first_not_of(set) == std::string_view::npos;
    };
    return (middle.size() == 4 && middle[0] == 'K' && all_of(middle.substr(1), "0123456789")) ||
           (middle.size() == 16 && all_of(middle, "0123456789ABCDEF"));
}

}  // namespace

std::optional<error> find_orphans(file_system& fs, const entry_table& table, std::vector<std::string>& orphans) {
    orphans.clear();
    std::vector<std::string> listed;
    if (auto err = fs.list_directory(listed)) return err;
    // The names the entries give, as written and folded, in byte order.
    std::vector<std::pair<std::string, std::string>> named;
    std::string scratch;
    auto next_fixed = table.fixed.begin();
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        if (next_fixed != table.fixed.end() && *next_fixed == i) {
            ++next_fixed;
            continue;
        }
        const std::string_view name = entry_name(table, table.entries[i], scratch);
        if (names_a_file_here(name)) named.emplace_back(folded(name), std::string(name));
    }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    // The directory's names by folded name, then in byte order: the order
    // in which a name that matches none as written is matched.
    std::vector<std::pair<std::string, std::string>> by_folded_name;
    by_folded_name.reserve(listed.size());
    for (std::string& name : listed) by_folded_name.emplace_back(folded(name), std::move(name));
    std::sort(by_folded_name.begin(), by_folded_name.end());

    // Which of them are regular files (a link followed under the link rule
    // to one counts), and which is the list itself. Looked up side by side
    // where the system takes that; the first failure, in that order, decides.
    const std::size_t count = by_folded_name.size();
    std::vector<char> regular(count, 0);
    std::vector<std::optional<error>> failures(count);
    auto look_up = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            file_identity id;
            std::optional<error> err = fs.query_file(by_folded_name[i].second, id);
            if (err) {
                if (!err->not_found) failures[i] = std::move(err);
                continue;
            }
            const bool the_list = id.device == table.identity.device && id.inode == table.identity.inode;
            regular[i] = id.regular && !the_list;
        }
    };
    constexpr std::size_t per_part = 512;
    if (!fs.concurrent_queries() || count < 2 * per_part) look_up(0, count);
    else run_in_parallel((count + per_part - 1) / per_part, [&](std::size_t k) {
        look_up(k * per_part, std::min(count, (k + 1) * per_part));
    });
    for (std::optional<error>& failure : failures)
        if (failure) return std::move(failure);

    for (std::size_t first = 0; first < count;) {
        const std::string& key = by_folded_name[first].first;
        std::size_t last = first + 1;
        while (last < count && by_folded_name[last].first == key) ++last;
        std::vector<char> claimed(last - first, 0);
        // Each entry of this folded name takes the file of its name as
        // written when that is a regular file, else the first regular file
        // of the group.
        auto entries = std::equal_range(named.begin(), named.end(), std::make_pair(key, std::string()),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
        bool falls_back = false;
        for (auto e = entries.first; e != entries.second; ++e) {
            std::size_t i = first;
            while (i < last && by_folded_name[i].second != e->second) ++i;
            if (i < last && regular[i]) claimed[i - first] = 1;
            else falls_back = true;
        }
        if (falls_back)
            for (std::size_t i = first; i < last; ++i)
                if (regular[i]) {
                    claimed[i - first] = 1;
                    break;
                }
        for (std::size_t i = first; i < last; ++i) {
            const std::string& name = by_folded_name[i].second;
            if (regular[i] && !claimed[i - first] && name != table.name && !is_own_file(name)) orphans.push_back(name);
        }
        first = last;
    }
    std::sort(orphans.begin(), orphans.end());
    return std::nullopt;
}

std::optional<error> sort_newest_first(file_system& fs, entry_table& table, untimed_entries& untimed) {
    untimed.clear();
    std::vector<std::int64_t> periods;
    {
        time_lookup lookup(fs, table, fs.current_time());
        if (auto err = lookup.look_up(periods, untimed)) return err;
    }
    // The index counts entries only: rulers and titles are no entries.
    auto next_fixed = table.fixed.begin();
    std::size_t fixed_before = 0;
    for (untimed_entries::block& part : untimed.blocks())
        for (std::size_t k = 0; k < part.size(); ++k) {
            const std::size_t index = part[k].index;
            for (; next_fixed != table.fixed.end() && *next_fixed < index; ++next_fixed) ++fixed_before;
            part.set_index(k, index - fixed_before);
        }

    // By time and key first, then, within each run of equal ones, by name:
    // the names are taken from the text once, for the run, so the order a
    // sort sees never changes under it (the text of a list read from its own
    // pages turns into other lines when a writer comes). The entries without
    // a time follow in their present order; only the timed ones are copied
    // out to be sorted.
    auto newer = [](const timed_entry& a, const timed_entry& b) {
        if (a.period != b.period) return a.period > b.period;
        return a.e.key > b.e.key;
    };
    auto tied = [](const timed_entry& a, const timed_entry& b) { return a.period == b.period && a.e.key == b.e.key; };
    std::vector<timed_entry> timed;
    std::vector<std::pair<std::string, timed_entry>> run;
    // Each section on its own; the fixed entries between them stay.
    for (auto [from, to] : sections_of(table)) {
        if (to - from < 2) continue;
        timed.clear();
        for (std::size_t i = from; i < to; ++i)
            if (periods[i] != no_time) timed.push_back({table.entries[i], periods[i]});
        // The untimed ones to the end of the section, keeping their order:
        // each moves back, never over one not yet moved.
        std::size_t back = to;
        for (std::size_t i = to; i-- > from;)
            if (periods[i] == no_time) table.entries[--back] = table.entries[i];
        sort_in_parts(timed, newer, true);
        for (std::size_t first = 0; first < timed.size();) {
            std::size_t last = first + 1;
            while (last < timed.size() && tied(timed[first], timed[last])) ++last;
            if (last - first > 1) {
                run.clear();
                for (std::size_t i = first; i < last; ++i) run.emplace_back(entry_name(table, timed[i].e), timed[i]);
                std::stable_sort(run.begin(), run.end(),
                                 [](const auto& a, const auto& b) { return compare_names(a.first, b.first) > 0; });
                for (std::size_t i = first; i < last; ++i) timed[i] = run[i - first].second;
            }
            first = last;
        }
        for (std::size_t i = 0; i < timed.size(); ++i) table.entries[from + i] = timed[i].e;
    }
    return std::nullopt;
}

}  // namespace quorvane
