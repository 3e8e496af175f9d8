list(APPEND VELMORA_CORE_SOURCES
    engine/wrapper.cpp)
