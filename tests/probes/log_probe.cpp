// One host process for the two-process log test. It opens the process log as the plug-in does,
// writes one line and prints "<process id> <log path>". With "hold" it keeps the log open until
// a line arrives on its standard input, then prints "intact" when its log still holds its own
// line from the start (nobody truncated it meanwhile) and "truncated" otherwise.
#include "platform/system.h"
#include "support/log.h"
#include "support/text.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    const bool hold = argc > 1 && std::strcmp(argv[1], "hold") == 0;
    // A vendor folder of its own, apart from the unit tests' (under wine both share the
    // prefix's roaming folder).
    velmora::init_log("Velmora Probe", "Bravuna Lyreon", false, false, 0xFA96);
    if (velmora::g_consoleLogger == nullptr) {
        return 2;
    }
    const std::u16string path = velmora::g_consoleLogger->path;
    const std::string line = "probe " + std::to_string(velmora::platform::current_process_id());
    velmora::log_info(line);
    std::printf("%u %s\n", static_cast<unsigned>(velmora::platform::current_process_id()),
                velmora::utf16_to_utf8(path).c_str());
    std::fflush(stdout);
    if (!hold) {
        return 0;
    }
    char go[16];
    if (std::fgets(go, sizeof go, stdin) == nullptr) {
        return 3;
    }
    std::ifstream file(velmora::utf16_to_utf8(path), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    const bool intact = bytes.rfind("I:0x", 0) == 0 && bytes.find(line) != std::string::npos;
    std::printf("%s\n", intact ? "intact" : "truncated");
    std::fflush(stdout);
    return 0;
}
