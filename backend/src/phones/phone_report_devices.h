// The phone report's first section: what the portable-device layer sees of the phones plugged
// in, with a short tree of each phone's top-level objects. Failures are written into the text.
#pragma once

#include <string>
#include <string_view>

#include "phones/phone_objects.h"

namespace hv {

// The section's text: the program's name and version, Apple's USB driver, the USB devices that
// look like phones, then one block per portable device, or a line saying the portable-device
// layer could not start, which ends the section. Never fails. Blocks for as long as the
// devices take to answer (no limit of its own); call it on a worker thread.
std::string portable_devices_report();

// Appends the tree under one object: its folder and file counts, up to 8 named folders or
// storages (each followed by its own tree while `depth` is not 0) and up to 3 example files.
// `level` sets the indent, three spaces a level.
void phone_tree(PhoneReader& reader, std::string_view object_id, unsigned depth, unsigned level,
                std::string& out);

}  // namespace hv
