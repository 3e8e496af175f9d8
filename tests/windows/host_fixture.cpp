/*
 * Builds the inputs the Windows host tests share: the plug-in module's path in Windows form and
 * the registry text of an installed product. Both are plain text transformations.
 */
#include "windows/host_fixture.h"

std::wstring plugin_module_path() {
    const std::string path = VELMORA_PLUGIN_MODULE;
    // Each byte is widened to one wide character; "/build/x.clap" becomes "Z:\build\x.clap" after
    // the slashes are turned below.
    std::wstring text = L"Z:" + std::wstring(path.begin(), path.end());
    for (wchar_t& c : text) {
        c = c == L'/' ? L'\\' : c;
    }
    return text;
}

std::string installed_product_registry(const std::string& engine) {
    std::string registry = "Windows Registry Editor Version 5.00\r\n\r\n"
                           "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Bravuna Lyreon]\r\n"
                           "\"base_dir\"=\"C:\\\\Lyreon\"\r\n\r\n";
    if (engine.empty()) {
        return registry;
    }
    std::string escaped;
    // Backslashes and quotes are escaped for a quoted registry value: "C:\e.dll" is written as
    // "C:\\e.dll".
    for (char c : engine) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
        }
        escaped += c;
    }
    return registry + "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Quorval]\r\n"
                      "\"path_x64\"=\"" +
           escaped + "\"\r\n";
}
