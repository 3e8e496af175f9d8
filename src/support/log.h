#pragma once

#include "platform/files.h"
#include "support/log_folder.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>

// The process log: one file per host process, written line by line by every instance.
//
// A line is the severity's prefix ("I:0x" or "E:0x", processor tag, thread id, milliseconds)
// followed by a message built from pieces appended back to back: texts, integers in decimal and
// UTF-16 texts converted to UTF-8. Until the log is open every line is dropped.

namespace velmora {

class ConsoleLogger {
public:
    ConsoleLogger();
    // Writes the closing banner and the end marker "@", then closes the file.
    virtual ~ConsoleLogger();

    ConsoleLogger(const ConsoleLogger&) = delete;
    ConsoleLogger& operator=(const ConsoleLogger&) = delete;

    // Keeps a copy of a previous unclosed log, deletes the older logs and crash backups the log
    // folder has no room for (see log_folder.h), opens the file, makes it the process's log
    // stream and writes the opening banner. False when the file cannot be written. A log that
    // another live process still writes (it holds the file's lock) is left alone: this process
    // then writes "<name>_<process id>.log" beside it, and `path` says so.
    bool open(const std::u16string& log_path);

    std::u16string path;
    std::ofstream stream;
    // Marks the file as written by this process while it is open; see `open`.
    platform::FileLock lock;
};

// The one logger of the process (owning) and the stream every line goes to (not owning).
extern ConsoleLogger* g_consoleLogger;
extern std::ostream* g_pluginStream;

// [main-thread] Opens the process log; the caller holds the process-wide one-time guard.
void init_log(const char* vendor, const char* product_name, bool log_flag_1, bool log_flag_2,
              std::uint16_t format_code);

namespace log_detail {

void append(std::string& line, std::string_view text);
void append(std::string& line, const std::u16string& text);
void append(std::string& line, std::int64_t number);
void append(std::string& line, std::uint64_t number);

template <typename Piece> void append_piece(std::string& line, const Piece& piece) {
    if constexpr (std::same_as<Piece, bool>) {
        append(line, static_cast<std::uint64_t>(piece));
    } else if constexpr (std::signed_integral<Piece>) {
        append(line, static_cast<std::int64_t>(piece));
    } else if constexpr (std::unsigned_integral<Piece>) {
        append(line, static_cast<std::uint64_t>(piece));
    } else if constexpr (std::same_as<Piece, std::u16string>) {
        append(line, piece);
    } else {
        append(line, std::string_view(piece));
    }
}

bool enabled() noexcept;
// Writes one whole line (prefix, message, line end) and flushes it. Past the log's size limit
// the line is dropped unless `past_limit` is set (the closing banner).
void write_line(bool error, std::string_view message, bool past_limit = false) noexcept;

// Sets the size past which lines are dropped (32 MiB unless set) and returns the previous one.
// Tests lower it to reach it quickly.
std::uint64_t set_size_limit(std::uint64_t bytes) noexcept;

// Sets the log folder's bounds (5 crash backups and 5 per-process logs per host name, 128 MiB in
// all, unless set) and returns the previous ones. Tests lower them to reach them quickly.
log_folder::Limits set_folder_limits(const log_folder::Limits& limits) noexcept;

// The line prefix: "I:0x" or "E:0x", the processor tag in hexadecimal and the thread id in
// decimal, each right-aligned in 4 blank-padded characters, the milliseconds, each followed by ":".
void append_prefix(std::string& line, bool error, std::uint16_t processor_tag,
                   std::uint32_t thread_id, std::uint32_t milliseconds);

// The processor tag of the calling thread's processor, or the constant tag where the build
// calls for it.
std::uint16_t processor_tag() noexcept;

// `time` in the C library's asctime layout without its line feed: "Mon Jul 14 09:05:01 2025".
std::string time_text(const std::tm& time);

// The log file's path: folder, separator, product name (each byte widened), the suffix of
// `format_code`, "_", host name, "_Multi" when both flags are set, ".log".
std::u16string log_file_path(const std::u16string& folder, std::string_view product_name,
                             bool log_flag_1, bool log_flag_2, std::uint16_t format_code,
                             const std::u16string& host_name);

template <typename... Pieces> void write_pieces(bool error, const Pieces&... pieces) noexcept {
    if (!enabled()) {
        return;
    }
    try {
        std::string message;
        (append_piece(message, pieces), ...);
        write_line(error, message);
    } catch (...) {
        // A line that cannot be composed is dropped, like any other log failure.
    }
}

} // namespace log_detail

// [thread-safe] An info line with the given pieces.
template <typename... Pieces> void log_info_line(const Pieces&... pieces) noexcept {
    log_detail::write_pieces(false, pieces...);
}

// [thread-safe] An error line with the given pieces.
template <typename... Pieces> void log_error_line(const Pieces&... pieces) noexcept {
    log_detail::write_pieces(true, pieces...);
}

// [thread-safe] An info line whose message is exactly `text`.
void log_info(std::string_view text) noexcept;

// [audio-thread] Lines of the audio thread's calls, which must not wait, allocate or write a
// file: each goes into a fixed-size queue without a lock (its text cut after
// kAudioLineTextBytes bytes), stamped with its prefix as of now. The log's writer writes the
// queued lines, in their order, before any other thread's next line, and when the host next calls
// the instance on its main thread (`write_queued_log_lines`). A full queue drops the line and
// counts it; the writer then says how many were dropped. Any thread may queue a line.
inline constexpr std::size_t kAudioLineTextBytes = 52;
void log_info_from_audio_thread(std::string_view text) noexcept;
// The same with a number in decimal after the text, as log_error_line(text, number) writes it.
void log_error_from_audio_thread(std::string_view text, std::int64_t number) noexcept;

// [thread-safe] Writes the lines the audio thread queued so far; not on the audio thread.
void write_queued_log_lines() noexcept;

} // namespace velmora
