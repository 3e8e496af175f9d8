#include "engine/engine_location.h"
#include "platform/message_box.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "plugin/bootstrap.h"
#include "plugin/callbacks.h"
#include "plugin/plugin.h"
#include "plugin/product.h"
#include "plugin/time_info.h"
#include "support/log.h"
#include "support/text.h"

#include <algorithm>
#include <mutex>

namespace {

// Asks the host for the interfaces the instance uses; a host that lacks one answers null, and
// every call site checks the function it calls.
void fetch_host_interfaces(my_plug_t& plug) {
    plug.host_voice_info = host_extension<clap_host_voice_info_t>(plug.host, CLAP_EXT_VOICE_INFO);
    plug.host_state = host_extension<clap_host_state_t>(plug.host, CLAP_EXT_STATE);
    plug.host_params = host_extension<clap_host_params_t>(plug.host, CLAP_EXT_PARAMS);
    plug.host_gui = host_extension<clap_host_gui_t>(plug.host, CLAP_EXT_GUI);
    // Only a thread check that can answer both questions is used.
    const auto* thread_check =
        host_extension<clap_host_thread_check_t>(plug.host, CLAP_EXT_THREAD_CHECK);
    plug.host_thread_check = thread_check != nullptr && thread_check->is_main_thread != nullptr &&
                                     thread_check->is_audio_thread != nullptr
                                 ? thread_check
                                 : nullptr;
}

constexpr std::uint32_t kMessageBoxStyle =
    velmora::platform::kMessageBoxTaskModal | velmora::platform::kMessageBoxSetForeground;

// The process log is opened by the first instance that finds the install folder.
std::once_flag log_opened;

} // namespace

std::u16string message_box_caption(const ProductIdentity& product) {
    return velmora::utf8_to_utf16(product.vendor) + u" " +
           velmora::utf8_to_utf16(product.product_name);
}

velmora::RegistryLookup lookup_install_folder(const ProductIdentity& product) {
    velmora::RegistryLookup lookup;
    lookup.key = u"software\\" + velmora::utf8_to_utf16(product.vendor) + u"\\" +
                 velmora::utf8_to_utf16(product.product_name);
    lookup.value_name = u"base_dir";
    lookup.access = velmora::platform::kKeyRead;
    velmora::adjustRegistryAccess(lookup.access);
    lookup.found = velmora::platform::read_machine_registry_text(lookup.key, lookup.value_name,
                                                                 lookup.access, lookup.text);
    if (!lookup.found) {
        lookup.text.clear();
    }
    return lookup;
}

std::u16string product_folder_of(std::u16string base_dir) {
    std::replace(base_dir.begin(), base_dir.end(), u'\\', u'/');
    return base_dir;
}

namespace {

// Finds the install folder, opens the process log once and has the wrapper load the engine.
// Every failure ends in a message box for the user.
bool init_internal(velmora::NERUWrapper& engine, std::uint64_t sample_rate,
                   std::uint64_t max_frames, const ProductIdentity& product) {
    using namespace velmora;
    const std::u16string caption = message_box_caption(product);
    const RegistryLookup install_folder = lookup_install_folder(product);
    if (!install_folder.found) {
        platform::show_message_box(kInstallFolderMissingText, caption, kMessageBoxStyle);
        return false;
    }
    const std::u16string folder = product_folder_of(install_folder.text);

    const std::u16string module_path = platform::own_module_path();

    std::call_once(log_opened, [&] {
        init_log(product.vendor, product.product_name, product.log_flag_1, product.log_flag_2,
                 engine.format_code);
    });

    const std::string module_text = utf16_to_utf8(module_path);
    const std::string folder_text = utf16_to_utf8(folder);
    std::string error;
    if (engine.load(sample_rate, max_frames, product.audio_input_channels,
                    product.audio_output_channels, error, folder_text.c_str(),
                    module_text.c_str())) {
        return true;
    }
    log_error_line("init_internal*", error, "*");
    platform::show_message_box(utf8_to_utf16(error), caption, kMessageBoxStyle);
    return false;
}

// Creates the wrapper, loads the engine and makes the musical time record.
bool open_engine(my_plug_t* plug) noexcept {
    try {
        auto* wrapper = new velmora::NERUWrapper(kFormatCode, kProductCode, kSlotCount);
        delete plug->engine;
        plug->engine = wrapper;
        wrapper->notify_registration.callback = engine_notify;
        wrapper->notify_registration.user = plug;
        wrapper->notify_registration.value = 240;

        if (!init_internal(*wrapper, plug->sample_rate, plug->max_frames, kProductIdentity)) {
            return false;
        }
        auto* time = new TimeInfo(new_time_info());
        update_time_info(*time, 256, 44100.0);
        delete plug->time_info;
        plug->time_info = time;
    } catch (...) {
        // Out of memory: the instance stays uninitialised and the host destroys it.
        return false;
    }
    return true;
}

} // namespace

bool CLAP_ABI plugin_init(const clap_plugin_t* plugin) {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr) {
        return false;
    }
    // The host calls init on its main thread; without a thread check this is how it is known.
    plug->main_thread = std::this_thread::get_id();
    fetch_host_interfaces(*plug);
    const bool opened = open_engine(plug);
    // A load that failed late leaves the engine instance open until destroy closes it; nothing
    // else may reach it.
    plug->init_failed = !opened;
    return opened;
}
