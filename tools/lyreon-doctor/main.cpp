// lyreon-doctor: tells in plain words whether Bravuna Lyreon will load its engine, and why not.

#include "bundle.h"
#include "doctor.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kLoads = 0;
constexpr int kDoesNotLoad = 1;
constexpr int kUsageError = 2;

constexpr const char* kHelp =
    "Usage: lyreon-doctor [--load] [--json] [--bundle FILE.zip]\n"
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
    "                   whole, up to 64 MiB of logs; what is left out is named\n"
    "  --help           this text\n"
    "  --version        the version\n"
    "\n"
    "Exit code: 0 when the plug-in would load the engine, 1 when it would not, 2 for a usage\n"
    "error or a bundle that could not be written.\n";

void write(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

} // namespace

int main(int argc, char** argv) {
    doctor::Options options;
    bool json = false;
    std::string bundle;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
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
        } else if (argument == "--bundle") {
            if (i + 1 == argc || argv[i + 1][0] == '\0') {
                write(stderr, "lyreon-doctor: --bundle needs a FILE.zip (see --help)\n");
                return kUsageError;
            }
            bundle = argv[++i];
        } else {
            write(stderr, "lyreon-doctor: unknown option " + argument + " (see --help)\n");
            return kUsageError;
        }
    }

    try {
        const doctor::Report report = doctor::diagnose(options);
        write(stdout, json ? doctor::json_report(report) : doctor::text_report(report));
        if (!bundle.empty()) {
            // The argument is in the system's narrow encoding, which a path takes as it is.
            std::string error;
            const doctor::Bundle contents = doctor::make_bundle(report);
            if (!doctor::write_zip(std::filesystem::path(bundle), contents.entries, error)) {
                write(stderr, "lyreon-doctor: the bundle " + bundle +
                                  " could not be written: " + error + "\n");
                return kUsageError;
            }
            write(stderr, "lyreon-doctor: support bundle written to " + bundle + "\n");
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
