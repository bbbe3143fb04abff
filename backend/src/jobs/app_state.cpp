/*
 * Creates the shared job and progress records and keeps the process-wide update flag, atomic so
 * that reading it needs no lock.
 */
#include "jobs/app_state.h"

#include <atomic>

namespace hv {

namespace {
std::atomic<bool> g_installing_update{false};
}  // namespace

ProgressHandle new_progress() { return std::make_shared<Locked<Progress>>(); }

AppState new_app_state() { return {std::make_shared<Locked<Job>>(), new_progress()}; }

bool installing_update() { return g_installing_update.load(); }

void set_installing_update(bool on) { g_installing_update.store(on); }

}  // namespace hv
