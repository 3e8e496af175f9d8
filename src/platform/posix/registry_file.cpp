#include "platform/posix/registry_file.h"

#include "support/text.h"

#include <optional>

namespace velmora::platform {

namespace {

constexpr std::string_view kVersionLine = "Windows Registry Editor Version 5.00";
constexpr std::string_view kMachineRoot = "HKEY_LOCAL_MACHINE\\";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The registry's 520-byte value buffer holds 259 units and the terminator.
constexpr std::size_t kMaxTextUnits = 259;

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Splits the content into lines, LF or CR LF.
class Lines {
public:
    explicit Lines(std::string_view content) : rest_(content) {}

    bool next(std::string_view& line) {
        if (done_) {
            return false;
        }
        const std::size_t end = rest_.find('\n');
        if (end == std::string_view::npos) {
            line = rest_;
            done_ = true;
        } else {
            line = rest_.substr(0, end);
            rest_.remove_prefix(end + 1);
        }
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        return true;
    }

private:
    std::string_view rest_;
    bool done_ = false;
};

// Reads a quoted text at the start of `text` with its \\ and \" escapes and removes it from
// `text`. False for an unknown escape or a missing closing quote.
bool take_quoted(std::string_view& text, std::string& out) {
    if (text.empty() || text.front() != '"') {
        return false;
    }
    out.clear();
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            text.remove_prefix(i + 1);
            return true;
        }
        if (c == '\\') {
            if (i + 1 == text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) {
                return false;
            }
            out.push_back(text[++i]);
        } else {
            out.push_back(c);
        }
    }
    return false;
}

// A key path lies below `parent` when it equals it or continues it after a backslash.
bool is_below(std::string_view key, std::string_view parent) {
    if (key.size() < parent.size() || !same_name(key.substr(0, parent.size()), parent)) {
        return false;
    }
    return key.size() == parent.size() || key[parent.size()] == '\\';
}

// A value of another type than text: "type:data", where hex data may go on over further lines
// that end with a backslash.
bool is_typed_value(std::string_view data) {
    const std::size_t colon = data.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
        return false;
    }
    for (char c : data.substr(0, colon)) {
        const bool type_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '(' || c == ')';
        if (!type_char) {
            return false;
        }
    }
    return true;
}

} // namespace

namespace {

// Reads the content up to its end or its first line that is not well-formed, and takes the text
// of `wanted_value` in `wanted_key` into `found`. Returns where reading stopped (see
// registry_file_stop_line).
std::size_t scan(std::string_view content, std::string_view wanted_key,
                 std::string_view wanted_value, std::optional<std::string>& found) {
    if (content.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        content.remove_prefix(kByteOrderMark.size());
    }
    Lines lines(content);
    std::string_view line;
    if (!lines.next(line) || trim(line) != kVersionLine) {
        return 1;
    }

    std::size_t number = 1;
    bool in_wanted_key = false;
    bool continued = false;
    std::string name;
    std::string data;
    while (lines.next(line)) {
        ++number;
        if (line.find('\0') != std::string_view::npos) {
            return number;
        }
        line = trim(line);
        if (continued) {
            // Further lines of a typed value's data.
            continued = !line.empty() && line.back() == '\\';
            continue;
        }
        if (line.empty() || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            const std::size_t close = line.rfind(']');
            if (close == std::string_view::npos || !trim(line.substr(close + 1)).empty()) {
                return number;
            }
            std::string_view section = line.substr(1, close - 1);
            if (!section.empty() && section.front() == '-') {
                // A removed key takes its values and its sub-keys with it.
                if (is_below(wanted_key, section.substr(1))) {
                    found.reset();
                }
                in_wanted_key = false;
            } else {
                in_wanted_key = same_name(section, wanted_key);
            }
            continue;
        }

        std::string_view rest = line;
        if (rest.front() == '@') {
            name.clear();
            rest.remove_prefix(1);
        } else if (!take_quoted(rest, name)) {
            return number;
        }
        rest = trim(rest);
        if (rest.empty() || rest.front() != '=') {
            return number;
        }
        rest = trim(rest.substr(1));
        const bool wanted = in_wanted_key && same_name(name, wanted_value);
        if (!rest.empty() && rest.front() == '"') {
            if (!take_quoted(rest, data) || !trim(rest).empty()) {
                return number;
            }
            if (wanted) {
                found = data;
            }
        } else if (rest == "-" || is_typed_value(rest)) {
            // A removed value, or one that holds no text: either way there is no text to read.
            if (wanted) {
                found.reset();
            }
            continued = rest.back() == '\\';
        } else {
            return number;
        }
    }

    return 0;
}

} // namespace

std::size_t registry_file_stop_line(std::string_view content) {
    std::optional<std::string> found;
    return scan(content, {}, {}, found);
}

bool find_registry_file_text(std::string_view content, const std::u16string& key,
                             const std::u16string& value, std::u16string& text) {
    const std::string wanted_key = std::string(kMachineRoot) + utf16_to_utf8(key);
    const std::string wanted_value = utf16_to_utf8(value);
    std::optional<std::string> found;
    if (scan(content, wanted_key, wanted_value, found) == 1 || !found) {
        return false;
    }
    std::u16string converted = utf8_to_utf16(*found);
    // A text that does not come back unchanged was no valid UTF-8.
    if (converted.size() > kMaxTextUnits || utf16_to_utf8(converted) != *found) {
        return false;
    }
    text = std::move(converted);
    return true;
}

} // namespace velmora::platform
