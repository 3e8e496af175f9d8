/*
 * Diagnoses whether the plug-in can find, verify and open its engine by retracing the plug-in's
 * own checks in order: install folder, Product.xml, engine path, engine file, signature and, on
 * request, a real load through the plug-in's factory. Each check yields a Step with a result,
 * summary, meaning and advice, plus facts that carry both a text for people and a key with a JSON
 * value for tools. Later checks depend on earlier ones: the signature needs the file opened by the
 * engine-file step, and the load runs only when every gating check passed. The logs and the
 * message boxes the plug-in would show are reported last.
 */
#include "doctor.h"

#include "engine/engine_digest.h"
#include "engine/engine_location.h"
#include "engine/wrapper.h"
#include "entry/factory.h"
#include "extensions/extensions.h"
#include "platform/code_signature.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/message_box.h"
#include "platform/registry.h"
#include "plugin/bootstrap.h"
#include "plugin/plugin.h"
#include "plugin/product.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace doctor {

namespace {

namespace fs = std::filesystem;
namespace platform = velmora::platform;
using velmora::utf16_to_utf8;

// Always eight upper-case digits after "0x", e.g. 2 gives "0x00000002"; the 16-byte buffer holds
// those 10 characters and the terminator.
std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// Two layouts: in order with a space between bytes, e.g. {0x01, 0xAB} gives "01 AB", or reversed
// without spaces, giving "AB01"; `pair` fits two digits, a space and the terminator.
std::string byte_list(const std::vector<std::uint8_t>& bytes, bool reversed) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char pair[4];
        const std::uint8_t byte = bytes[reversed ? bytes.size() - 1 - i : i];
        std::snprintf(pair, sizeof pair, reversed ? "%02X" : "%02X ", byte);
        text += pair;
    }
    // Drops the space that the last "%02X " left.
    if (!reversed && !text.empty()) {
        text.pop_back();
    }
    return text;
}

// The view the plug-in's registry reads use: x64 and ARM64X processes read the 64-bit view as
// their own; a 32-bit process under WOW64 asks for it with KEY_WOW64_64KEY.
std::string view_text(std::uint32_t access) {
    // Only the KEY_WOW64_64KEY bit picks the wording; either way the view read is the 64-bit one.
    return (access & platform::kKeyWow64_64Key) != 0
               ? "64-bit (KEY_WOW64_64KEY, a 32-bit process under WOW64)"
               : "64-bit (the process's own view)";
}

// What a system result code of the signature check means, in words.
struct CodeText {
    // Compared exactly against the check's result; the first entry with an equal code is used.
    std::uint32_t code;
    const char* name;
    const char* words;
};

// Codes missing from this table are still reported, as hexadecimal only.
constexpr CodeText kCodeTexts[] = {
    {0, "S_OK", "the signature verified"},
    {platform::kTrustNoSignature, "TRUST_E_NOSIGNATURE",
     "the file carries no signature, or none that can be read"},
    {platform::kTrustSubjectFormUnknown, "TRUST_E_SUBJECT_FORM_UNKNOWN",
     "the system cannot check files of this form"},
    {platform::kTrustProviderUnknown, "TRUST_E_PROVIDER_UNKNOWN",
     "the system's signature provider is missing"},
    {platform::kTrustExplicitDistrust, "TRUST_E_EXPLICIT_DISTRUST",
     "the signing certificate is marked as distrusted on this machine"},
    {platform::kTrustSubjectNotTrusted, "TRUST_E_SUBJECT_NOT_TRUSTED",
     "the signature is present, but this machine's policy does not trust it"},
    {platform::kCryptSecuritySettings, "CRYPT_E_SECURITY_SETTINGS",
     "the administrator's policy does not allow trusting this publisher"},
    {platform::kCryptFileError, "CRYPT_E_FILE_ERROR",
     "the file could not be read while its signature was checked"},
    {platform::kTrustBadDigest, "TRUST_E_BAD_DIGEST", "the file was changed after it was signed"},
    {platform::kTrustCertSignature, "TRUST_E_CERT_SIGNATURE", "the signature itself is damaged"},
    {platform::kCertExpired, "CERT_E_EXPIRED",
     "the signing certificate has expired or is not valid yet"},
    {platform::kCertChaining, "CERT_E_CHAINING",
     "no chain from the signing certificate to a trusted root could be built"},
    {platform::kCertUntrustedRoot, "CERT_E_UNTRUSTEDROOT",
     "the signing certificate chains to a root that this machine does not trust"},
    {platform::kCertWrongUsage, "CERT_E_WRONG_USAGE",
     "the signing certificate is not meant for signing code"},
    {platform::kCertRevoked, "CERT_E_REVOKED", "the signing certificate has been revoked"},
    {platform::kOutOfMemory, "E_OUTOFMEMORY", "the check ran out of memory"},
    {0x00000002, "ERROR_FILE_NOT_FOUND", "the file was not found"},
};

// Linear scan; nullptr for an unknown code, which callers turn into a bare hex text or JSON nulls.
const CodeText* code_text(std::uint32_t code) {
    for (const CodeText& text : kCodeTexts) {
        if (text.code == code) {
            return &text;
        }
    }
    return nullptr;
}

// "0x800B0100 TRUST_E_NOSIGNATURE (the file carries no signature ...)".
std::string code_fact(std::uint32_t code) {
    // Known code 2 gives "0x00000002 ERROR_FILE_NOT_FOUND (the file was not found)"; an unknown
    // code gives only its hex.
    const CodeText* text = code_text(code);
    return text != nullptr ? hex32(code) + " " + text->name + " (" + text->words + ")"
                           : hex32(code);
}

// Meant to stand inside a sentence, so an unknown code still reads as one: "the system reported
// 0x...".
std::string code_words(std::uint32_t code) {
    const CodeText* text = code_text(code);
    return text != nullptr ? text->words : "the system reported " + hex32(code);
}

// Shared advice, used alone or with more text by several steps.
constexpr const char* kReinstallEngine =
    "Reinstall the Quorval Engine with the maker's own installer.";
// Used as the last resort wherever the cause cannot be named from here.
constexpr const char* kSendBundle =
    "Send the support bundle (lyreon-doctor --bundle FILE.zip) to Velmora Sonics support.";

// What to do about a refused signature, by the system's result code.
std::string signature_advice(std::uint32_t code) {
    // Codes that mean the file's bytes or signature are wrong share one piece of advice; the
    // certificate-chain cases differ between the Windows build and the others; any code not listed
    // falls to the default.
    switch (code) {
    case platform::kTrustNoSignature:
    case platform::kTrustBadDigest:
    case platform::kTrustCertSignature:
    case platform::kCryptFileError:
        return std::string(kReinstallEngine) +
               " If the refusal comes back, a program on this machine (security software, a "
               "patcher) changes the engine's file: exclude the engine's folder from it.";
#if defined(_WIN32)
    case platform::kCertUntrustedRoot:
    case platform::kCertChaining:
    case platform::kCertExpired:
        return "Run Windows Update (it renews the machine's root certificates) and connect to "
               "the internet once, then run this check again. If the refusal stays, the engine "
               "file does not come from the maker. " +
               std::string(kReinstallEngine);
#else
    case platform::kCertUntrustedRoot:
    case platform::kCertChaining: {
        // The file the check itself reads, where this build has one.
        const platform::TrustAnchors anchors = platform::build_trust_anchors();
        // Without an anchor file the sentence simply has no parenthesis.
        const std::string where =
            anchors.file != nullptr ? std::string(" (") + anchors.file + ")" : std::string();
        return "The check trusts the maker's root certificate through the trust anchors that "
               "Bravuna Lyreon's package installed" +
               where +
               ": reinstall the package to restore them, then run this check again. If the "
               "refusal stays, the engine file does not come from the maker. " +
               std::string(kReinstallEngine);
    }
    case platform::kCertExpired:
        return "Check the system clock (date, time and time zone; `timedatectl` shows them): a "
               "wrong clock makes the maker's certificate look not valid yet or no longer valid. "
               "If the clock is right, install the current Quorval Engine from the maker.";
#endif
    case platform::kTrustExplicitDistrust:
    case platform::kCertRevoked:
        return "The maker's certificate was withdrawn or is blocked on this machine: install the "
               "current Quorval Engine from the maker, and ask the machine's administrator "
               "whether the certificate is blocked on purpose.";
    case platform::kTrustSubjectNotTrusted:
    case platform::kCryptSecuritySettings:
        return "The machine's policy forbids this publisher: ask the administrator to allow "
               "code signed by Velmora Sonics, Inc.";
    // Unlisted codes, including 0, get the general reinstall and send-the-bundle advice.
    default:
        return std::string(kReinstallEngine) + " " + kSendBundle;
    }
}

// Wording for the report text; `decided_step_key` gives the matching JSON key for the same step.
std::string decided_step_name(velmora::SignatureReport::Step step) {
    using Step = velmora::SignatureReport::Step;
    switch (step) {
    case Step::system_version:
        return "the system version query";
    case Step::file_signature:
        return "the file-signature query";
    case Step::serial_length:
        return "the signer's serial length";
    case Step::pinned_serial:
        return "the maker's pinned certificates";
    case Step::trust:
        return "the trust verification";
    }
    // Reached only by a value outside the enumeration.
    return "unknown";
}

// The same, for tools.
const char* decided_step_key(velmora::SignatureReport::Step step) {
    using Step = velmora::SignatureReport::Step;
    // Stable keys for the JSON report, one per step, in the same order as `decided_step_name`.
    switch (step) {
    case Step::system_version:
        return "system_version";
    case Step::file_signature:
        return "file_signature";
    case Step::serial_length:
        return "serial_length";
    case Step::pinned_serial:
        return "pinned_serial";
    case Step::trust:
        return "trust";
    }
    return "unknown";
}

std::string without_final_line_feed(std::string text) {
    // Strips every trailing CR and LF, e.g. "refused\r\n" becomes "refused", so the check's
    // message fits on one line of the report.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

void add(Step& step, std::string name, std::string text, std::string key,
         nlohmann::ordered_json data) {
    // A fact holds a name and a text for the report text and a key and a JSON value for tools;
    // `add_data` leaves the first two empty.
    step.facts.push_back({std::move(name), std::move(text), std::move(key), std::move(data)});
}

// A fact for tools only, which the text already says in other words.
void add_data(Step& step, std::string key, nlohmann::ordered_json data) {
    // Used where the text facts already show the same value in words, e.g. the readable flag
    // beside "exists".
    add(step, {}, {}, std::move(key), std::move(data));
}

// A system result code for tools: its number, as hexadecimal, its name and its meaning.
nlohmann::ordered_json code_data(std::uint32_t code) {
    const CodeText* text = code_text(code);
    // Code 2 gives {"code": 2, "hex": "0x00000002", "name": "ERROR_FILE_NOT_FOUND", "meaning":
    // "the file was not found"}; an unknown code keeps its number and hex, with null name and
    // meaning.
    return {{"code", code},
            {"hex", hex32(code)},
            {"name", text != nullptr ? nlohmann::ordered_json(text->name) : nullptr},
            {"meaning", text != nullptr ? nlohmann::ordered_json(text->words) : nullptr}};
}

std::string path_text(const std::u16string& path) {
    return utf16_to_utf8(path);
}

// Where a registry lookup read, and what keeps the POSIX stand-in's file from being read.
platform::MachineRegistryFile registry_facts(Step& step, const velmora::RegistryLookup& lookup) {
    // An empty path means the system registry is read; otherwise a file takes its place, and
    // `problem` tells why that file could not be read fully. The file is returned so that a
    // missing value can be explained by it.
    platform::MachineRegistryFile file = platform::machine_registry_file();
    add(step, "registry", utf16_to_utf8(platform::machine_registry_location()), "registry",
        file.path.empty() ? "HKEY_LOCAL_MACHINE" : "file");
    add_data(step, "registry_file",
             file.path.empty() ? nlohmann::ordered_json(nullptr)
                               : nlohmann::ordered_json(path_text(file.path)));
    if (!file.problem.empty()) {
        add(step, "registry file problem", file.problem, "registry_file_problem", file.problem);
    }
    add(step, "key", utf16_to_utf8(lookup.key), "key", utf16_to_utf8(lookup.key));
    add(step, "value", utf16_to_utf8(lookup.value_name), "value_name",
        utf16_to_utf8(lookup.value_name));
    // JSON keeps only whether the WOW64 bit was set, as a boolean.
    add(step, "view", view_text(lookup.access), "wow64_64key",
        (lookup.access & platform::kKeyWow64_64Key) != 0);
    return file;
}

// A value that is not there: when the registry file cannot be read, or stops early, the file and
// why, since that is the cause to fix.
void value_missing(Step& step, const platform::MachineRegistryFile& file,
                   const std::string& advice) {
    // The caller's advice and the plain summary stand unless the registry file has a problem,
    // which then replaces summary, meaning and advice.
    step.result = Result::failed;
    step.advice = advice;
    if (file.problem.empty()) {
        step.summary = "not registered: the value is missing";
        return;
    }
    const std::string name = path_text(file.path);
    // A problem text beginning with "line " means the file was read but stopped at that line; any
    // other text means the file could not be used at all, and the two sentences are worded
    // differently.
    const bool unread = file.problem.rfind("line ", 0) != 0;
    step.summary =
        unread ? "not registered: the registry file " + name + " cannot be used: " + file.problem
               : "not registered: the value is missing; in the registry file " + name + ", " +
                     file.problem;
    // Callers set their own meaning only when this left it empty, so a registry-file cause takes
    // precedence.
    step.meaning = "The installers' values are read from the registry file " + name +
                   (unread ? ", and " + file.problem : ": " + file.problem) + ".";
    step.advice = "Reinstall Bravuna Lyreon's package, which installs " + name +
                  ", or set VELMORA_REGISTRY_FILE to the registry file in use; then run this "
                  "check again.";
}

Step install_folder_step(const velmora::RegistryLookup& lookup) {
    // Starts as ok, and the registry facts are added before the outcome is known.
    Step step{"install_folder", "Install folder", Result::ok, {}, {}, {}, {}};
    const platform::MachineRegistryFile file = registry_facts(step, lookup);
    if (lookup.found) {
        // The registered folder itself is the summary; `product_folder_of` derives the folder the
        // engine is given.
        step.summary = utf16_to_utf8(lookup.text);
        add(step, "base_dir", utf16_to_utf8(lookup.text), "base_dir", utf16_to_utf8(lookup.text));
        const std::string folder = utf16_to_utf8(product_folder_of(lookup.text));
        add(step, "product folder (as the engine gets it)", folder, "product_folder", folder);
        return step;
    }
    value_missing(step, file, "Reinstall Bravuna Lyreon with its installer, as an administrator.");
    if (step.meaning.empty()) {
        step.meaning = "Bravuna Lyreon's installer did not register the product's folder, or it "
                       "was removed. The plug-in stops here and the host shows an instrument that "
                       "does nothing.";
    }
    // A value found in the 32-bit view then overrides the summary, meaning and advice set by
    // value_missing, including a registry-file explanation; the result stays failed.
    std::u16string other_view;
    if (platform::read_machine_registry_text(lookup.key, lookup.value_name,
                                             platform::kKeyRead | platform::kKeyWow64_32Key,
                                             other_view)) {
        step.summary = "not in the 64-bit view; the 32-bit view has it";
        add(step, "32-bit view (WOW6432Node)", utf16_to_utf8(other_view), "wow6432node_value",
            utf16_to_utf8(other_view));
        step.meaning = "A 32-bit installer wrote the value into the 32-bit view, where the 64-bit "
                       "plug-in does not look.";
        step.advice = "Uninstall, then install Bravuna Lyreon with its 64-bit installer.";
    }
    return step;
}

Step product_xml_step(const velmora::RegistryLookup& install_folder) {
    // Not checked when there is no install folder, since the file's path is derived from it.
    Step step{"product_xml", "Product.xml", Result::not_checked, {}, {}, {}, {}};
    if (!install_folder.found) {
        step.summary = "not checked: no install folder";
        return step;
    }
    const std::u16string folder = product_folder_of(install_folder.text);
    // Joined with "/", e.g. folder F gives "F/Product.xml".
    const std::u16string file = folder + u"/Product.xml";
    add(step, "file", utf16_to_utf8(file), "file", utf16_to_utf8(file));
    const bool folder_exists = platform::path_exists(folder);
    const bool file_exists = platform::path_exists(file);
    add(step, "folder exists", folder_exists ? "yes" : "no", "folder_exists", folder_exists);
    add(step, "file exists", file_exists ? "yes" : "no", "file_exists", file_exists);
    // Only existence decides the result; the file's content is not read.
    if (file_exists) {
        step.result = Result::ok;
        step.summary = utf16_to_utf8(file);
        return step;
    }
    // A warning rather than a failure, since the plug-in still loads without the file.
    step.result = Result::warning;
    step.summary =
        folder_exists ? "missing in the install folder" : "the install folder is missing";
    step.meaning = "The plug-in loads without it, but the engine's editor reads this file: the "
                   "instrument's window stays empty or does not open.";
    step.advice = "Reinstall Bravuna Lyreon with its installer.";
    return step;
}

Step engine_path_step(const velmora::RegistryLookup& lookup) {
    Step step{"engine_path", "Engine path", Result::ok, {}, {}, {}, {}};
    const platform::MachineRegistryFile file = registry_facts(step, lookup);
    // Same pattern as the install-folder step: the missing value is explained from the registry
    // file, then the 32-bit view is tried.
    if (!lookup.found) {
        value_missing(step, file,
                      "Install the Quorval Engine with its own installer (it comes with Bravuna "
                      "Lyreon), as an administrator.");
        if (step.meaning.empty()) {
            step.meaning = "The Quorval Engine is not installed, or its installer did not "
                           "register it. The plug-in cannot make a sound without it.";
        }
        std::u16string other_view;
        if (platform::read_machine_registry_text(lookup.key, lookup.value_name,
                                                 platform::kKeyRead | platform::kKeyWow64_32Key,
                                                 other_view)) {
            step.summary = "not in the 64-bit view; the 32-bit view has it";
            add(step, "32-bit view (WOW6432Node)", utf16_to_utf8(other_view), "wow6432node_value",
                utf16_to_utf8(other_view));
            step.meaning = "A 32-bit engine installer wrote the value into the 32-bit view, "
                           "where the 64-bit plug-in does not look.";
            step.advice = "Install the 64-bit Quorval Engine.";
        }
        return step;
    }
    // Found: only the registered text is reported; whether a file is there is the engine-file
    // step's check.
    step.summary = utf16_to_utf8(lookup.text);
    add(step, "path", utf16_to_utf8(lookup.text), "path", utf16_to_utf8(lookup.text));
    return step;
}

Step engine_file_step(const std::u16string& path, platform::LibraryFile& file) {
    Step step{"engine_file", "Engine file", Result::ok, {}, {}, {}, {}};
    const std::string path_text = utf16_to_utf8(path);
    add(step, "path", path_text, "path", path_text);
    // Refused before any open, so `file` stays closed and diagnose reports the signature as not
    // checked.
    if (!platform::is_absolute_path(path)) {
        step.result = Result::failed;
        step.summary = "the registered path is not a full path";
        step.meaning = "The plug-in loads only an engine named by its full path: a relative path "
                       "could name another file than the one that was checked.";
        step.advice = kReinstallEngine;
        return step;
    }
    // On a failed open `file` stays closed as well; `exists` separates a missing path from one
    // naming a folder or an unreadable file.
    if (!file.open(path)) {
        const bool exists = platform::path_exists(path);
        step.result = Result::failed;
        add(step, "exists", exists ? "yes, but not as a readable regular file" : "no", "exists",
            exists);
        add_data(step, "readable", false);
        step.summary = exists ? "not a readable regular file" : "missing";
        step.meaning = exists ? "The registered path names something that is not a readable "
                                "library file (a folder, or a file this user may not read)."
                              : "The engine's file was removed or moved after it was installed.";
        step.advice = std::string(kReinstallEngine) +
                      " If the engine lives elsewhere now, its installer must register the new "
                      "place.";
        return step;
    }
    const platform::LibraryFile::Identity& identity = file.identity();
    // The digest text is empty when the file could not be hashed, giving "(unreadable)" in the
    // text and null in the JSON; the JSON value omits the text's first two characters.
    const std::string digest = velmora::engine_file_digest_text(file);
    const std::int64_t modified = platform::modified_unix_seconds(identity);
    add(step, "exists", "yes", "exists", true);
    add_data(step, "readable", true);
    add(step, "size", std::to_string(identity.size) + " bytes", "size_bytes", identity.size);
    add(step, "last change", utc_text(modified), "modified", rfc3339_text(modified));
    add(step, "SHA-256 (as the log writes it)", digest.empty() ? "(unreadable)" : digest, "sha256",
        digest.empty() ? nlohmann::ordered_json(nullptr)
                       : nlohmann::ordered_json(digest.substr(2)));
    // e.g. "1234 bytes, SHA-256 " followed by the digest as the log writes it.
    step.summary = std::to_string(identity.size) + " bytes, SHA-256 " +
                   (digest.empty() ? std::string("unreadable") : digest);
    return step;
}

Step signature_step(const platform::LibraryFile& file) {
    Step step{"signature", "Signature", Result::ok, {}, {}, {}, {}};
    // Zero-filled to the full capacity, so whatever the check does not write stays a terminator.
    std::u16string message(velmora::kSignatureMessageCapacity, u'\0');
    velmora::SignatureReport found;
    const bool accepted = velmora::verifyEngineSignature(file, message.data(), found);
    // Cut at the first NUL, so a check that wrote no message leaves an empty string.
    message.resize(std::char_traits<char16_t>::length(message.c_str()));
    const std::string message_text = without_final_line_feed(utf16_to_utf8(message));

    using Json = nlohmann::ordered_json;
    const auto text_or_null = [](const std::u16string& text) {
        return text.empty() ? Json(nullptr) : Json(utf16_to_utf8(text));
    };
    add(step, "decided by", decided_step_name(found.decided_by), "decided_by",
        decided_step_key(found.decided_by));
    add(step, "file-signature query", code_fact(found.file_signature_result),
        "file_signature_query", code_data(found.file_signature_result));
    add(step, "signer subject",
        found.signer_subject.empty() ? "(no certificate)" : utf16_to_utf8(found.signer_subject),
        "signer_subject", text_or_null(found.signer_subject));
    add(step, "signer issuer",
        found.signer_issuer.empty() ? "(no certificate)" : utf16_to_utf8(found.signer_issuer),
        "signer_issuer", text_or_null(found.signer_issuer));
    if (!found.signer_serial.empty()) {
        // The serial is shown twice: as stored, least significant byte first with spaces, and
        // reversed without spaces as certificate viewers show it; JSON keeps only the reversed
        // form.
        const std::string shown = byte_list(found.signer_serial, true);
        add(step, "signer serial (least significant byte first, as the pinned list holds it)",
            byte_list(found.signer_serial, false), {}, nullptr);
        add(step, "signer serial (as certificate viewers show it)", shown, "signer_serial", shown);
        add(step, "serial length",
            std::to_string(found.signer_serial.size()) + " bytes (12 expected)",
            "signer_serial_bytes", found.signer_serial.size());
    } else {
        add(step, "signer serial", "(no certificate)", "signer_serial", nullptr);
        add_data(step, "signer_serial_bytes", nullptr);
    }
    // Pins were compared only when the decision came at the pinned-serial step or at the trust
    // step after it; an earlier decision never reached the pin list.
    const bool pins_checked = found.decided_by == velmora::SignatureReport::Step::pinned_serial ||
                              found.decided_by == velmora::SignatureReport::Step::trust;
    // `pinned_index` counts from 0 and is shown from 1: index 1 reads "matches pin 2 of 3". JSON
    // gives the 1-based pin number, 0 for no match and null when nothing was compared.
    add(step, "pinned certificate",
        !pins_checked ? "not compared"
        : found.pinned_index >= 0
            ? "matches pin " + std::to_string(found.pinned_index + 1) + " of 3 (" +
                  byte_list(velmora::pinnedSerial(found.pinned_index), false) + ")"
            : "matches none of the 3 pins",
        "pinned_certificate",
        !pins_checked ? Json(nullptr) : Json(found.pinned_index >= 0 ? found.pinned_index + 1 : 0));
    // Null in JSON when the trust verification did not run; otherwise the code's data plus the
    // thread's last error.
    Json trust = nullptr;
    if (found.trust_checked) {
        trust = code_data(found.trust_result);
        trust["last_error"] = found.trust_last_error;
    }
    add(step, "trust verification",
        !found.trust_checked ? "not run"
        // After a success the thread's last error is whatever the system left there.
        : found.trust_result == 0
            ? code_fact(found.trust_result)
            : code_fact(found.trust_result) + ", last error " + hex32(found.trust_last_error),
        "trust_verification", trust);
    add(step, "check's message (as the log writes it)", message_text, "check_message",
        message_text);

    // The two acceptance wordings are chosen by whether the check wrote a message.
    if (accepted) {
        step.summary = message_text.empty()
                           ? "accepted: an old system's certificate condition is let through"
                           : "verified; signer is one of the maker's certificates";
        return step;
    }
    // Refused: the step that decided picks the summary, meaning and advice.
    step.result = Result::failed;
    using Decided = velmora::SignatureReport::Step;
    switch (found.decided_by) {
    case Decided::system_version:
        step.summary = "refused: the system's version could not be read";
        step.meaning = "The check cannot run, so the plug-in does not load the engine.";
        step.advice = kSendBundle;
        break;
    case Decided::file_signature:
    case Decided::trust: {
        // At the trust step its own result is the cause; at the file-signature step it is the file
        // query's result. Code 2 at the trust step gives "refused at the trust verification: the
        // file was not found (0x00000002)".
        const std::uint32_t code =
            found.decided_by == Decided::trust ? found.trust_result : found.file_signature_result;
        step.summary = "refused at " + decided_step_name(found.decided_by) + ": " +
                       code_words(code) + " (" + hex32(code) + ")";
        step.meaning = "The plug-in loads only an engine file exactly as the maker signed it; "
                       "here " +
                       code_words(code) + ".";
        step.advice = signature_advice(code);
        break;
    }
    case Decided::serial_length:
        // e.g. a 20-byte serial gives "refused: the signer's serial has 20 bytes; the maker's
        // certificates have 12".
        step.summary = "refused: the signer's serial has " +
                       std::to_string(found.signer_serial.size()) +
                       " bytes; the maker's certificates have 12";
        step.meaning = "The file is signed, but not with one of the maker's certificates.";
        step.advice = kReinstallEngine;
        break;
    case Decided::pinned_serial:
        step.summary = "refused: the signer is not one of the maker's certificates";
        step.meaning = "The file is signed, but with a certificate whose serial matches none of "
                       "the three the plug-in trusts.";
        step.advice = kReinstallEngine;
        break;
    }
    return step;
}

// The plug-in's boxes, recorded instead of shown while the doctor runs the plug-in's code.
std::vector<BoxText>* recorded_boxes = nullptr;

// The box's flags are ignored; with no recorder set the box is dropped, not shown.
void record_box(const std::u16string& text, const std::u16string& caption, std::uint32_t) {
    if (recorded_boxes != nullptr) {
        recorded_boxes->push_back({utf16_to_utf8(caption), utf16_to_utf8(text)});
    }
}

// Scoped swap of the message-box handler: construction installs `record_box` and points it at the
// caller's vector, and destruction clears the pointer and restores the previous handler. Copies
// are deleted because each copy would restore the handler again.
class RecordedBoxes {
public:
    explicit RecordedBoxes(std::vector<BoxText>& boxes)
        : previous_(platform::set_message_box_handler(record_box)) {
        recorded_boxes = &boxes;
    }
    ~RecordedBoxes() {
        recorded_boxes = nullptr;
        platform::set_message_box_handler(previous_);
    }
    RecordedBoxes(const RecordedBoxes&) = delete;
    RecordedBoxes& operator=(const RecordedBoxes&) = delete;

private:
    platform::MessageBoxHandler previous_;
};

// A host with no extensions (every lookup returns nullptr) and request callbacks that do nothing:
// enough for the plug-in's init to run, with nothing asked of the host.
const clap_host_t kHost = {
    CLAP_VERSION_INIT,
    nullptr,
    "lyreon-doctor",
    "Velmora Sonics, Inc",
    "",
    LYREON_DOCTOR_VERSION,
    [](const clap_host_t*, const char*) -> const void* { return nullptr; },
    [](const clap_host_t*) {},
    [](const clap_host_t*) {},
    [](const clap_host_t*) {},
};

// Runs the plug-in's own init on an instance made by its factory, as a host would, and reads
// what the engine told it; the instance is destroyed again, which closes the engine. `boxes`
// holds the boxes the plug-in showed (the caller records them).
Step load_step(const std::vector<BoxText>& boxes) {
    Step step{"load", "Engine load", Result::ok, {}, {}, {}, {}};
    // The entry is initialised with an empty path, and every return below calls entry_deinit to
    // match.
    entry_init("");
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry_get_factory(CLAP_PLUGIN_FACTORY_ID));
    // The instance is created from the plug-in's own descriptor id, as a host would after
    // scanning.
    const clap_plugin_t* plugin =
        factory != nullptr ? factory->create_plugin(factory, &kHost, plugin_descriptor.id)
                           : nullptr;
    if (plugin == nullptr) {
        entry_deinit();
        step.result = Result::failed;
        step.summary = "the plug-in made no instance";
        step.advice = kSendBundle;
        return step;
    }
    // init runs the plug-in's own engine load; any box it shows goes to the recorder, not to the
    // screen.
    const bool initialised = plugin->init(plugin);
    const my_plug_t* plug = plugin_from(plugin);
    // Success needs init to return true and an engine to be attached to the instance.
    if (initialised && plug != nullptr && plug->engine != nullptr) {
        const velmora::NERUWrapper& engine = *plug->engine;
        const std::uint32_t params = params_extension.count(plugin);
        const EngineInfo& info = engine.engine_info;
        const auto& product = engine.product_info;
        add(step, "details", engine.engine_details, "details", engine.engine_details);
        add(step, "engine information",
            std::to_string(info.info_value) + "," + info.info_text + "," + info.info_details,
            "engine_information",
            {{"value", info.info_value},
             {"text", std::string(info.info_text)},
             {"details", std::string(info.info_details)}});
        add(step, "product id", std::to_string(product.product_id), "product_id",
            product.product_id);
        add(step, "product", std::string(product.title) + " - " + product.label, "product",
            {{"title", std::string(product.title)}, {"label", std::string(product.label)}});
        add(step, "product slots", std::to_string(product.slot_count), "product_slots",
            product.slot_count);
        add(step, "product url", product.url, "product_url", std::string(product.url));
        add(step, "parameters", std::to_string(params), "parameters", params);
        step.summary = std::string(engine.engine_details) + "; " + engine.product_info.title +
                       "; " + std::to_string(params) + " parameters";
    } else {
        step.result = Result::failed;
        // The last recorded box is taken as the error, and its text picks one of three
        // explanations.
        const std::string error = boxes.empty() ? std::string() : boxes.back().text;
        add(step, "error", error, "error", error);
        if (error == velmora::kEngineExportMissingText) {
            step.summary = "refused: the library has no " QUORVAL_EXPORT_NAME " export";
            step.meaning = "The file is signed by the maker, but it is not the engine library.";
            step.advice = kReinstallEngine;
        } else if (error.rfind("LoadLibraryExA(", 0) == 0) {
            step.summary = "the system could not load the library: " + error;
            step.meaning = "Windows refused to load the engine: a library it needs is missing, "
                           "or the file is for another processor.";
            step.advice = std::string(kReinstallEngine) + " " + kSendBundle;
        } else {
            step.summary = "the engine refused to open: " + error;
            step.meaning = "The engine was loaded but failed one of its opening operations.";
            step.advice = std::string(kReinstallEngine) + " " + kSendBundle;
        }
    }
    // Destroying the instance closes the engine; the entry is deinitialised only after that.
    plugin->destroy(plugin);
    entry_deinit();
    return step;
}

// Lists the product's logs and crash backups in `folder`, newest first. `loaded` tells that this
// run's plug-in instance opened the process log.
std::vector<LogFile> list_logs(const std::u16string& folder, std::size_t line_count, bool loaded) {
    std::vector<LogFile> logs;
    // The file name of any log of this product starts with the product name and format suffix.
    const std::u16string any_host = velmora::log_detail::log_file_path(
        u"", kProductIdentity.product_name, kProductIdentity.log_flag_1,
        kProductIdentity.log_flag_2, kFormatCode, u"");
    // Built with no folder and no host name, then stripped of its first character and last four,
    // leaving the part that begins every host's log name.
    const std::string prefix = utf16_to_utf8(any_host.substr(1, any_host.size() - 1 - 4));
    const std::u16string own = velmora::log_detail::log_file_path(
        u"", kProductIdentity.product_name, kProductIdentity.log_flag_1,
        kProductIdentity.log_flag_2, kFormatCode, velmora::host_base_name());
    // This process's own log name, used to mark it only when this run's load opened it.
    const std::string own_name = utf16_to_utf8(own.substr(1));

    // Plain files only, as the log folder's own calls take them: what a link under a log's name
    // leads to is no log of the product, and never goes into a support bundle.
    std::set<std::u16string> plain;
    // Names from the platform's listing, which takes plain files only; directory entries not in
    // this set are skipped.
    for (const platform::FolderFile& file : platform::list_files(folder)) {
        plain.insert(file.name);
    }
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(folder), error)) {
        const std::string name = utf16_to_utf8(entry.path().filename().u16string());
        // A log must be a listed plain file, start with the product's prefix and end in ".log";
        // anything else in the folder is ignored.
        if (plain.count(entry.path().filename().u16string()) == 0 || name.rfind(prefix, 0) != 0 ||
            name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) {
            continue;
        }
        LogFile log;
        log.name = name;
        log.path = utf16_to_utf8(entry.path().u16string());
        // A name containing ".log_" anywhere counts as a crash backup.
        log.crash_backup = name.find(".log_") != std::string::npos;
        log.own = loaded && name == own_name;
        log.size = entry.file_size(error);
        const auto written = entry.last_write_time(error);
        // An error from reading the size or time skips the file.
        if (error) {
            // Gone meanwhile (a host that removes its logs): nothing to show.
            continue;
        }
        // Converted from the file clock to system time, then to whole seconds since 1970.
        log.modified = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::file_clock::to_sys(written).time_since_epoch())
                           .count();
        // The end of the file is enough for its last lines and its end marker.
        std::ifstream stream(entry.path(), std::ios::binary);
        constexpr std::uint64_t kTail = 16384;
        // A 50000-byte log is read from byte 33616, its last 16384 bytes; a log of at most 16384
        // bytes is read whole.
        const std::uint64_t start = log.size > kTail ? log.size - kTail : 0;
        stream.seekg(static_cast<std::streamoff>(start));
        const std::string tail((std::istreambuf_iterator<char>(stream)),
                               std::istreambuf_iterator<char>());
        // The log counts as closed only when its last byte is '@'.
        log.closed = !tail.empty() && tail.back() == '@';
        std::vector<std::string> lines;
        std::size_t begin = 0;
        // Splits on LF, strips a trailing CR from each piece and drops empty lines.
        while (begin < tail.size()) {
            std::size_t end = tail.find('\n', begin);
            if (end == std::string::npos) {
                end = tail.size();
            }
            std::string line = tail.substr(begin, end - begin);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty()) {
                lines.push_back(std::move(line));
            }
            begin = end + 1;
        }
        // A cut first line is no line.
        if (start > 0 && !lines.empty()) {
            lines.erase(lines.begin());
        }
        // Keeps the last `line_count` lines, or all of them when fewer; 0 keeps none.
        const std::size_t keep = std::min(line_count, lines.size());
        log.last_lines.assign(lines.end() - static_cast<std::ptrdiff_t>(keep), lines.end());
        logs.push_back(std::move(log));
    }
    // Newest first; equal times are ordered by name, so the order does not depend on the folder
    // listing's order.
    std::sort(logs.begin(), logs.end(), [](const LogFile& a, const LogFile& b) {
        return a.modified != b.modified ? a.modified > b.modified : a.name < b.name;
    });
    return logs;
}

Step logs_step(Report& report, std::size_t line_count, bool loaded) {
    // Always `info`: logs explain but never fail the diagnosis.
    Step step{"logs", "Logs", Result::info, {}, {}, {}, {}};
    const std::u16string folder =
        velmora::product_data_folder_path(velmora::utf8_to_utf16(kProductIdentity.vendor),
                                          velmora::utf8_to_utf16(kProductIdentity.product_name));
    // Set even when there is no folder, so the report always has the field.
    report.log_folder = utf16_to_utf8(folder);
    add(step, "folder", folder.empty() ? "(no application data folder)" : report.log_folder,
        "folder",
        folder.empty() ? nlohmann::ordered_json(nullptr)
                       : nlohmann::ordered_json(report.log_folder));
    // Without an existing folder `report.logs` is left as it was, which is empty for a new report.
    if (!folder.empty() && platform::path_exists(folder)) {
        report.logs = list_logs(folder, line_count, loaded);
    }
    const auto backups = std::count_if(report.logs.begin(), report.logs.end(),
                                       [](const LogFile& log) { return log.crash_backup; });
    // e.g. 5 files of which 2 are crash backups give "3 log(s), 2 crash backup(s) in" and the
    // folder.
    step.summary = std::to_string(report.logs.size() - static_cast<std::size_t>(backups)) +
                   " log(s), " + std::to_string(backups) + " crash backup(s) in " +
                   (folder.empty() ? std::string("(no folder)") : report.log_folder);
    if (backups > 0) {
        step.meaning = "A crash backup is the log of a host process that ended without closing "
                       "the plug-in: the host crashed or was ended.";
        step.advice = "If the crashes go on, " + std::string(kSendBundle);
    }
    return step;
}

// The boxes the plug-in shows for the first failing check, in its order and with its texts.
std::vector<BoxText> boxes_for(const std::vector<Step>& steps, const std::u16string& path) {
    // Walks the steps in order and stops at the first failed one among the four that make the
    // plug-in show a box; any other failed step is passed over.
    const std::string caption = utf16_to_utf8(message_box_caption(kProductIdentity));
    const std::string path_text = utf16_to_utf8(path);
    for (const Step& step : steps) {
        if (step.result != Result::failed) {
            continue;
        }
        if (step.id == "install_folder") {
            return {{caption, utf16_to_utf8(kInstallFolderMissingText)}};
        }
        // A missing engine path gives two boxes: the engine-missing box, then the plug-in's own
        // one with an empty path.
        if (step.id == "engine_path") {
            return {{utf16_to_utf8(velmora::kEngineMissingCaption),
                     utf16_to_utf8(velmora::kEngineMissingText)},
                    {caption, velmora::engineNotFoundText("")}};
        }
        if (step.id == "engine_file") {
            return {{caption, velmora::engineNotFoundText(path_text)}};
        }
        if (step.id == "signature") {
            return {{caption, velmora::engineInvalidText(path_text)}};
        }
    }
    return {};
}

// Reads `report.boxes` and `report.loads`, so diagnose calls it only after setting both.
Step boxes_step(const Report& report) {
    Step step{"message_box", "Message box", Result::info, {}, {}, {}, {}};
    // With no boxes the wording depends on whether the plug-in is expected to load.
    if (report.boxes.empty()) {
        step.summary = report.loads ? "none: the plug-in shows no message box"
                                    : "none up to the engine's load";
        return step;
    }
    // The boxes themselves are the report's "message_boxes".
    for (const BoxText& box : report.boxes) {
        // Each box becomes a text fact with no JSON key.
        add(step, box.caption, box.text, {}, nullptr);
    }
    // The first box is quoted, and the last as well when there is more than one.
    step.summary = "\"" + report.boxes.front().text + "\"";
    if (report.boxes.size() > 1) {
        step.summary += ", then \"" + report.boxes.back().text + "\"";
    }
    return step;
}

} // namespace

// Stable names for tools; "unknown" only for a value outside the enumeration.
const char* result_name(Result result) {
    switch (result) {
    case Result::ok:
        return "ok";
    case Result::failed:
        return "failed";
    case Result::warning:
        return "warning";
    case Result::not_checked:
        return "not_checked";
    case Result::info:
        return "info";
    }
    return "unknown";
}

const char* version() {
    return LYREON_DOCTOR_VERSION;
}

// Runs every check in the plug-in's order with message boxes recorded, then reports the logs and
// the boxes last, since those depend on what came before.
Report diagnose(const Options& options) {
    Report report;
    report.load_requested = options.load;
    // Declared before the recorder that points at it, so it is destroyed after the recorder has
    // cleared that pointer.
    std::vector<BoxText> load_boxes;
    // Nothing below shows a box; the safety net records any the plug-in's code would show.
    const RecordedBoxes no_boxes(load_boxes);

    const velmora::RegistryLookup install_folder = lookup_install_folder(kProductIdentity);
    report.steps.push_back(install_folder_step(install_folder));
    report.steps.push_back(product_xml_step(install_folder));

    const velmora::RegistryLookup engine_path = velmora::lookupEngineLibrary();
    report.steps.push_back(engine_path_step(engine_path));

    // Starts from the two registry lookups; the file and signature checks can only turn it false.
    bool checks_pass = install_folder.found && engine_path.found;
    {
        // Held from its first look to the signature's, as the plug-in holds it.
        platform::LibraryFile file;
        // `file` lives only in this block: engine_file_step opens it, signature_step checks the
        // same open file, and it is closed before the load step opens the engine itself.
        if (engine_path.found) {
            report.steps.push_back(engine_file_step(engine_path.text, file));
            checks_pass = checks_pass && report.steps.back().result == Result::ok;
        } else {
            report.steps.push_back({"engine_file",
                                    "Engine file",
                                    Result::not_checked,
                                    "not checked: no engine path",
                                    {},
                                    {},
                                    {}});
        }
        // The signature runs whenever the engine-file step opened the file.
        if (file.is_open()) {
            report.steps.push_back(signature_step(file));
            checks_pass = checks_pass && report.steps.back().result == Result::ok;
        } else {
            report.steps.push_back({"signature",
                                    "Signature",
                                    Result::not_checked,
                                    "not checked: no engine file",
                                    {},
                                    {},
                                    {}});
        }
    }
    // The boxes the failed checks imply; a real load replaces them with the boxes it recorded.
    report.boxes = boxes_for(report.steps, engine_path.text);
    // Predicted from the checks; a real load overwrites it with its own outcome.
    report.loads = checks_pass;

    // Three outcomes: no load requested, a load requested that the checks forbid, or a real load.
    if (!options.load) {
        report.steps.push_back(
            {"load",
             "Engine load",
             Result::not_checked,
             checks_pass ? "not run: run with --load to load the engine and open it as the "
                           "plug-in does (the engine's own answers and its export are checked "
                           "only then)"
                         : "not run: the plug-in would not load the engine",
             {},
             {},
             {}});
    } else if (!checks_pass) {
        report.steps.push_back({"load",
                                "Engine load",
                                Result::not_checked,
                                "not run: the plug-in would not load the engine either",
                                {},
                                {},
                                {}});
    } else {
        // Drops anything recorded during the earlier checks, so the boxes are only those from the
        // load.
        load_boxes.clear();
        report.steps.push_back(load_step(load_boxes));
        report.loads = report.steps.back().result == Result::ok;
        report.boxes = load_boxes;
    }

    // True exactly when the load step ran, so only then can this run's own log be marked.
    const bool loaded = options.load && checks_pass;
    // After the load, so a log the load opened is already in the folder when it is listed.
    report.steps.push_back(logs_step(report, options.last_lines, loaded));
    // Last, since it reads the final boxes and load outcome.
    report.steps.push_back(boxes_step(report));
    return report;
}

} // namespace doctor
