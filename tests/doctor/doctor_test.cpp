// lyreon-doctor against the plug-in itself: one table of installations drives the plug-in's own
// init (through its factory, as a host makes an instance) and the doctor, natively and under
// wine. The doctor must name the step that fails, say what to do, predict the message boxes the
// plug-in shows, never show one itself, and never run the engine's code unless asked and unless
// the plug-in would run it too.

#include "bundle.h"
#include "doctor.h"
#include "engine/engine_digest.h"
#include "engine/registry_fixture.h"
#include "entry/factory.h"
#include "fixtures/build_files.h"
#include "platform/message_box.h"
#include "plugin/plugin.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include "windows/box_watcher.h"

#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Test cases run as processes side by side: names of shared places carry the process id.
std::string process_id() {
#if defined(_WIN32)
    return std::to_string(_getpid());
#else
    return std::to_string(static_cast<long>(getpid()));
#endif
}

// Natively the plug-in's log and the logs the doctor lists live in a data folder of this run;
// under wine in the test prefix's roaming folder.
class DataFolder : public ::testing::Environment {
public:
    void SetUp() override {
#if !defined(_WIN32)
        folder_ = fs::path(testing::TempDir()) / ("lyreon-doctor-test-" + process_id());
        fs::remove_all(folder_);
        setenv("XDG_DATA_HOME", folder_.c_str(), 1);
#endif
    }
    void TearDown() override {
        if (!folder_.empty()) {
            fs::remove_all(folder_);
        }
    }

private:
    fs::path folder_;
};

const auto* const data_folder = ::testing::AddGlobalTestEnvironment(new DataFolder);

std::vector<doctor::BoxText>* plugin_boxes = nullptr;

void record_plugin_box(const std::u16string& text, const std::u16string& caption, std::uint32_t) {
    plugin_boxes->push_back({velmora::utf16_to_utf8(caption), velmora::utf16_to_utf8(text)});
}

const clap_host_t kHost{CLAP_VERSION_INIT,
                        nullptr,
                        "doctor test host",
                        "Velmora Sonics, Inc",
                        "",
                        "1.0",
                        [](const clap_host_t*, const char*) -> const void* { return nullptr; },
                        [](const clap_host_t*) {},
                        [](const clap_host_t*) {},
                        [](const clap_host_t*) {}};

// The plug-in's own verdict: an instance from its factory, init, destroy; its boxes recorded.
bool plugin_init(std::vector<doctor::BoxText>& boxes) {
    plugin_boxes = &boxes;
    velmora::platform::set_message_box_handler(record_plugin_box);
    entry_init(nullptr);
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry_get_factory(CLAP_PLUGIN_FACTORY_ID));
    const clap_plugin_t* plugin = factory->create_plugin(factory, &kHost, plugin_descriptor.id);
    const bool initialised = plugin->init(plugin);
    plugin->destroy(plugin);
    entry_deinit();
    velmora::platform::set_message_box_handler(nullptr);
    plugin_boxes = nullptr;
    return initialised;
}

// Runs the doctor with the system's real message boxes in place: any box it showed would be
// seen (on POSIX the stand-in's line on standard error; under wine a real window).
doctor::Report diagnose_without_boxes(bool load) {
    doctor::Options options;
    options.load = load;
#if defined(_WIN32)
    BoxWatcher watcher;
    doctor::Report report = doctor::diagnose(options);
    EXPECT_TRUE(watcher.boxes().empty()) << "the doctor showed a message box";
#else
    testing::internal::CaptureStderr();
    doctor::Report report = doctor::diagnose(options);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the doctor showed a message box";
#endif
    return report;
}

std::string escaped(const std::string& path) {
    std::string text;
    for (const char c : path) {
        text += c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
    }
    return text;
}

struct Installation {
    const char* name;
    bool product_key;
    const char* engine; // a file of the test PKI's signed/ folder; null: no engine key
    // The step the doctor names; null when the plug-in loads the engine.
    const char* failing_step;
    const char* summary_part;
    const char* advice_part;
    // False where only --load can tell: the engine's export is found only by loading it.
    bool decided_by_checks;
};

// Test names, not bytes, in CTest's list.
void PrintTo(const Installation& installation, std::ostream* out) {
    *out << installation.name;
}

std::string registry_for(const Installation& installation, std::string& engine_path) {
    std::string registry = "Windows Registry Editor Version 5.00\r\n\r\n";
    if (installation.product_key) {
        registry += "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Bravuna Lyreon]\r\n"
                    "\"base_dir\"=\"C:\\\\Lyreon\"\r\n\r\n";
    }
    engine_path.clear();
    if (installation.engine != nullptr) {
        engine_path =
            test_pki_path(std::string("signed/") + installation.engine + kLibraryExtension);
        registry += "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Quorval]\r\n"
                    "\"path_x64\"=\"" +
                    escaped(engine_path) + "\"\r\n";
    }
    return registry;
}

class Doctor : public ::testing::TestWithParam<Installation> {
protected:
    void SetUp() override {
#if !defined(_WIN32) && !VELMORA_TEST_TRUSTS_PKI
        GTEST_SKIP() << "configure with VELMORA_TRUST_ANCHORS=test-pki/anchors.pem to run this";
#endif
        marker_ = fs::temp_directory_path() / ("lyreon-doctor-engine-loaded-" + process_id());
        fs::remove(marker_);
        set_marker(marker_.string());
    }
    void TearDown() override {
        set_marker("");
        fs::remove(marker_);
    }

    static void set_marker(const std::string& path) {
#if defined(_WIN32)
        _putenv_s("VELMORA_ENGINE_LOAD_MARKER", path.c_str());
#else
        path.empty() ? unsetenv("VELMORA_ENGINE_LOAD_MARKER")
                     : setenv("VELMORA_ENGINE_LOAD_MARKER", path.c_str(), 1);
#endif
    }

    // The scripted engine leaves this file when its code is loaded.
    bool engine_code_ran() const {
        return fs::exists(marker_);
    }
    void forget_engine_run() {
        fs::remove(marker_);
    }

    fs::path marker_;
};

const doctor::Step* step_named(const doctor::Report& report, const std::string& id) {
    for (const doctor::Step& step : report.steps) {
        if (step.id == id) {
            return &step;
        }
    }
    return nullptr;
}

const doctor::Step* first_failure(const doctor::Report& report) {
    for (const doctor::Step& step : report.steps) {
        if (step.result == doctor::Result::failed) {
            return &step;
        }
    }
    return nullptr;
}

std::vector<std::pair<std::string, std::string>> texts(const std::vector<doctor::BoxText>& boxes) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const doctor::BoxText& box : boxes) {
        result.emplace_back(box.caption, box.text);
    }
    return result;
}

} // namespace

TEST_P(Doctor, NamesTheFailingStepAndAgreesWithThePlugin) {
    const Installation& installation = GetParam();
    std::string engine_path;
    const ScopedRegistry registry(registry_for(installation, engine_path));

    std::vector<doctor::BoxText> boxes;
    const bool plugin_loads = plugin_init(boxes);
    EXPECT_EQ(plugin_loads, installation.failing_step == nullptr);
    forget_engine_run();

    // The checks alone: no engine code runs, whatever the installation.
    const doctor::Report checked = diagnose_without_boxes(false);
    EXPECT_FALSE(engine_code_ran()) << "the doctor ran the engine's code without --load";
    ASSERT_NE(step_named(checked, "load"), nullptr);
    EXPECT_EQ(step_named(checked, "load")->result, doctor::Result::not_checked);
    if (installation.decided_by_checks) {
        EXPECT_EQ(checked.loads, plugin_loads);
        EXPECT_EQ(texts(checked.boxes), texts(boxes));
        if (installation.failing_step != nullptr) {
            const doctor::Step* failure = first_failure(checked);
            ASSERT_NE(failure, nullptr);
            EXPECT_EQ(failure->id, installation.failing_step);
            EXPECT_NE(failure->summary.find(installation.summary_part), std::string::npos)
                << failure->summary;
            EXPECT_NE(failure->advice.find(installation.advice_part), std::string::npos)
                << failure->advice;
            EXPECT_FALSE(failure->meaning.empty());
        }
    } else {
        EXPECT_TRUE(checked.loads);
        EXPECT_EQ(first_failure(checked), nullptr);
    }

    // With --load: the plug-in's own verdict and boxes, and the engine's code runs only when the
    // plug-in's checks let it.
    const doctor::Report loaded = diagnose_without_boxes(true);
    EXPECT_EQ(loaded.loads, plugin_loads);
    EXPECT_EQ(texts(loaded.boxes), texts(boxes));
    EXPECT_EQ(engine_code_ran(), installation.failing_step == nullptr);
    const doctor::Step* failure = first_failure(loaded);
    if (installation.failing_step == nullptr) {
        EXPECT_EQ(failure, nullptr);
        const doctor::Step* load = step_named(loaded, "load");
        ASSERT_NE(load, nullptr);
        EXPECT_EQ(load->result, doctor::Result::ok);
        EXPECT_NE(load->summary.find("Scripted engine 1.0"), std::string::npos) << load->summary;
    } else {
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->id, installation.failing_step);
        EXPECT_NE(failure->summary.find(installation.summary_part), std::string::npos)
            << failure->summary;
        EXPECT_NE(failure->advice.find(installation.advice_part), std::string::npos)
            << failure->advice;
    }
}

// Each system's own causes: Windows renews its roots through Windows Update; the POSIX check
// trusts the anchors the package installed, and judges validity by the system clock.
#if defined(_WIN32)
constexpr const char* kUntrustedRootAdvice = "Windows Update";
constexpr const char* kExpiredAdvice = "Windows Update";
#else
constexpr const char* kUntrustedRootAdvice = "trust anchors that Bravuna Lyreon's package";
constexpr const char* kExpiredAdvice = "Check the system clock";
#endif

INSTANTIATE_TEST_SUITE_P(
    Installations, Doctor,
    ::testing::Values(
        Installation{"NoProductKey", false, "pinned", "install_folder", "not registered",
                     "Reinstall Bravuna Lyreon", true},
        Installation{"NoEngineKey", true, nullptr, "engine_path", "not registered",
                     "Install the Quorval Engine", true},
        Installation{"MissingFile", true, "missing", "engine_file", "missing",
                     "Reinstall the Quorval Engine", true},
        Installation{"Unsigned", true, "unsigned", "signature", "no signature",
                     "Reinstall the Quorval Engine", true},
        Installation{"ChangedAfterSigning", true, "tampered", "signature",
                     "changed after it was signed", "security software", true},
        Installation{"UnpinnedSerial", true, "unpinned", "signature",
                     "not one of the maker's certificates", "Reinstall the Quorval Engine", true},
        Installation{"SixteenByteSerial", true, "long-serial", "signature", "has 16 bytes",
                     "Reinstall the Quorval Engine", true},
        Installation{"UntrustedRoot", true, "foreign-root", "signature",
                     "root that this machine does not trust", kUntrustedRootAdvice, true},
        Installation{"ExpiredSigner", true, "expired", "signature", "expired or is not valid yet",
                     kExpiredAdvice, true},
        Installation{"NoEngineExport", true, "no-export", "load", "no quorvalOpcode export",
                     "Reinstall the Quorval Engine", false},
        Installation{"SignedEngine", true, "pinned", nullptr, "", "", true}),
    [](const ::testing::TestParamInfo<Installation>& param) { return param.param.name; });

// What the signature step shows a support engineer: the signer and the pin it matched.
TEST_F(Doctor, SignatureStepNamesTheSignerAndThePin) {
    std::string engine_path;
    const ScopedRegistry registry(
        registry_for(Installation{"", true, "pinned", nullptr, "", "", true}, engine_path));
    const doctor::Report report = diagnose_without_boxes(false);
    const doctor::Step* signature = step_named(report, "signature");
    ASSERT_NE(signature, nullptr);
    std::vector<std::pair<std::string, std::string>> facts;
    for (const doctor::Fact& fact : signature->facts) {
        facts.emplace_back(fact.name, fact.value);
    }
    const auto fact = [&](const std::string& name) {
        for (const auto& [key, value] : facts) {
            if (key == name) {
                return value;
            }
        }
        return std::string("(none)");
    };
    EXPECT_EQ(fact("signer subject"), "CN=Velmora Test Signer pinned");
    EXPECT_EQ(fact("signer issuer"), "CN=Velmora Test Root");
    EXPECT_EQ(fact("signer serial (least significant byte first, as the pinned list holds it)"),
              "4D 1E A7 63 90 2C F5 18 BB 06 D2 57");
    EXPECT_EQ(fact("signer serial (as certificate viewers show it)"), "57D206BB18F52C9063A71E4D");
    EXPECT_EQ(fact("pinned certificate"),
              "matches pin 1 of 3 (4D 1E A7 63 90 2C F5 18 BB 06 D2 57)");
    EXPECT_EQ(fact("trust verification"), "0x00000000 S_OK (the signature verified)");
    EXPECT_EQ(fact("check's message (as the log writes it)"),
              "The file \"" + engine_path + "\" is signed and the signature was verified.");

    const doctor::Step* file = step_named(report, "engine_file");
    ASSERT_NE(file, nullptr);
    const std::string digest =
        velmora::engine_file_digest_text(velmora::utf8_to_utf16(engine_path));
    ASSERT_EQ(digest.size(), 66u);
    std::string digest_text;
    for (const doctor::Fact& entry : file->facts) {
        if (entry.name == "SHA-256 (as the log writes it)") {
            digest_text = entry.value;
        }
    }
    EXPECT_EQ(digest_text, digest);

    // The same facts for tools, typed.
    const nlohmann::json json = nlohmann::json::parse(doctor::json_report(report));
    const nlohmann::json& signed_facts = json["steps"][4]["facts"];
    EXPECT_EQ(json["steps"][4]["step"], "signature");
    EXPECT_EQ(signed_facts["decided_by"], "trust");
    EXPECT_EQ(signed_facts["file_signature_query"]["code"], 0);
    EXPECT_EQ(signed_facts["file_signature_query"]["name"], "S_OK");
    EXPECT_EQ(signed_facts["signer_serial"], "57D206BB18F52C9063A71E4D");
    EXPECT_EQ(signed_facts["signer_serial_bytes"], 12);
    EXPECT_EQ(signed_facts["pinned_certificate"], 1);
    EXPECT_EQ(signed_facts["trust_verification"]["hex"], "0x00000000");
    const nlohmann::json& file_facts = json["steps"][3]["facts"];
    EXPECT_EQ(file_facts["path"], engine_path);
    EXPECT_EQ(file_facts["exists"], true);
    EXPECT_EQ(file_facts["size_bytes"], fs::file_size(fs::u8path(engine_path)));
    EXPECT_EQ(file_facts["sha256"], digest.substr(2));
}

// The logs: this product's logs and crash backups, newest first, each with its last lines;
// other files of the folder are not listed. The JSON and the bundle carry the same.
TEST_F(Doctor, ListsTheProductsLogsNewestFirstAndBundlesThem) {
    const ScopedRegistry registry("Windows Registry Editor Version 5.00\r\n");
    const doctor::Report empty = diagnose_without_boxes(false);
    ASSERT_FALSE(empty.log_folder.empty());
    const fs::path folder = fs::u8path(empty.log_folder);
    fs::create_directories(folder);
    const std::string host = "DoctorTestHost" + process_id();
    const std::string log_name = "Bravuna Lyreon_CLAP_" + host + ".log";
    const std::string backup_name = log_name + "_Mon Jul 14 09_05_01 2025.log";
    const std::string foreign_name = "Other Product_CLAP_" + host + ".log";
    const auto write = [&](const std::string& name, const std::string& bytes, int hours_ago) {
        std::ofstream(folder / fs::u8path(name), std::ios::binary) << bytes;
        fs::last_write_time(folder / fs::u8path(name),
                            fs::file_time_type::clock::now() - std::chrono::hours(hours_ago));
    };
    std::string closed;
    for (int i = 1; i <= 7; ++i) {
        closed += "I:0x  10:  12:" + std::to_string(i) + ":line " + std::to_string(i) + "\r\n";
    }
    closed += "@";
    write(log_name, closed, 3);
    write(backup_name, "I:0x  10:  12:1:opened\r\nE:0x  10:  12:2:engine error:-3\r\n", 2);
    write(foreign_name, "not ours\r\n", 1);
    // A link under a log's name is no log: what it leads to is never listed nor bundled (wine
    // makes no symbolic links; there the case is left out).
    const std::string link_name = "Bravuna Lyreon_CLAP_" + host + "_7.log";
    std::error_code no_link;
    fs::create_symlink(folder / fs::u8path(foreign_name), folder / fs::u8path(link_name), no_link);
    write("Bravuna Lyreon_CLAP_" + host + ".txt", "not a log\r\n", 1);

    const doctor::Report report = diagnose_without_boxes(false);
    std::vector<const doctor::LogFile*> ours;
    for (const doctor::LogFile& log : report.logs) {
        EXPECT_EQ(log.name.rfind("Bravuna Lyreon_CLAP_", 0), 0u) << log.name;
        if (log.name.find(host) != std::string::npos) {
            ours.push_back(&log);
        }
    }
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours[0]->name, backup_name);
    EXPECT_TRUE(ours[0]->crash_backup);
    EXPECT_FALSE(ours[0]->closed);
    EXPECT_EQ(ours[0]->last_lines, (std::vector<std::string>{"I:0x  10:  12:1:opened",
                                                             "E:0x  10:  12:2:engine error:-3"}));
    EXPECT_EQ(ours[1]->name, log_name);
    EXPECT_FALSE(ours[1]->crash_backup);
    EXPECT_TRUE(ours[1]->closed);
    EXPECT_EQ(ours[1]->size, closed.size());
    EXPECT_EQ(ours[1]->last_lines,
              (std::vector<std::string>{"I:0x  10:  12:4:line 4", "I:0x  10:  12:5:line 5",
                                        "I:0x  10:  12:6:line 6", "I:0x  10:  12:7:line 7", "@"}));

    const std::string text = doctor::text_report(report);
    EXPECT_NE(text.find("crash backup " + backup_name), std::string::npos);
    EXPECT_LT(text.find(backup_name), text.find("log " + log_name));

    const nlohmann::json json = nlohmann::json::parse(doctor::json_report(report));
    EXPECT_EQ(json["loads"], false);
    EXPECT_EQ(json["version"], "2.1.2.3");
    ASSERT_EQ(json["steps"].size(), report.steps.size());
    for (std::size_t i = 0; i < report.steps.size(); ++i) {
        EXPECT_EQ(json["steps"][i]["step"], report.steps[i].id);
        EXPECT_EQ(json["steps"][i]["result"], doctor::result_name(report.steps[i].result));
        EXPECT_EQ(json["steps"][i]["summary"], report.steps[i].summary);
    }
    EXPECT_EQ(json["steps"][0]["facts"]["value_name"], "base_dir");
    EXPECT_EQ(json["steps"][0]["facts"]["wow64_64key"], false);
    EXPECT_EQ(json["steps"][1]["result"], "not_checked");
    EXPECT_EQ(json["message_boxes"][0]["text"], "Can't find install directory, please reinstall");
    ASSERT_EQ(json["logs"].size(), report.logs.size());

    // Under wine other test programs' logs may come and go meanwhile: only ours are compared.
    const std::vector<doctor::BundleEntry> bundle = doctor::bundle_entries(report);
    ASSERT_GE(bundle.size(), 4u);
    EXPECT_EQ(bundle[0].name, "report.txt");
    EXPECT_EQ(bundle[0].data, text);
    EXPECT_EQ(bundle[1].name, "report.json");
    std::vector<std::string> our_entries;
    for (std::size_t i = 2; i < bundle.size(); ++i) {
        EXPECT_EQ(bundle[i].name.rfind("logs/Bravuna Lyreon_CLAP_", 0), 0u) << bundle[i].name;
        if (bundle[i].name.find(host) != std::string::npos) {
            our_entries.push_back(bundle[i].name);
        }
        if (bundle[i].name == "logs/" + log_name) {
            EXPECT_EQ(bundle[i].data, closed);
        }
    }
    EXPECT_EQ(our_entries, (std::vector<std::string>{"logs/" + backup_name, "logs/" + log_name}));
    for (const std::string& name : {log_name, backup_name, foreign_name, link_name}) {
        fs::remove(folder / fs::u8path(name));
    }
    fs::remove(folder / fs::u8path("Bravuna Lyreon_CLAP_" + host + ".txt"));
}

// The bundle takes the newest logs whole while they fit its limit, leaves out the rest (a log
// too big for what is left, then older ones that still fit go in), and names what it left out
// in a last entry "left-out.txt".
TEST(DoctorBundle, TakesTheNewestLogsUpToItsLimitAndNamesWhatItLeftOut) {
    const fs::path folder = fs::temp_directory_path() / ("lyreon-doctor-bundle-" + process_id());
    fs::create_directories(folder);
    doctor::Report report;
    // Newest first, as the report lists them.
    const struct {
        const char* name;
        std::size_t size;
        bool crash_backup;
    } logs[] = {
        {"Bravuna Lyreon_CLAP_Host.log", 3000, false},
        {"Bravuna Lyreon_CLAP_Host.log_Mon Jul 14 09_05_01 2025.log", 5000, true},
        {"Bravuna Lyreon_CLAP_Host_42.log", 2000, false},
        {"Bravuna Lyreon_CLAP_Scanner.log", 1000, false},
    };
    std::int64_t modified = 1'800'000'000;
    for (const auto& log : logs) {
        const fs::path path = folder / log.name;
        std::ofstream(path, std::ios::binary) << std::string(log.size, 'x');
        doctor::LogFile file;
        file.name = log.name;
        file.path = velmora::utf16_to_utf8(path.u16string());
        file.crash_backup = log.crash_backup;
        file.size = log.size;
        file.modified = modified--;
        report.logs.push_back(file);
    }

    const doctor::Bundle bundle = doctor::make_bundle(report, 6000);
    std::vector<std::string> names;
    std::uint64_t log_bytes = 0;
    for (const doctor::BundleEntry& entry : bundle.entries) {
        names.push_back(entry.name);
        if (entry.name.rfind("logs/", 0) == 0) {
            log_bytes += entry.data.size();
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "report.txt", "report.json", "logs/Bravuna Lyreon_CLAP_Host.log",
                         "logs/Bravuna Lyreon_CLAP_Host_42.log",
                         "logs/Bravuna Lyreon_CLAP_Scanner.log", "left-out.txt"}));
    EXPECT_EQ(log_bytes, 6000u);
    ASSERT_EQ(bundle.left_out.size(), 1u);
    EXPECT_EQ(bundle.entries.back().data,
              "1 log(s) left out: the bundle takes the newest logs whole up to 6000 bytes of logs "
              "in all.\n"
              "Bravuna Lyreon_CLAP_Host.log_Mon Jul 14 09_05_01 2025.log: 5000 bytes, " +
                  doctor::utc_text(1'799'999'999) + ", crash backup\n");

    // Within the limit nothing is left out and no list is added; the default limit is 64 MiB.
    const doctor::Bundle whole = doctor::make_bundle(report);
    EXPECT_TRUE(whole.left_out.empty());
    EXPECT_EQ(whole.entries.size(), 6u);
    EXPECT_EQ(whole.entries.back().name, "logs/Bravuna Lyreon_CLAP_Scanner.log");
    EXPECT_EQ(doctor::kBundleLogLimit, 64u * 1024 * 1024);
    fs::remove_all(folder);
}

#if !defined(_WIN32)
// The POSIX stand-in reads the installers' values from one file: when that file is missing,
// unreadable, no registry file, or cut short by a line that is not well-formed, the doctor names
// it with its path and why, instead of a value that is missing.
TEST(DoctorRegistryFile, NamesARegistryFileThatCannotBeRead) {
    const fs::path folder = fs::temp_directory_path() / ("lyreon-doctor-registry-" + process_id());
    fs::remove_all(folder);
    fs::create_directories(folder / "a folder.reg");
    const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
    std::ofstream(folder / "no-version.reg") << "[HKEY_LOCAL_MACHINE\\Software]\r\n";
    std::ofstream(folder / "cut.reg") << header << "[HKEY_LOCAL_MACHINE\\Software\\X]\r\n"
                                      << "\"a\"=\"b\"\r\nnot a registry line\r\n";
    std::ofstream(folder / "unreadable.reg") << header;
    fs::permissions(folder / "unreadable.reg", fs::perms::none);
    const bool root = std::ifstream(folder / "unreadable.reg").good();
    const struct {
        const char* file;
        const char* problem;
    } cases[] = {
        {"missing.reg", "it does not exist"},
        {"a folder.reg", "it is a folder"},
        {"no-version.reg", "its first line is not \"Windows Registry Editor Version 5.00\""},
        {"cut.reg", "line 5 is not well-formed: what follows it is not read"},
        {"unreadable.reg", "it cannot be read: Permission denied"},
    };
    const char* previous = std::getenv("VELMORA_REGISTRY_FILE");
    const std::string saved = previous != nullptr ? previous : "";
    for (const auto& c : cases) {
        if (root && std::string(c.file) == "unreadable.reg") {
            continue; // root reads any file
        }
        SCOPED_TRACE(c.file);
        const std::string path = (folder / c.file).string();
        setenv("VELMORA_REGISTRY_FILE", path.c_str(), 1);
        const doctor::Report report = diagnose_without_boxes(false);
        const doctor::Step* failure = first_failure(report);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->id, "install_folder");
        EXPECT_NE(failure->summary.find(path), std::string::npos) << failure->summary;
        EXPECT_NE(failure->summary.find(c.problem), std::string::npos) << failure->summary;
        EXPECT_NE(failure->advice.find(path), std::string::npos) << failure->advice;
        const nlohmann::json json = nlohmann::json::parse(doctor::json_report(report));
        EXPECT_EQ(json["steps"][0]["facts"]["registry_file"], path);
        EXPECT_EQ(json["steps"][0]["facts"]["registry_file_problem"], c.problem);
    }
    previous != nullptr ? setenv("VELMORA_REGISTRY_FILE", saved.c_str(), 1)
                        : unsetenv("VELMORA_REGISTRY_FILE");
    fs::permissions(folder / "unreadable.reg", fs::perms::owner_all);
    fs::remove_all(folder);
}
#endif
