# clap-render's readers of what it plays (the score parser and the MIDI file reader): plain C++
# with no library beyond the standard one, so that the fuzz build links them as they are.
add_library(clap_render_input STATIC
    ${CMAKE_CURRENT_LIST_DIR}/midi_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/score.cpp)
target_include_directories(clap_render_input PUBLIC ${CMAKE_CURRENT_LIST_DIR})
