// The typed layer's ageing since the build: objects past their maxAge moved aside for a new
// build, and refresh-ahead, where one caller (or the host's executor) builds the next object
// while every other caller keeps the current one. A new object is filed under the name's next
// generation and the generation moved on only if nobody moved it first, so a refresh never
// undoes an Invalidate; the old object then goes with its last lease, as after Invalidate.
#include <exception>
#include <string>

#include "layer/layer-state.h"
#include "platform/module-log.h"
#include "raw/raw-access.h"
#include "tarnix/pool.h"

namespace tarnix {

namespace detail {

int64_t NowNs() {
  const TimeValue now = timeget();
  return now.sec * 1000000000 + now.nsec;
}

}  // namespace detail

using detail::NowNs;

namespace {

// Deletes a box the pool never filed; an exception from the object's destructor is logged.
void DeleteUnfiled(detail::ShareBox* box) noexcept {
  try {
    delete box;
  } catch (const std::exception& e) {
    s_get_log_base()->log_nonfatal_error("tarnix::Pool::Share", "%s\n", e.what());
  } catch (...) {
    s_get_log_base()->log_nonfatal_error("tarnix::Pool::Share", "unknown exception\n");
  }
}

}  // namespace

namespace detail {

void ShareBox::SetAges(const ShareOptions& options) {
  maxAgeNs_ = options.maxAge.count() > 0 ? options.maxAge.count() : 0;
  refreshAgeNs_ = options.refreshAge.count() > 0 ? options.refreshAge.count() : 0;
  timed_ = maxAgeNs_ > 0 || refreshAgeNs_ > 0;
  if (!timed_) return;
  builtNs_ = NowNs();
  if (refreshAgeNs_ > 0) refreshDueNs_.store(builtNs_ + refreshAgeNs_, std::memory_order_relaxed);
}

ShareBox::Age ShareBox::AgeAt(int64_t nowNs) {
  if (maxAgeNs_ > 0 && nowNs - builtNs_ >= maxAgeNs_) return Age::kStale;
  int64_t due = refreshDueNs_.load(std::memory_order_relaxed);
  if (nowNs < due) return Age::kFresh;
  // One caller wins the claim; the due time is "never" until the refresh fails.
  return refreshDueNs_.compare_exchange_strong(due, INT64_MAX, std::memory_order_relaxed)
             ? Age::kRefresh
             : Age::kFresh;
}

void ShareBox::RefreshFailed(int64_t nowNs) {
  refreshDueNs_.store(nowNs + refreshAgeNs_, std::memory_order_relaxed);
}

}  // namespace detail

bool Pool::State::AdvanceGeneration(std::string_view name, uint64_t from) {
  if (!generations.Advance(name, from)) return false;
  anyInvalidated.store(true, std::memory_order_release);
  return true;
}

void Pool::SetRefreshExecutor(Executor executor) {
  std::lock_guard<std::mutex> hold(state_->executorMutex);
  state_->executor = std::move(executor);
}

Executor Pool::RefreshExecutor() {
  std::lock_guard<std::mutex> hold(state_->executorMutex);
  return state_->executor;
}

void Pool::SubmitRefresh(const Executor& executor, std::function<void()> task) noexcept {
  try {
    executor(std::move(task));
  } catch (const std::exception& e) {
    s_get_log_base()->log_nonfatal_error("tarnix::Pool::Share", "the refresh executor threw: %s\n",
                                         e.what());
  } catch (...) {
    s_get_log_base()->log_nonfatal_error("tarnix::Pool::Share",
                                         "the refresh executor threw an unknown exception\n");
  }
}

detail::ShareBox::Age Pool::CheckAge(detail::ShareLease& lease) {
  return lease.spec.box->AgeAt(NowNs());
}

void Pool::RetireStale(std::string_view name, detail::ShareLease& lease) {
  detail::ShareBox* old = lease.spec.box;
  // This thread's share keeps the object filed until the mark is set, so its last lease (this
  // one or a later one) sees the mark and runs the expiry pass.
  if (state_->AdvanceGeneration(name, old->generation)) old->MarkInvalidated();
  lease.Release();
}

void Pool::RefreshNow(std::string_view name, detail::ShareLease& lease,
                      detail::Maker<detail::ShareBox> make) noexcept {
  detail::ShareBox* old = lease.spec.box;
  detail::ShareBox* fresh = nullptr;
  const std::string shown(name);
  try {
    fresh = make();
  } catch (const std::exception& e) {
    s_get_log_base()->log_nonfatal_error(
        "tarnix::Pool::Share", "the refresh of '%s' failed, the current object stays: %s\n",
        shown.c_str(), e.what());
  } catch (...) {
    s_get_log_base()->log_nonfatal_error(
        "tarnix::Pool::Share",
        "the refresh of '%s' failed, the current object stays: unknown exception\n", shown.c_str());
  }
  if (fresh == nullptr) {
    old->RefreshFailed(NowNs());
    return;
  }
  try {
    const uint64_t generation = old->generation;
    const std::string key = state_->KeyFor(name, generation + 1);
    detail::ShareSpec spec;
    const RPResult found = raw_->GetOrLock(spec, key.c_str());
    if (found != RP_NOT_PRESENT) {
      // The name moved on past the old object (Invalidate, or it went stale) and its next
      // generation has an object already, or the pool is closed: the refresh is moot.
      if (found == RP_SUCCESS) detail::GiveShareBack(*raw_, spec);
      DeleteUnfiled(fresh);
      return;
    }
    // This thread holds the next generation's name. Readers that see the new generation
    // before the object is filed wait for this hold, which ends with the filing below.
    if (!state_->AdvanceGeneration(name, generation)) {
      raw_->RemoveLock(key.c_str());  // whoever moved the name on builds it
      DeleteUnfiled(fresh);
      return;
    }
    fresh->generation = generation + 1;
    try {
      state_->capacity->Admit(fresh, key, old->weight());  // weighs what the old one did
    } catch (...) {
      raw_->RemoveLock(key.c_str());
      DeleteUnfiled(fresh);
      old->RefreshFailed(NowNs());
      throw;
    }
    spec.object = fresh;
    spec.box = fresh;
    if (tarnix_internal::RawAccess::ShareAndUnlock(*raw_, spec, key.c_str(),
                                                   &fresh->filedIn()) != RP_SUCCESS) {  // closed
      DeleteUnfiled(fresh);
      return;
    }
    // The lease's share keeps the old object filed until it is marked; its last lease runs
    // the expiry pass that deletes it.
    old->MarkInvalidated();
    lease.Release();
    lease.spec = spec;
    lease.pool = this;
    lease.layer = state_->ticket;
    if (state_->capacity->bounded()) state_->capacity->Evict(*raw_);
  } catch (const std::exception& e) {
    s_get_log_base()->log_nonfatal_error("tarnix::Pool::Share", "the refresh of '%s': %s\n",
                                         shown.c_str(), e.what());
  }
}

bool Pool::ShareAgain(std::string_view name, const detail::ShareLease& from,
                      detail::ShareLease& to) {
  detail::ShareBox* box = from.spec.box;
  const std::string key = state_->KeyFor(name, box->generation);
  to.spec = detail::ShareSpec();
  const RPResult result = raw_->GetOrLock(to.spec, key.c_str());
  if (result == RP_SUCCESS && to.spec.box == box) {
    to.pool = this;
    to.layer = state_->ticket;
    return true;
  }
  if (result == RP_SUCCESS) detail::GiveShareBack(*raw_, to.spec);
  if (result == RP_NOT_PRESENT) raw_->RemoveLock(key.c_str());
  to.spec = detail::ShareSpec();
  return false;
}

void Pool::RefreshDropped(std::string_view name, detail::ShareLease& lease) noexcept {
  if (lease.pool == nullptr) return;
  lease.spec.box->RefreshFailed(NowNs());
  const std::string shown(name);
  s_get_log_base()->log_nonfatal_error(
      "tarnix::Pool::Share",
      "the refresh of '%s' was dropped by the executor, the current object stays\n", shown.c_str());
}

}  // namespace tarnix
