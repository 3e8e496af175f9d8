#pragma once

#include "engine/engine_location.h"
#include "plugin/product.h"

#include <string>

// The bootstrap's lookup of the product's install folder and the texts of its message boxes,
// shared by the instance's init and the diagnostic tool.

// The message box shown when the install folder is not registered.
inline constexpr char16_t kInstallFolderMissingText[] =
    u"Can't find install directory, please reinstall";

// The caption of the bootstrap's message boxes: the vendor, one blank and the product name.
std::u16string message_box_caption(const ProductIdentity& product);

// [main-thread] Reads the product's "base_dir" value, in the view the plug-in reads, without
// telling anyone. The text is the value as stored (backslashes kept).
velmora::RegistryLookup lookup_install_folder(const ProductIdentity& product);

// The install folder as the engine gets it: every backslash replaced by a forward slash.
std::u16string product_folder_of(std::u16string base_dir);
