// Windows: the tree is walked by name; no symbolic link or junction is
// entered (none is followed on Windows).
#include "platform/tree_walk.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>

namespace quorvane {

namespace {

// Only ASCII letters are folded: Files.BBS equals FILES.bbs, while other bytes must match exactly.
// The length test also keeps b[i] in range.
bool same_name_any_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

void walk(const std::filesystem::path& dir, const std::string& shown, std::string_view list_name,
          std::vector<std::string>& lists, std::vector<error>& problems, const std::function<bool()>& stopped) {
    std::error_code code;
    std::vector<std::string> names;
    // All names are gathered before any child is entered, so this directory is closed again during
    // the recursion and a deep tree does not hold a chain of open handles.
    for (std::filesystem::directory_iterator it(dir, code), end; !code && it != end; it.increment(code))
        names.push_back(it->path().filename().string());
    // Failing to open and failing midway both end here: the names read so far are dropped, and the
    // caller goes on with its other children.
    if (code) {
        problems.push_back({"cannot read directory", shown, code.message()});
        return;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (stopped && stopped()) return;
        const std::filesystem::path child = dir / name;
        const std::string child_shown = shown.empty() || shown.back() == '\\' || shown.back() == '/' ? shown + name
                                                                                                      : shown + "\\" + name;
        std::filesystem::file_status status = std::filesystem::symlink_status(child, code);
        if (code) continue;
        if (std::filesystem::is_regular_file(status) && same_name_any_case(name, list_name)) lists.push_back(child_shown);
        if (std::filesystem::is_directory(status)) walk(child, child_shown, list_name, lists, problems, stopped);
    }
}

}  // namespace

std::optional<error> find_lists(const std::string& root, std::string_view name, std::vector<std::string>& lists,
                                std::vector<error>& problems, const std::function<bool()>& stopped) {
    std::error_code code;
    // A root that is itself a symbolic link is refused too, with the fixed text since no system
    // error is set. Failures below the root go to problems instead.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(root, code)))
        return error{"cannot enter directory", root, code ? code.message() : "not a directory"};
    walk(root, root, name, lists, problems, stopped);
    return std::nullopt;
}

}  // namespace quorvane
