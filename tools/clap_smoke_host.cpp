// Loads a CLAP module as a host does, checks its face and runs two instances through creation,
// every extension query and destruction. Usage: clap_smoke_host <module>. Exit code 0 on success.
// On Windows the command line is read as UTF-16 (wmain, linked with -municode): the module may lie
// in a folder of any name.

#include <clap/entry.h>
#include <clap/host.h>
#include <clap/plugin-factory.h>
#include <clap/plugin.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// The number of failed checks; run returns 1 whenever it is above zero.
int failures = 0;

// Reports and counts a failed condition but lets the run go on, so one run lists every failing
// check.
void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

#ifdef _WIN32
// Accepts a Windows path or, under wine, the Unix path of the build tree.
std::wstring windows_path(const char* path) {
    std::string text = path;
    // An absolute Unix path is put on wine's Z: drive, which shows the Unix root; after the slash
    // conversion below, /tmp/a.clap becomes Z:\tmp\a.clap.
    if (!text.empty() && text[0] == '/') {
        text = "Z:" + text;
    }
    for (char& c : text) {
        if (c == '/') {
            c = '\\';
        }
    }
    // With -1 as the length, the count includes the terminating null, so the wstring ends in an
    // extra L'\0'. LoadLibraryW stops at it.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
    return wide;
}

void* open_module(const char* path) {
    return LoadLibraryW(windows_path(path).c_str());
}
void* find_entry(void* module) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), "clap_entry"));
}
void close_module(void* module) {
    FreeLibrary(static_cast<HMODULE>(module));
}
#else
void* open_module(const char* path) {
    // RTLD_NOW resolves every symbol at load time, so a module with an unresolved symbol fails
    // here rather than in mid-run. RTLD_LOCAL keeps its symbols out of later lookups.
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
void* find_entry(void* module) {
    return dlsym(module, "clap_entry");
}
void close_module(void* module) {
    dlclose(module);
}
#endif

// The host offers no extension and ignores every request, so the plug-in must cope with a bare
// host.
const void* CLAP_ABI host_get_extension(const clap_host_t*, const char*) {
    return nullptr;
}
void CLAP_ABI host_request(const clap_host_t*) {}

// Extensions that each instance must provide; each id is also the message of its check when it
// fails.
const char* const kExtensionIds[] = {"clap.latency",   "clap.audio-ports", "clap.note-ports",
                                     "clap.params",    "clap.gui",         "clap.state",
                                     "clap.voice-info"};

} // namespace

static int run(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: clap_smoke_host <module.clap>\n");
        return 2;
    }
    void* module = open_module(argv[1]);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    // The module's exported entry structure; without it no other check can run.
    const auto* entry = static_cast<const clap_plugin_entry_t*>(find_entry(module));
    check(entry != nullptr, "clap_entry is exported");
    if (entry == nullptr) {
        return 1;
    }
    // The entry must declare exactly the CLAP version that the host below also declares.
    check(entry->clap_version.major == 1 && entry->clap_version.minor == 1 &&
              entry->clap_version.revision == 8,
          "entry declares CLAP 1.1.8");
    check(entry->init(argv[1]), "entry init");

    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    check(factory != nullptr, "plug-in factory");
    if (factory == nullptr) {
        return 1;
    }
    check(factory->get_plugin_count(factory) == 1, "one plug-in");
    const clap_plugin_descriptor_t* descriptor = factory->get_plugin_descriptor(factory, 0);
    check(descriptor != nullptr && std::strcmp(descriptor->name, "Bravuna Lyreon") == 0 &&
              std::strcmp(descriptor->vendor, "Velmora Sonics, Inc") == 0 &&
              std::strcmp(descriptor->id, "com.Velmora Sonics, Inc.Bravuna Lyreon") == 0,
          "descriptor names the instrument");

    clap_host_t host{};
    host.clap_version = {1, 1, 8};
    host.name = "smoke host";
    host.vendor = "tests";
    host.url = "";
    host.version = "1";
    host.get_extension = host_get_extension;
    host.request_restart = host_request;
    host.request_process = host_request;
    host.request_callback = host_request;

    // Both instances exist at once before either is destroyed, so the factory must be able to hand
    // out more than one.
    const clap_plugin_t* instances[2] = {
        factory->create_plugin(factory, &host, descriptor->id),
        factory->create_plugin(factory, &host, descriptor->id),
    };
    check(instances[0] != nullptr && instances[1] != nullptr && instances[0] != instances[1],
          "two distinct instances");
    for (const clap_plugin_t* plugin : instances) {
        if (plugin == nullptr) {
            continue;
        }
        // desc must be the very pointer the factory returned, not a copy of it.
        check(plugin->desc == descriptor, "instance shares the descriptor");
        for (const char* id : kExtensionIds) {
            check(plugin->get_extension(plugin, id) != nullptr, id);
        }
        // This extension id must not be offered.
        check(plugin->get_extension(plugin, "clap.render") == nullptr, "no render extension");
        // Each instance is destroyed before deinit and close_module, since its code lies in the
        // module that is unloaded afterwards.
        plugin->destroy(plugin);
    }
    entry->deinit();
    close_module(module);

    if (failures == 0) {
        std::printf("smoke host: all checks passed\n");
    }
    return failures == 0 ? 0 : 1;
}

#ifdef _WIN32
int wmain(int argc, wchar_t** wide_argv) {
    // The arguments as UTF-8, as CLAP passes paths.
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        const int length =
            WideCharToMultiByte(CP_UTF8, 0, wide_argv[i], -1, nullptr, 0, nullptr, nullptr);
        // length is 0 when the conversion fails; the buffer then holds one null character, and the
        // argument ends up empty.
        std::string text(static_cast<std::size_t>(length > 0 ? length : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide_argv[i], -1, text.data(), length, nullptr, nullptr);
        // The converted length counts the terminating null; resizing to strlen drops it.
        text.resize(std::strlen(text.c_str()));
        arguments.push_back(std::move(text));
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    // argv ends with a null pointer, as the argv of a C main does.
    argv.push_back(nullptr);
    return run(argc, argv.data());
}
#else
int main(int argc, char** argv) {
    return run(argc, argv);
}
#endif
