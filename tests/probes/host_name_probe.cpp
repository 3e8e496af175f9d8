// Prints the host name the log file is named after: the base name of this program's own
// executable. The deep-folder test copies it far below a long folder path and runs it there.
#include "support/paths.h"
#include "support/text.h"

#include <cstdio>

int main() {
    const std::string name = velmora::utf16_to_utf8(velmora::host_base_name());
    std::printf("%s\n", name.c_str());
    return name.empty() ? 1 : 0;
}
