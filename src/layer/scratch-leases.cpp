// The typed layer's scratch objects: Borrow, and the give-back of a Scratch lease.
#include <exception>
#include <memory>
#include <string>

#include "layer/layer-state.h"
#include "platform/module-log.h"
#include "platform/same-text.h"
#include "raw/raw-access.h"
#include "tarnix/pool.h"

namespace tarnix {

detail::ScratchBox* Pool::AcquireScratch(const Name& given, const std::type_info& type,
                                         const ScratchOptions* options, detail::ScratchLease& lease,
                                         detail::Maker<detail::ScratchBox> make) {
  constexpr const char* kCall = "Borrow";
  const std::string_view name = detail::CheckName(given, kCall);
  detail::ScratchSpec& spec = lease.spec;
  // The entry the object comes from is remembered, so that the give-back needs no lookup.
  RWScratchPoolable* object = nullptr;
  const RPResult result = tarnix_internal::RawAccess::Get(*raw_, name, &object, &lease.from);
  if (result == RP_SUCCESS) {
    // The box that this call's factory builds (spec.expect, told by its exact type) holds a
    // `type`; any other object goes through Take and the test of the type it holds.
    const bool exact =
        object != nullptr && spec.expect != nullptr && typeid(*object) == *spec.expect;
    if (__builtin_expect(exact, 1)) {
      spec.object = object;
      spec.box = static_cast<detail::ScratchBox*>(object);
    } else {
      spec.Take(object);
    }
    if (!exact && (spec.box == nullptr || spec.box->type() != type)) {
      const bool foreign = spec.box == nullptr;
      const std::type_info* held = foreign ? nullptr : &spec.box->type();
      const std::string key(name);
      raw_->Put(spec, key.c_str());  // back untouched
      spec.Reset();
      if (foreign) {
        detail::Throw(Errc::kForeignObject, kCall, name,
                      "the name holds an object filed through the raw interface");
      }
      detail::ThrowMismatch(kCall, name, *held, type);
    }
    detail::ScratchBox* const box = spec.box;
    if (box->bounds != nullptr) box->bounds->Taken();
    // Filed under another name through the raw interface? (Compared inline: a library call of
    // memcmp was most of this test.)
    if (box->name.size() != name.size() ||
        !tarnix_internal::SameText(box->name.data(), name.data(), name.size())) {
      try {
        box->name.assign(name.data(), name.size());
      } catch (...) {
        // Out of memory for the name: the object could not go back under it, so it goes.
        spec.Reset();
        delete box;
        throw;
      }
    }
  } else if (result == RP_EMPTY) {
    detail::ScratchRecord* bounds =
        options != nullptr || state_->anyScratchBounds.load(std::memory_order_acquire)
            ? ScratchBoundsFor(name, options)
            : nullptr;
    State::Building inFactory(*state_);
    std::unique_ptr<detail::ScratchBox> box(make());
    box->bounds = bounds;
    box->name.assign(name.data(), name.size());
    state_->scratchCensus->Add(box.get());  // listed until its destructor
    spec.object = box.get();
    spec.box = box.release();
  } else {
    detail::ThrowUnavailable(*raw_, kCall, name);
  }
  lease.pool = this;
  lease.layer = state_->ticket;
  return spec.box;
}

void detail::ScratchLease::Release() noexcept {
  if (pool == nullptr) return;
  if (__builtin_expect(!LayerAlive(layer), 0)) {
    // Nobody else has the object and its pool is gone: it is deleted here.
    RWScratchPoolable* const object = spec.object;
    pool = nullptr;
    spec.Reset();
    RefuseAfterPool("tarnix::Scratch::Release", "scratch object",
                    "nobody else has it, so it is deleted here");
    try {
      delete object;
    } catch (...) {
    }
    return;
  }
  ResourcePool& raw = *pool->raw_;
  pool = nullptr;
  RWScratchPoolable* object = spec.object;
  ScratchRecord* bounds = spec.box != nullptr ? spec.box->bounds : nullptr;
  try {
    if (bounds != nullptr && !bounds->Admit()) {  // the name has maxFree free already
      spec.Reset();
      delete object;
      return;
    }
    // Back to the stack it came from, if that still serves the name. A closed pool leaves
    // the object with the lease, and a failed push loses it: either way nobody else has it,
    // so it is deleted here.
    if (tarnix_internal::RawAccess::Put(raw, object, spec.box->name, from) != RP_SUCCESS) {
      if (bounds != nullptr) bounds->Taken();
      delete object;
    }
  } catch (const std::exception& e) {
    s_get_log_base()->log_nonfatal_error("tarnix::Scratch::Release", "%s\n", e.what());
  } catch (...) {
    s_get_log_base()->log_nonfatal_error("tarnix::Scratch::Release", "unknown exception\n");
  }
  spec.Reset();
}

}  // namespace tarnix
