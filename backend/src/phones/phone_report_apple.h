// The phone report: what Apple's mobile device service sees of each iPhone, step by step along
// the way to its photos, after the portable-device section. Failures are written into the text.
#pragma once

#include <string>

#include "device_link/afc.h"
#include "device_link/usbmuxd.h"

namespace hv {

// The Apple section, starting with a line feed. Never fails. Every step has its limit
// (apple_link.h), so it always ends; blocks for as long as the steps take.
std::string apple_service_report();

// Opens the file service "com.apple.afc" of the provider's device: lockdown, its pair record,
// a secured session, the service's start and a connection to its port (secured when the
// service asks). The first failure ends it; every connection opened on the way is closed.
device_link::Result<device_link::AfcClient> connect_afc(
    const device_link::UsbmuxdProvider& provider, device_link::Deadline deadline);

// The whole report: the portable-device section (empty when it stops on a fault), then the
// Apple section. Never fails. Blocks; call it on a worker thread.
std::string phone_report();

}  // namespace hv
