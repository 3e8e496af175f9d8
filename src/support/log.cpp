#include "support/log.h"

#include "support/text.h"

namespace velmora {

ConsoleLogger* g_consoleLogger = nullptr;
std::ostream* g_pluginStream = nullptr;

ConsoleLogger::ConsoleLogger() = default;
ConsoleLogger::~ConsoleLogger() = default;

bool ConsoleLogger::open(const std::u16string& log_path) {
    path = log_path;
    return false;
}

void init_log(const char*, const char*, bool, bool, std::uint16_t) {}

namespace log_detail {

void append(std::string& line, std::string_view text) { line.append(text); }
void append(std::string& line, const std::u16string& text) { line.append(utf16_to_utf8(text)); }
void append(std::string& line, std::int64_t number) { line.append(std::to_string(number)); }
void append(std::string& line, std::uint64_t number) { line.append(std::to_string(number)); }

bool enabled() noexcept { return g_pluginStream != nullptr; }

void write_line(bool error, std::string_view message) noexcept {
    *g_pluginStream << (error ? "E:0x" : "I:0x") << "  2a:   1:0:" << message << '\n' << std::flush;
}

} // namespace log_detail

void log_info(std::string_view text) noexcept { log_info_line(text); }

} // namespace velmora
