// Calls on volumes that may hang (a network mount whose server has gone, a FUSE volume whose
// driver stopped answering), each bounded in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "platform/os_result.h"

namespace hv::platform {

// At most one call per volume is in flight, on a thread of its own. A caller waits for its
// answer no longer than the time limit, counted from its own arrival; it gives 121 ("did not
// answer") past that. A caller that comes while a call runs waits for it first: a call of the
// same kind for the same `what` shares its answer (where the answer can be copied); any other
// goes next, once the volume has answered. Once a call has run past the time limit, every later
// caller for that volume gets 121 at once, until that call returns. Such a call is left behind,
// never stopped nor waited for: its thread holds only state it shares, so it may outlive this
// object and the machine; `call`, and the device counts, must therefore not refer to the machine
// either.
// A caller doing a job's own work (in_job_work) is bound by no time while the volume's device
// takes bytes: a slow drive busy writing out, which holds up every other call on it, is no dead
// one. It waits for a call as long as the device's count has moved within each time limit, and
// gives 121 once it has stood for one.
class VolumeCalls {
 public:
  // A count that grows while a volume's device reads or writes; nothing where there is none.
  using Activity = std::function<std::optional<uint64_t>()>;
  // The counter of the volume of that name; asked on the caller's thread as it comes.
  using ActivityOf = std::function<Activity(const std::string& volume)>;

  explicit VolumeCalls(std::chrono::milliseconds limit, ActivityOf activity_of = {});
  // Takes the lock the callers last held, so a caller that has just given up is done with
  // the state before this object lets it go.
  ~VolumeCalls();
  VolumeCalls(const VolumeCalls&) = delete;
  VolumeCalls& operator=(const VolumeCalls&) = delete;

  std::chrono::milliseconds limit() const { return limit_; }
  // How many callers wait for a call on `volume` that another caller started.
  int callers_waiting(const std::string& volume) const;

  // Runs `call` on the volume named `volume` as above. Blocks up to the time limit, or for a
  // job's own work while the volume's device moves.
  template <class T>
  OsResult<T> ask(const std::string& volume, const std::string& what,
                  std::function<OsResult<T>()> call) {
    constexpr bool kShared = std::is_copy_constructible_v<OsResult<T>>;
    Answer answer = run(volume, what, typeid(T), kShared, [call = std::move(call)]() -> Answer {
      return std::make_shared<OsResult<T>>(call());
    });
    if (!answer) return fail(OsError{win::kSemTimeout});
    auto& result = *std::static_pointer_cast<OsResult<T>>(answer);
    if constexpr (kShared) {
      return result;
    } else {
      return std::move(result);  // no other caller ever reads an answer that is not shared
    }
  }

 private:
  using Answer = std::shared_ptr<void>;
  struct State;
  // The rules of ask without the answer's type; null when the volume did not answer in time.
  Answer run(const std::string& volume, const std::string& what, std::type_index type, bool shared,
             std::function<Answer()> call);

  std::chrono::milliseconds limit_;
  ActivityOf activity_of_;
  std::shared_ptr<State> state_;
};

}  // namespace hv::platform
