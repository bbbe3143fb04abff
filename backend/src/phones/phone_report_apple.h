// The phone report: what Apple's mobile device service sees of each iPhone, step by step along
// the way to its photos, after the portable-device section. Failures are written into the text.
#pragma once

#include <string>

namespace hv {

// The Apple section, starting with a line feed. Never fails. Every step has its limit
// (apple_link.h), so it always ends; blocks for as long as the steps take.
std::string apple_service_report();

// The whole report: the portable-device section (empty when it stops on a fault), then the
// Apple section. Never fails. Blocks; call it on a worker thread.
std::string phone_report();

}  // namespace hv
