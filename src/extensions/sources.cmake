list(APPEND VELMORA_CORE_SOURCES
    extensions/params.cpp
    extensions/value_text.cpp
    extensions/state.cpp
    extensions/gui.cpp)
