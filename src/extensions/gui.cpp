#include "extensions/extensions.h"
#include "plugin/plugin.h"

#include <cstring>

namespace {

// The one window system offered: the editor is an embedded child of a host window.
constexpr const char* kWindowApi = CLAP_WINDOW_API_WIN32;

// [main-thread] Byte for byte "win32", embedded: the editor never opens a floating window.
bool CLAP_ABI gui_is_api_supported(const clap_plugin_t*, const char* api, bool is_floating) {
    return !is_floating && api != nullptr && std::strcmp(api, kWindowApi) == 0;
}

// [main-thread]
bool CLAP_ABI gui_get_preferred_api(const clap_plugin_t*, const char** api, bool* is_floating) {
    if (api == nullptr || is_floating == nullptr) {
        return false;
    }
    *api = kWindowApi;
    *is_floating = false;
    return true;
}

// [main-thread] The engine's editor object is made on demand by get_size or set_parent. A
// floating window is refused: the editor is only ever embedded.
bool CLAP_ABI gui_create(const clap_plugin_t*, const char*, bool is_floating) {
    return !is_floating;
}

// [main-thread] Detaches and destroys the editor object, if there is one.
void CLAP_ABI gui_destroy(const clap_plugin_t* plugin) {
    my_plug_t* plug = plugin_from(plugin);
    if (plug != nullptr && plug->engine_available()) {
        const HostQuery engine_calls(*plug);
        plug->engine->closeEditor();
    }
}

// [main-thread] The engine scales its editor itself.
bool CLAP_ABI gui_set_scale(const clap_plugin_t*, double) {
    return true;
}

// [main-thread] The editor's size as the engine reports it; 0 by 0 when there is no editor.
bool CLAP_ABI gui_get_size(const clap_plugin_t* plugin, std::uint32_t* width,
                           std::uint32_t* height) {
    if (width == nullptr || height == nullptr) {
        return false;
    }
    *width = 0;
    *height = 0;
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr || !plug->engine_available()) {
        return false;
    }
    const HostQuery engine_calls(*plug);
    if (!plug->engine->ensureEditor()) {
        return false;
    }
    velmora::NERUWrapper& engine = *plug->engine;
    // The engine writes the height first and the width second.
    std::uint32_t engine_height = 0;
    std::uint32_t engine_width = 0;
    if (engine.dispatch(engine.editor_handle, ENGINE_GET_EDITOR_SIZE, &engine_height, &engine_width,
                        0, 0, 0, 0, 0.0f) != 0) {
        return false;
    }
    *width = engine_width;
    *height = engine_height;
    return true;
}

// [main-thread] The editor has the size the engine gives it.
bool CLAP_ABI gui_can_resize(const clap_plugin_t*) {
    return false;
}

bool CLAP_ABI gui_get_resize_hints(const clap_plugin_t*, clap_gui_resize_hints_t*) {
    return false;
}

bool CLAP_ABI gui_adjust_size(const clap_plugin_t*, std::uint32_t*, std::uint32_t*) {
    return false;
}

bool CLAP_ABI gui_set_size(const clap_plugin_t*, std::uint32_t, std::uint32_t) {
    return false;
}

// [main-thread] Opens the editor inside the host's window; true when the engine attached it.
bool CLAP_ABI gui_set_parent(const clap_plugin_t* plugin, const clap_window_t* window) {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr) {
        return false;
    }
    plug->gui_parent = window;
    if (window == nullptr || !plug->engine_available()) {
        return false;
    }
    const HostQuery engine_calls(*plug);
    return plug->engine->openEditor(window->win32);
}

// [main-thread] Only embedded windows are offered.
bool CLAP_ABI gui_set_transient(const clap_plugin_t*, const clap_window_t*) {
    return false;
}

void CLAP_ABI gui_suggest_title(const clap_plugin_t*, const char*) {}

// [main-thread] The host shows and hides its own window; the embedded editor follows it.
bool CLAP_ABI gui_show(const clap_plugin_t*) {
    return true;
}

bool CLAP_ABI gui_hide(const clap_plugin_t*) {
    return true;
}

} // namespace

const clap_plugin_gui_t gui_extension = {
    gui_is_api_supported,
    gui_get_preferred_api,
    gui_create,
    gui_destroy,
    gui_set_scale,
    gui_get_size,
    gui_can_resize,
    gui_get_resize_hints,
    gui_adjust_size,
    gui_set_size,
    gui_set_parent,
    gui_set_transient,
    gui_suggest_title,
    gui_show,
    gui_hide,
};
