// Which threads do a job's own work. The machine bounds its looks at a volume in time, so that a
// volume that stops answering holds nobody up for long; a job's own calls are spared that bound
// while the volume's device goes on taking bytes, as a slow stick busy writing out a flush is no
// dead one. Calls made for the page keep the bound.
#pragma once

namespace hv::platform {

// Marks the calling thread as doing a job's own work (or, with false, as not doing it) for the
// object's life, and puts the mark it had back afterwards.
class JobWorkScope {
 public:
  explicit JobWorkScope(bool on = true);
  ~JobWorkScope();
  JobWorkScope(const JobWorkScope&) = delete;
  JobWorkScope& operator=(const JobWorkScope&) = delete;

 private:
  bool before_;
};

// Whether the calling thread does a job's own work.
bool in_job_work();

}  // namespace hv::platform
