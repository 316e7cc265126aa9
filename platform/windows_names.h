// Names that Windows does not take as a file of the current directory: one
// with a drive or a stream part, and the DOS device names.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::windows {

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9 and LPT0 to LPT9, in any
// case, with any extension, and with spaces or dots after the base name:
// opening one opens the device (a serial port's driver raises DTR).
inline bool is_device_name(std::string_view name) {
    std::string base(name.substr(0, name.find('.')));
    while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.pop_back();
    for (char& c : base)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$")
        return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '0' &&
           base[3] <= '9';
}

// Whether name, opened as it is, names a file of the current directory:
// no separator, no drive or stream part (C:name, name:stream), no device.
inline bool names_a_file_here(std::string_view name) {
    return !name.empty() && name.find_first_of("\\/:") == std::string_view::npos && !is_device_name(name);
}

}  // namespace quorvane::windows
