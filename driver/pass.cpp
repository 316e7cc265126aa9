#include "driver/pass.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>

#include "driver/exit_status.h"
#include "platform/side_by_side.h"
#include "platform/tree_walk.h"

namespace quorvane {

// The bytes written come first, as they are, and a last line after them says
// how many were standard output's, the status and the outcome: a large
// list's lines are not copied to be handed over.
std::string encode_result(list_result result) {
    const std::size_t out_size = result.out.size();
    std::string bytes = std::move(result.out);
    bytes += result.err;
    bytes += '\n';
    bytes += std::to_string(out_size);
    bytes += ' ';
    bytes += std::to_string(result.status);
    bytes += ' ';
    bytes += std::to_string(static_cast<int>(result.outcome));
    return bytes;
}

bool decode_result(std::string bytes, list_result& result) {
    const std::size_t line = bytes.rfind('\n');
    if (line == std::string::npos) return false;
    long long numbers[3];
    std::string_view last = std::string_view(bytes).substr(line + 1);
    for (long long& n : numbers) {
        const std::size_t end = std::min(last.find(' '), last.size());
        if (end == 0 || end > 18) return false;
        n = 0;
        for (char c : last.substr(0, end)) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + (c - '0');
        }
        last.remove_prefix(std::min(end + 1, last.size()));
    }
    if (!last.empty() || static_cast<std::size_t>(numbers[0]) > line ||
        numbers[2] > static_cast<long long>(list_outcome::failed))
        return false;
    const std::size_t out_size = static_cast<std::size_t>(numbers[0]);
    result.status = static_cast<int>(numbers[1]);
    result.outcome = static_cast<list_outcome>(numbers[2]);
    result.err = bytes.substr(out_size, line - out_size);
    bytes.resize(out_size);
    result.out = std::move(bytes);
    return true;
}

int most_serious(int a, int b) {
    auto rank = [](int status) {
        switch (status) {
            case exit_success: return 0;
            // A list that the check or a report found something in: only
            // read, and its answer whole.
            case exit_check_found: return 1;
            case exit_try_again: return 2;
            case exit_sorted_with_errors: return 3;
            case exit_failure: return 4;
            default: return 5;  // an interrupted pass
        }
    };
    return rank(a) >= rank(b) ? a : b;
}

namespace {

// A list's own console in a pass: no dots (the pass shows its progress line
// instead), and what it writes kept for the account.
class captured_console final : public console {
public:
    explicit captured_console(list_result& into) : into_(into) {}
    void write_dots(std::size_t) override {}
    std::optional<error> write_standard_output(std::string_view text) override {
        into_.out += text;
        return std::nullopt;
    }
    std::optional<error> write_standard_error(std::string_view text) override {
        into_.err += text;
        return std::nullopt;
    }

private:
    list_result& into_;
};

list_result run_captured(const std::string& path, const list_options& options, const pass_services& services) {
    list_result result;
    captured_console con(result);
    try {
        result.status = services.with_file_system(
            [&](file_system& fs) { return run_list(path, options, fs, con, &result.outcome); });
    } catch (const std::bad_alloc&) {
        // Short of memory before the list's run began, or in keeping what it
        // wrote: nothing has replaced it.
        result.status = exit_failure;
        result.outcome = list_outcome::failed;
        result.err = message_line({"cannot sort list", path, "not enough memory"});
    }
    return result;
}

// The one account of a pass, on the pass's console.
class account {
public:
    account(console& con, std::size_t lists, bool quiet = false, bool read_only = false)
        : con_(con), lists_(lists), quiet_(quiet), read_only_(read_only) {}

    // Shows the progress line with current as the list in hand.
    void progress(const std::string& current) {
        if (quiet_) return;  // -q: no progress line either
        current_ = shown_safely(current);
        show();
    }

    // A directory of a tree that was not walked: a failure of the pass.
    void problem(const error& e) {
        (void)report(message_line(e), "", "");
        ++problems_;
        status_ = most_serious(status_, exit_failure);
    }

    void add(const std::string& path, list_result result) {
        ++done_;
        if (report(result.err, path, result.out)) {
            if (read_only_) {
                // A check or report whose answer is lost: it failed, as it
                // does for one list.
                result.status = most_serious(result.status, exit_failure);
                result.outcome = list_outcome::failed;
            } else if (result.status == exit_success) {
                // The list itself is sorted; what it had to say is lost.
                result.status = exit_sorted_with_errors;
            }
        }
        status_ = most_serious(status_, result.status);
        ++counts_[static_cast<std::size_t>(result.outcome)];
    }

    int finish(int stop) {
        if (!current_.empty()) con_.show_progress("");
        std::string line = "quorvane: " + std::to_string(lists_) + (lists_ == 1 ? " list: " : " lists: ") +
                           std::to_string(counts_[0]) + " sorted, " + std::to_string(counts_[1]) +
                           " left unchanged, " + std::to_string(counts_[2]) + " skipped, " +
                           std::to_string(counts_[3]) + " failed";
        if (problems_ > 0)
            line += "; " + std::to_string(problems_) + (problems_ == 1 ? " directory" : " directories") +
                    " not walked";
        if (stop) {
            line += "; interrupted by " + stop_signal_name(stop) + ", " + std::to_string(lists_ - done_) +
                    " not begun";
            status_ = 128 + stop;
        }
        line += '\n';
        (void)con_.write_standard_error(line);
        return status_;
    }

private:
    void show() {
        if (current_.empty()) return;
        con_.show_progress("quorvane: " + std::to_string(done_) + "/" + std::to_string(lists_) + " lists, " + current_);
    }

    // Writes messages to standard error and a list's lines to standard
    // output under a line that names it, the progress line taken away
    // meanwhile. True when standard output failed.
    bool report(const std::string& messages, const std::string& path, const std::string& lines) {
        if (messages.empty() && lines.empty()) return false;
        if (!current_.empty()) con_.show_progress("");
        if (!messages.empty()) (void)con_.write_standard_error(messages);
        bool failed = false;
        if (!lines.empty()) {
            // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about "x" + std::string.
            std::string header = "==> ";
            header += shown_safely(path);
            header += " <==";
            // The line that names the list and each line under it end with a
            // line feed, and no blank line follows a group: the Else: lines
            // of a run begin with their line feed and end without one, a
            // report's lines end with theirs.
            if (lines.front() != '\n') header += '\n';
            std::optional<error> err = con_.write_standard_output(header);
            if (!err) err = con_.write_standard_output(lines);
            if (!err && lines.back() != '\n') err = con_.write_standard_output("\n");
            if (err) {
                (void)con_.write_standard_error(message_line(*err));
                failed = true;
            }
        }
        show();
        return failed;
    }

    console& con_;
    std::size_t lists_;
    bool quiet_;
    bool read_only_;
    std::size_t done_ = 0;
    std::size_t problems_ = 0;
    std::size_t counts_[4] = {0, 0, 0, 0};
    int status_ = exit_success;
    std::string current_;
};

int stop_now(const pass_services& services) { return services.system ? stop_signal() : 0; }

// The lists one after the other, in this process.
int one_after_another(const std::vector<std::string>& lists, const list_options& options,
                      const pass_services& services, account& acc, std::size_t from) {
    for (std::size_t i = from; i < lists.size(); ++i) {
        if (int stop = stop_now(services)) return stop;
        acc.progress(lists[i]);
        acc.add(lists[i], run_captured(lists[i], options, services));
    }
    return stop_now(services);
}

// The lists side by side, each in a process of its own, their accounts
// given in the order of the lists. Memory: the lists in hand together stay
// within 1.25 times the largest list and 64 MiB, as estimated by their
// sizes; two lists of one directory, however named, never run at once (the
// second would find the directory locked).
int side_by_side_lists(const std::vector<std::string>& lists, const list_options& options,
                       const pass_services& services, account& acc, side_by_side& processes, std::size_t jobs) {
    constexpr std::uint64_t mib = 1 << 20;
    // A list's run holds about 1.25 times its size, and a process of its own
    // a little more.
    constexpr std::uint64_t per_process = 2 * mib;
    std::vector<std::uint64_t> cost(lists.size());
    // Each list's directory as named and the one it really lies in (they
    // differ for a link to a list elsewhere): a list waits while either is
    // in hand.
    std::vector<std::array<std::string, 2>> directory(lists.size());
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const std::uint64_t size = planned_size(lists[i]);
        largest = std::max(largest, size);
        cost[i] = size + size / 4 + per_process;
        split_path split = split_list_path(lists[i]);
        directory[i][0] = directory_identity(split.found ? split.directory : ".");
        directory[i][1] = real_directory_identity(lists[i]);
        if (directory[i][1] == directory[i][0]) directory[i][1].clear();
    }
    const std::uint64_t budget = largest + largest / 4 + 64 * mib;
    // The largest lists are begun first, so that the small ones fill the
    // time they take instead of waiting before them; their account still
    // comes in its place.
    std::vector<std::size_t> order(lists.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });

    std::map<std::size_t, list_result> waiting;  // finished, for their turn in the account
    std::multiset<std::string> busy;
    std::uint64_t in_hand = 0;
    std::size_t next = 0, shown = 0;
    int stop = 0;
    auto hold = [&](std::size_t id) {
        for (const std::string& key : directory[id])
            if (!key.empty()) busy.insert(key);
    };
    auto finish = [&](std::size_t id, list_result result) {
        in_hand -= cost[id];
        for (const std::string& key : directory[id])
            if (!key.empty()) busy.erase(busy.find(key));
        waiting.emplace(id, std::move(result));
        for (auto it = waiting.begin(); it != waiting.end() && it->first == shown; it = waiting.erase(it), ++shown)
            acc.add(lists[shown], std::move(it->second));
    };
    for (;;) {
        if (!stop) stop = stop_now(services);
        while (!stop && next < lists.size() && processes.running() < jobs) {
            const std::size_t id = order[next];
            if (busy.count(directory[id][0]) || busy.count(directory[id][1])) break;
            if (processes.running() > 0 && in_hand + cost[id] > budget) break;
            const std::string& path = lists[id];
            const bool started = processes.start(id, [&] {
                return encode_result(run_captured(path, options, services));
            });
            if (!started) {
                if (processes.running() > 0) break;  // tried again once one has ended
                // No process to be had at all: those not begun are sorted
                // here, one after the other, and no process is started again.
                for (; next < lists.size() && !(stop = stop_now(services)); ++next) {
                    const std::size_t rest = order[next];
                    acc.progress(lists[rest]);
                    in_hand += cost[rest];
                    hold(rest);
                    finish(rest, run_captured(lists[rest], options, services));
                }
                break;
            }
            in_hand += cost[id];
            hold(id);
            acc.progress(path);
            ++next;
        }
        if (processes.running() == 0) break;
        std::optional<side_by_side::finished> done = processes.wait_one(stop != 0);
        if (!done) {
            stop = stop_now(services);
            continue;
        }
        list_result result;
        if (done->lost || !decode_result(std::move(done->result), result)) {
            result = {};
            result.status = exit_failure;
            result.err = message_line({"cannot sort list", lists[done->id], "its process ended without a result"});
        }
        finish(done->id, std::move(result));
    }
    // Stopped: lists finished after one that was never begun.
    for (auto& [id, result] : waiting) acc.add(lists[id], std::move(result));
    return stop;
}

}  // namespace

int run_pass(const command_line& line, const pass_services& services, console& con) {
    if (services.system) hold_stop_signals();
    std::vector<std::string> lists;
    std::vector<error> problems;
    // A stop signal ends the walk too: the lists found so far are not begun.
    const std::function<bool()> stopped = [&] { return stop_now(services) != 0; };
    try {
        lists = line.lists;
        for (const std::string& tree : line.trees)
            if (auto err = find_lists(tree, line.list_name, lists, problems, stopped)) problems.push_back(*err);
    } catch (const std::bad_alloc&) {
        (void)con.write_standard_error(message_line({"cannot walk tree", line.trees.empty() ? "" : line.trees[0],
                                                     "not enough memory"}));
        return exit_failure;
    }
    account acc(con, lists.size(), line.options.quiet, line.options.read_only());
    for (const error& e : problems) acc.problem(e);

    list_options options = line.options;
    options.newest_first = line.newest_first;
    options.in_pass = true;
    const std::size_t jobs = line.jobs ? line.jobs : usable_cores();
    std::unique_ptr<side_by_side> processes;
    if (services.system && jobs > 1 && lists.size() > 1) processes = make_side_by_side();
    const int stop = processes ? side_by_side_lists(lists, options, services, acc, *processes, jobs)
                               : one_after_another(lists, options, services, acc, 0);
    return acc.finish(stop);
}

}  // namespace quorvane
