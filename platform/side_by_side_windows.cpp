// Windows: no process is forked; a pass sorts its lists one after the other.
// Ctrl-C and Ctrl-Break are recorded for the pass to stop between lists.
#include "platform/side_by_side.h"

#include <atomic>

#include <windows.h>

namespace quorvane {

namespace {

std::atomic<int> first_stop{0};

BOOL WINAPI on_console_stop(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    int expected = 0;
    first_stop.compare_exchange_strong(expected, event == CTRL_C_EVENT ? 2 : 15);
    return TRUE;
}

}  // namespace

std::unique_ptr<side_by_side> make_side_by_side() { return nullptr; }

std::uint64_t planned_size(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string directory_identity(const std::string& path) { return path; }

std::string real_directory_identity(const std::string&) { return {}; }

void hold_stop_signals() { (void)SetConsoleCtrlHandler(on_console_stop, TRUE); }

int stop_signal() { return first_stop.load(); }

std::string stop_signal_name(int signal) { return signal == 2 ? "SIGINT" : "SIGTERM"; }

}  // namespace quorvane
