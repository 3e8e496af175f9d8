/*
 * Renders a doctor Report either as indented plain text or as an indented JSON document. Both
 * renderers take the same verdict sentence from verdict_text. text_report numbers the steps and
 * prints each one's named facts, meaning and advice. It lists log files only under the step whose
 * id is "logs". json_report emits facts by key and puts the steps, logs and message boxes in
 * separate arrays. Timestamps use utc_text for text and rfc3339_text for JSON.
 */
#include "doctor.h"

#include "plugin/product.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

namespace doctor {

// Turns seconds since the epoch into a readable UTC stamp; if gmtime cannot represent the value,
// the caller gets "unknown" instead of a date.
std::string utc_text(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    // The tool runs on one thread: the C library's shared result is safe here.
    const std::tm* parts = std::gmtime(&time);
    if (parts == nullptr) {
        return "unknown";
    }
    // With a four-digit year the format yields 23 characters, so 32 bytes leave room for the
    // terminator.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", parts);
    return text;
}

// Does the same conversion in RFC 3339 form for JSON; a time gmtime cannot represent falls back to
// the epoch, so the field still holds a timestamp.
std::string rfc3339_text(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    const std::tm* parts = std::gmtime(&time);
    if (parts == nullptr) {
        return "1970-01-01T00:00:00Z";
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", parts);
    return text;
}

namespace {

// After a successful load, the wording depends on whether --load was requested; otherwise it names
// the title of the first failed step in report order, and with no failed step only the bare
// negative verdict remains.
std::string verdict_text(const Report& report) {
    if (report.loads) {
        return report.load_requested
                   ? "the plug-in loads the engine and opens it."
                   : "the plug-in loads the engine (its opening is checked with --load).";
    }
    for (const Step& step : report.steps) {
        if (step.result == Result::failed) {
            return "the plug-in does NOT load the engine: " + step.title + " failed.";
        }
    }
    return "the plug-in does NOT load the engine.";
}

// Each tag is nine characters wide so the step numbers after it line up; the trailing return
// covers a value outside the listed enumerators.
std::string tag(Result result) {
    switch (result) {
    case Result::ok:
        return "[ok]     ";
    case Result::failed:
        return "[FAILED] ";
    case Result::warning:
        return "[warning]";
    case Result::not_checked:
        return "[-]      ";
    case Result::info:
        return "[info]   ";
    }
    return "[?]      ";
}

} // namespace

std::string text_report(const Report& report) {
    std::string text = "lyreon-doctor " + std::string(version()) + ": " +
                       kProductIdentity.product_name + " by " + kProductIdentity.vendor + "\n";
    text += "Verdict: " + verdict_text(report) + "\n\n";
    // Pre-incremented below, so the first step is numbered 1.
    int number = 0;
    for (const Step& step : report.steps) {
        text += tag(step.result) + " " + std::to_string(++number) + ". " + step.title + ": " +
                step.summary + "\n";
        for (const Fact& fact : step.facts) {
            // Facts without a display name are left out of the text form; json_report selects
            // facts by key instead.
            if (!fact.name.empty()) {
                text += "             " + fact.name + ": " + fact.value + "\n";
            }
        }
        if (!step.meaning.empty()) {
            text += "             What it means: " + step.meaning + "\n";
        }
        if (!step.advice.empty()) {
            text += "             What to do: " + step.advice + "\n";
        }
        // Log files are printed beneath the step with id "logs", and nowhere if no step has that
        // id.
        if (step.id == "logs") {
            for (const LogFile& log : report.logs) {
                // The suffix is chosen in order: this check's own log first, then crash backups
                // (no suffix), then closed versus not closed.
                text += "             " + std::string(log.crash_backup ? "crash backup " : "log ") +
                        log.name + ": " + std::to_string(log.size) + " bytes, " +
                        utc_text(log.modified) +
                        (log.own            ? ", open: this check's --load writes it"
                         : log.crash_backup ? ""
                         : log.closed       ? ", closed"
                                            : ", not closed (its host is running, or crashed)") +
                        "\n";
                for (const std::string& line : log.last_lines) {
                    text += "                 " + line + "\n";
                }
            }
        }
    }
    return text;
}

std::string json_report(const Report& report) {
    using Json = nlohmann::ordered_json;
    Json steps = Json::array();
    for (const Step& step : report.steps) {
        // A fact without a key appears only in the text form; if two facts share a key, the later
        // one's data wins.
        Json facts = Json::object();
        for (const Fact& fact : step.facts) {
            if (!fact.key.empty()) {
                facts[fact.key] = fact.data;
            }
        }
        Json entry = {{"step", step.id},
                      {"title", step.title},
                      {"result", result_name(step.result)},
                      {"summary", step.summary},
                      {"facts", facts}};
        // Empty strings become null, so JSON readers can tell an absent value from text.
        entry["meaning"] = step.meaning.empty() ? Json(nullptr) : Json(step.meaning);
        entry["advice"] = step.advice.empty() ? Json(nullptr) : Json(step.advice);
        steps.push_back(std::move(entry));
    }
    Json logs = Json::array();
    for (const LogFile& log : report.logs) {
        logs.push_back({{"name", log.name},
                        {"path", log.path},
                        {"crash_backup", log.crash_backup},
                        {"written_by_this_check", log.own},
                        {"size_bytes", log.size},
                        {"modified", rfc3339_text(log.modified)},
                        {"closed", log.closed},
                        {"last_lines", log.last_lines}});
    }
    Json boxes = Json::array();
    for (const BoxText& box : report.boxes) {
        boxes.push_back({{"caption", box.caption}, {"text", box.text}});
    }
    // ordered_json keeps the keys in the order written here.
    const Json document = {
        {"format", kJsonFormat},
        {"tool", "lyreon-doctor"},
        {"version", version()},
        {"product", kProductIdentity.product_name},
        {"vendor", kProductIdentity.vendor},
        {"loads", report.loads},
        {"load_requested", report.load_requested},
        {"verdict", verdict_text(report)},
        {"steps", steps},
        {"log_folder", report.log_folder.empty() ? Json(nullptr) : Json(report.log_folder)},
        {"logs", logs},
        {"message_boxes", boxes},
    };
    // Invalid UTF-8 (a damaged log line) is replaced, never thrown about.
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace doctor
