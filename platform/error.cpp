#include "platform/platform.h"

namespace quorvane {

std::string to_message(const error& e) {
    std::string text = e.what;
    if (!e.file.empty()) text += ": '" + e.file + "'";
    if (!e.reason.empty()) text += ": " + e.reason;
    return text;
}

}  // namespace quorvane
