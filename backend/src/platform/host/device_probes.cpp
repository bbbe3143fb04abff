#include "platform/host/device_probes.h"

#include <blkid.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace hv::platform {

using Clock = std::chrono::steady_clock;

std::optional<FsFacts> probe_device(const std::string& device) {
  blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
  if (!probe) return std::nullopt;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe,
                                    BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  int found = blkid_do_safeprobe(probe);
  std::optional<FsFacts> facts;
  // 1: no file system it knows; -2: the signatures of several, none of them sure. Either has
  // none of the facts. -1: the device did not read.
  if (found != -1) {
    auto value = [&](const char* name) {
      const char* data = nullptr;
      bool has = found == 0 && blkid_probe_lookup_value(probe, name, &data, nullptr) == 0 && data;
      return has ? std::string(data) : std::string();
    };
    facts = FsFacts{value("TYPE"), value("LABEL"), value("UUID")};
  }
  blkid_free_probe(probe);
  return facts;
}

struct DeviceProbes::State {
  struct Run {
    std::set<std::string> mounts;  // those of the device asked for when it started
    Clock::time_point overdue;     // the limit past its start
    bool ended = false;
    std::optional<FsFacts> answer;  // once ended
  };
  std::mutex mu;
  std::condition_variable ended;
  // By device: the probe going, or ended with an answer no call has taken yet.
  std::map<std::string, std::shared_ptr<Run>> runs;
};

DeviceProbes::DeviceProbes(std::chrono::milliseconds limit, Probe probe)
    : limit_(limit), probe_(std::move(probe)), state_(std::make_shared<State>()) {}

std::map<std::string, FsFacts> DeviceProbes::read(const std::vector<Ask>& asks) {
  const Clock::time_point mine = Clock::now() + limit_;
  std::map<std::string, std::set<std::string>> mounts;  // asked for, by device
  for (const Ask& ask : asks) mounts[ask.device].insert(ask.mount);
  // Whether `run`'s answer is for a mount asked for now: the device has kept its medium since.
  auto answers = [&](const std::string& device, const State::Run& run) {
    auto it = mounts.find(device);
    return it != mounts.end() && std::any_of(it->second.begin(), it->second.end(),
                                             [&](const auto& m) { return run.mounts.contains(m); });
  };
  std::unique_lock lock(state_->mu);
  // An answer that came after its mount went, or for another mount of the device, is dropped.
  std::erase_if(state_->runs, [&](const auto& entry) {
    return entry.second->ended && !answers(entry.first, *entry.second);
  });
  std::vector<std::pair<std::string, std::shared_ptr<State::Run>>> waited;
  for (const auto& [device, asked] : mounts) {
    std::shared_ptr<State::Run>& run = state_->runs[device];
    if (!run) {
      run = std::make_shared<State::Run>();
      run->mounts = asked;
      run->overdue = Clock::now() + limit_;
      try {
        std::thread([state = state_, run, device = device, probe = probe_] {
          std::optional<FsFacts> answer = probe(device);
          std::lock_guard done(state->mu);
          run->answer = std::move(answer);
          run->ended = true;
          state->ended.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        state_->runs.erase(device);  // no thread to read it: not known for now
        continue;
      }
    }
    // A probe going for another mount of the device answers nothing about these.
    if (answers(device, *run)) waited.emplace_back(device, run);
  }
  for (const auto& entry : waited) {
    const State::Run& run = *entry.second;
    state_->ended.wait_until(lock, std::min(mine, run.overdue), [&] { return run.ended; });
  }
  std::map<std::string, FsFacts> out;
  for (const auto& [device, run] : waited) {
    if (!run->ended) continue;
    if (run->answer) out[device] = *run->answer;
    // Taken: a device asked for again is read again.
    if (auto it = state_->runs.find(device); it != state_->runs.end() && it->second == run) {
      state_->runs.erase(it);
    }
  }
  return out;
}

}  // namespace hv::platform
