list(APPEND VELMORA_CORE_SOURCES
    plugin/host_calls.cpp
    plugin/init.cpp
    plugin/note_table.cpp
    plugin/notify.cpp
    plugin/plugin.cpp
    plugin/ports.cpp
    plugin/process.cpp
    plugin/time_info.cpp)
