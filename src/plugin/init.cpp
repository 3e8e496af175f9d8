#include "engine/engine_location.h"
#include "platform/message_box.h"
#include "platform/module.h"
#include "platform/registry.h"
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

// Finds the install folder, opens the process log once and has the wrapper load the engine.
// Every failure ends in a message box for the user.
bool init_internal(velmora::NERUWrapper& engine, std::uint64_t sample_rate,
                   std::uint64_t max_frames, const ProductIdentity& product) {
    using namespace velmora;
    const std::u16string vendor = utf8_to_utf16(product.vendor);
    const std::u16string name = utf8_to_utf16(product.product_name);
    const std::u16string caption = vendor + u" " + name;

    std::uint32_t access = platform::kKeyRead;
    adjustRegistryAccess(access);
    std::u16string folder;
    if (!platform::read_machine_registry_text(u"software\\" + vendor + u"\\" + name, u"base_dir",
                                              access, folder)) {
        platform::show_message_box(u"Can't find install directory, please reinstall", caption,
                                   kMessageBoxStyle);
        return false;
    }
    std::replace(folder.begin(), folder.end(), u'\\', u'/');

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
