// The POSIX signature stand-in's ".p7s" reader: any bytes as the signature file beside a small
// library file, through both queries. Nothing made up may pass.
#include "fuzz_input.h"
#include "platform/code_signature.h"
#include "platform/library.h"
#include "support/text.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::filesystem::path folder;
std::string library;
velmora::platform::LibraryFile* held = nullptr;

void remove_folder() {
    delete held;
    std::error_code error;
    std::filesystem::remove_all(folder, error);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/lyreon-p7s-fuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::abort();
    }
    folder = pattern;
    library = (folder / "engine.so").string();
    std::ofstream(library, std::ios::binary) << "the engine's bytes";
    held = new velmora::platform::LibraryFile();
    if (!held->open(velmora::utf8_to_utf16(library))) {
        std::abort();
    }
    std::atexit(remove_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream signature(library + ".p7s", std::ios::binary | std::ios::trunc);
        signature.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const velmora::platform::FileSignatureInfo info =
        velmora::platform::query_file_signature(*held);
    const velmora::platform::TrustVerdict trust = velmora::platform::verify_file_trust(*held);
    // Without the maker's key no signature can verify, and no chain reaches the trust anchors. A
    // refused file may still name its signer; an accepted one always does.
    if (trust.result == 0 || (info.result == 0 && info.serial.empty())) {
        std::abort();
    }
    return 0;
}
