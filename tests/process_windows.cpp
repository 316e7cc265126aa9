// The Windows form of run_quorvane: the child gets no console, so it writes
// no dots, and its standard output and error come back through pipes.
#include "process.h"

#include <thread>

#include <windows.h>

namespace quorvane::testing {

std::string quorvane_binary() { return QUORVANE_BINARY; }

// Under wine the tests and the binary run in the same emulated system, so the
// binary is started directly.
std::vector<std::string> quorvane_command() { return {quorvane_binary()}; }

namespace {

// Quotes an argument so the C runtime's command-line splitting gives it back.
std::string quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') out.append(backslashes * 2 + 1, '\\');
        else out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

void drain(HANDLE pipe, std::string& into) {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
}

}  // namespace

process_result run_quorvane(const std::vector<std::string>& args, const process_options& options) {
    process_result result;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read, out_write, err_read, err_write;
    CreatePipe(&out_read, &out_write, &inherit, 0);
    CreatePipe(&err_read, &err_write, &inherit, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE stdout_handle = out_write;
    if (!options.standard_output_path.empty())
        stdout_handle = CreateFileA(options.standard_output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                    CREATE_ALWAYS, 0, nullptr);
    HANDLE null_input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    0, nullptr);

    std::string command = quoted(quorvane_binary());
    for (const std::string& a : args) {
        command += ' ';  // appended apart: GCC 12 warns wrongly (-Wrestrict) about " " + std::string
        command += quoted(a);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input;
    startup.hStdOutput = stdout_handle;
    startup.hStdError = err_write;
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                                  options.directory.c_str(), &startup, &process);
    CloseHandle(out_write);
    CloseHandle(err_write);
    CloseHandle(null_input);
    if (stdout_handle != out_write) CloseHandle(stdout_handle);
    if (!started) {
        CloseHandle(out_read);
        CloseHandle(err_read);
        result.err = "cannot start " + command;
        return result;
    }
    std::thread out_thread(drain, out_read, std::ref(result.out));
    drain(err_read, result.err);
    out_thread.join();
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.status = static_cast<int>(code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(out_read);
    CloseHandle(err_read);
    return result;
}

}  // namespace quorvane::testing
