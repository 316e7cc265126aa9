/*
 * Builds error messages, and tries numbered names through a caller's callback until one is free.
 */
#include "platform/platform.h"

#include <cerrno>
#include <random>

namespace quorvane {

std::string to_message(const error& e) {
    std::string text = e.what;
    if (!e.file.empty()) text += ": '" + e.file + "'";
    if (!e.reason.empty()) text += ": " + e.reason;
    return text;
}

std::string keep_under_free_name(const std::function<int(const std::string&)>& move_to) {
    std::random_device random;
    for (int k = 1; k <= most_kept_copies; ++k) {
        const std::string name = kept_copy_name(k, std::uint64_t{random()} << 32 | random());
        // move_to must give EEXIST, not overwrite, for a taken name: only that code leads to
        // another try.
        const int code = move_to(name);
        if (code == 0) return name;
        if (code != EEXIST) break;
    }
    // Empty when tries ran out or another error came.
    return {};
}

}  // namespace quorvane
