#include "driver/command_line.h"

#include <cstdio>
#include <cerrno>
#include <exception>
#include <new>

#include "driver/exit_status.h"
#include "driver/pass.h"
#include "listsort/entry_table.h"

namespace quorvane {

std::string usage_text() {
    const std::string name(program_name);
    return "\n\nThis program sorts your files.bbs file."
           "\n\nUsage: " + name + " <full path to files.bbs type file> {d}"
           "\ne.g.: " + name + " c:\\bbsfiles\\windows\\files.bbs"
           "\n      sorts c:\\bbsfiles\\windows\\files.bbs alphabetically"
           "\nwhile: " + name + " c:\\bbsfiles\\windows\\files.bbs  d"
           "\n       sorts c:\\bbsfiles\\windows\\files.bbs putting newer files first\nVersion " +
           std::string(program_version);
}

std::string help_text() {
    const std::string name(program_name);
    return "Usage: " + name + " [-d] [-q] LIST [d]\n"
           "  or:  " + name + " [-d] [-q] [-j N] LIST LIST...\n"
           "  or:  " + name + " [-d] [-q] [-j N] [--name NAME] -r TREE [LIST...]\n"
           "  or:  " + name + " -c [-d] LIST [d]\n"
           "  or:  " + name + " --missing | --orphans LIST\n"
           "  or:  " + name + " -h | --help | --version\n"
           "Sort the BBS file list LIST (a files.bbs) in place, by 8.3 file name, or\n"
           "newest file first with the order letter d. A list in order is left as it is.\n"
           "-c, --missing and --orphans only read; they take many lists and -r too.\n"
           "With two arguments the second is the order letter when it holds no / and\n"
           "no .; otherwise every argument is a list, and -d orders them all. A form\n"
           "that could be read either way is refused before any list is touched.\n"
           "\n"
           "  -d             newest file first, as the order letter d; for every list\n"
           "  -r TREE        every list in TREE (--recursive TREE, --recursive=TREE)\n"
           "  --name NAME    the name of the lists -r finds, in any case (files.bbs)\n"
           "  -j N           up to N lists side by side (--jobs N, -jN, --jobs=N)\n"
           "  -c, --check    write nothing; say whether a run would change the list, and why\n"
           "  -q, --quiet    show no progress dots, nor a pass's progress line\n"
           "      --missing  show the entries whose file is missing or not a regular file\n"
           "      --orphans  show the regular files of the list's directory no entry names\n"
           "  -h             show the short usage text\n"
           "      --help     show this help\n"
           "      --version  show the version\n"
           "  --             end the options: the list and the order letter follow\n"
           "\n"
           "Exit status:\n"
           "  0  the list was sorted or is in order; -c, --missing, --orphans: nothing found\n"
           "  1  the job could not be done; the list was left as it was\n"
           "  2  another run or program kept the list busy; it was left as it was\n"
           "  3  the list was sorted, but something needs a look (the message says what)\n"
           "  4  -c: a run would change the list; --missing, --orphans: something found\n"
           "Of many lists, the most serious of theirs (1, 3, 2, 4, 0); 130 or 143 when\n"
           "interrupted.\n"
           "\n"
           "The rules for entries, order, links and other writers: man " + name + "\n";
}

std::optional<error> show_usage(console& con) { return con.write_standard_output(usage_text()); }

split_path split_list_path(std::string_view path) {
    split_path split;
    std::size_t cut = std::string_view::npos;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // The byte after the separator must be above 30: a trailing separator
        // or one before a control byte does not count. Bytes above 127 (a name
        // in UTF-8 or code page 437) do.
        unsigned char next = i + 1 < path.size() ? static_cast<unsigned char>(path[i + 1]) : 0;
        if (path_separators.find(path[i]) != std::string_view::npos && next > 30) cut = i;
    }
    if (cut == std::string_view::npos) {
        split.name = path;
        return split;
    }
    split.found = true;
    split.separator = path[cut];
    split.directory = path.substr(0, cut);
    split.name = path.substr(cut + 1);
    if (split.directory.empty()) split.directory = std::string(1, split.separator);
    return split;
}

std::string shown_safely(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    auto escape = [&](unsigned char byte) {
        const char octal[] = {'\\', static_cast<char>('0' + (byte >> 6)), static_cast<char>('0' + ((byte >> 3) & 7)),
                              static_cast<char>('0' + (byte & 7))};
        shown.append(octal, sizeof octal);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        // A C1 control written in UTF-8 (U+0080 to U+009F): some terminals act
        // on it as on an escape sequence. A lone byte above 127 is a letter of
        // the list's code page (0x9B is a cent sign in code page 437) and stays.
        unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
            escape(byte);
            escape(next);
            ++i;
        } else if (byte < 32 || byte == 127) {
            escape(byte);
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

std::string message_line(const error& e) {
    // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about "x" + std::string.
    std::string line(program_name);
    line += ": ";
    line += shown_safely(e.what);
    line += ": '";
    line += shown_safely(e.file);
    line += '\'';
    if (!e.reason.empty()) {
        line += ": ";
        line += shown_safely(e.reason);
    }
    line += '\n';
    return line;
}

bool wants_newest_first(const std::vector<std::string>& args) {
    return args.size() >= 2 && !args[1].empty() && (args[1][0] == 'd' || args[1][0] == 'D');
}

namespace {

bool is_temporary_copy_name(std::string_view name) {
    if (name.size() != temporary_copy_name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != temporary_copy_name[i]) return false;
    }
    return true;
}

// Every message is one line: a byte of a name that the terminal would act on
// is shown in escaped form.
void report(console& con, const error& e) { (void)con.write_standard_error(message_line(e)); }

int status_for(const error& e) {
    if (e.list_replaced) return exit_sorted_with_errors;
    return e.try_again ? exit_try_again : exit_failure;
}

// A console that passes standard output and standard error on to another;
// what it does with the dots is its own.
class passing_console : public console {
public:
    explicit passing_console(console& to) : to_(to) {}
    std::optional<error> write_standard_output(std::string_view text) override {
        return to_.write_standard_output(text);
    }
    std::optional<error> write_standard_error(std::string_view text) override {
        return to_.write_standard_error(text);
    }

protected:
    console& to_;
};

// The console of a run that may be tried more than once: a try shows only
// the dots beyond those a try before it has shown already.
class dots_across_tries : public passing_console {
public:
    explicit dots_across_tries(console& to) : passing_console(to) {}
    void new_try() { this_try_ = 0; }
    void write_dots(std::size_t count) override {
        this_try_ += count;
        if (this_try_ <= shown_) return;
        to_.write_dots(this_try_ - shown_);
        shown_ = this_try_;
    }

private:
    std::size_t shown_ = 0;
    std::size_t this_try_ = 0;
};

// The console of a quiet run: the progress dots go nowhere.
class without_dots : public passing_console {
public:
    explicit without_dots(console& to) : passing_console(to) {}
    void write_dots(std::size_t) override {}
};

class runner {
public:
    runner(file_system& fs, console& con) : fs_(fs), con_(con) {}

    int fail(const error& e) {
        report(con_, e);
        return status_for(e);
    }

    int run(const std::string& path, const list_options& options) {
        if (path.size() >= 2 && path[1] == ':')
            if (auto err = fs_.select_drive(path[0])) return fail(*err);

        split_path split = split_list_path(path);
        list_location where{split.name, split.directory, split.separator};
        if (is_temporary_copy_name(where.name)) return refuse_temporary_copy_name(where);
        if (!names_one_file(where.name)) return refuse_unsplit_path(path);
        if (split.found)
            if (auto err = fs_.open_directory(split.directory)) return fail(*err);

        // A list reached through a link is rewritten where it really lies, so
        // the link stays and the final rename stays within one directory. The
        // platform follows it only under the link rule, and hands over the
        // directory it leads to, not its path.
        link_target target;
        if (auto err = fs_.follow_link(where.name, target)) {
            err->file = where.shown(where.name);
            return fail(*err);
        }
        const std::string given = where.shown(where.name);
        // Links are followed only where '/' separates directories.
        if (!target.name.empty()) where = {target.name, target.directory, '/'};
        // The check and the reports only read, as well on a CD-ROM.
        if (options.read_only()) {
            if (is_temporary_copy_name(where.name)) return refuse_temporary_copy_name(where);
            outcome = list_outcome::unchanged;
            return look_only(where, given, options);
        }
        // A list of a pass on a read-only file system (a CD-ROM area) cannot
        // be sorted and needs none: it is skipped before anything is tried.
        if (options.in_pass && fs_.directory_read_only()) {
            outcome = list_outcome::skipped;
            report(con_, {"skipped list", given, "it is on a read-only file system"});
            return exit_success;
        }

        // The stale copy is removed before reading: a list of that name would go.
        if (is_temporary_copy_name(where.name)) return refuse_temporary_copy_name(where);

        if (auto err = fs_.lock_directory()) {
            err->file = where.directory.empty() ? "." : where.directory;
            return fail(*err);
        }
        // A list under another program's lease is tried again, as it is
        // below; a copy under one is kept aside unread.
        std::optional<error> kept_aside;
        if (auto err = retry_while_written(fs_, [&] { return remove_stale_copies(where, !target.name.empty(), kept_aside); }))
            return fail(*err);

        // A try that finds another program writing the list, or sees one
        // open it, leaves the list, and the whole read, sort and rewrite is
        // tried again once the writer is done. The dots go on from where the
        // try before got to, and files with no time are named once, for the
        // last try that timed them.
        std::optional<error> output_failure;
        {
            entry_table table;
            without_dots no_dots(con_);
            dots_across_tries dots(options.quiet ? static_cast<console&>(no_dots) : con_);
            untimed_entries untimed;
            bool timed = false;
            bool left_alone = false;
            auto err = retry_while_written(fs_, [&]() -> std::optional<error> {
                dots.new_try();
                timed = false;
                if (auto e = read_list(fs_, where, table)) {
                    // A link refused once the list was open names the list as given.
                    if (e->what == link_refused_what) e->file = given;
                    return e;
                }
                left_alone = false;
                if (options.newest_first) {
                    sort_alphabetical(table);
                    if (auto e = order_newest_first(dots, table, where, untimed)) return e;
                    timed = true;
                    return rewrite_list(fs_, dots, where, table, &left_alone);
                }
                // A list in order keeps it: the rewrite needs no sort, and
                // leaves a list that it would write as it is alone.
                if (first_out_of_name_order(table) == table.entries.size())
                    return rewrite_list(fs_, dots, where, table, &left_alone);
                // The copy is begun once the entries are counted by their
                // first differing key byte; the rest of the sort goes on
                // beside the writes.
                sort_progress sorting;
                begin_sort_alphabetical(table, sorting);
                return rewrite_list(fs_, dots, where, table, sorting);
            });
            list_replaced = !err || err->list_replaced;
            if (!err && left_alone) outcome = list_outcome::unchanged;
            if (timed) output_failure = report_untimed(untimed);
            if (err) return fail(*err);
        }
        if (output_failure) {
            output_failure->list_replaced = true;
            return fail(*output_failure);
        }
        return kept_aside ? exit_sorted_with_errors : exit_success;
    }

private:
    // The read-only modes: the check, then the reports, each over the list
    // as read under the same watch as a sort and tried again when another
    // program writes it meanwhile. Nothing is written, nothing locked,
    // nothing removed. Lines name the list as given.
    int look_only(const list_location& where, const std::string& given, const list_options& options) {
        bool found = false;
        if (options.check) {
            list_check check;
            if (auto err = retry_while_written(fs_, [&] { return check_list(fs_, where, options.newest_first, check); })) {
                if (err->what == link_refused_what) err->file = given;
                return fail(*err);
            }
            if (check.changes) {
                found = true;
                std::string line(program_name);
                line += ": " + shown_safely(given) + ":" + std::to_string(check.line) + ": " + check.what;
                if (!check.name.empty()) line += ": " + shown_safely(check.name);
                (void)con_.write_standard_error(line + "\n");
            }
        }
        if (options.missing || options.orphans) {
            std::string text;
            auto err = retry_while_written(fs_, [&]() -> std::optional<error> {
                text.clear();
                entry_table table;
                if (auto e = read_list(fs_, where, table)) {
                    if (e->what == link_refused_what) e->file = given;
                    return e;
                }
                auto located = [&](std::optional<error> e) {
                    if (e) e->file = e->file == "." ? (where.directory.empty() ? "." : where.directory) : where.shown(e->file);
                    return e;
                };
                if (options.missing) {
                    untimed_entries untimed;
                    if (auto e = located(find_untimed(fs_, table, untimed))) return e;
                    std::vector<std::size_t> offsets;
                    for (const untimed_entry& u : untimed) offsets.push_back(table.entries[u.index].begin);
                    const std::vector<std::size_t> lines = lines_at(table, offsets);
                    std::size_t i = 0;
                    for (const untimed_entry& u : untimed)
                        text += shown_safely(given) + ":" + std::to_string(lines[i++]) + ": missing: " +
                                shown_safely(u.name) + "\n";
                }
                if (options.orphans) {
                    std::vector<std::string> orphans;
                    if (auto e = located(find_orphans(fs_, table, orphans))) return e;
                    for (const std::string& name : orphans)
                        text += shown_safely(where.directory.empty() ? "./" + name : where.shown(name)) + "\n";
                }
                return still_as_read(fs_, where, table.identity);
            });
            if (err) return fail(*err);
            if (!text.empty()) {
                found = true;
                if (auto e = con_.write_standard_output(text)) return fail(*e);
            }
        }
        return found ? exit_check_found : exit_success;
    }

    // A path whose last part is empty or begins with a control byte is not
    // split there, and what is left as the list's name still holds a
    // separator: the run would work in another directory (and remove its
    // FLS.BBS). Such a path is refused before anything is touched.
    static bool names_one_file(std::string_view name) {
        return name.find_first_of(path_separators) == std::string_view::npos;
    }
    int refuse_unsplit_path(const std::string& path) {
        return fail({"cannot sort list", path, "its name after the last separator is empty or begins with a control byte"});
    }

    int refuse_temporary_copy_name(const list_location& where) {
        return fail({"cannot sort a list under the temporary copy's name", where.shown(where.name),
                     "rename the list first"});
    }

    // A stale copy is a regular file: another kind of file of the copy's name
    // is left alone. A copy left by an earlier run belongs to the list's
    // owner, or, when that run could not give it away, to the unprivileged
    // user who ran it, has that one name and is open to no more writers than
    // the list: only such a copy is compared with the list, and goes when the
    // list holds it all. Any other file of the copy's name is never compared
    // with the list, whatever it holds (what happened to it would tell
    // whoever could write it whether the list has a line that begins so):
    // another user's, a hard link to a file elsewhere (which its owner did
    // not necessarily fill), one that the group or others may write and the
    // list not. In the directory the caller named it is kept aside unread,
    // and in one a link led to it stays. A file left alone that is named exactly like the
    // copy would stop the rewrite, so the run stops here and says what to do.
    // A copy kept aside is said so at once, and kept_aside is set.
    std::optional<error> remove_stale_copies(const list_location& where, bool through_link,
                                             std::optional<error>& kept_aside) {
        std::vector<std::string> names;
        if (auto err = fs_.list_directory(names)) {
            err->file = where.directory.empty() ? "." : where.directory;
            return err;
        }
        // A look that fails for another reason than a missing file is a
        // failure of the system, and stops the run. unfollowed is set for a
        // symbolic link that is not followed (it leads nowhere, or the link
        // rule refuses it).
        auto look = [&](const std::string& name, file_identity& id, bool& found,
                        bool* unfollowed = nullptr) -> std::optional<error> {
            std::optional<error> err = fs_.query_file(name, id);
            found = !err;
            if (unfollowed) *unfollowed = err && err->not_found && err->what == link_refused_what;
            if (!err || err->not_found) return std::nullopt;
            err->file = where.shown(name);
            return err;
        };
        // The list is looked at once, when the first file of the copy's name
        // is met. Without a list nothing of one can be learnt: in the
        // caller's directory every copy is then weighed (against no entries).
        file_identity list;
        bool list_looked_at = false, list_found = false;
        auto look_at_list = [&]() -> std::optional<error> {
            if (list_looked_at) return std::nullopt;
            list_looked_at = true;
            if (auto err = look(where.name, list, list_found)) return err;
            list_found = list_found && list.regular;
            return std::nullopt;
        };
        const std::uint32_t user = fs_.running_user();
        auto ours = [&](const file_identity& id) {
            if (id.owner == user && user != 0) return true;
            return list_found ? id.owner == list.owner : !through_link;
        };
        // Why a copy is not to be read (nothing: it may be weighed). Without
        // a list nothing of one can be learnt from a copy.
        enum class verdict { only_list_entries, more, someone_elses, linked, shared };
        auto unread = [&](const file_identity& id) -> std::optional<verdict> {
            if (!ours(id)) return verdict::someone_elses;
            if (!list_found) return std::nullopt;
            if (id.links > 1) return verdict::linked;
            if ((id.shared_write & ~list.shared_write) != 0 || ((id.shared_write & 020) && id.group != list.group))
                return verdict::shared;
            return std::nullopt;
        };
        // A copy goes only when every entry of it is in the list. One that
        // holds an entry the list lacks may be the only place that entry is:
        // an editor's version of the list, put back under the copy's name by
        // a run killed at that moment; the replaced list a late writer went
        // on writing to; the old list that another sorter moved aside before
        // it died. It is kept under a name of its own, and the run goes on.
        // A copy more than twice the list's size (every line given a
        // carriage return) cannot hold only the list's entries, and is not
        // read at all. The owner is looked at once more on the file read:
        // another user's file renamed over the name since the look is not
        // compared either.
        std::optional<entry_table> list_entries;
        std::size_t list_size = 0;
        auto weigh = [&](const std::string& name, std::uint64_t size, verdict& found) -> std::optional<error> {
            if (!list_entries) {
                // The list compared with is the file looked at: had another
                // taken its name since (the owner's own file, whose copies
                // the owner may have weighed), the answer would be of the
                // list all the same.
                byte_buffer bytes;
                file_identity opened;
                std::optional<error> err;
                if (list_found) err = fs_.read_aside(where.name, bytes, opened);
                if (err && !err->not_found) {
                    err->file = where.shown(where.name);
                    return err;
                }
                if (list_found && (err || opened.device != list.device || opened.inode != list.inode)) {
                    error changed{"list changed while it was being sorted", where.shown(where.name),
                                  "left as it is; run again to sort the new content"};
                    changed.try_again = changed.being_written = true;
                    return changed;
                }
                list_entries.emplace();
                list_size = bytes.size();
                if (list_found) parse_list(std::move(bytes), *list_entries);
            }
            found = verdict::more;
            if (size / 2 > list_size + (64 << 10)) return std::nullopt;
            byte_buffer bytes;
            file_identity opened;
            if (auto err = fs_.read_aside(name, bytes, opened)) {
                // Under another program's lease: a copy this program made
                // has none, and its holder could keep every run waiting.
                if (err->being_written) return std::nullopt;
                err->what = "cannot remove stale temporary copy";
                err->file = where.shown(name);
                return err;
            }
            if (auto why = unread(opened)) {
                found = *why;
                return std::nullopt;
            }
            entry_table copy;
            parse_list(std::move(bytes), copy);
            found = holds_only_entries_of(copy, *list_entries) ? verdict::only_list_entries : verdict::more;
            return std::nullopt;
        };
        auto keep_aside = [&](const std::string& name, std::string_view why) -> std::optional<error> {
            std::optional<error> failed;
            const std::string kept = keep_under_free_name([&](const std::string& to) {
                failed = fs_.rename_new(name, to);
                return !failed ? 0 : failed->already_exists ? EEXIST : EIO;
            });
            if (kept.empty()) {
                if (!failed || failed->already_exists) failed = error{"", "", "no free name for it"};
                failed->what = "cannot keep stale temporary copy aside";
                failed->file = where.shown(name);
                return failed;
            }
            kept_aside = error{std::string(why), where.shown(name), "moved to " + kept + "; look at it"};
            report(con_, *kept_aside);
            return std::nullopt;
        };
        auto kept_because = [](verdict why) -> std::string_view {
            switch (why) {
                case verdict::more: return "kept a stale temporary copy that holds entries the list does not";
                case verdict::linked: return "kept a file of the temporary copy's name that has other links aside unread";
                case verdict::shared: return "kept a file of the temporary copy's name that others may write aside unread";
                default: return "kept another user's file of the temporary copy's name aside unread";
            }
        };
        // Where it stays, in a directory a link led to.
        auto left_because = [](verdict why) {
            return why == verdict::someone_elses ? "it belongs to another user; remove it to sort this list"
                                                 : "it has other links, or others may write it; remove it to sort this list";
        };
        for (const std::string& name : names) {
            if (!is_temporary_copy_name(name)) continue;
            if (auto err = look_at_list()) return err;
            file_identity copy;
            bool there = false;
            bool unfollowed = false;
            if (auto err = look(name, copy, there, &unfollowed)) return err;
            // Such a link would still stop the rewrite's exclusive create. In
            // the caller's directory it goes like a stale copy (removing it
            // removes only the link); elsewhere it is another kind of file.
            if (unfollowed) {
                there = true;
                copy.regular = !through_link;
            }
            if (!there) continue;  // gone meanwhile
            const bool regular = copy.regular;
            std::optional<verdict> not_read;
            if (regular) not_read = unread(copy);
            if (!regular || (through_link && not_read)) {
                if (name != temporary_copy_name) continue;
                return error{"cannot remove stale temporary copy", where.shown(name),
                             regular ? left_because(*not_read) : "it is not a regular file; remove it to sort this list"};
            }
            if (!unfollowed) {
                verdict found = not_read.value_or(verdict::more);
                if (!not_read)
                    if (auto err = weigh(name, copy.size, found)) return err;
                if (found != verdict::only_list_entries && found != verdict::more && through_link) {
                    if (name != temporary_copy_name) continue;
                    return error{"cannot remove stale temporary copy", where.shown(name), left_because(found)};
                }
                if (found != verdict::only_list_entries) {
                    if (auto err = keep_aside(name, kept_because(found))) return err;
                    continue;
                }
            }
            if (auto err = fs_.remove_file(name)) {
                err->what = "cannot remove stale temporary copy";
                err->file = where.shown(name);
                return err;
            }
        }
        return std::nullopt;
    }

    // Reorders the name-ordered table newest first, in memory: the list is
    // replaced once, by the finished order. What the user sees is what a
    // rewrite in name order followed by a newest-first one would show: a row
    // of dots for each order, and the "Else:" lines numbered by places in the
    // name-ordered list as read back, where the identical entries that the
    // name order brought together are one. A failure to time the files
    // leaves the list; a failure to write the "Else:" lines is set in
    // output_failure.
    std::optional<error> order_newest_first(console& dots, entry_table& table, const list_location& where,
                                            untimed_entries& untimed) {
        dots.write_dots(count_lines(table));
        collapse_duplicates(table);
        untimed.clear();
        if (auto err = sort_newest_first(fs_, table, untimed)) {
            err->file = err->file == "." ? (where.directory.empty() ? "." : where.directory) : where.shown(err->file);
            return err;
        }
        return std::nullopt;
    }

    // Files that have no time are named on standard output, each with its
    // place in the name-ordered list. A list of a million missing files
    // gives tens of megabytes of lines: they go out a block of whole lines
    // at a time.
    std::optional<error> report_untimed(const untimed_entries& untimed) {
        constexpr std::size_t block = std::size_t{1} << 20;
        std::string text;
        for (const untimed_entry& u : untimed) {
            text += "\nElse:";
            text += shown_safely(u.name);
            text += ',';
            text += std::to_string(u.index);
            if (text.size() >= block) {
                if (auto err = con_.write_standard_output(text)) return err;
                text.clear();
            }
        }
        if (text.empty()) return std::nullopt;
        return con_.write_standard_output(text);
    }

public:
    // Whether the list has been replaced by its sorted form.
    bool list_replaced = false;
    // How the list came out when it was not by its status alone.
    std::optional<list_outcome> outcome;

private:
    file_system& fs_;
    console& con_;
};

}  // namespace

namespace {

// Holds no path separator and no '.': the shape of an order word.
bool word_shaped(std::string_view arg) {
    return arg.find_first_of(path_separators) == std::string_view::npos && arg.find('.') == std::string_view::npos;
}

// The value of an option that takes one: the rest of the argument after
// "-j" or "--jobs=", or the next argument. False when there is none.
bool option_value(const std::vector<std::string>& args, std::size_t& i, std::string_view short_name,
                  std::string_view long_name, std::string& value, bool& matched) {
    const std::string& arg = args[i];
    matched = true;
    if (arg == short_name || arg == long_name) {
        if (i + 1 >= args.size()) return false;
        value = args[++i];
        return true;
    }
    if (!short_name.empty() && arg.size() > short_name.size() && arg.compare(0, short_name.size(), short_name) == 0) {
        value = arg.substr(short_name.size());
        return true;
    }
    if (arg.size() > long_name.size() && arg.compare(0, long_name.size(), long_name) == 0 &&
        arg[long_name.size()] == '=') {
        value = arg.substr(long_name.size() + 1);
        return true;
    }
    matched = false;
    return false;
}

}  // namespace

command_line read_command_line(const std::vector<std::string>& args, const names_file& exists) {
    command_line line;
    // A question mark in the first argument asks for help whatever follows,
    // so /? and -? do too.
    if (args.empty() || args[0].find('?') != std::string::npos) {
        line.what = command_line::action::usage;
        return line;
    }
    bool options_end = false;
    bool name_given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_end || arg.empty() || arg[0] != '-') {
            line.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        if (arg == "-d") {
            line.newest_first = true;
            continue;
        }
        if (arg == "-c" || arg == "--check" || arg == "-q" || arg == "--quiet" || arg == "--missing" ||
            arg == "--orphans") {
            bool& option = arg == "-c" || arg == "--check"   ? line.options.check
                           : arg == "-q" || arg == "--quiet" ? line.options.quiet
                           : arg == "--missing"              ? line.options.missing
                                                             : line.options.orphans;
            option = true;
            continue;
        }
        if (arg == "-h" || arg == "--help" || arg == "--version") {
            line.what = arg == "--version" ? command_line::action::version
                        : arg == "--help"  ? command_line::action::help
                                           : command_line::action::usage;
            return line;
        }
        std::string value;
        bool matched = false;
        struct valued {
            std::string_view short_name, long_name;
        };
        for (const valued& option : {valued{"-r", "--recursive"}, valued{"", "--name"}, valued{"-j", "--jobs"}}) {
            const bool given = option_value(args, i, option.short_name, option.long_name, value, matched);
            if (!matched) continue;
            if (!given) {
                line.what = command_line::action::missing_argument;
                line.unknown_option = arg;
                return line;
            }
            if (option.long_name == "--recursive") {
                line.trees.push_back(value);
            } else if (option.long_name == "--name") {
                line.list_name = value;
                name_given = true;
            } else {
                std::size_t jobs = 0;
                bool number = !value.empty() && value.size() <= 6;
                for (char c : value) number = number && c >= '0' && c <= '9';
                if (number) jobs = std::stoul(value);
                if (jobs == 0) {
                    line.what = command_line::action::bad_jobs;
                    line.unknown_option = value;
                    return line;
                }
                line.jobs = jobs;
            }
            break;
        }
        if (matched) continue;
        line.what = command_line::action::unknown_option;
        line.unknown_option = arg;
        return line;
    }
    // The name is only ever the name of the lists a walk finds: given
    // without -r it would be dropped unsaid.
    if (name_given && line.trees.empty()) {
        line.what = command_line::action::name_without_tree;
        line.unknown_option = "--name";
        return line;
    }
    if (line.trees.empty() && (line.operands.empty() || line.operands[0].find('?') != std::string::npos)) {
        line.what = command_line::action::usage;
        return line;
    }
    auto unreadable = [&](const std::string& arg) {
        line.what = command_line::action::unreadable;
        line.unknown_option = arg;
        return line;
    };
    const std::vector<std::string>& given = line.operands;
    if (line.trees.empty() && given.size() == 2 && word_shaped(given[1])) {
        // Today's form: a list and its order word, unless the word is also
        // a file here, which a glob could have given.
        if (exists && exists(given[1])) return unreadable(given[1]);
        line.lists = {given[0]};
        line.newest_first = line.newest_first || wants_newest_first(given);
    } else {
        // The first of them is a list, as it always was, unless -r came
        // first.
        for (std::size_t i = line.trees.empty() ? 1 : 0; i < given.size(); ++i)
            if (word_shaped(given[i]) && exists && !exists(given[i])) return unreadable(given[i]);
        line.lists = given;
    }
    line.pass = line.lists.size() > 1 || !line.trees.empty();
    if (line.newest_first && line.lists.size() == 1 && !line.pass) line.operands = {line.lists[0], "d"};
    line.options.newest_first = line.newest_first;
    return line;
}

std::string_view list_path(const std::vector<std::string>& args) {
    bool options_end = false;
    for (const std::string& arg : args) {
        if (options_end || arg.empty() || arg[0] != '-') return arg;
        if (arg == "--") options_end = true;
    }
    return {};
}

namespace {

// Reports a lack of memory for the list at path; when even the message
// cannot be made, a fixed one says the reason. Returns the status.
int report_short_of_memory(console& con, std::string_view path, bool list_replaced) {
    try {
        report(con, {list_replaced ? "cannot finish" : "cannot sort list", std::string(path), "not enough memory"});
    } catch (const std::bad_alloc&) {
        (void)con.write_standard_error("quorvane: not enough memory\n");
    }
    return list_replaced ? exit_sorted_with_errors : exit_failure;
}

}  // namespace

int run_list(const std::string& path, const list_options& options, file_system& fs, console& con,
             list_outcome* outcome) {
    // Memory that runs short anywhere, on any thread, is reported here.
    // Before the list is replaced it is left as it was (the rewrite removes
    // its copy); after, it is the finished list.
    runner r(fs, con);
    int status = exit_failure;
    try {
        status = r.run(path, options);
    } catch (const std::bad_alloc&) {
        status = report_short_of_memory(con, path, r.list_replaced);
    } catch (const std::exception& e) {
        // Nothing else is expected to be thrown; should it be, the run
        // still ends with a message and the status of the list on disk.
        report(con, {r.list_replaced ? "cannot finish" : "cannot sort list", path, e.what()});
        status = r.list_replaced ? exit_sorted_with_errors : exit_failure;
    }
    if (outcome) {
        if (r.outcome)
            *outcome = *r.outcome;
        else if (status == exit_success || status == exit_sorted_with_errors)
            *outcome = list_outcome::sorted;
        else if (status == exit_try_again)
            *outcome = list_outcome::skipped;
        else
            *outcome = list_outcome::failed;
    }
    return status;
}

namespace {

int run_line(const std::vector<std::string>& args, const pass_services& services, console& con) {
    command_line line;
    try {
        (void)services.with_file_system([&](file_system& fs) {
            line = read_command_line(args, [&](const std::string& name) { return fs.names_something(name); });
            return 0;
        });
    } catch (const std::bad_alloc&) {
        return report_short_of_memory(con, list_path(args), false);
    }
    std::optional<error> output_failure;
    switch (line.what) {
        case command_line::action::sort: {
            if (line.pass) {
                try {
                    return run_pass(line, services, con);
                } catch (const std::bad_alloc&) {
                    // Every list's run reports its own; this is the pass's
                    // account running short, between lists.
                    (void)con.write_standard_error("quorvane: not enough memory\n");
                    return exit_failure;
                }
            }
            list_options options = line.options;
            options.newest_first = line.newest_first;
            try {
                return services.with_file_system(
                    [&](file_system& fs) { return run_list(line.lists[0], options, fs, con); });
            } catch (const std::bad_alloc&) {
                // Short of memory before the list's run began.
                return report_short_of_memory(con, line.lists[0], false);
            }
        }
        case command_line::action::usage: output_failure = show_usage(con); break;
        case command_line::action::help: output_failure = con.write_standard_output(help_text()); break;
        case command_line::action::version:
            output_failure =
                con.write_standard_output(std::string(program_name) + " " + std::string(program_version) + "\n");
            break;
        case command_line::action::unknown_option:
        case command_line::action::missing_argument:
        case command_line::action::bad_jobs:
            report(con, {line.what == command_line::action::unknown_option     ? "unknown option"
                         : line.what == command_line::action::missing_argument ? "option needs an argument"
                                                                                : "not a number of lists side by side",
                         line.unknown_option, ""});
            (void)con.write_standard_error("Try '" + std::string(program_name) + " --help' for more information.\n");
            return exit_failure;
        case command_line::action::name_without_tree:
            report(con, {"option needs -r", line.unknown_option, "it names the lists a walk of a tree finds"});
            (void)con.write_standard_error("Try '" + std::string(program_name) + " --help' for more information.\n");
            return exit_failure;
        case command_line::action::unreadable:
            report(con, {"cannot tell an order word from a list", line.unknown_option,
                         "give newest-first as -d, and a list in this directory as ./NAME"});
            return exit_failure;
    }
    if (output_failure) {
        report(con, *output_failure);
        return exit_failure;
    }
    return exit_success;
}

}  // namespace

int run(const std::vector<std::string>& args, file_system& fs, console& con) {
    pass_services services;
    services.with_file_system = [&](const std::function<int(file_system&)>& use) { return use(fs); };
    return run_line(args, services, con);
}

int run_on_system(const std::vector<std::string>& args, console& con) {
    pass_services services;
    services.with_file_system = [](const std::function<int(file_system&)>& use) {
        std::unique_ptr<file_system> fs = make_system_file_system();
        return use(*fs);
    };
    services.system = true;
    return run_line(args, services, con);
}

}  // namespace quorvane
