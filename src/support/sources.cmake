list(APPEND VELMORA_CORE_SOURCES
    support/build_variant.cpp
    support/log.cpp
    support/log_folder.cpp
    support/mutex.cpp
    support/paths.cpp
    support/text.cpp)
