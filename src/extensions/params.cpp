#include "extensions/extensions.h"
#include "extensions/value_text.h"
#include "plugin/plugin.h"
#include "plugin/process.h"
#include "support/log.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

namespace {

constexpr std::uint32_t kShownToHost = 0x3;
constexpr std::uint32_t kModulatable = 0x10;
constexpr std::uint32_t kValueKindInteger = 1;
constexpr std::uint32_t kValueKindItems = 3;

// A switch shows 0.0 for the engine value that means off and 1.0 for anything else.
double host_default(const EngineParamInfo& info) noexcept {
    if (info.value_kind == ENGINE_VALUE_KIND_TWO_STATE) {
        return info.default_value == info.display_offset ? 0.0 : 1.0;
    }
    return info.default_value;
}

// Fills the host's record for a slot from the engine's record `info`; false, with the record
// cleared, its id set and max_value 1.0, when the engine has none.
bool describe(std::uint32_t slot, const EngineParamInfo* info,
              clap_param_info_t& param_info) noexcept {
    std::memset(&param_info, 0, sizeof param_info);
    param_info.id = slot;
    param_info.max_value = 1.0;
    if (info == nullptr) {
        return false;
    }
    // The host hands the engine's own record back with parameter events.
    param_info.cookie = const_cast<EngineParamInfo*>(info);
    param_info.flags = CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_REQUIRES_PROCESS;
    if ((info->flags & kModulatable) != 0) {
        param_info.flags |= CLAP_PARAM_IS_MODULATABLE | CLAP_PARAM_IS_MODULATABLE_PER_NOTE_ID;
    }
    if (info->value_kind == kValueKindInteger || info->value_kind == kValueKindItems) {
        param_info.flags |= CLAP_PARAM_IS_STEPPED;
    }
    param_info.default_value = host_default(*info);
    param_info.max_value = info->max_value;
    param_info.min_value = info->min_value;
    if (info->name != nullptr) {
        // The zero from the memset above stays as the terminator.
        std::strncpy(param_info.name, info->name, sizeof param_info.name - 1);
    }
    return true;
}

// Calls `visit(slot, info)` for each slot the engine shows to the host, ascending, until it
// returns false.
template <typename Visit>
void for_each_shown_param(const my_plug_t& plug, Visit visit) {
    for (std::uint32_t slot = 0; slot < 128; ++slot) {
        const EngineParamInfo* info = plug.engine_param_info(static_cast<std::uint16_t>(slot));
        if (info != nullptr && info->name != nullptr && (info->flags & kShownToHost) != 0 &&
            !visit(slot, info)) {
            return;
        }
    }
}

// The slots the engine shows to the host, ascending, with their host records.
void list_engine_params(const my_plug_t& plug, std::vector<std::uint32_t>& slots,
                        std::vector<clap_param_info_t>& infos) {
    for_each_shown_param(plug, [&](std::uint32_t slot, const EngineParamInfo* info) {
        slots.push_back(slot);
        infos.emplace_back();
        describe(slot, info, infos.back());
        return true;
    });
}

// Builds the list on first use; an allocation failure leaves what was listed so far. Once made
// from an engine, the list is what the host is shown until it is made anew, also when it is
// empty (an engine that lists its patch's parameters only later): the reload compares with it.
// An instance without an engine tries again on every call.
void ensure_host_params(my_plug_t& plug) noexcept {
    if (plug.host_params_listed) {
        return;
    }
    plug.host_params_listed = plug.engine_available();
    plug.host_params_mixed = false;
    velmora::log_info("prepHostParams()");
    plug.host_param_indices.clear();
    // Engine calls: a notification from inside one waits for a point where the host may be
    // called.
    const NoHostCalls engine_calls;
    plug.host_param_infos.clear();
    try {
        list_engine_params(plug, plug.host_param_indices, plug.host_param_infos);
    } catch (const std::bad_alloc&) {
        // Out of memory: the host sees the slots listed before the failure (the slot whose
        // record could not be kept is dropped; shrinking does not allocate).
        plug.host_param_indices.resize(
            std::min(plug.host_param_indices.size(), plug.host_param_infos.size()));
    }
}

// Everything the host keeps of a parameter but its value. The names are compared whole: both
// are zero-filled past their terminators.
bool same_description(const clap_param_info_t& a, const clap_param_info_t& b) noexcept {
    return a.id == b.id && a.flags == b.flags && a.cookie == b.cookie &&
           std::memcmp(a.name, b.name, sizeof a.name) == 0 &&
           std::memcmp(a.module, b.module, sizeof a.module) == 0 && a.min_value == b.min_value &&
           a.max_value == b.max_value && a.default_value == b.default_value;
}

// True when the id names a parameter of the host's list (built first if it is empty). The list
// is in slot order, so it can be searched.
bool in_host_list(my_plug_t& plug, clap_id param_id) noexcept {
    ensure_host_params(plug);
    const std::vector<std::uint32_t>& ids = plug.host_param_indices;
    return std::binary_search(ids.begin(), ids.end(), param_id);
}

std::uint32_t CLAP_ABI params_count(const clap_plugin_t* plugin) noexcept {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr) {
        return 0;
    }
    const HostQuery query(*plug);
    ensure_host_params(*plug);
    return static_cast<std::uint32_t>(plug->host_param_indices.size());
}

bool CLAP_ABI params_get_info(const clap_plugin_t* plugin, std::uint32_t param_index,
                              clap_param_info_t* param_info) noexcept {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr || param_info == nullptr) {
        return false;
    }
    const HostQuery query(*plug);
    ensure_host_params(*plug);
    if (param_index >= plug->host_param_indices.size()) {
        return false;
    }
    const std::uint32_t slot = plug->host_param_indices[param_index];
    const bool described =
        describe(slot, plug->engine_param_info(static_cast<std::uint16_t>(slot)), *param_info);
    // The engine's record is read afresh. When it is no longer the listed one (or gone), the
    // host now holds some of the old list and some of the new: the next reload rescans the whole
    // list, whichever of the two the host kept.
    if (param_index < plug->host_param_infos.size() &&
        (!described || !same_description(plug->host_param_infos[param_index], *param_info))) {
        plug->host_params_mixed = true;
    }
    return described;
}

// [main-thread] Only ids of the host's parameter list have a value; anything else, or an
// instance without an engine, answers false and leaves the output alone. A value the host
// flushed is its value from the flush on, before the engine takes it with the next block.
bool CLAP_ABI params_get_value(const clap_plugin_t* plugin, clap_id param_id,
                               double* out_value) noexcept {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr || out_value == nullptr || !plug->engine_available()) {
        return false;
    }
    const HostQuery query(*plug);
    if (!in_host_list(*plug, param_id)) {
        return false;
    }
    const auto slot = static_cast<std::uint16_t>(param_id);
    float flushed = 0.0f;
    *out_value = plug->flushed_values.get(param_id, flushed)
                     ? velmora::NERUWrapper::hostValue(plug->engine_param_info(slot), flushed)
                     : plug->engine->readParamValue(slot);
    return true;
}

// [main-thread] Like get_value, only ids of the host's parameter list have a text; for any
// other id the buffer stays untouched.
bool CLAP_ABI params_value_to_text(const clap_plugin_t* plugin, clap_id param_id, double value,
                                   char* out_buffer, std::uint32_t out_buffer_capacity) noexcept {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr || !plug->engine_available()) {
        return false;
    }
    const HostQuery query(*plug);
    if (!in_host_list(*plug, param_id)) {
        return false;
    }
    const EngineParamInfo* info = plug->engine_param_info(static_cast<std::uint16_t>(param_id));
    if (info == nullptr) {
        return false;
    }
    format_param_value(*info, out_buffer, static_cast<float>(value), out_buffer_capacity);
    return true;
}

// The engine offers no conversion from text.
bool CLAP_ABI params_text_to_value(const clap_plugin_t*, clap_id, const char*, double*) noexcept {
    return false;
}

// [main-thread or audio-thread, never during process] Parameter events reach the engine with
// the next processing call (values through the instance's flushed values, the last one for a
// parameter winning); the engine's queued events go to the host now. Like process, the
// flush never waits for the lock: entries that a notification is adding right now stay queued
// for the next block or flush (and that notification asks for a flush once it is done).
void CLAP_ABI params_flush(const clap_plugin_t* plugin, const clap_input_events_t* in,
                           const clap_output_events_t* host_out) noexcept {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr) {
        return;
    }
    const clap_output_events_t* out = usable_output(host_out);
    // The drain reads the engine's parameter records. Off the main thread the host flushes from
    // its audio thread (CLAP allows no other), where a notification must not call the host.
    const HostQuery query(*plug);
    std::optional<AudioThreadMark> audio_thread;
    if (!on_host_main_thread(*plug)) {
        audio_thread.emplace(*plug);
    }
    const std::uint32_t count =
        in != nullptr && in->size != nullptr && in->get != nullptr ? in->size(in) : 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (const clap_event_header_t* header = in->get(in, i)) {
            convert_input_event(*plug, *header, 0, out);
        }
    }
    std::unique_lock<velmora::Mutex> hold(plug->lock, std::try_to_lock);
    if (hold.owns_lock()) {
        drain_notify_queue(*plug, out);
    }
}

} // namespace

void rebuild_host_params(my_plug_t& plug) noexcept {
    plug.host_params_listed = false;
    ensure_host_params(plug);
}

const std::vector<std::uint32_t>& host_param_list(my_plug_t& plug) noexcept {
    ensure_host_params(plug);
    return plug.host_param_indices;
}

bool host_params_unchanged(my_plug_t& plug) noexcept {
    ensure_host_params(plug);
    if (plug.host_params_mixed) {
        return false;
    }
    const NoHostCalls engine_calls;
    // Compared record by record as the engine lists them: nothing is allocated.
    const std::vector<std::uint32_t>& slots = plug.host_param_indices;
    const std::vector<clap_param_info_t>& infos = plug.host_param_infos;
    const std::size_t listed = std::min(slots.size(), infos.size());
    std::size_t matched = 0;
    bool same = true;
    for_each_shown_param(plug, [&](std::uint32_t slot, const EngineParamInfo* info) {
        clap_param_info_t record;
        describe(slot, info, record);
        same = matched < listed && slots[matched] == slot &&
               same_description(record, infos[matched]);
        ++matched;
        return same;
    });
    return same && matched == slots.size() && matched == infos.size();
}

const clap_plugin_params_t params_extension = {
    params_count,         params_get_info,      params_get_value,
    params_value_to_text, params_text_to_value, params_flush,
};
