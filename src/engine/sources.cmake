list(APPEND VELMORA_CORE_SOURCES
    engine/engine_digest.cpp
    engine/engine_location.cpp
    engine/signature_check.cpp
    engine/wrapper.cpp)
