list(APPEND VELMORA_CORE_SOURCES
    extensions/params.cpp
    extensions/state.cpp
    extensions/gui.cpp)
