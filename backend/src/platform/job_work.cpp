/*
 * Keeps one flag per thread; each scope saves the earlier value and restores it, so scopes nest.
 */
#include "platform/job_work.h"

namespace hv::platform {
namespace {

thread_local bool t_job_work = false;

}  // namespace

JobWorkScope::JobWorkScope(bool on) : before_(t_job_work) { t_job_work = on; }

JobWorkScope::~JobWorkScope() { t_job_work = before_; }

bool in_job_work() { return t_job_work; }

}  // namespace hv::platform
