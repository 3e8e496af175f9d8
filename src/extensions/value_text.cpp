#include "extensions/value_text.h"
