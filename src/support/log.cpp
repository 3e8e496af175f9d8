#include "support/log.h"

#include "platform/files.h"
#include "platform/system.h"
#include "support/build_variant.h"
#include "support/log_folder.h"
#include "support/paths.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace velmora {

ConsoleLogger* g_consoleLogger = nullptr;
std::ostream* g_pluginStream = nullptr;

namespace {

// Guards g_pluginStream and every write through it, so that lines from concurrent threads are
// written and flushed whole. Defined before log_closer, so it is constructed before the closer
// and destroyed after it.
std::mutex stream_lock;

// What the stream g_pluginStream designates has taken so far, guarded by stream_lock. Past
// size_limit every line is dropped, after one line that says so, so that a host calling a
// failing operation in a loop cannot fill the disk; the closing banner and the end marker are
// still written. Every line end counts as two bytes, as on Windows, so the file stays within the
// limit on every platform apart from that one line and the closing banner. The count starts
// again for every opened log and whenever g_pluginStream designates another stream.
constexpr std::uint64_t kDefaultSizeLimit = 32ull * 1024 * 1024;
std::uint64_t size_limit = kDefaultSizeLimit;
const std::ostream* counted_stream = nullptr;
std::uint64_t written = 0;
bool dropping = false;

// The bounds of the log folder, applied whenever a log is opened; guarded by stream_lock.
log_folder::Limits folder_limits;

// What a log may take past its size limit: the note that lines are dropped and the closing
// banner, whose path is at most a few hundred characters.
constexpr std::uint64_t kClosingRoom = 4096;

// The audio thread's lines on their way to the writer: a bounded queue for any number of
// producers and one consumer at a time (the writer, under stream_lock), after Dmitry Vyukov's
// bounded MPMC queue. Each cell's sequence tells whose turn it is: equal to a producer's
// position, the cell is free for it; one past it, the line is ready for the consumer. Nothing
// here waits or allocates. The queues packaged for Debian either allocate for a new producer
// thread or take one producer only, and several instances may each have an audio thread.
class AudioLineQueue {
public:
    struct Line {
        bool error = false;
        std::uint16_t processor_tag = 0;
        std::uint32_t thread_id = 0;
        std::uint32_t milliseconds = 0;
        std::uint8_t length = 0;
        char text[kAudioLineTextBytes] = {};
    };

    AudioLineQueue() noexcept {
        for (std::size_t i = 0; i < kCells; ++i) {
            cells[i].sequence.store(i, std::memory_order_relaxed);
        }
    }

    // [any thread] False, with the line counted as dropped, when the queue is full.
    bool push(const Line& line) noexcept {
        std::uint64_t position = enqueue_at.load(std::memory_order_relaxed);
        Cell* cell = nullptr;
        for (;;) {
            cell = &cells[position % kCells];
            const std::uint64_t sequence = cell->sequence.load(std::memory_order_acquire);
            const auto turn = static_cast<std::int64_t>(sequence - position);
            if (turn == 0) {
                if (enqueue_at.compare_exchange_weak(position, position + 1,
                                                     std::memory_order_relaxed)) {
                    break;
                }
            } else if (turn < 0) {
                dropped.fetch_add(1, std::memory_order_relaxed);
                return false;
            } else {
                position = enqueue_at.load(std::memory_order_relaxed);
            }
        }
        cell->line = line;
        cell->sequence.store(position + 1, std::memory_order_release);
        return true;
    }

    // [stream_lock held] The next ready line, in queue order; false when there is none.
    bool pop(Line& line) noexcept {
        Cell& cell = cells[dequeue_at % kCells];
        if (cell.sequence.load(std::memory_order_acquire) != dequeue_at + 1) {
            return false;
        }
        line = cell.line;
        cell.sequence.store(dequeue_at + kCells, std::memory_order_release);
        ++dequeue_at;
        return true;
    }

    // The lines dropped since the last call.
    std::uint64_t take_dropped() noexcept { return dropped.exchange(0, std::memory_order_relaxed); }

private:
    // Several blocks' worth of lifecycle lines from many instances.
    static constexpr std::size_t kCells = 256;
    struct Cell {
        std::atomic<std::uint64_t> sequence{0};
        Line line;
    };
    std::array<Cell, kCells> cells;
    std::atomic<std::uint64_t> enqueue_at{0};
    std::uint64_t dequeue_at = 0; // guarded by stream_lock
    std::atomic<std::uint64_t> dropped{0};
};

AudioLineQueue audio_lines;

// [any thread, no waiting or allocation] Queues a line stamped as of now.
void queue_line(bool error, std::string_view text, const std::int64_t* number) noexcept {
    AudioLineQueue::Line line;
    line.error = error;
    line.processor_tag = log_detail::processor_tag();
    line.thread_id = platform::current_thread_id();
    line.milliseconds = platform::millisecond_time();
    std::size_t length = std::min(text.size(), sizeof line.text);
    std::memcpy(line.text, text.data(), length);
    if (number != nullptr) {
        // The digits backwards, then in order: 20 of them hold any 64-bit number and its sign.
        char digits[20];
        std::size_t count = 0;
        const bool negative = *number < 0;
        std::uint64_t rest = negative ? 0 - static_cast<std::uint64_t>(*number)
                                      : static_cast<std::uint64_t>(*number);
        do {
            digits[count++] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        if (negative) {
            digits[count++] = '-';
        }
        while (count > 0 && length < sizeof line.text) {
            line.text[length++] = digits[--count];
        }
    }
    line.length = static_cast<std::uint8_t>(length);
    audio_lines.push(line);
}

void put_line(const std::string& line, bool past_limit);

// [stream_lock held] Forgets the queued lines and the count of dropped ones.
void discard_queued_lines() noexcept {
    AudioLineQueue::Line queued;
    while (audio_lines.pop(queued)) {
    }
    audio_lines.take_dropped();
}

// [stream_lock held] The log's writer for the audio thread's lines: every line queued so far,
// then how many a full queue dropped. Without a stream they are discarded.
void write_queued_lines() {
    if (g_pluginStream == nullptr) {
        discard_queued_lines();
        return;
    }
    AudioLineQueue::Line queued;
    while (audio_lines.pop(queued)) {
        std::string line;
        log_detail::append_prefix(line, queued.error, queued.processor_tag, queued.thread_id,
                                  queued.milliseconds);
        line.append(queued.text, queued.length);
        line.push_back('\n');
        put_line(line, false);
    }
    if (const std::uint64_t dropped = audio_lines.take_dropped(); dropped > 0) {
        std::string line;
        log_detail::append_prefix(line, true, log_detail::processor_tag(),
                                  platform::current_thread_id(), platform::millisecond_time());
        line += "log: ";
        line += std::to_string(dropped);
        line += " line(s) of the audio thread dropped, its queue was full\n";
        put_line(line, false);
    }
}

// [stream_lock held] Writes one whole line and flushes it, unless the limit stops it.
void put_line(const std::string& line, bool past_limit) {
    if (g_pluginStream == nullptr) {
        return;
    }
    if (counted_stream != g_pluginStream) {
        counted_stream = g_pluginStream;
        written = 0;
        dropping = false;
    }
    const std::uint64_t size = line.size() + 1;
    if (!past_limit && (dropping || written + size > size_limit)) {
        if (!dropping) {
            dropping = true;
            std::string note;
            log_detail::append_prefix(note, false, log_detail::processor_tag(),
                                      platform::current_thread_id(), platform::millisecond_time());
            note += "log size limit of ";
            note += std::to_string(size_limit);
            note += " bytes reached: later lines are dropped\n";
            g_pluginStream->write(note.data(), static_cast<std::streamsize>(note.size()));
            g_pluginStream->flush();
        }
        return;
    }
    written += size;
    g_pluginStream->write(line.data(), static_cast<std::streamsize>(line.size()));
    g_pluginStream->flush();
}

constexpr std::string_view kRuleLine =
    "-------------------------------------------------------------------------------";
static_assert(kRuleLine.size() == 79);

// The build date as "Jul 14 2025".
constexpr std::string_view kBuildDate = __DATE__;

std::string now_text() {
    std::tm now{};
    platform::local_time(std::time(nullptr), now);
    return log_detail::time_text(now);
}

std::string underscored(std::string text) {
    std::replace(text.begin(), text.end(), ':', '_');
    return text;
}

// The address the C library's "%p" gives on 64-bit Windows: 16 upper-case hexadecimal digits.
std::string address_text(const void* address) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016" PRIX64,
                  static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address)));
    return text;
}

std::string_view format_suffix(std::uint16_t format_code) {
    switch (format_code) {
    case 0xFA90:
        return "_SA";
    case 0xFA91:
        return "_VST2X";
    case 0xFA92:
        return "_VST3";
    case 0xFA93:
        return "_AU";
    case 0xFA94:
        return "_AAX";
    case 0xFA95:
        return "_MSVCTEST";
    case 0xFA96:
        return "_CLAP";
    case 0xFA97:
        return "_PTEST";
    default:
        return "";
    }
}

void append_widened(std::u16string& text, std::string_view bytes) {
    for (const char byte : bytes) {
        text.push_back(static_cast<unsigned char>(byte));
    }
}

// Copies a log that its process left open (its last byte is not "@") to `path`_<time>.log
// before the caller truncates it, and returns the copy's path. A missing, empty or unreadable
// file is left alone; then, as when the copy fails, the result is empty.
std::u16string keep_unclosed_log(const std::u16string& path, const std::string& underscore_time) {
    std::uint64_t size = 0;
    if (!platform::file_size(path, size) || size == 0) {
        return {};
    }
    std::ifstream previous;
    platform::open_binary_for_reading(previous, path);
    if (!previous.is_open()) {
        return {};
    }
    char last = '\0';
    previous.seekg(static_cast<std::streamoff>(size - 1));
    const bool closed = previous.get(last) && last == '@';
    previous.close();
    if (!closed) {
        std::u16string backup = path;
        backup += u'_';
        append_widened(backup, underscore_time);
        backup += u".log";
        if (platform::copy_file(path, backup)) {
            return backup;
        }
    }
    return {};
}

// "<name>.log" becomes "<name>_<process id>.log".
std::u16string with_process_id(const std::u16string& log_path) {
    std::u16string path = log_path;
    constexpr std::u16string_view kExtension = u".log";
    if (path.size() >= kExtension.size() &&
        std::u16string_view(path).substr(path.size() - kExtension.size()) == kExtension) {
        path.resize(path.size() - kExtension.size());
    }
    path += u'_';
    append_widened(path, std::to_string(platform::current_process_id()));
    path += kExtension;
    return path;
}

// Closes the log when the library is unloaded: the library's static objects are destroyed at
// FreeLibrary or dlclose, or at process exit for a library that is never unloaded.
struct LogCloser {
    LogCloser() = default;
    LogCloser(const LogCloser&) = delete;
    LogCloser& operator=(const LogCloser&) = delete;
    ~LogCloser() { delete std::exchange(g_consoleLogger, nullptr); }
};

LogCloser log_closer;

} // namespace

ConsoleLogger::ConsoleLogger() = default;

ConsoleLogger::~ConsoleLogger() {
    try {
        const std::string time = now_text();
        // Written past the size limit too: the banner tells that the file was closed.
        log_detail::write_line(false, kRuleLine, true);
        log_detail::write_line(false, utf16_to_utf8(path) + " closed on: " + time, true);
    } catch (...) {
        // The closing banner is lost; the file is still marked and closed below.
    }
    const std::lock_guard<std::mutex> hold(stream_lock);
    if (g_pluginStream != nullptr) {
        g_pluginStream->put('@');
    }
    stream.flush();
    stream.close();
    lock.release();
    if (g_pluginStream == &stream) {
        g_pluginStream = nullptr;
    }
    // A later stream may take this one's address: its count starts afresh.
    counted_stream = nullptr;
}

bool ConsoleLogger::open(const std::u16string& log_path) {
    try {
        path = log_path;
        const std::string time = underscored(now_text());
        // Two host processes with one name share the log's name. The first one's file is not a
        // leftover while that process lives, and is neither copied nor truncated.
        if (lock.lock(path) == platform::FileLock::Result::held_elsewhere) {
            path = with_process_id(log_path);
            lock.lock(path);
        }
        const std::u16string backup = keep_unclosed_log(path, time);
        std::uint64_t room = 0;
        log_folder::Limits limits;
        {
            const std::lock_guard<std::mutex> hold(stream_lock);
            room = size_limit + kClosingRoom;
            limits = folder_limits;
        }
        const log_folder::Pruned pruned = log_folder::prune(path, log_path, backup, room, limits);
        platform::open_text_for_writing(stream, path);
        {
            const std::lock_guard<std::mutex> hold(stream_lock);
            g_pluginStream = &stream;
            counted_stream = nullptr;
            // Lines queued while no log was open had nowhere to go.
            discard_queued_lines();
        }
        if (!stream.is_open() || !stream.good()) {
            return false;
        }
        log_info_line("g_pluginStream:", address_text(static_cast<std::ostream*>(&stream)));
        log_info_line(utf16_to_utf8(path), " opened on: ", time, " BUILD:", kBuildDate);
        log_info_line(kRuleLine);
        if (pruned.files > 0) {
            log_info_line("log folder: deleted ", pruned.files, " older log(s) of ", pruned.bytes,
                          " bytes");
        }
        return true;
    } catch (...) {
        return false;
    }
}

void init_log(const char* vendor, const char* product_name, bool log_flag_1, bool log_flag_2,
              std::uint16_t format_code) {
    try {
        const std::string vendor_text = vendor != nullptr ? vendor : "";
        const std::string product_text = product_name != nullptr ? product_name : "";
        const std::u16string folder =
            product_data_folder(utf8_to_utf16(vendor_text), utf8_to_utf16(product_text));
        const std::u16string log_path = log_detail::log_file_path(
            folder, product_text, log_flag_1, log_flag_2, format_code, host_base_name());

        // The previous logger's closing banner still goes to its own stream, which
        // g_pluginStream designates until the new one opens.
        auto logger = std::make_unique<ConsoleLogger>();
        ConsoleLogger* opened = logger.get();
        delete std::exchange(g_consoleLogger, logger.release());
        opened->open(log_path);
    } catch (...) {
        // Without a log the plug-in works on; every line is dropped.
    }
}

namespace log_detail {

void append(std::string& line, std::string_view text) {
    line.append(text);
}
void append(std::string& line, const std::u16string& text) {
    line.append(utf16_to_utf8(text));
}
void append(std::string& line, std::int64_t number) {
    line.append(std::to_string(number));
}
void append(std::string& line, std::uint64_t number) {
    line.append(std::to_string(number));
}

bool enabled() noexcept {
    const std::lock_guard<std::mutex> hold(stream_lock);
    return g_pluginStream != nullptr;
}

void write_line(bool error, std::string_view message, bool past_limit) noexcept {
    try {
        std::string line;
        line.reserve(32 + message.size());
        append_prefix(line, error, processor_tag(), platform::current_thread_id(),
                      platform::millisecond_time());
        line.append(message);
        // Text mode turns this into CR LF on Windows.
        line.push_back('\n');

        const std::lock_guard<std::mutex> hold(stream_lock);
        write_queued_lines();
        put_line(line, past_limit);
    } catch (...) {
        // A line that cannot be written is dropped, like any other log failure.
    }
}

std::uint64_t set_size_limit(std::uint64_t bytes) noexcept {
    const std::lock_guard<std::mutex> hold(stream_lock);
    return std::exchange(size_limit, bytes);
}

log_folder::Limits set_folder_limits(const log_folder::Limits& limits) noexcept {
    const std::lock_guard<std::mutex> hold(stream_lock);
    return std::exchange(folder_limits, limits);
}

void append_prefix(std::string& line, bool error, std::uint16_t processor_tag,
                   std::uint32_t thread_id, std::uint32_t milliseconds) {
    char prefix[48];
    const int length = std::snprintf(prefix, sizeof(prefix), "%s%4x:%4" PRIu32 ":%" PRIu32 ":",
                                     error ? "E:0x" : "I:0x", static_cast<unsigned>(processor_tag),
                                     thread_id, milliseconds);
    line.append(prefix, static_cast<std::size_t>(length));
}

std::uint16_t processor_tag() noexcept {
    std::uint16_t tag = kConstantProcessorTag;
    if (!uses_constant_processor_tag() && platform::cpuid_processor_tag(tag)) {
        return tag;
    }
    return kConstantProcessorTag;
}

std::string time_text(const std::tm& time) {
    static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto name = [](const char* const* names, int count, int index) {
        return index >= 0 && index < count ? names[index] : "???";
    };
    char text[64];
    std::snprintf(text, sizeof(text), "%.3s %.3s%3d %.2d:%.2d:%.2d %d",
                  name(kWeekdays, 7, time.tm_wday), name(kMonths, 12, time.tm_mon), time.tm_mday,
                  time.tm_hour, time.tm_min, time.tm_sec, 1900 + time.tm_year);
    return text;
}

std::u16string log_file_path(const std::u16string& folder, std::string_view product_name,
                             bool log_flag_1, bool log_flag_2, std::uint16_t format_code,
                             const std::u16string& host_name) {
    std::u16string path = folder;
    path += platform::kPathSeparator;
    append_widened(path, product_name);
    append_widened(path, format_suffix(format_code));
    path += u'_';
    path += host_name;
    if (log_flag_1 && log_flag_2) {
        path += u"_Multi";
    }
    path += u".log";
    return path;
}

} // namespace log_detail

void log_info(std::string_view text) noexcept {
    log_info_line(text);
}

void log_info_from_audio_thread(std::string_view text) noexcept {
    queue_line(false, text, nullptr);
}

void log_error_from_audio_thread(std::string_view text, std::int64_t number) noexcept {
    queue_line(true, text, &number);
}

void write_queued_log_lines() noexcept {
    try {
        const std::lock_guard<std::mutex> hold(stream_lock);
        write_queued_lines();
    } catch (...) {
        // Lines that cannot be written are dropped, like any other log failure.
    }
}

} // namespace velmora
