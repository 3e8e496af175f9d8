#pragma once

#include <string>

// What the Windows host tests share: where the real module is, and the registry of an
// installed product.

// The plug-in module of this build, as a Windows path under wine (drive Z: is the host's /).
std::wstring plugin_module_path();

// Registry text that names the install folder and, unless `engine` is empty, the engine library
// at that Windows path.
std::string installed_product_registry(const std::string& engine);
