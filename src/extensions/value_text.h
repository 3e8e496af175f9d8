#pragma once

#include "engine/quorval_protocol.h"

#include <cstdint>
#include <string_view>
#include <vector>

// [main-thread] Writes the display text of `value` for the slot that `info` describes. The
// text is cut to capacity - 1 bytes and always zero-terminated; with a capacity of 0 (or no
// buffer) nothing is written. Reads nothing outside the record's texts.
void format_param_value(const EngineParamInfo& info, char* buffer, float value,
                        std::uint32_t capacity) noexcept;

// The fields of `text` between separators, in order. Empty fields keep their place, so the
// empty text is one empty field and a trailing separator ends in an empty field. The views point
// into `text`. Throws std::bad_alloc.
std::vector<std::string_view> split_text(std::string_view text, char separator);

// True when `format` is a printf format that consumes exactly one double: one f, F, e, E, g, G,
// a or A conversion with optional flags, width and precision (at most three digits each) and an
// `l` modifier, plus any number of "%%". The engine supplies these formats, so anything else
// must not reach printf.
bool is_single_double_format(const char* format) noexcept;
