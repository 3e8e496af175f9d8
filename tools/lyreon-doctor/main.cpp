// lyreon-doctor: tells in plain words whether Bravuna Lyreon will load its engine, and why not.

#include "bundle.h"
#include "doctor.h"

#include "support/text.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include <io.h>
#endif

namespace {

constexpr int kLoads = 0;
constexpr int kDoesNotLoad = 1;
constexpr int kUsageError = 2;

constexpr const char* kHelp =
    "Usage: lyreon-doctor [--load] [--json] [--bundle FILE.zip|FOLDER [--force]]\n"
    "\n"
    "Walks Bravuna Lyreon's opening steps with the plug-in's own code and tells for each what\n"
    "it found and, when it fails, what that means and what to do: the product's install\n"
    "folder, the Quorval Engine's registered path and file, its code signature, the product's\n"
    "logs and crash backups, and the message box the plug-in would show now.\n"
    "\n"
    "  --load           when every check passes, also load the engine and run its opening\n"
    "                   operations as the plug-in does (this runs the engine's code), then\n"
    "                   close it again\n"
    "  --json           write the report as JSON instead of plain text\n"
    "  --bundle FILE    also write a support bundle: a zip file with the report and the\n"
    "                   product's logs and crash backups, nothing else: the newest logs\n"
    "                   whole, up to 64 MiB of logs; what is left out is named. Given a\n"
    "                   folder, the bundle is lyreon-support-<date>.zip in it\n"
    "  --force          replace a bundle file that exists already\n"
    "  --help           this text\n"
    "  --version        the version\n"
    "\n"
    "Exit code: 0 when the plug-in would load the engine, 1 when it would not, 2 for a usage\n"
    "error or a bundle that could not be written.\n";

namespace fs = std::filesystem;

// Writes UTF-8 text: to a Windows console as UTF-16, which shows every character whatever the
// console's code page; to a file or a pipe as the UTF-8 bytes.
void write(std::FILE* stream, const std::string& text) {
#if defined(_WIN32)
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        const std::u16string wide = velmora::utf8_to_utf16(text);
        std::fflush(stream);
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
#endif
    std::fwrite(text.data(), 1, text.size(), stream);
}

// A path as UTF-8 for messages.
std::string display(const fs::path& path) {
#if defined(_WIN32)
    return velmora::utf16_to_utf8(path.u16string());
#else
    return path.string();
#endif
}

// "lyreon-support-2026-12-13.zip", by the local date.
std::string bundle_name() {
    const std::time_t now = std::time(nullptr);
    // The tool runs on one thread: the C library's shared result is safe here.
    const std::tm* parts = std::localtime(&now);
    char date[16] = "unknown";
    if (parts != nullptr) {
        std::strftime(date, sizeof date, "%Y-%m-%d", parts);
    }
    return std::string("lyreon-support-") + date + ".zip";
}

// Where the bundle goes: the file named, or a file of its own in a folder named. Empty with a
// reason in `error` when it may not be written there.
fs::path bundle_target(const fs::path& named, bool force, std::string& error) {
    std::error_code failure;
    fs::path target = named;
    if (fs::is_directory(named, failure)) {
        target = named / fs::u8path(bundle_name());
    }
    const fs::file_status status = fs::symlink_status(target, failure);
    if (fs::is_directory(status)) {
        error = display(target) + " is a folder";
        return {};
    }
    if (fs::exists(status) && !force) {
        error = display(target) + " exists already (add --force to replace it)";
        return {};
    }
    return target;
}

} // namespace

// The command line as UTF-8 texts, and the bundle's path as the system gave it: on Windows the
// UTF-16 command line (wmain, linked with -municode), which holds any folder name, not the ANSI
// code page's rendering of it.
#if defined(_WIN32)
int wmain(int argc, wchar_t** wide_argv) {
    std::vector<std::string> arguments;
    std::vector<fs::path> paths;
    for (int i = 0; i < argc; ++i) {
        const std::u16string wide(reinterpret_cast<const char16_t*>(wide_argv[i]));
        arguments.push_back(velmora::utf16_to_utf8(wide));
        paths.emplace_back(std::wstring(wide_argv[i]));
    }
#else
int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    std::vector<fs::path> paths(argv, argv + argc);
#endif
    doctor::Options options;
    bool json = false;
    bool force = false;
    fs::path bundle;
    for (int i = 1; i < argc; ++i) {
        const std::string& argument = arguments[static_cast<std::size_t>(i)];
        if (argument == "--help" || argument == "-h") {
            write(stdout, kHelp);
            return kLoads;
        }
        if (argument == "--version") {
            write(stdout, std::string("lyreon-doctor ") + doctor::version() + "\n");
            return kLoads;
        }
        if (argument == "--load") {
            options.load = true;
        } else if (argument == "--json") {
            json = true;
        } else if (argument == "--force") {
            force = true;
        } else if (argument == "--bundle") {
            if (i + 1 == argc || arguments[static_cast<std::size_t>(i) + 1].empty()) {
                write(stderr, "lyreon-doctor: --bundle needs a FILE.zip (see --help)\n");
                return kUsageError;
            }
            bundle = paths[static_cast<std::size_t>(++i)];
        } else {
            write(stderr, "lyreon-doctor: unknown option " + argument + " (see --help)\n");
            return kUsageError;
        }
    }

    try {
        // An unusable bundle path is a usage error, told before the report.
        fs::path target;
        if (!bundle.empty()) {
            std::string error;
            target = bundle_target(bundle, force, error);
            if (target.empty()) {
                write(stderr, "lyreon-doctor: no bundle written: " + error + "\n");
                return kUsageError;
            }
        }
        const doctor::Report report = doctor::diagnose(options);
        write(stdout, json ? doctor::json_report(report) : doctor::text_report(report));
        if (!target.empty()) {
            std::string error;
            const doctor::Bundle contents = doctor::make_bundle(report);
            if (!doctor::write_zip(target, contents.entries, force, error)) {
                write(stderr, "lyreon-doctor: the bundle " + display(target) +
                                  " could not be written: " + error + "\n");
                return kUsageError;
            }
            write(stderr, "lyreon-doctor: support bundle written to " + display(target) + "\n");
            if (!contents.left_out.empty()) {
                write(stderr,
                      "lyreon-doctor: " +
                          doctor::left_out_text(contents.left_out, doctor::kBundleLogLimit) +
                          "(left-out.txt in the bundle lists them too)\n");
            }
        }
        return report.loads ? kLoads : kDoesNotLoad;
    } catch (const std::exception& failure) {
        write(stderr, std::string("lyreon-doctor: ") + failure.what() + "\n");
        return kUsageError;
    }
}
