#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// lyreon-doctor's findings: the plug-in's opening steps walked in order with the plug-in's own
// code, each with its facts and, when it fails, what that means and what to do; the product's
// logs; the message boxes the plug-in would show now; and the verdict.

namespace doctor {

enum class Result {
    ok,
    failed,
    // Does not stop the plug-in, but something a user will meet (the editor's Product.xml).
    warning,
    // Not looked at: an earlier step failed, or the step runs only when asked.
    not_checked,
    // A listing, not a check (the logs).
    info,
};

const char* result_name(Result result);

// One fact twice: in words for people, and under a stable snake_case key with a typed value
// (a number, a boolean, a path or name as a string, an object, or null for "none") for tools.
// docs/lyreon-doctor.schema.json lists every key.
struct Fact {
    std::string name;
    std::string value;
    std::string key;
    nlohmann::ordered_json data;
};

struct Step {
    std::string id;    // stable, for tools: "install_folder", "signature", ...
    std::string title; // for people
    Result result = Result::not_checked;
    std::string summary; // one line
    std::vector<Fact> facts;
    std::string meaning; // failures and warnings: what it means
    std::string advice;  // failures and warnings: what to do
};

struct LogFile {
    std::string name;
    std::string path;
    bool crash_backup = false; // a copy of a log its process left open
    bool own = false;          // written by this run of the doctor (--load)
    std::uint64_t size = 0;
    std::int64_t modified = 0; // seconds since 1970, UTC
    bool closed = false;       // ends with the end marker "@"
    std::vector<std::string> last_lines;
};

struct BoxText {
    std::string caption;
    std::string text;
};

struct Report {
    // True when the plug-in would load the engine: every check passed, and with --load the
    // engine also opened.
    bool loads = false;
    bool load_requested = false;
    std::vector<Step> steps;
    std::string log_folder;
    std::vector<LogFile> logs;
    // What the plug-in would show now, in order; empty when it would load.
    std::vector<BoxText> boxes;
};

struct Options {
    // Load the engine and run its opening operations when every check passes.
    bool load = false;
    // How many of each log's last lines the report shows.
    std::size_t last_lines = 5;
};

// [main-thread] Walks every step. Never shows a message box: the plug-in's boxes are recorded
// while the engine is loaded. The plug-in's code runs the engine only with `options.load`.
Report diagnose(const Options& options);

// The report as plain text for a support ticket, and as JSON with the same facts, typed (see
// docs/lyreon-doctor.schema.json; `kJsonFormat` is its "format" and grows with any change that
// is not an addition).
std::string text_report(const Report& report);
std::string json_report(const Report& report);
inline constexpr int kJsonFormat = 2;

// Seconds since 1970 as "2026-12-13 05:12:26 UTC", and as RFC 3339 "2026-12-13T05:12:26Z".
std::string utc_text(std::int64_t seconds);
std::string rfc3339_text(std::int64_t seconds);

// The tool's version: the project's.
const char* version();

} // namespace doctor
