#include "extensions/extensions.h"

namespace {

bool CLAP_ABI gui_is_api_supported(const clap_plugin_t*, const char*, bool) { return false; }

bool CLAP_ABI gui_get_preferred_api(const clap_plugin_t*, const char**, bool*) { return false; }

bool CLAP_ABI gui_create(const clap_plugin_t*, const char*, bool) { return false; }

void CLAP_ABI gui_destroy(const clap_plugin_t*) {}

bool CLAP_ABI gui_set_scale(const clap_plugin_t*, double) { return false; }

bool CLAP_ABI gui_get_size(const clap_plugin_t*, std::uint32_t*, std::uint32_t*) { return false; }

bool CLAP_ABI gui_can_resize(const clap_plugin_t*) { return false; }

bool CLAP_ABI gui_get_resize_hints(const clap_plugin_t*, clap_gui_resize_hints_t*) {
    return false;
}

bool CLAP_ABI gui_adjust_size(const clap_plugin_t*, std::uint32_t*, std::uint32_t*) {
    return false;
}

bool CLAP_ABI gui_set_size(const clap_plugin_t*, std::uint32_t, std::uint32_t) { return false; }

bool CLAP_ABI gui_set_parent(const clap_plugin_t*, const clap_window_t*) { return false; }

bool CLAP_ABI gui_set_transient(const clap_plugin_t*, const clap_window_t*) { return false; }

void CLAP_ABI gui_suggest_title(const clap_plugin_t*, const char*) {}

bool CLAP_ABI gui_show(const clap_plugin_t*) { return false; }

bool CLAP_ABI gui_hide(const clap_plugin_t*) { return false; }

} // namespace

const clap_plugin_gui_t gui_extension = {
    gui_is_api_supported, gui_get_preferred_api, gui_create,       gui_destroy,
    gui_set_scale,        gui_get_size,          gui_can_resize,   gui_get_resize_hints,
    gui_adjust_size,      gui_set_size,          gui_set_parent,   gui_set_transient,
    gui_suggest_title,    gui_show,              gui_hide,
};
