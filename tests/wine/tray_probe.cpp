// Reads and works the tray as the system's shell holds it, for the Windows scenarios, without a
// pointer: under Wine the X tray delivers pointer events to a docked icon only some of the time.
//
//   tray_probe tips
//     Prints the text of every tool of every tool tip control on the desktop, one per line, as
//     a JSON string ("Tavrin Media Server\nOnline ..."). The tray host keeps an icon's tip in
//     a tool tip control of its own process, so each control's tools are read through memory
//     lent in that process. Exits 0, or 1 when no control could be read.
//
//   tray_probe menu <executable file name> <x> <y>
//     Asks the tray icon of the process whose executable has that file name for its menu at
//     (x, y), with the notification the shell sends on a right click (the icon's callback
//     message carrying WM_CONTEXTMENU and the anchor point). Exits 0 when it was posted, 1 when
//     no such icon window was found.
//
// Exits 2 on a wrong call.

#include "desktop_windows.h"

#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

using orlo::wine_test::belongs_to;
using orlo::wine_test::top_level_windows;

// The callback message the tray icon's window was registered with; the notification's low word
// is the event, its high word the icon's id (0 for the panel's one icon).
constexpr UINT tray_callback_message = WM_APP + 101;
constexpr DWORD answer_timeout_ms = 5000;
constexpr std::size_t text_capacity = 1024; // characters; a tip holds at most 128

std::wstring class_of(HWND window) {
    wchar_t name[128];
    const int length = GetClassNameW(window, name, sizeof name / sizeof name[0]);
    return std::wstring(name, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::wstring title_of(HWND window) {
    wchar_t title[128];
    const int length = GetWindowTextW(window, title, sizeof title / sizeof title[0]);
    return std::wstring(title, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// The text as one JSON string, in UTF-8.
std::string json_string(const std::wstring &text) {
    std::string utf8;
    if (!text.empty()) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                             nullptr, 0, nullptr, nullptr);
        utf8.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(),
                            size, nullptr, nullptr);
    }
    std::string out = "\"";
    for (const char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Memory in another process, for messages whose argument points at a structure there.
class LentMemory {
  public:
    LentMemory(HANDLE process, std::size_t size)
        : m_process(process), m_address(VirtualAllocEx(process, nullptr, size,
                                                       MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)) {}
    ~LentMemory() {
        if (m_address != nullptr) {
            VirtualFreeEx(m_process, m_address, 0, MEM_RELEASE);
        }
    }
    LentMemory(const LentMemory &) = delete;
    LentMemory &operator=(const LentMemory &) = delete;

    bool ok() const { return m_address != nullptr; }
    char *at(std::size_t offset) const { return static_cast<char *>(m_address) + offset; }
    bool write(std::size_t offset, const void *data, std::size_t size) const {
        return WriteProcessMemory(m_process, at(offset), data, size, nullptr) != FALSE;
    }
    bool read(std::size_t offset, void *data, std::size_t size) const {
        return ReadProcessMemory(m_process, at(offset), data, size, nullptr) != FALSE;
    }

  private:
    HANDLE m_process;
    void *m_address;
};

bool send(HWND window, UINT message, WPARAM w, LPARAM l, LRESULT *result) {
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, message, w, l, SMTO_BLOCK, answer_timeout_ms, &answer)) {
        return false;
    }
    *result = static_cast<LRESULT>(answer);
    return true;
}

// Prints the tools' texts of one tool tip control; false when it could not be read.
bool print_tools(HWND tooltip) {
    DWORD pid = 0;
    GetWindowThreadProcessId(tooltip, &pid);
    HANDLE process =
        OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    bool read = false;
    {
        const std::size_t text_offset = (sizeof(TTTOOLINFOW) + 15) / 16 * 16;
        const LentMemory lent(process, text_offset + text_capacity * sizeof(wchar_t));
        LRESULT count = 0;
        if (lent.ok() && send(tooltip, TTM_GETTOOLCOUNT, 0, 0, &count)) {
            read = true;
            for (LRESULT index = 0; index < count; ++index) {
                TTTOOLINFOW tool{};
                tool.cbSize = sizeof tool;
                LRESULT found = 0;
                if (!lent.write(0, &tool, sizeof tool) ||
                    !send(tooltip, TTM_ENUMTOOLSW, static_cast<WPARAM>(index),
                          reinterpret_cast<LPARAM>(lent.at(0)), &found) ||
                    found == 0 || !lent.read(0, &tool, sizeof tool)) {
                    continue;
                }
                // The same tool, now with room for its text.
                const wchar_t nothing = 0;
                tool.lpszText = reinterpret_cast<wchar_t *>(lent.at(text_offset));
                LRESULT ignored = 0;
                wchar_t text[text_capacity] = {};
                if (!lent.write(0, &tool, sizeof tool) ||
                    !lent.write(text_offset, &nothing, sizeof nothing) ||
                    !send(tooltip, TTM_GETTEXTW, text_capacity,
                          reinterpret_cast<LPARAM>(lent.at(0)), &ignored) ||
                    !lent.read(text_offset, text, sizeof text)) {
                    continue;
                }
                text[text_capacity - 1] = 0;
                std::printf("%s\n", json_string(text).c_str());
            }
        }
    }
    CloseHandle(process);
    return read;
}

int print_tips() {
    bool any = false;
    for (HWND window : top_level_windows()) {
        if (_wcsicmp(class_of(window).c_str(), TOOLTIPS_CLASSW) == 0 && print_tools(window)) {
            any = true;
        }
    }
    std::fflush(stdout);
    return any ? 0 : 1;
}

int open_menu(const wchar_t *program, int x, int y) {
    int posted = 0;
    for (HWND window : top_level_windows()) {
        if (title_of(window) == L"QTrayIconMessageWindow" && belongs_to(window, program) &&
            PostMessageW(window, tray_callback_message, MAKEWPARAM(x, y),
                         MAKELPARAM(WM_CONTEXTMENU, 0))) {
            ++posted;
        }
    }
    return posted > 0 ? 0 : 1;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc == 2 && std::wcscmp(argv[1], L"tips") == 0) {
        return print_tips();
    }
    if (argc == 5 && std::wcscmp(argv[1], L"menu") == 0) {
        return open_menu(argv[2], _wtoi(argv[3]), _wtoi(argv[4]));
    }
    return 2;
}
