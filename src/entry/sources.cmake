list(APPEND VELMORA_CORE_SOURCES
    entry/factory.cpp)
